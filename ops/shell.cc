// The shell both programs serve in.
#include "ops/shell.h"

#include <exception>

#include <fmt/format.h>

#include "common/log.h"
#include "http/message.h"
#include "http/server.h"
#include "metrics/process.h"

namespace ops {

Shell::Shell(ShellOptions options)
    : options_(std::move(options)), listener_(options_.Address, options_.Port) {}

void Shell::closeSideServers() {
  operator_.reset();
  second_.reset();
}

void Shell::serve(Serving serving) {
  serving_ = std::move(serving);
  addShellMetrics();
}

void Shell::addShellMetrics() {
  requests_.addTo(registry_, options_.Program);
  std::vector<NamedServer> servers{{"main", [this] { return listener_.server(); }}};
  if (!options_.SecondAddress.empty())
    servers.push_back({"ipv6", [this]() -> const web::Server* {
                         return second_ ? &second_->server() : nullptr;
                       }});
  servers.push_back({"operator", [this]() -> const web::Server* {
                       return operator_ ? &operator_->server() : nullptr;
                     }});
  addConnectionMetrics(registry_, options_.Program, std::move(servers));
  metrics::addProcessMetrics(registry_);
}

web::Router Shell::operatorRoutes() const {
  web::Router router;
  if (serving_.OperatorRoutes) serving_.OperatorRoutes(router);
  router.handle("/health", serving_.Health, serving_.HealthDispatch, boost::beast::http::verb::get);
  router.handle(
      "/metrics",
      [this](const web::Request&) {
        return web::textResponse(200, std::string(metrics::Registry::kContentType),
                                 registry_.expose());
      },
      web::Dispatch::Blocking, boost::beast::http::verb::get);
  router.handle("/", operatorIndex(serving_.OperatorIndex));
  return router;
}

Status Shell::listen() {
  if (auto first = listener_.listen(serving_.Routes(), serving_.ProgramFiles); !first) return first;
  if (auto second = listenSecond(); !second) return second;
  if (auto operatorPort = listenOperator(); !operatorPort) return operatorPort;
  // With all it serves with open: a limit on open files too low to serve
  // ends the start here.
  return listener_.chooseConnectionCap();
}

Status Shell::listenSecond() {
  if (options_.SecondAddress.empty()) return {};
  auto second = SideServer::start(sideServerOptions(options_.SecondAddress, port(), "v6 "),
                                  serving_.Routes());
  if (second) {
    second_ = std::move(*second);
    return {};
  }
  const std::string& text = second.error().message();
  // A host without IPv6 has no ::1: serve on the first address alone.
  if (text.find("cannot assign requested address") == std::string::npos &&
      text.find("address family not supported") == std::string::npos)
    return std::unexpected(second.error());
  logging::warning("Not listening on {}: {}", options_.SecondAddress, text);
  return {};
}

Status Shell::listenOperator() {
  if (!options_.OperatorPort) return {};
  web::ServerOptions operatorOptions =
      operatorServerOptions(options_.OperatorAddress, *options_.OperatorPort);
  operatorOptions.workerThreads = options_.OperatorWorkers;
  auto operatorPort = SideServer::start(operatorOptions, operatorRoutes());
  if (!operatorPort) return std::unexpected(operatorPort.error());
  operator_ = std::move(*operatorPort);
  return {};
}

void Shell::run() { listener_.run(); }

void Shell::stop() {
  listener_.stop();
  if (second_) second_->stop();
  if (operator_) operator_->stop();
}

std::string Shell::listenText() const {
  if (!options_.SecondAddress.empty()) return fmt::format(":{}", options_.Port);
  return listener_.text();
}

size_t Shell::postToEachIoThread(const std::function<void()>& job) const {
  size_t reached = listener_.server()->postToEachIoThread(job);
  if (second_) reached += second_->server().postToEachIoThread(job);
  if (operator_) reached += operator_->server().postToEachIoThread(job);
  return reached;
}

std::vector<service::Check> Shell::watchdogChecks() const {
  std::vector<service::Check> checks;
  checks.push_back({[this](auto job) { return postToEachIoThread(job); }, "I/O threads", {}});
  for (const service::Check& check : serving_.Checks) checks.push_back(check);
  checks.push_back(service::answersHttpCheck(port()));
  return checks;
}

int serve(const std::function<Result<Shell*>()>& create) {
  Shell* shell = nullptr;
  try {
    auto created = create();
    if (!created) logging::fatalf("Failed to load configs: {}", created.error().message());
    shell = *created;
    logging::info("{} starting on {}", shell->program(), shell->listenText());
    if (auto listening = shell->listen(); !listening) logging::fatal(listening.error().message());
  } catch (const std::exception& error) {
    logging::fatal(web::startFailureText(error));
  }
  service::notifyReady();
  auto watchdog = service::Watchdog::startIfAsked(shell->watchdogChecks());
  shell->run();
  return 1;
}

}  // namespace ops
