// A small HTTP server beside a program's main listener, serving on a thread of
// its own: roomfeed's second loopback address and both programs' operator
// port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "http/router.h"
#include "http/server.h"

namespace ops {

// The options of a side server on `address`:`port`: one I/O thread and one
// worker, their names after `threadPrefix` ("ops io 0", "ops worker"), at
// most 256 connections. Its clients are a few local tools (a scraper, an
// operator's curl), never the public.
web::ServerOptions sideServerOptions(std::string address, uint16_t port, std::string threadPrefix);

// The options of an operator's port on `address`:`port`: a side server's,
// threads named "ops ...", that answers only the operator's own tools
// (ops::operatorOnly screens every request before its route).
web::ServerOptions operatorServerOptions(std::string address, uint16_t port);

// The handler of "/" on an operator's port: `text` (text/plain) at "/" itself,
// 404 "404 page not found" on any other path no route takes.
web::Handler operatorIndex(std::string text);

class SideServer {
 public:
  // Listens with the routes and starts serving on a thread of its own. Fails
  // with the listen error's text, which names the address.
  static Result<std::unique_ptr<SideServer>> start(const web::ServerOptions& options,
                                                   web::Router router);

  // Stops serving and waits for the thread.
  ~SideServer();
  SideServer(const SideServer&) = delete;
  SideServer& operator=(const SideServer&) = delete;

  // Stops serving; the thread ends, and is waited for when the object goes.
  void stop() { server_->stop(); }
  // A graceful stop (web::Server::beginDrain, awaitDrained).
  void beginDrain() { server_->beginDrain(); }
  size_t awaitDrained(std::chrono::steady_clock::time_point deadline) const {
    return server_->awaitDrained(deadline);
  }

  uint16_t port() const { return server_->port(); }
  const web::Server& server() const { return *server_; }
  web::Server& server() { return *server_; }

 private:
  explicit SideServer(std::unique_ptr<web::Server> server);
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

}  // namespace ops
