// A program's one HTTP listener: the address it was given, and the server once
// it listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/router.h"
#include "http/server.h"

namespace web {

class Listener {
 public:
  // `address` empty: all interfaces. `port` 0: any free port.
  Listener(std::string address, uint16_t port) : address_(std::move(address)), port_(port) {}

  // The address as the start line gives it: ":9080", "127.0.0.1:0".
  std::string text() const;

  // Starts listening with the routes; fails with the listener's error text.
  // `programFiles`: the descriptors the program's own work may open while it
  // serves (ServerOptions::programFiles), kept free beside the connections.
  // `socket`: a listening socket passed by systemd, served instead of binding
  // the address (ServerOptions::socket); -1: none.
  Status listen(Router router, size_t programFiles = 0, int socket = -1);
  // The server's replaceRoutes(). REQUIRES: listen() succeeded.
  void replaceRoutes(Router router) { server_->replaceRoutes(std::move(router)); }
  // The server's chooseConnectionCap(), for a program to call once it holds
  // what it serves with, so that a limit on open files too low to serve ends
  // its start. REQUIRES: listen() succeeded.
  Status chooseConnectionCap();
  // Serves until stop(). REQUIRES: listen() succeeded.
  void run();
  void stop();
  // Server::beginDrain and Server::awaitDrained; none before listening.
  void beginDrain();
  size_t awaitDrained(std::chrono::steady_clock::time_point deadline) const;
  // The port listened on, once listening; 0 before.
  uint16_t port() const;
  // The server, once listening; null before.
  const Server* server() const { return server_.get(); }

 private:
  std::string address_;
  uint16_t port_;
  std::unique_ptr<Server> server_;
};

}  // namespace web
