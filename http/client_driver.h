// The outgoing client's inside, shared by its two halves: an exchange, and
// the state of the loop that drives them (libcurl's multi handle, the asio
// loop, the sockets watched, the exchanges running and the admission). The
// exchanges' way from admission to result is in client.cc, the loop's
// sockets and timers in client_loop.cc. Private to the client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/threads.h"
#include "http/client.h"
#include "http/client_admission.h"
#include "http/client_policy.h"
#include "http/client_transfer.h"

namespace web {

namespace asio = boost::asio;

// One exchange, from its start to its callback: the request, its hops and
// the libcurl handle while it runs; what its admission knows of it is the
// Ticket.
struct Client::Exchange final : internal::Ticket {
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
  internal::CurlList fields;
  internal::Transfer t;
  char errorText[CURL_ERROR_SIZE] = "";
  std::optional<boost::asio::steady_timer> waitTimer;  // while waiting for a slot

  std::unexpected<Error> failAt(std::string_view detail) const {
    return fail(fmt::format("GET {}: {}", internal::redacted(url), detail));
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

  static constexpr std::size_t kMaxIdleHandles = 16;

  const ClientOptions& options;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::steady_timer curlTimer{io};
  // None with callbackThreads = 0: the callbacks run where the result is.
  std::optional<threads::NamedPool> callbacks;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  internal::CurlList resolve;
  std::vector<CURL*> idle;
  uint64_t nextId = 1;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> runningExchanges;
  internal::Admission admission;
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
  std::unique_ptr<Exchange> resume(internal::Owned ticket);
  void launch(std::unique_ptr<Exchange> ex);
  void refuse(std::unique_ptr<Exchange> ex);
  void refuseBackedOff(std::vector<internal::Owned> refused);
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

}  // namespace web
