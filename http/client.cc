// The outgoing HTTP client's exchanges: started, admitted, taken hop by hop
// through our own redirect steps, and finished with their result. Which
// exchange runs, waits or is refused (lanes, hosts, peers, back-off) is
// client_admission's to say; the loop that drives libcurl is client_loop's;
// the rules for URLs and fields are in client_policy, the callbacks of a
// transfer and the connection check in client_transfer.
#include "http/client.h"

#include <future>
#include <utility>

#include "common/ascii.h"
#include "http/client_driver.h"

namespace web {

using namespace internal;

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
