// The shell both programs serve in.
#include "ops/shell.h"

#include <chrono>
#include <csignal>
#include <exception>

#include <fmt/format.h>

#include "common/json_write.h"
#include "common/log.h"
#include "common/periodic.h"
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

namespace {

double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeFailed(json::Writer& out, const std::vector<FailedFile>& failed) {
  out.beginArray();
  for (const FailedFile& file : failed) {
    out.beginObject();
    out.key("file");
    out.string(file.File);
    out.key("error");
    out.string(file.Error);
    if (!file.Slug.empty()) {
      out.key("slug");
      out.string(file.Slug);
    }
    out.endObject();
  }
  out.endArray();
}

}  // namespace

web::Response reloadAnswer(const ReloadReport& report) {
  json::Writer out;
  out.beginObject();
  out.key("state");
  out.string(report.ok() ? "ok" : "failing");
  if (!report.Error.empty()) {
    out.key("error");
    out.string(report.Error);
  }
  for (const auto& [key, slugs] :
       {std::pair{"added", &report.Added}, std::pair{"removed", &report.Removed},
        std::pair{"changed", &report.Changed}}) {
    out.key(key);
    out.beginArray();
    for (const std::string& slug : *slugs) out.string(slug);
    out.endArray();
  }
  out.key("failed");
  writeFailed(out, report.Failed);
  out.endObject();
  web::Response res = web::jsonResponse(out.take() + "\n");
  if (!report.ok()) res.result(500);
  res.set("Cache-Control", "no-store");
  return res;
}

void Shell::serve(Serving serving) {
  serving_ = std::move(serving);
  // The start is the first load: Prometheus's own figures count it too.
  if (!serving_.FailedRooms || serving_.FailedRooms() == 0) {
    lastReloadOk_ = true;
    lastReloadOkAt_ = secondsSinceEpoch();
  }
  addShellMetrics();
}

ReloadReport Shell::reload() {
  std::lock_guard lock(reloadMtx_);
  service::notifyReloading();
  const auto start = std::chrono::steady_clock::now();
  ReloadReport report;
  if (serving_.Reload) report = serving_.Reload();
  if (report.Error.empty()) {
    if (listener_.server()) listener_.replaceRoutes(serving_.Routes());
    if (second_) second_->server().replaceRoutes(serving_.Routes());
    if (operator_) operator_->server().replaceRoutes(operatorRoutes());
  }
  const double took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  lastReloadOk_ = report.ok();
  if (report.ok()) lastReloadOkAt_ = secondsSinceEpoch();
  if (!report.Error.empty()) {
    logging::logf("Reload kept every room as it was: Failed to load configs: {}", report.Error);
  } else {
    logging::logf(
        "Reloaded the configuration in {:.1f} ms: {} rooms added, {} removed, {} "
        "changed, {} room files failed",
        took, report.Added.size(), report.Removed.size(), report.Changed.size(),
        report.Failed.size());
  }
  service::notifyReady();
  return report;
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
  const std::string& program = options_.Program;
  registry_.add(program + "_config_last_reload_successful",
                "Whether the last load of the configuration (the start's, or a reload's) loaded "
                "every room file.",
                metrics::Type::Gauge,
                [this](metrics::Samples& out) { out.add({}, lastReloadOk_ ? 1 : 0); });
  registry_.add(program + "_config_last_reload_success_timestamp_seconds",
                "When a load of the configuration last loaded every room file, in seconds since "
                "the epoch; 0 when none has.",
                metrics::Type::Gauge,
                [this](metrics::Samples& out) { out.add({}, lastReloadOkAt_.load()); });
  registry_.add(program + "_config_rooms_failed",
                "Room files that failed to load at the last load of the configuration.",
                metrics::Type::Gauge, [this](metrics::Samples& out) {
                  out.add({},
                          serving_.FailedRooms ? static_cast<double>(serving_.FailedRooms()) : 0);
                });
}

web::Router Shell::operatorRoutes() {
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
  if (serving_.Reload)
    router.handle(
        "/reload", [this](const web::Request&) { return reloadAnswer(reload()); },
        web::Dispatch::Blocking, boost::beast::http::verb::post);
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
  logging::logf("Not listening on {}: {}", options_.SecondAddress, text);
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

namespace {

// Set by the SIGHUP handler, taken by the task that reloads.
volatile std::sig_atomic_t hungUp = 0;

void onHangUp(int) { hungUp = 1; }

// How soon a SIGHUP's reload begins at most.
constexpr auto kHangUpPoll = std::chrono::milliseconds(100);

// Reloads `shell` after each SIGHUP, from a task of the task pool (no thread
// of its own), for as long as the returned task lives; hang-ups that arrive
// during a reload make one more.
std::unique_ptr<periodic::Task> reloadOnHangUp(Shell& shell) {
  auto task =
      std::make_unique<periodic::Task>(kHangUpPoll, periodic::FirstRun::AfterPeriod, [&shell] {
        if (hungUp == 0) return;
        hungUp = 0;
        shell.reload();
      });
  struct sigaction action {};
  action.sa_handler = onHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
  return task;
}

}  // namespace

int serve(const std::function<Result<Shell*>()>& create) {
  Shell* shell = nullptr;
  try {
    auto created = create();
    if (!created) logging::fatalf("Failed to load configs: {}", created.error().message());
    shell = *created;
    logging::logf("{} starting on {}", shell->program(), shell->listenText());
    if (auto listening = shell->listen(); !listening) logging::fatal(listening.error().message());
  } catch (const std::exception& error) {
    logging::fatal(web::startFailureText(error));
  }
  service::notifyReady();
  auto watchdog = service::Watchdog::startIfAsked(shell->watchdogChecks());
  auto hangUps = reloadOnHangUp(*shell);
  shell->run();
  return 1;
}

}  // namespace ops
