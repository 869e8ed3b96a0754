// The shell both programs serve in.
#include "ops/shell.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/json_write.h"
#include "common/log.h"
#include "common/signals.h"
#include "http/message.h"
#include "http/server.h"
#include "metrics/process.h"
#include "ops/build_info.h"

namespace ops {

// Runs a program's listeners, metrics, reloads and graceful stop behind one object. The free
// serve() at the end drives it: it has the program created, calls listen(), tells the service
// manager, and blocks in run() while a signals' thread handles reloads and the stop.
// Shell::serve() must come before listen(), since the routes, the health handler and the metrics
// are read from the stored Serving. The side servers exist once listening has succeeded, so code
// that reaches them checks their pointers first. Reloads come from a signal or from the operator's
// port and take turns on one mutex.
Shell::Shell(ShellOptions options)
    : options_(std::move(options)), listener_(options_.Address, options_.Port) {}

// Destroys both servers and leaves null pointers, so the destructor's call does nothing more when
// a program has already called this.
void Shell::closeSideServers() {
  operator_.reset();
  second_.reset();
}

namespace {

// The system clock, as the metric is a calendar time; durations here are taken from the steady
// clock instead.
double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A partly failed reload still lists what it changed: with "books" added and one file failed, the
// state is "failing" without an "error" key, "added" holds "books", and the status is 500.
web::Response reloadAnswer(const ReloadReport& report) {
  json::Writer out;
  out.beginObject();
  out.key("state");
  out.string(report.ok() ? "ok" : "failing");
  if (!report.Error.empty()) {
    out.key("error");
    out.string(report.Error);
  }
  // Pointers to the lists, so no list is copied; an empty one is still written, as [].
  for (const auto& [key, slugs] :
       {std::pair{"added", &report.Added}, std::pair{"removed", &report.Removed},
        std::pair{"changed", &report.Changed}}) {
    out.key(key);
    out.beginArray();
    for (const std::string& slug : *slugs) out.string(slug);
    out.endArray();
  }
  out.key("failed");
  writeFailedFiles(out, report.Failed);
  out.endObject();
  web::Response res = web::jsonResponse(out.take() + "\n");
  if (!report.ok()) res.result(500);
  res.set("Cache-Control", "no-store");
  return res;
}

void Shell::serve(Serving serving) {
  // Stored before the families are added, because their functions read serving_ at each scrape.
  serving_ = std::move(serving);
  // The start is the first load: Prometheus's own figures count it too.
  if (!serving_.FailedRooms || serving_.FailedRooms() == 0) {
    // With a room file failed at the start both keep their initial values, false and 0.
    lastReloadOk_ = true;
    lastReloadOkAt_ = secondsSinceEpoch();
  }
  addShellMetrics();
}

ReloadReport Shell::reload() {
  // The signals' thread and a POST /reload can both get here; the lock covers the routes and the
  // outcome as well as the reading.
  std::lock_guard lock(reloadMtx_);
  service::notifyReloading();
  const auto start = std::chrono::steady_clock::now();
  ReloadReport report;
  if (serving_.Reload) report = serving_.Reload();
  // Tests Error, not ok(): with some files failed the other rooms may have changed, so the routes
  // are still replaced. With Error set the rooms are as they were and so are the routes.
  if (report.Error.empty()) {
    // Routes is called once per server, so each gets a router of its own.
    if (listener_.server()) listener_.replaceRoutes(serving_.Routes());
    if (second_) second_->server().replaceRoutes(serving_.Routes());
    if (operator_) operator_->server().replaceRoutes(operatorRoutes());
  }
  const double took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  lastReloadOk_ = report.ok();
  // A failed reload leaves the time of the last good one in place.
  if (report.ok()) lastReloadOkAt_ = secondsSinceEpoch();
  if (!report.Error.empty()) {
    logging::error("Reload kept every room as it was: Failed to load configs: {}", report.Error);
  } else {
    logging::info(
        "Reloaded the configuration in {:.1f} ms: {} rooms added, {} removed, {} "
        "changed, {} room files failed",
        took, report.Added.size(), report.Removed.size(), report.Changed.size(),
        report.Failed.size());
  }
  // Sent after a failed reload too, as the program goes on serving what it had.
  service::notifyReady();
  return report;
}

void Shell::addShellMetrics() {
  registry_.add(options_.Program + "_build_info",
                "Always 1; the labels say the program's version and the commit it was built "
                "from (unknown when not built from a git checkout).",
                metrics::Type::Gauge, [](metrics::Samples& out) {
                  out.add({{"version", buildVersion()}, {"revision", buildRevision()}}, 1);
                });
  requests_.addTo(registry_, options_.Program);
  // Functions rather than pointers: this runs before listen(), when the side servers do not exist
  // yet.
  std::vector<NamedServer> servers{{"main", [this] { return listener_.server(); }}};
  if (!options_.SecondAddress.empty())
    servers.push_back({"ipv6", [this]() -> const web::Server* {
                         return second_ ? &second_->server() : nullptr;
                       }});
  // Listed even when no operator's port is asked for; the null then leaves it out of the scrape.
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

// Called when the operator's port starts and again at each successful load, so that the program's
// own operator routes follow its rooms.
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
  // Without a Reload there is no such route. It is Blocking because the call can wait for a reload
  // under way before doing its own.
  if (serving_.Reload)
    router.handle(
        "/reload", [this](const web::Request&) { return reloadAnswer(reload()); },
        web::Dispatch::Blocking, boost::beast::http::verb::post);
  router.handle("/", operatorIndex(serving_.OperatorIndex));
  return router;
}

// Shares out the passed sockets first, then starts main, second and operator in that order. A
// failure closes the sockets not yet handed to a server.
Status Shell::listen(std::vector<service::PassedSocket> passed) {
  // Which passed socket serves where: -1 where none was passed.
  int main = -1, second = -1, operatorSocket = -1;
  for (const service::PassedSocket& socket : passed) {
    int* where = nullptr;
    // A socket named "operator" is not used for the other addresses. Passed "public", "operator",
    // "extra", the first goes to main, the second to the operator's port, and "extra" to the
    // second address, or is closed when there is none.
    if (socket.name == "operator") {
      if (operatorSocket < 0 && options_.OperatorPort) where = &operatorSocket;
    } else if (main < 0) {
      where = &main;
    } else if (second < 0 && !options_.SecondAddress.empty()) {
      where = &second;
    }
    if (where == nullptr) {
      logging::warning(
          "Not serving the socket passed as \"{}\" (descriptor {}): no listener is left "
          "for it",
          socket.name, socket.fd);
      ::close(socket.fd);
      continue;
    }
    *where = socket.fd;
  }
  // For an address that was bound here fd is -1, which matches no passed socket, so nothing is
  // logged.
  auto logPassed = [&](int fd, uint16_t at) {
    for (const service::PassedSocket& socket : passed) {
      if (socket.fd == fd)
        logging::info("Serving the socket passed as \"{}\" on port {}", socket.name, at);
    }
  };
  // First, because the second address takes its port from this listener.
  if (auto first = listener_.listen(serving_.Routes(), serving_.ProgramFiles, main); !first) {
    for (int fd : {second, operatorSocket}) {
      if (fd >= 0) ::close(fd);
    }
    return first;
  }
  logPassed(main, port());
  if (auto listening = listenSecond(second); !listening) {
    if (operatorSocket >= 0) ::close(operatorSocket);
    return listening;
  }
  if (second_) logPassed(second, second_->port());
  if (auto operatorPort = listenOperator(operatorSocket); !operatorPort) return operatorPort;
  if (operator_) logPassed(operatorSocket, operator_->port());
  // With all it serves with open: a limit on open files too low to serve
  // ends the start here.
  return listener_.chooseConnectionCap();
}

// Uses the port really bound: if Port is 0 and the main listener got 40123, this asks for 40123
// too.
Status Shell::listenSecond(int socket) {
  if (options_.SecondAddress.empty()) return {};
  web::ServerOptions secondOptions = sideServerOptions(options_.SecondAddress, port(), "v6 ");
  secondOptions.socket = socket;
  auto second = SideServer::start(secondOptions, serving_.Routes());
  if (second) {
    second_ = std::move(*second);
    return {};
  }
  // Told apart by the error's text; other errors, such as a port in use, end the start.
  const std::string& text = second.error().message();
  // A host without IPv6 has no ::1: serve on the first address alone.
  if (text.find("cannot assign requested address") == std::string::npos &&
      text.find("address family not supported") == std::string::npos)
    return std::unexpected(second.error());
  // second_ stays null, and the success returned lets listen() go on to the operator's port.
  logging::warning("Not listening on {}: {}", options_.SecondAddress, text);
  return {};
}

// Unlike the second address, every failure here ends the start.
Status Shell::listenOperator(int socket) {
  if (!options_.OperatorPort) return {};
  web::ServerOptions operatorOptions =
      operatorServerOptions(options_.OperatorAddress, *options_.OperatorPort);
  operatorOptions.socket = socket;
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

// Draining begins on every server before the first wait, so they empty side by side. The deadline
// is one point in time shared by the waits, so three servers still have 10 s in all, not 30.
size_t Shell::drain(std::chrono::steady_clock::time_point deadline) {
  listener_.beginDrain();
  if (second_) second_->beginDrain();
  if (operator_) operator_->beginDrain();
  size_t left = listener_.awaitDrained(deadline);
  if (second_) left += second_->awaitDrained(deadline);
  if (operator_) left += operator_->awaitDrained(deadline);
  // Needed even when nothing is left open, as this is what makes run() return.
  stop();
  return left;
}

// Reads the configured port, since the start line is logged before listening.
std::string Shell::listenText() const {
  if (!options_.SecondAddress.empty()) return fmt::format(":{}", options_.Port);
  return listener_.text();
}

// The counts add up: 4 threads on the main server, 2 on the second and 1 on the operator's give 7.
size_t Shell::postToEachIoThread(const std::function<void()>& job) const {
  size_t reached = listener_.server()->postToEachIoThread(job);
  if (second_) reached += second_->server().postToEachIoThread(job);
  if (operator_) reached += operator_->server().postToEachIoThread(job);
  return reached;
}

// Call after listen(): port() is read here, once, for the last check.
std::vector<service::Check> Shell::watchdogChecks() const {
  std::vector<service::Check> checks;
  checks.push_back({[this](auto job) { return postToEachIoThread(job); }, "I/O threads", {}});
  for (const service::Check& check : serving_.Checks) checks.push_back(check);
  checks.push_back(service::answersHttpCheck(port()));
  return checks;
}

int serve(const std::function<Result<Shell*>()>& create) {
  // Points at a shell that the caller's `create` keeps alive; it must last until this function
  // returns.
  Shell* shell = nullptr;
  try {
    auto created = create();
    if (!created) logging::fatalf("Failed to load configs: {}", created.error().message());
    shell = *created;
    logging::info("{} starting on {}", shell->program(), shell->listenText());
    if (auto listening = shell->listen(service::takePassedSockets()); !listening)
      logging::fatal(listening.error().message());
  } catch (const std::exception& error) {
    logging::fatal(web::startFailureText(error));
  }
  // Sent after listen() has succeeded, so the service manager hears "ready" once connections can
  // be accepted.
  service::notifyReady();
  auto watchdog = service::Watchdog::startIfAsked(shell->watchdogChecks());

  // The graceful stop runs on the signals' thread while this one serves;
  // `watchdog` is touched there only, until that thread has ended.
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stopped{false};
  Clock::time_point stopBegan;
  size_t leftOpen = 0;
  std::vector<signals::Watcher::Action> actions;
  for (int number : kStopSignals) {
    actions.push_back({number, [&](int signal) {
                         // A second stop signal, handled after the first has drained, ends here.
                         if (stopped.load()) return;
                         logging::info("{} stopping on {}", shell->program(),
                                       signals::name(signal));
                         // Taken before the drain, so both the deadline and the logged duration
                         // count from the signal.
                         stopBegan = Clock::now();
                         service::notifyStopping();
                         watchdog.reset();  // its checks would ask servers that no longer accept
                         leftOpen = shell->drain(stopBegan + kStopTime);
                         stopped.store(true);
                       }});
  }
  // A reload waits for the one under way; none begins once a stop has.
  actions.push_back({kReloadSignal, [&](int) {
                       if (!stopped.load()) shell->reload();
                     }});
  // Made before run(), which blocks, so that signals are acted on while serving.
  auto watcher = std::make_unique<signals::Watcher>(std::move(actions));
  shell->run();
  // run() can return while the stop's action has yet to store leftOpen and `stopped`; reading them
  // before this join could take a graceful stop for a failure.
  watcher.reset();  // joined: the stop, if one ran, is over
  if (!stopped.load()) return 1;
  // Runs after the join, so no reload from a signal is still under way.
  shell->finish();
  const double took = std::chrono::duration<double>(Clock::now() - stopBegan).count();
  if (leftOpen == 0) {
    logging::info("{} stopped after {:.1f} s", shell->program(), took);
  } else {
    logging::warning("{} stopped after {:.1f} s, closing {} connections still open",
                     shell->program(), took, leftOpen);
  }
  return 0;
}

}  // namespace ops
