// The outgoing HTTP client over libcurl's multi interface, driven by an asio
// loop on the client's own thread: our own redirect steps (so sensitive
// headers can be dropped per hop), the connection check on opened and reused
// connections, and the bounds on running and waiting exchanges.
#include "http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>
#include <list>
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

namespace web {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxIdleHandles = 16;
constexpr std::string_view kSensitiveHeaders[] = {"authorization", "www-authenticate", "cookie",
                                                  "cookie2"};

Status curlGlobalInit() {
  static const Status status = []() -> Status {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl failed to start");
    return {};
  }();
  return status;
}

// A URL as libcurl reads it, with the parts the redirect loop needs.
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;  // IPv6 without brackets
};

std::string takeCurlString(char* text) {
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

// Parses url, relative to base when base is given.
Result<UrlParts> parseUrl(const std::string& url, const std::string* base = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return fail("out of memory");
  if (base && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return fail("invalid URL");
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return fail("invalid URL");
  }
  UrlParts parts;
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return fail("invalid URL");
  parts.url = takeCurlString(text);
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
    parts.scheme = ascii::lower(takeCurlString(text));
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    parts.host = takeCurlString(text);
  }
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return fail("invalid URL");
  return parts;
}

// The URL for error texts: a password in it is replaced by "xxxxx".
std::string redacted(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  char* text = nullptr;
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return "(malformed URL)";
  }
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &text, 0) == CURLUE_OK) {
    curl_free(text);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  }
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "(malformed URL)";
  return takeCurlString(text);
}

// Whether name is an RFC 9110 token, as a header field name must be.
bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || (byte != 0 && std::strchr("!#$%&'*+-.^_`|~", byte) != nullptr);
  });
}

Status checkHeaders(const Headers& headers) {
  for (const Header& header : headers) {
    if (!isToken(header.name)) return fail("invalid header field name");
    for (char c : header.value) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        return fail(fmt::format("invalid header field value for {}", header.name));
      }
    }
  }
  return {};
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether host is parent or a name below it ("a.example.org" below
// "example.org"); an IPv6 text is never below anything.
bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

Status append(CurlList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return fail("out of memory");
  list.release();
  list.reset(grown);
  return {};
}

bool isSensitive(std::string_view name) {
  return std::any_of(
      std::begin(kSensitiveHeaders), std::end(kSensitiveHeaders),
      [&](std::string_view sensitive) { return ascii::equalsIgnoreCase(sensitive, name); });
}

// The header lines of a first hop, as libcurl takes them; the sensitive
// fields only when sendSensitive.
std::optional<CurlList> firstFields(const Headers& headers, bool sendSensitive) {
  CurlList fields;
  for (const Header& header : headers) {
    if (!sendSensitive && isSensitive(header.name)) continue;
    // "Name:" alone would tell libcurl to leave the field out; "Name;" sends it empty.
    std::string line;
    line.reserve(header.name.size() + 2 + header.value.size());
    line.append(header.name).append(header.value.empty() ? ";" : ": ").append(header.value);
    if (!append(fields, line.c_str())) return std::nullopt;
  }
  return fields;
}

// The header lines of a redirect's hop: those of the hop before, less the
// sensitive fields unless sendSensitive.
std::optional<CurlList> fieldsAfterRedirect(const curl_slist* previous, bool sendSensitive) {
  CurlList fields;
  for (const curl_slist* item = previous; item; item = item->next) {
    std::string_view line = item->data;
    if (!sendSensitive && isSensitive(line.substr(0, line.find_first_of(":;")))) continue;
    if (!append(fields, item->data)) return std::nullopt;
  }
  return fields;
}

// The state of one call, handed to libcurl's callbacks.
struct Transfer {
  const ClientOptions* options = nullptr;
  std::string requestHost;
  // The hop in progress.
  long status = 0;
  bool headersDone = false;
  bool redirecting = false;  // stopped at the end of a redirect's header
  std::optional<std::string> location;
  Headers headers;
  std::string body;
  bool bodyCapped = false;
  std::optional<std::string> refusal;

  void startHop() {
    status = 0;
    headersDone = redirecting = bodyCapped = false;
    location.reset();
    headers.clear();
    body.clear();
  }

  bool allow(const boost::asio::ip::address& address, unsigned short port) {
    if (options->allowConnect({requestHost, address, port})) return true;
    refusal = fmt::format("connection to {} port {} refused: address not allowed",
                          address.to_string(), port);
    return false;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t.startHop();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
    return length;
  }
  if (t.headersDone) return length;  // trailer fields
  if (ascii::trim(line, " \t\r\n").empty()) {
    if (t.status >= 100 && t.status < 200) return length;  // an interim answer
    t.headersDone = true;
    if (t.options->followRedirects && isRedirectStatus(t.status) && t.location) {
      t.redirecting = true;  // its body is of no use: stop here
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().value += ' ';
    t.headers.back().value += ascii::trim(line, " \t\r\n");
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(line.substr(0, colon)),
                std::string(ascii::trim(line.substr(colon + 1), " \t\r\n"))};
  if (!t.location && ascii::equalsIgnoreCase(header.name, "location")) t.location = header.value;
  t.headers.push_back(std::move(header));
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const size_t room = t.options->bodyCap - t.body.size();
  if (length > room) {
    t.body.append(data, room);
    t.bodyCapped = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  t.body.append(data, length);
  return length;
}

// The address and port a socket is about to connect to; none for a family
// other than IPv4 and IPv6.
std::optional<std::pair<boost::asio::ip::address, unsigned short>> peerOf(
    const curl_sockaddr& target) {
  // The address behind target is as long as addrlen says; copy it out rather
  // than cast, as sockaddr itself is shorter and less aligned.
  sockaddr_storage storage{};
  std::memcpy(&storage, &target.addr, std::min<size_t>(target.addrlen, sizeof storage));
  if (target.family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return std::pair{boost::asio::ip::address(boost::asio::ip::address_v4(bytes)),
                     ntohs(in.sin_port)};
  }
  if (target.family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return std::pair{
        boost::asio::ip::address(boost::asio::ip::address_v6(bytes, in6.sin6_scope_id)),
        ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

int onPrereq(void* user, char* primaryIp, char*, int primaryPort, int) {
  auto& t = *static_cast<Transfer*>(user);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(primaryIp ? primaryIp : "", ec);
  if (ec) {
    t.refusal = "connection refused: peer address unknown";
    return CURL_PREREQFUNC_ABORT;
  }
  return t.allow(address, static_cast<unsigned short>(primaryPort)) ? CURL_PREREQFUNC_OK
                                                                    : CURL_PREREQFUNC_ABORT;
}

// Whether a socket is ready for what `events` (POLLIN, POLLOUT) names now.
bool readyNow(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

// One exchange, from its start to its callback: the request, its hops and
// the libcurl handle while it runs.
struct Client::Exchange {
  Shared* shared = nullptr;
  uint64_t id = 0;
  std::string url;        // the hop in progress
  std::string firstHost;  // lower case: the host the bounds count under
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

  Result<ClientResponse> failAt(std::string_view detail) const {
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
  asio::thread_pool callbacks;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  CurlList resolve;
  std::vector<CURL*> idle;
  uint64_t nextId = 1;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> runningExchanges;
  std::list<std::unique_ptr<Exchange>> waiting;
  std::unordered_map<std::string, size_t> runningPerHost, waitingPerHost;
  bool startingWaiting = false;
  std::thread thread;

  explicit Shared(const ClientOptions& o)
      : options(o), callbacks(std::max(1u, o.callbackThreads)) {}

  void start();
  void shutDown();

  // Exchanges: admitted, run hop by hop, finished with their result.
  void admit(std::unique_ptr<Exchange> ex);
  bool hasSlot(const std::string& host) const;
  void launch(std::unique_ptr<Exchange> ex);
  void configure(Exchange& ex);
  Status startHop(Exchange& ex);
  void hopDone(CURL* handle, CURLcode code);
  std::optional<Result<ClientResponse>> afterHop(Exchange& ex, CURLcode code);
  void finish(std::unique_ptr<Exchange> ex, Result<ClientResponse> result);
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
  thread = std::thread([this] { io.run(); });
}

void Client::Shared::shutDown() {
  if (thread.joinable()) {
    asio::post(io, [this] {
      // Abandoned exchanges are destroyed here, on the loop thread, before
      // their handles and sockets go.
      for (auto& [id, ex] : runningExchanges) curl_multi_remove_handle(multi, ex->handle);
      for (auto& [id, ex] : runningExchanges) give(ex->handle);
      runningExchanges.clear();
      waiting.clear();
      guard.reset();
      curlTimer.cancel();
    });
    thread.join();
  }
  callbacks.join();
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

bool Client::Shared::hasSlot(const std::string& host) const {
  if (runningExchanges.size() >= options.maxRunning) return false;
  auto it = runningPerHost.find(host);
  return it == runningPerHost.end() || it->second < options.maxRunningPerHost;
}

void Client::Shared::admit(std::unique_ptr<Exchange> ex) {
  if (!multi) {
    auto result = ex->failAt("libcurl failed to start");
    return finish(std::move(ex), std::move(result));
  }
  if (hasSlot(ex->firstHost)) return launch(std::move(ex));
  size_t& waitingHere = waitingPerHost[ex->firstHost];
  if (waiting.size() >= options.maxWaiting || waitingHere >= options.maxWaitingPerHost) {
    if (waitingHere == 0) waitingPerHost.erase(ex->firstHost);
    auto result = ex->failAt("too many exchanges under way");
    return finish(std::move(ex), std::move(result));
  }
  ++waitingHere;
  ex->waitTimer.emplace(io, ex->deadline);
  ex->waitTimer->async_wait([this, id = ex->id](boost::system::error_code ec) {
    if (!ec) waitExpired(id);
  });
  waiting.push_back(std::move(ex));
}

void Client::Shared::waitExpired(uint64_t id) {
  auto it = std::find_if(waiting.begin(), waiting.end(), [id](auto& ex) { return ex->id == id; });
  if (it == waiting.end()) return;  // started meanwhile
  std::unique_ptr<Exchange> ex = std::move(*it);
  waiting.erase(it);
  if (--waitingPerHost[ex->firstHost] == 0) waitingPerHost.erase(ex->firstHost);
  auto result = ex->failAt(fmt::format("time limit of {} ms reached", options.timeout.count()));
  finish(std::move(ex), std::move(result));
}

// Starts waiting exchanges, oldest first, while slots are free. An exchange
// that fails to start finishes at once and calls this again: that inner
// call leaves the work to this one.
void Client::Shared::startWaiting() {
  if (startingWaiting) return;
  startingWaiting = true;
  while (runningExchanges.size() < options.maxRunning) {
    auto it = std::find_if(waiting.begin(), waiting.end(),
                           [this](auto& ex) { return hasSlot(ex->firstHost); });
    if (it == waiting.end()) break;
    std::unique_ptr<Exchange> ex = std::move(*it);
    waiting.erase(it);
    if (--waitingPerHost[ex->firstHost] == 0) waitingPerHost.erase(ex->firstHost);
    ex->waitTimer.reset();  // its wait, if it fell due meanwhile, finds nothing
    launch(std::move(ex));
  }
  startingWaiting = false;
}

void Client::Shared::launch(std::unique_ptr<Exchange> ex) {
  ex->handle = take();
  if (!ex->handle) {
    auto result = ex->failAt("out of memory");
    return finish(std::move(ex), std::move(result));
  }
  ++runningPerHost[ex->firstHost];
  configure(*ex);
  Exchange& started = *ex;
  runningExchanges.emplace(ex->id, std::move(ex));
  if (auto hop = startHop(started); !hop) {
    auto it = runningExchanges.find(started.id);
    std::unique_ptr<Exchange> failed = std::move(it->second);
    runningExchanges.erase(it);
    finish(std::move(failed), fail(hop.error().message()));
  }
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
  if (options.allowConnect) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &ex.t);
  }
}

Status Client::Shared::startHop(Exchange& ex) {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      ex.deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    return std::unexpected(
        ex.failAt(fmt::format("time limit of {} ms reached", options.timeout.count())).error());
  }
  auto fields = ex.fields ? fieldsAfterRedirect(ex.fields.get(), ex.sendSensitive)
                          : firstFields(ex.headers, ex.sendSensitive);
  if (!fields) return std::unexpected(ex.failAt("out of memory").error());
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
    return std::unexpected(ex.failAt("libcurl refused the transfer").error());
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
  if (t.redirecting) {
    if (ex.redirects >= options.maxRedirects) {
      return ex.failAt(fmt::format("stopped after {} redirects", options.maxRedirects));
    }
    auto next = parseUrl(*t.location, &ex.url);
    if (!next) return ex.failAt("malformed redirect location");
    if (next->scheme != "http" && next->scheme != "https") {
      return ex.failAt("redirect to a URL that is not http or https refused");
    }
    if (!isDomainOrSubdomain(ascii::lower(next->host), ex.firstHost)) ex.sendSensitive = false;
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
  if (ex->handle) {
    give(ex->handle);
    ex->handle = nullptr;
    if (--runningPerHost[ex->firstHost] == 0) runningPerHost.erase(ex->firstHost);
  }
  asio::post(callbacks, [done = std::move(ex->done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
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
  if (purpose == CURLSOCKTYPE_IPCXN && ex.t.options->allowConnect) {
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

void Client::startGet(std::string url, Headers headers, Done done) const {
  auto ex = std::make_unique<Exchange>();
  ex->deadline = std::chrono::steady_clock::now() + options_.timeout;
  ex->url = std::move(url);
  ex->headers = std::move(headers);
  ex->done = std::move(done);
  auto refuse = [&](std::string_view detail) {
    asio::post(shared_->callbacks,
               [done = std::move(ex->done), result = ex->failAt(detail)]() mutable {
                 done(std::move(result));
               });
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
  ex->firstHost = ascii::lower(first->host);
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
