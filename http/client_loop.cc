// The outgoing client's loop: libcurl's multi interface driven by an asio
// loop on the client's own thread, the sockets libcurl opens and waits on,
// its timer, and the loop's start and end.
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include "http/client_driver.h"

namespace web {

using namespace internal;

namespace {

// Whether a socket is ready for what `events` (POLLIN, POLLOUT) names now.
bool readyNow(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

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

}  // namespace web
