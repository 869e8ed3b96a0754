// Serving one connection: each request taken through the same steps (read
// it, run its route's handler, write the answer), every step done at once
// when what it needs is already there, and awaited only when it is not. A
// request that arrives whole and whose answer is ready at once costs no
// coroutine frame and no hop through a queue.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/connection.h"
#include "http/router.h"
#include "http/server_options.h"

namespace web::internal {

// What the connections of one server share. Everything stays valid until
// the last connection has ended.
struct Serving {
  const ServerOptions& options;
  const RouteTable& routes;
  ConnectionTable& connections;
  boost::asio::thread_pool& blocking;  // runs Blocking handlers
  // Set when the server stops gracefully (Server::beginDrain): every answer
  // from then on ends its connection, and no connection waits for a next
  // request.
  const std::atomic<bool>& draining;
};

// How long a connection accepted before a graceful stop, that has sent no
// byte yet, may still take to send its first request.
inline constexpr std::chrono::milliseconds kFirstRequestWhileDraining{1000};

// Makes a connection that waits for a request, on its own thread, end as a
// graceful stop wants: a fresh one gets kFirstRequestWhileDraining for its
// first request, a kept-alive one ends at once unless its next request's
// bytes are there already.
void endWaitForDrain(Connection& conn);

// Serves a connection just accepted and admitted to serving.connections, on
// its socket's I/O thread, until it ends; then counts it out.
boost::asio::awaitable<void> serveConnection(const Serving& serving,
                                             std::shared_ptr<Connection> conn);

// The text of an exception in flight, for the log.
std::string exceptionText(const std::exception_ptr& error);

}  // namespace web::internal
