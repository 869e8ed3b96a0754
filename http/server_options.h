// What a server is told at start: where it listens, its threads, its time
// limits, its caps on connections and bodies, and the screen every request
// passes. Apart from http/server.h so that the parts of the server below it
// (the connections' sessions, the request reader) need nothing above them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/message.h"

namespace web {

struct ServerOptions {
  // "" listens on all interfaces (IPv6 and IPv4 where the host has both);
  // otherwise an IP address ("0.0.0.0", "127.0.0.1", "::1").
  std::string address;
  uint16_t port = 0;  // 0: a free port, see Server::port()
  // A listening TCP socket to serve instead of binding address and port (one
  // that systemd passed, LISTEN_FDS); the server owns it from then on, also
  // when it fails. -1: none.
  int socket = -1;
  // Threads serving connections; 0: ioThreadsFor() the usable cores and the
  // open-file limit. The thread that calls run() is one of them.
  unsigned ioThreads = 0;
  // Threads running Blocking handlers: the number of such handlers that can
  // run or wait at once; 0: workerThreadsFor() the usable processor cores
  // when a route is Blocking, none when no route is.
  unsigned workerThreads = 0;
  // Put before the names of the server's threads: "<prefix>io N" for the I/O
  // threads (the one that calls run() keeps its name when it is the
  // process's main thread), "<prefix>worker" for the
  // pool. Linux keeps 15 bytes of a name.
  std::string threadPrefix;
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
  // limit, the descriptors open when run() starts and programFiles. Past it a
  // new connection closes one that has no request yet: of those with no byte
  // of one, the one that has waited longest; else of those still sending
  // their header, the one that has waited longest; else itself. A connection
  // whose header is whole is never closed for it, but bodies in progress hold
  // at most half of it: a body that begins past that closes the slowest other
  // upload (fewest bytes a second, of the 64 that began first). When an accept still finds no
  // descriptor free, the connection that has waited longest without a request is closed for it
  // (without one, the new connection is taken and closed at once with a descriptor kept spare for
  // it), and the failure is logged at most once a second, with the count since the last line.
  size_t maxConnections = 0;
  // The descriptors that the program's own work may open beyond those open
  // when run() starts: database files and journals not opened yet, outgoing
  // connections, files it reads. Kept free below the open-file limit with the
  // connections (when maxConnections is 0).
  size_t programFiles = 0;
  // Handlers see at most this many bytes of a request body. A longer body is
  // cut there; its rest is not read, the answer carries "Connection: close"
  // and the connection is closed after it.
  size_t bodyCap = 1 << 20;
  // When set, every request is shown to it once read, before any route: an
  // answer given is sent in place of the route's (and of a redirect or a
  // 404), nothing lets the request go on. Called concurrently.
  std::function<std::optional<Response>(const Request&)> screen;
};

}  // namespace web
