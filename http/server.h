// The HTTP/1.0 and 1.1 server: connections served asynchronously on a few I/O
// threads, quick handlers run there, waiting handlers on a worker pool. Of the
// process it changes only what raiseOpenFileLimit() changes, when the program
// calls it at start: the soft limit on open files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/router.h"

namespace web {

struct ServerOptions {
  // "" listens on all interfaces (IPv6 and IPv4 where the host has both);
  // otherwise an IP address ("0.0.0.0", "127.0.0.1", "::1").
  std::string address;
  uint16_t port = 0;  // 0: a free port, see Server::port()
  // Threads serving connections; 0: one per processor core.
  unsigned ioThreads = 0;
  // Threads running Blocking handlers: the number of such handlers that can
  // wait at once; 0: workerThreadsFor() the usable processor cores. Their
  // waits are short (a vote database's lock or commit), so a few per core keep
  // the cores busy; more would only add threads that wait on the same lock.
  unsigned workerThreads = 0;
  // Threads for Outgoing handlers, started at the first Outgoing request (a
  // program with no Outgoing route runs none); 0: as many as workerThreads.
  unsigned outgoingThreads = 0;
  // The request header must be complete this long after the server begins
  // waiting for it (from the accept, or on a kept-alive connection from its
  // first byte).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A kept-alive connection without a new request for this long is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // An answer (or a "100 Continue") not written within this long ends the
  // connection.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(30)};
  // The whole request body must arrive within this long after the end of its
  // header, however it trickles in. When it does not, the handler is called
  // with the read failure and what arrived.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  // Connections held open at once; 0: connectionCapFor() of the open-file
  // limit at listen(). When a new connection would pass it, the connections
  // that have waited longest for a request (fresh, kept alive, or still
  // sending their header) are closed first; connections whose request is being
  // read, handled or answered are never closed for it.
  size_t maxConnections = 0;
  // Handlers see at most this many bytes of a request body. A longer body is
  // cut there; its rest is not read, the answer carries "Connection: close"
  // and the connection is closed after it.
  size_t bodyCap = 1 << 20;
};

class Server {
 public:
  // Binds and listens. Fails with a readable text naming the address, as
  // "listen tcp :9080: bind: address already in use" or
  // "listen tcp 10.1.2.3:80: bind: cannot assign requested address".
  static Result<std::unique_ptr<Server>> listen(const ServerOptions& options, Router router);

  // Stops serving and waits for the I/O threads and running handlers.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one picked when the options asked for 0).
  uint16_t port() const;

  // The connections open now, and the most held open at once (the options'
  // maxConnections, or the one chosen for the open-file limit).
  size_t openConnections() const;
  size_t connectionCap() const;

  // Serves until stop() is called; the calling thread is one of the I/O
  // threads. Returns at once when stop() came first.
  void run();

  // Makes run() return. Safe to call from any thread, also before run().
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Blocking workers for a process that may use `cpus` cores: two per core
// and two more, so a handler waiting on a lock leaves others running.
unsigned workerThreadsFor(unsigned cpus);

// The connections to hold at most under an open-file limit: the limit less an
// eighth of it (at least 64), for database files, outgoing connections and the
// program's other files; at least 16.
size_t connectionCapFor(uint64_t openFileLimit);

// Raises the soft limit on open files to the hard limit, so many connections
// can be held at once. Keeps the old limit when that fails.
void raiseOpenFileLimit();

}  // namespace web
