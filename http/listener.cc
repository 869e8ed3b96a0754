// A program's one HTTP listener.
#include "http/listener.h"

#include <fmt/format.h>

namespace web {

// Holds an address and port until listen() makes a server from them, then forwards calls to it.
// chooseConnectionCap() and run() use the server unchecked, so listen() must succeed first; the
// later methods test for it and do nothing or return 0.
std::string Listener::text() const { return fmt::format("{}:{}", address_, port_); }

Status Listener::listen(Router router, size_t programFiles, int socket) {
  ServerOptions options;
  options.socket = socket;
  options.programFiles = programFiles;
  options.address = address_;
  options.port = port_;
  ASSIGN_OR_RETURN(server_, Server::listen(options, std::move(router)));
  return {};
}

Status Listener::chooseConnectionCap() { return server_->chooseConnectionCap(); }

void Listener::run() { server_->run(); }

void Listener::stop() {
  if (server_) server_->stop();
}

void Listener::beginDrain() {
  if (server_) server_->beginDrain();
}

size_t Listener::awaitDrained(std::chrono::steady_clock::time_point deadline) const {
  return server_ ? server_->awaitDrained(deadline) : 0;
}

// Asks the server, since port_ may be 0 for any free port.
uint16_t Listener::port() const { return server_ ? server_->port() : 0; }

}  // namespace web
