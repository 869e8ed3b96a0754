// The HTTP/1.0 and 1.1 server: connections served asynchronously on a few I/O
// threads, quick handlers run there, waiting handlers on a worker pool. Of the
// process it changes only what raiseOpenFileLimit() changes, when the program
// calls it at start: the soft limit on open files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/router.h"
#include "http/server_options.h"

namespace web {

class Server {
 public:
  // Binds and listens, or serves the listening socket the options pass.
  // Fails with a readable text naming the address, as
  // "listen tcp :9080: bind: address already in use" or
  // "listen tcp 10.1.2.3:80: bind: cannot assign requested address".
  static Result<std::unique_ptr<Server>> listen(const ServerOptions& options, Router router);

  // Stops serving and waits for the I/O threads and running handlers.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `router` from each connection's next request on; a request
  // already routed finishes with the routes it was routed by. A Blocking
  // route needs workers: a server whose first routes had none, and whose
  // options name none, runs no Blocking handler.
  void replaceRoutes(Router router);

  // The port listened on (the one picked when the options asked for 0).
  uint16_t port() const;

  // The connections open now, and the most held open at once (the options'
  // maxConnections, or the one chosen for the open-file limit when run()
  // starts; 0 before).
  size_t openConnections() const;
  size_t connectionCap() const;

  // Hands `job` to each I/O thread's event loop, to run there after what is
  // queued before it; returns how many threads it went to (all of them, also
  // before run(), when the jobs wait for it). A loop that runs it shows that
  // its thread is not stuck: the watchdog's check (common/service_notify.h).
  size_t postToEachIoThread(const std::function<void()>& job) const;

  // Chooses the connection cap (connectionCapFor) for the open-file limit and
  // the descriptors open now, unless the options gave one or it was chosen
  // already; called by run() when not called before it. A cap below
  // kWellServedConnections is logged ("Connections capped at 4 by the limit
  // of 64 open files, ..."). Fails, keeping no cap, when the limit leaves room
  // for fewer than kFewestConnections: "the limit of 40 open files leaves
  // room for 2 connections, fewer than 4: raise it to at least 44 (ulimit -n,
  // or LimitNOFILE= for a systemd service)".
  Status chooseConnectionCap();

  // Serves until stop() is called; the calling thread is one of the I/O
  // threads. Returns at once when stop() came first, or when no cap could be
  // chosen (chooseConnectionCap's failure is then logged).
  void run();

  // Makes run() return. Safe to call from any thread, also before run().
  void stop();

  // Begins a graceful stop, from any thread, while run() serves: the
  // connections already in the listening socket's queue are taken, then the
  // socket is closed (a passed one stays open where it came from); every
  // answer from then on carries "Connection: close" and ends its connection;
  // a kept-alive connection waiting for its next request is closed, unless
  // that request's bytes have arrived (then it is answered), and one accepted
  // but silent gets kFirstRequestWhileDraining (1 s) for its first request.
  // Requests being read or handled go on as before. A second call does
  // nothing.
  void beginDrain();
  // After beginDrain(): waits until every connection has ended, or until
  // `deadline`; returns how many are still open (0: all ended). Connections
  // still open then are closed by stop() and the server's end.
  size_t awaitDrained(std::chrono::steady_clock::time_point deadline) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Blocking workers for a process that may use `cpus`
// cores: half of them, at least 2, so that a handler that waits leaves
// another running, at most 8. Handlers that wait on a vote database or
// another server are Deferred and hold no worker while they wait; what is
// left here is work of milliseconds (a large users document, a backup) or
// rare.
unsigned workerThreadsFor(unsigned cpus);

// A cap of connections that serves a busy room well, and the fewest with
// which a program serves at all: one voter's browser loads the page, its
// script and its API calls over several connections at once (up to six per
// host), and below four a single voter's page has connections closed under
// it.
inline constexpr size_t kWellServedConnections = 16;
inline constexpr size_t kFewestConnections = 4;

// The I/O threads for a process that may use `cpus` cores under a limit of
// `openFileLimit` open files: one per core, but no more than one for each 16
// descriptors of the limit, at least 1. Each thread's loop holds three
// descriptors of its own (its epoll, timer and wake-up), which a low limit
// cannot spare for many: at 64 files, 4 threads.
unsigned ioThreadsFor(unsigned cpus, uint64_t openFileLimit);

// The connections to hold at most under an open-file limit, when `openFiles`
// descriptors are open and the program may open `programFiles` more: the limit
// less those, less a margin of a sixteenth of the limit (at least 32) for what
// nobody counted (a page file open while it is sent, a log rotated). When that
// is below kWellServedConnections (programFiles and the margin are the most
// the program may want, not what it needs), the cap is kWellServedConnections
// or half the descriptors not open yet, whichever is fewer: the other half
// stays free for the program's own files. So the cap never takes more than
// the limit leaves; it may be 0.
size_t connectionCapFor(uint64_t openFileLimit, uint64_t openFiles, uint64_t programFiles);

// What a program says when its start threw (an event loop, a socket or a
// thread that could not be made): the exception's text, and when the
// open-file limit ran out, that limit and how to raise it.
std::string startFailureText(const std::exception& error);

// The descriptors this process has open now.
size_t openDescriptors();

// Raises the soft limit on open files to the hard limit, so many connections
// can be held at once. Keeps the old limit when that fails.
void raiseOpenFileLimit();

}  // namespace web
