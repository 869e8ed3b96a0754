// A small HTTP server on a thread of its own.
#include "ops/side_server.h"

#include "ops/loopback.h"

namespace ops {

web::ServerOptions sideServerOptions(std::string address, uint16_t port, std::string threadPrefix) {
  web::ServerOptions options;
  options.threadPrefix = std::move(threadPrefix);
  options.address = std::move(address);
  options.port = port;
  options.ioThreads = 1;
  options.workerThreads = 1;
  options.maxConnections = 256;
  return options;
}

web::ServerOptions operatorServerOptions(std::string address, uint16_t port) {
  // The prefix carries its own trailing space, giving names such as "ops io 0".
  web::ServerOptions options = sideServerOptions(std::move(address), port, "ops ");
  options.screen = operatorOnly;
  return options;
}

web::Handler operatorIndex(std::string text) {
  return [text = std::move(text)](const web::Request& req) {
    // A target that does not parse gets the same 404 as a path other than "/".
    auto target = web::parseTarget(req.target());
    if (!target || target->path != "/") return web::plainError(404, "404 page not found");
    return web::textResponse(200, "text/plain; charset=utf-8", text);
  };
}

Result<std::unique_ptr<SideServer>> SideServer::start(const web::ServerOptions& options,
                                                      web::Router router) {
  // Listening comes before any thread exists, so a failure returns here with nothing to stop or
  // join.
  auto server = web::Server::listen(options, std::move(router));
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<SideServer>(new SideServer(std::move(*server)));
}

// Members initialize in declaration order, so server_ must stay declared before thread_: the new
// thread uses it at once through `this`.
SideServer::SideServer(std::unique_ptr<web::Server> server)
    : server_(std::move(server)), thread_([this] { server_->run(); }) {}

SideServer::~SideServer() {
  // Stopping comes first because join waits for run() to return; destroying a thread still
  // joinable would terminate the program.
  server_->stop();
  thread_.join();
}

}  // namespace ops
