// The outgoing HTTP client's driver: libcurl's multi interface run by an asio
// loop on the client's own thread, and one exchange taken hop by hop through
// our own redirect steps. Which exchange runs, waits or is refused (lanes,
// hosts, peers, back-off) is client_admission's to say; the rules for URLs
// and fields are in client_policy, the callbacks of a transfer and the
// connection check in client_transfer.
#include "http/client.h"

#include <curl/curl.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/ascii.h"
#include "common/threads.h"
#include "http/client_admission.h"
#include "http/client_policy.h"
#include "http/client_transfer.h"

namespace web {

namespace asio = boost::asio;
using namespace internal;

namespace {

constexpr std::size_t kMaxIdleHandles = 16;

// Whether a socket is ready for what `events` (POLLIN, POLLOUT) names now.
bool readyNow(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

// One exchange, from its start to its callback: the request, its hops and
// the libcurl handle while it runs; what its admission knows of it is the
// Ticket.
struct Client::Exchange final : Ticket {
  Shared* shared = nullptr;
  std::string url;       // the hop in progress
  std::string laneName;  // as asked; empty for the common places
  // The caller's header fields until the first hop starts; from then on
  // `fields` holds the only copy (a field may be an access token of a
  // megabyte), and each later hop takes its fields from the hop before.
  Headers headers;
  Done done;
  std::chrono::steady_clock::time_point deadline;
  int redirects = 0;
  bool sendSensitive = true;
  CURL* handle = nullptr;
  CurlList fields;
  Transfer t;
  char errorText[CURL_ERROR_SIZE] = "";
  std::optional<boost::asio::steady_timer> waitTimer;  // while waiting for a slot

  std::unexpected<Error> failAt(std::string_view detail) const {
    return fail(fmt::format("GET {}: {}", redacted(url), detail));
  }
};

// The libcurl multi handle and the asio loop that drives it. Everything but
// the callback pool is touched on the loop thread only.
struct Client::Shared {
  // A socket libcurl waits on, and the waits asio has pending for it.
  struct Watch {
    explicit Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    uint64_t id = 0;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false;
    bool ours = true;  // opened by us, closed by us; else only watched
  };

  const ClientOptions& options;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::steady_timer curlTimer{io};
  // None with callbackThreads = 0: the callbacks run where the result is.
  std::optional<threads::NamedPool> callbacks;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  CurlList resolve;
  std::vector<CURL*> idle;
  uint64_t nextId = 1;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> runningExchanges;
  Admission admission;
  bool startingWaiting = false;
  std::thread thread;
  // For activity(): copies of the sizes above (the refusals are counted by
  // the admission).
  std::atomic<size_t> runningNow{0}, waitingNow{0};
  void noteActivity() {
    runningNow.store(runningExchanges.size(), std::memory_order_relaxed);
    waitingNow.store(admission.waiting(), std::memory_order_relaxed);
  }

  explicit Shared(const ClientOptions& o) : options(o), admission(o) {
    if (o.callbackThreads > 0) callbacks.emplace(o.callbackThreads, o.threadName + " cb");
  }

  void start();
  void shutDown();

  // Exchanges: admitted, run hop by hop, finished with their result. What
  // waits or runs and what is refused is the admission's to say; these carry
  // it out.
  void admit(std::unique_ptr<Exchange> ex);
  void wait(std::unique_ptr<Exchange> ex);
  std::unique_ptr<Exchange> resume(Owned ticket);
  void launch(std::unique_ptr<Exchange> ex);
  void refuse(std::unique_ptr<Exchange> ex);
  void refuseBackedOff(std::vector<Owned> refused);
  void park(std::unique_ptr<Exchange> ex);
  void release(Exchange& ex, bool answered);
  void configure(Exchange& ex);
  Status startHop(Exchange& ex);
  void hopDone(CURL* handle, CURLcode code);
  std::optional<Result<ClientResponse>> afterHop(Exchange& ex, CURLcode code);
  void finish(std::unique_ptr<Exchange> ex, Result<ClientResponse> result);
  // Calls `done` with the result on a callback thread, or here when there
  // are none.
  void deliver(Done done, Result<ClientResponse> result) {
    if (!callbacks) return done(std::move(result));
    asio::post(*callbacks, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }
  void startWaiting();
  void waitExpired(uint64_t id);

  // libcurl's view of sockets and time.
  void drain();
  void arm(curl_socket_t fd);
  void onReady(curl_socket_t fd, uint64_t watchId, int kind, boost::system::error_code ec);
  void onCurlTimer(boost::system::error_code ec);
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*);
  static int onTimer(CURLM*, long timeoutMs, void* user);
  static curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* target);
  static int onCloseSocket(void* user, curl_socket_t fd);

  CURL* take() {
    if (idle.empty()) return curl_easy_init();
    CURL* handle = idle.back();
    idle.pop_back();
    return handle;
  }
  // Clears the handle's settings (no pointer into a finished exchange
  // survives) and keeps it for a later exchange.
  void give(CURL* handle) {
    curl_easy_reset(handle);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }
};

void Client::Shared::start() {
  if (CURLSH* s = curl_share_init()) {
    // Without a share handle every exchange resolves names and starts TLS
    // afresh, which is slower but still correct. Only the loop thread uses
    // it, so it needs no locks.
    share = s;
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  for (const std::string& entry : options.resolve) {
    if (!append(resolve, entry.c_str())) break;
  }
  multi = curl_multi_init();
  if (!multi) return;  // every exchange reports it
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Shared::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Shared::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  thread = std::thread([this] {
    threads::nameThis(options.threadName);
    io.run();
  });
}

void Client::Shared::shutDown() {
  if (thread.joinable()) {
    asio::post(io, [this] {
      // Abandoned exchanges are destroyed here, on the loop thread, before
      // their handles and sockets go.
      for (auto& [id, ex] : runningExchanges) curl_multi_remove_handle(multi, ex->handle);
      for (auto& [id, ex] : runningExchanges) give(ex->handle);
      runningExchanges.clear();
      admission.clear();
      guard.reset();
      curlTimer.cancel();
    });
    thread.join();
  }
  if (callbacks) callbacks->join();
  for (CURL* handle : idle) curl_easy_cleanup(handle);
  idle.clear();
  if (multi) curl_multi_cleanup(multi);  // closes the cached connections
  for (auto& [fd, watch] : watches) {
    boost::system::error_code ignored;
    if (watch->ours)
      watch->descriptor.close(ignored);
    else
      watch->descriptor.release();
  }
  watches.clear();
  if (share) curl_share_cleanup(share);
}

void Client::Shared::refuse(std::unique_ptr<Exchange> ex) {
  auto result = ex->failAt(kTooMany);
  finish(std::move(ex), std::move(result));
}

void Client::Shared::admit(std::unique_ptr<Exchange> ex) {
  if (!multi) {
    auto result = ex->failAt("libcurl failed to start");
    return finish(std::move(ex), std::move(result));
  }
  switch (admission.enter(*ex, ex->laneName)) {
    case Admission::Entry::Run:
      return launch(std::move(ex));
    case Admission::Entry::Wait:
      return wait(std::move(ex));
    case Admission::Entry::Refuse:
      return refuse(std::move(ex));
  }
}

// Hands the exchange to the admission's waiting until a place frees or its
// time limit passes.
void Client::Shared::wait(std::unique_ptr<Exchange> ex) {
  ex->waitTimer.emplace(io, ex->deadline);
  ex->waitTimer->async_wait([this, id = ex->id](boost::system::error_code ec) {
    if (!ec) waitExpired(id);
  });
  admission.hold(std::move(ex));
  noteActivity();
}

// An exchange the admission took out of its waiting.
std::unique_ptr<Client::Exchange> Client::Shared::resume(Owned ticket) {
  std::unique_ptr<Exchange> ex(static_cast<Exchange*>(ticket.release()));
  ex->waitTimer.reset();  // its wait, if it fell due meanwhile, finds nothing
  return ex;
}

void Client::Shared::waitExpired(uint64_t id) {
  Owned ticket = admission.withdraw(id);
  if (!ticket) return;  // started meanwhile
  std::unique_ptr<Exchange> ex = resume(std::move(ticket));
  const std::string peer = std::exchange(ex->waitPeer, {});
  auto result = ex->failAt(fmt::format("time limit of {} ms reached", options.timeout.count()));
  finish(std::move(ex), std::move(result));
  refuseBackedOff(admission.common().waitTimedOut(peer));
}

// Those that waited for a peer that went into a back-off.
void Client::Shared::refuseBackedOff(std::vector<Owned> refused) {
  for (Owned& ticket : refused) {
    std::unique_ptr<Exchange> ex = resume(std::move(ticket));
    const std::string peer = std::exchange(ex->waitPeer, {});
    auto result = ex->failAt(
        fmt::format("{} refused for now: its exchanges keep reaching the time limit", peer));
    finish(std::move(ex), std::move(result));
  }
}

// Starts waiting exchanges, oldest first, while places are free. An exchange
// that fails to start finishes at once and calls this again: that inner
// call leaves the work to this one.
void Client::Shared::startWaiting() {
  if (startingWaiting) return;
  startingWaiting = true;
  while (Owned ticket = admission.next()) launch(resume(std::move(ticket)));
  startingWaiting = false;
}

void Client::Shared::launch(std::unique_ptr<Exchange> ex) {
  ex->handle = take();
  if (!ex->handle) {
    ex->waitPeer.clear();
    auto result = ex->failAt("out of memory");
    return finish(std::move(ex), std::move(result));
  }
  ex->places->occupy(*ex);
  configure(*ex);
  Exchange& started = *ex;
  runningExchanges.emplace(ex->id, std::move(ex));
  noteActivity();
  if (auto hop = startHop(started); !hop) {
    auto it = runningExchanges.find(started.id);
    std::unique_ptr<Exchange> failed = std::move(it->second);
    runningExchanges.erase(it);
    finish(std::move(failed), fail(hop.error().message()));
  }
}

// An exchange whose first connection found its peer's places taken: it gives
// back its handle and its places in all and of its host, and waits for its
// peer's, its time limit running. It starts again from its first hop.
void Client::Shared::park(std::unique_ptr<Exchange> ex) {
  give(ex->handle);
  ex->handle = nullptr;
  if (!admission.common().park(*ex)) return refuse(std::move(ex));
  wait(std::move(ex));
  startWaiting();
}

// Gives back the places of an exchange that ran, and tells them how it
// ended: at the time limit, or with an answer.
void Client::Shared::release(Exchange& ex, bool answered) {
  give(ex.handle);
  ex.handle = nullptr;
  refuseBackedOff(ex.places->vacate(ex, answered));
}

void Client::Shared::configure(Exchange& ex) {
  CURL* handle = ex.handle;
  ex.t.options = &options;
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &ex);
  if (share) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caBundle) curl_easy_setopt(handle, CURLOPT_CAINFO, options.caBundle->c_str());
  if (resolve) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, ex.errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex.t);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex.t);
  // Every socket is opened here, so the loop can watch it and the
  // connection check sees every peer.
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Shared::onOpenSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Shared::onCloseSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
  if (ex.places->checksPeers()) {
    ex.t.admitPeer = [this, &ex](const asio::ip::address& address) {
      return admission.common().admitPeer(ex, address, ex.t.refusal);
    };
  }
  if (options.allowConnect || ex.t.admitPeer) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &ex.t);
  }
}

Status Client::Shared::startHop(Exchange& ex) {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      ex.deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    ex.timedOut = true;
    return ex.failAt(fmt::format("time limit of {} ms reached", options.timeout.count()));
  }
  auto fields = ex.fields ? fieldsAfterRedirect(ex.fields.get(), ex.sendSensitive)
                          : firstFields(ex.headers, ex.sendSensitive);
  if (!fields) return ex.failAt("out of memory");
  ex.fields = std::move(*fields);
  Headers().swap(ex.headers);
  curl_easy_setopt(ex.handle, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(ex.handle, CURLOPT_HTTPHEADER, ex.fields.get());
  curl_easy_setopt(ex.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(ex.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
  ex.errorText[0] = '\0';
  ex.t.refusal.reset();
  ex.t.startHop();
  if (curl_multi_add_handle(multi, ex.handle) != CURLM_OK) {
    return ex.failAt("libcurl refused the transfer");
  }
  return {};
}

// The result of a finished hop, or none when the exchange goes on to the
// redirect's target.
std::optional<Result<ClientResponse>> Client::Shared::afterHop(Exchange& ex, CURLcode code) {
  Transfer& t = ex.t;
  auto cause = [&]() -> std::string {
    if (t.refusal && (code == CURLE_COULDNT_CONNECT || code == CURLE_ABORTED_BY_CALLBACK)) {
      return *t.refusal;
    }
    return ex.errorText[0] ? ex.errorText : curl_easy_strerror(code);
  };
  if (code == CURLE_OPERATION_TIMEDOUT) ex.timedOut = true;
  if (t.redirecting) {
    if (ex.redirects >= options.maxRedirects) {
      return ex.failAt(fmt::format("stopped after {} redirects", options.maxRedirects));
    }
    auto next = parseUrl(*t.location, &ex.url);
    if (!next) return ex.failAt("malformed redirect location");
    if (next->scheme != "http" && next->scheme != "https") {
      return ex.failAt("redirect to a URL that is not http or https refused");
    }
    if (!isDomainOrSubdomain(ascii::lower(next->host), ex.host)) ex.sendSensitive = false;
    ex.url = std::move(next->url);
    ++ex.redirects;
    return std::nullopt;
  }
  if (code != CURLE_OK && !t.headersDone) return ex.failAt(cause());
  ClientResponse response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  response.bodyCapped = t.bodyCapped;
  if (code != CURLE_OK && !t.bodyCapped) response.bodyError = ex.failAt(cause()).error();
  return response;
}

void Client::Shared::hopDone(CURL* handle, CURLcode code) {
  curl_multi_remove_handle(multi, handle);
  void* current = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIVATE, &current);
  auto it = runningExchanges.find(current ? static_cast<Exchange*>(current)->id : 0);
  if (it == runningExchanges.end()) return;
  Exchange& ex = *it->second;
  if (ex.parking) {
    std::unique_ptr<Exchange> parked = std::move(it->second);
    runningExchanges.erase(it);
    return park(std::move(parked));
  }
  std::optional<Result<ClientResponse>> result = afterHop(ex, code);
  if (!result) {
    auto next = startHop(ex);
    if (next) return;
    result = fail(next.error().message());
  }
  std::unique_ptr<Exchange> done = std::move(it->second);
  runningExchanges.erase(it);
  finish(std::move(done), std::move(*result));
}

void Client::Shared::finish(std::unique_ptr<Exchange> ex, Result<ClientResponse> result) {
  if (ex->handle) release(*ex, result.has_value() && !result->bodyError);
  noteActivity();
  if (options.onExchangeEnd) {
    options.onExchangeEnd(std::chrono::steady_clock::now() - (ex->deadline - options.timeout),
                          result.has_value());
  }
  deliver(std::move(ex->done), std::move(result));
  startWaiting();
}

// Hands libcurl's finished hops on.
void Client::Shared::drain() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) hopDone(message->easy_handle, message->data.result);
  }
}

// Waits for what libcurl wants of the socket. A socket already ready is
// reported at once: asio's reactor reports only changes of readiness.
void Client::Shared::arm(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  Watch& watch = *it->second;
  auto wait = [&](int kind, bool& pending, short events,
                  asio::posix::descriptor_base::wait_type type) {
    if (!(watch.wanted & kind) || pending) return;
    pending = true;
    auto handler = [this, fd, id = watch.id, kind](boost::system::error_code ec) {
      onReady(fd, id, kind, ec);
    };
    if (readyNow(fd, events)) {
      asio::post(io, [handler] { handler({}); });
    } else {
      watch.descriptor.async_wait(type, handler);
    }
  };
  wait(CURL_POLL_IN, watch.reading, POLLIN, asio::posix::descriptor_base::wait_read);
  wait(CURL_POLL_OUT, watch.writing, POLLOUT, asio::posix::descriptor_base::wait_write);
}

void Client::Shared::onReady(curl_socket_t fd, uint64_t watchId, int kind,
                             boost::system::error_code ec) {
  auto it = watches.find(fd);
  if (it == watches.end() || it->second->id != watchId) return;  // closed meanwhile
  Watch& watch = *it->second;
  (kind == CURL_POLL_IN ? watch.reading : watch.writing) = false;
  if (ec == asio::error::operation_aborted) return arm(fd);
  if (!(watch.wanted & kind)) return;
  int running = 0;
  curl_multi_socket_action(multi, fd, kind == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT,
                           &running);
  drain();
  arm(fd);  // when it is still watched and still wanted
}

void Client::Shared::onCurlTimer(boost::system::error_code ec) {
  if (ec) return;
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  drain();
}

int Client::Shared::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& shared = *static_cast<Shared*>(user);
  auto it = shared.watches.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == shared.watches.end()) return 0;
    if (!it->second->ours) {
      it->second->descriptor.release();  // libcurl closes it
      shared.watches.erase(it);
      return 0;
    }
    it->second->wanted = 0;
    boost::system::error_code ignored;
    it->second->descriptor.cancel(ignored);
    return 0;
  }
  if (it == shared.watches.end()) {
    // A socket libcurl made itself (its resolver's wake-up): watched only.
    auto watch = std::make_unique<Watch>(shared.io, fd);
    watch->ours = false;
    watch->id = shared.nextId++;
    it = shared.watches.emplace(fd, std::move(watch)).first;
  }
  it->second->wanted = what;
  // From inside libcurl: the waits start on the loop's next turn.
  asio::post(shared.io, [&shared, fd] { shared.arm(fd); });
  return 0;
}

int Client::Shared::onTimer(CURLM*, long timeoutMs, void* user) {
  auto& shared = *static_cast<Shared*>(user);
  shared.curlTimer.cancel();
  if (timeoutMs < 0) return 0;
  shared.curlTimer.expires_after(std::chrono::milliseconds(timeoutMs));
  shared.curlTimer.async_wait([&shared](boost::system::error_code ec) { shared.onCurlTimer(ec); });
  return 0;
}

curl_socket_t Client::Shared::onOpenSocket(void* user, curlsocktype purpose,
                                           curl_sockaddr* target) {
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && (ex.t.options->allowConnect || ex.t.admitPeer)) {
    auto peer = peerOf(*target);
    if (!peer) {
      ex.t.refusal = "connection refused: not an IP address";
      return CURL_SOCKET_BAD;
    }
    if (!ex.t.allow(peer->first, peer->second)) return CURL_SOCKET_BAD;
  }
  int fd = socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  Shared& shared = *ex.shared;
  auto watch = std::make_unique<Watch>(shared.io, fd);
  watch->id = shared.nextId++;
  shared.watches[fd] = std::move(watch);
  return fd;
}

int Client::Shared::onCloseSocket(void* user, curl_socket_t fd) {
  auto& shared = *static_cast<Shared*>(user);
  auto it = shared.watches.find(fd);
  if (it == shared.watches.end()) return ::close(fd);
  boost::system::error_code ec;
  it->second->descriptor.close(ec);
  shared.watches.erase(it);
  return ec ? -1 : 0;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>(options_)) {
  if (!curlGlobalInit()) return;  // every call reports it
  shared_->start();
}

Client::~Client() { shared_->shutDown(); }

size_t Client::filesAtMost(const ClientOptions& options) {
  size_t exchanges = options.maxRunning;
  for (const ClientOptions::Lane& lane : options.lanes) exchanges += lane.maxRunning;
  return exchanges * kFilesPerExchange;
}

Client::Activity Client::activity() const {
  const Refusals& refusals = shared_->admission.refusals();
  return {shared_->runningNow.load(std::memory_order_relaxed),
          shared_->waitingNow.load(std::memory_order_relaxed),
          refusals.tooMany.load(std::memory_order_relaxed),
          refusals.backedOff.load(std::memory_order_relaxed)};
}

void Client::startGet(std::string url, Headers headers, Done done) const {
  startGet(std::move(url), std::move(headers), std::move(done), {});
}

void Client::startGet(std::string url, Headers headers, Done done, std::string_view lane) const {
  auto ex = std::make_unique<Exchange>();
  ex->deadline = std::chrono::steady_clock::now() + options_.timeout;
  ex->url = std::move(url);
  ex->headers = std::move(headers);
  ex->done = std::move(done);
  auto refuse = [&](std::string_view detail) {
    shared_->deliver(std::move(ex->done), ex->failAt(detail));
  };
  if (auto started = curlGlobalInit(); !started) return refuse(started.error().message());
  if (auto valid = checkHeaders(ex->headers); !valid) return refuse(valid.error().message());
  auto first = parseUrl(ex->url);
  if (!first) return refuse("invalid URL");
  if (first->scheme != "http" && first->scheme != "https") {
    return refuse("only http and https URLs are supported");
  }
  ex->t.requestHost = first->host;
  ex->shared = shared_.get();
  ex->host = ascii::lower(first->host);
  ex->laneName = lane;
  Shared* shared = shared_.get();
  asio::post(shared->io, [shared, ex = std::move(ex)]() mutable {
    ex->id = shared->nextId++;
    shared->admit(std::move(ex));
  });
}

Result<ClientResponse> Client::get(const std::string& url, const Headers& headers) const {
  std::promise<Result<ClientResponse>> promise;
  auto future = promise.get_future();
  startGet(url, headers,
           [&promise](Result<ClientResponse> result) { promise.set_value(std::move(result)); });
  return future.get();
}

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const Header& field : headers) {
    if (ascii::equalsIgnoreCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace web
