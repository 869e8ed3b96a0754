// The shell both programs serve in: the main listener, the side servers (the
// operator's port and a second listen address), the operator port's /metrics,
// /health and index, the registry with the request and connection metrics,
// and the watchdog's checks. A program says only what it serves (Serving);
// the shell listens, serves and stops.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/service_notify.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "ops/health.h"
#include "ops/request_metrics.h"
#include "ops/side_server.h"

namespace ops {

struct ShellOptions {
  // "ballotbox": the start line's first word and the prefix of the shell's
  // metric families.
  std::string Program;
  std::string Address;  // listen address; empty: all interfaces
  uint16_t Port = 0;    // 0: any free port (tests)
  // A second listen address with the same routes and port, on a side server
  // of its own (threads "v6 ...", listener "ipv6" in the metrics); empty:
  // none. Left out, with a log line, on a host that does not have it (IPv6
  // turned off).
  std::string SecondAddress;
  // The operator's port on OperatorAddress; none: not served; 0: any free
  // port. Its threads are "ops ...", with OperatorWorkers workers.
  std::string OperatorAddress = "127.0.0.1";
  std::optional<uint16_t> OperatorPort;
  unsigned OperatorWorkers = 1;

  // A program's listen address and port with its operator's.
  static ShellOptions listening(std::string program, std::string address, uint16_t port,
                                std::string operatorAddress, std::optional<uint16_t> operatorPort) {
    ShellOptions options;
    options.Program = std::move(program);
    options.Address = std::move(address);
    options.Port = port;
    options.OperatorAddress = std::move(operatorAddress);
    options.OperatorPort = operatorPort;
    return options;
  }
};

// What a reload of the configuration did: the slugs of the rooms added,
// removed and changed, and the room files that failed (their rooms left as
// they were, or absent when new). Error: no configuration loaded at all,
// and every room was kept as it was.
struct ReloadReport {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  std::vector<std::string> Changed;
  std::vector<FailedFile> Failed;
  std::string Error;

  bool ok() const { return Failed.empty() && Error.empty(); }
};

// The answer of POST /reload: 200 when every room file loaded, else 500,
// with {"state":"ok"|"failing","added":[...],"removed":[...],"changed":[...],
// "failed":[{"file","error"[,"slug"]},...]} and, when nothing loaded,
// "error" after "state".
web::Response reloadAnswer(const ReloadReport& report);

// What a program serves in the shell.
struct Serving {
  // The main routes; built once per listen address, the handlers counted
  // through Shell::requests().
  std::function<web::Router()> Routes;
  // The descriptors the program's own work may open while it serves
  // (ServerOptions::programFiles), kept free beside the connections.
  size_t ProgramFiles = 0;
  // The operator port's routes beside /metrics, /health and "/"; none: those
  // three alone.
  std::function<void(web::Router&)> OperatorRoutes;
  // /health on the operator's port (GET only), and where it runs.
  web::Handler Health;
  web::Dispatch HealthDispatch = web::Dispatch::Inline;
  // The operator port's "/" (text/plain).
  std::string OperatorIndex;
  // The watchdog's checks of the program's own parts, asked after each I/O
  // thread of every server and before the main port's answer.
  std::vector<service::Check> Checks;
  // What a graceful stop finishes once no server serves any more, before the
  // program exits: ballotbox stores its queued vote writes. None: nothing.
  std::function<void()> Finish;
  // Reads the configuration again and updates the program's rooms, after
  // which the shell serves Routes and the operator's routes afresh; none:
  // the program does not reload.
  std::function<ReloadReport()> Reload;
  // How many room files fail to load now (<program>_config_rooms_failed).
  std::function<size_t()> FailedRooms;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  // Stops the operator's port first (its scrapes read the program's parts),
  // then the second address's, and waits for them (closeSideServers).
  ~Shell() { closeSideServers(); }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const std::string& program() const { return options_.Program; }
  // Where the program registers its metric families, before serve().
  metrics::Registry& registry() { return registry_; }
  // Where the program's route handlers are counted.
  RequestMetrics& requests() { return requests_; }

  // Takes what the program serves, once, after its own families: adds the
  // build, request, connection and process families after them.
  void serve(Serving serving);

  // Starts listening on Address, then on SecondAddress at the same port, then
  // on the operator's port when asked; then chooses the connection cap, so
  // that a limit on open files too low to serve ends the start. Fails with
  // the first error's text. REQUIRES: serve() was called.
  //
  // Sockets that systemd passed (`passed`, service::takePassedSockets) are
  // served instead of binding: the first named "operator" on the operator's
  // port; the others, in order, on Address and then SecondAddress. Each is
  // logged ("Serving the socket passed as \"public\" on port 9081"); one
  // left over is logged and closed, an address without one is bound as
  // without them.
  Status listen(std::vector<service::PassedSocket> passed = {});
  // A graceful stop of every server (web::Server::beginDrain) at once, the
  // operator's port too; waits until all their connections have ended or
  // `deadline` passes, then stops serving (run() returns). Returns the
  // connections still open then, which are closed.
  size_t drain(std::chrono::steady_clock::time_point deadline);
  // Serving::Finish, when the program set one.
  void finish() {
    if (serving_.Finish) serving_.Finish();
  }
  // Reloads the configuration (Serving::Reload), one reload at a time (a
  // second waits for the first): tells the service manager that it reloads,
  // serves the routes that the program's rooms now give, notes the outcome
  // in the metrics, logs it and tells the service manager it is ready.
  // REQUIRES: listen() succeeded.
  ReloadReport reload();

  // Serves on the main listener until stop().
  void run();
  void stop();
  // Stops the side servers and waits for them, the operator's port first; for
  // a program whose parts declared after the shell go before it.
  void closeSideServers();

  uint16_t port() const { return listener_.port(); }
  // The operator's port, once listening; 0 when there is none.
  uint16_t operatorPort() const { return operator_ ? operator_->port() : 0; }
  // The address as the start line gives it: the listener's (":9081"), or
  // with a second address the port alone (":9080"; the addresses show in a
  // listen error's text).
  std::string listenText() const;
  // Hands `job` to each I/O thread of every server of the shell
  // (web::Server::postToEachIoThread); returns how many threads it went to.
  // REQUIRES: listen() succeeded.
  size_t postToEachIoThread(const std::function<void()>& job) const;
  // The watchdog's checks: every I/O thread, the program's own, and an
  // answer of the main port.
  std::vector<service::Check> watchdogChecks() const;

 private:
  Status listenSecond(int socket);
  Status listenOperator(int socket);
  web::Router operatorRoutes();
  void addShellMetrics();

  ShellOptions options_;
  Serving serving_;
  // Counted by the handlers and read at each scrape; declared before the
  // listeners, whose handlers count into them.
  RequestMetrics requests_;
  metrics::Registry registry_;
  web::Listener listener_;
  std::unique_ptr<SideServer> second_;    // once listening
  std::unique_ptr<SideServer> operator_;  // once listening
  std::mutex reloadMtx_;                  // held for a whole reload
  // The last reload's outcome (the start counts as the first), for the
  // metrics: whether every room file loaded, and when that last held.
  std::atomic<bool> lastReloadOk_{false};
  std::atomic<double> lastReloadOkAt_{0};
};

// The signals that stop a program gracefully. main holds them, with the
// reload's (kHeldSignals; signals::hold) before any thread starts; serve()
// takes them once it listens.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT};
// The signal that reloads the configuration (systemctl reload).
inline constexpr int kReloadSignal = SIGHUP;
// Every signal that serve() takes itself: what main holds.
inline constexpr int kHeldSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long a graceful stop waits for the connections to end.
inline constexpr std::chrono::seconds kStopTime{10};

// The start of a program once main has set its process up: makes the program
// with `create` (failing: "Failed to load configs: <error>"), logs
// "<program> starting on <listenText>", listens on the sockets systemd passed
// or its own (failing: the listen error), tells the service manager it is
// ready, starts the watchdog when asked and serves. A start that throws (too
// few descriptors left for an event loop, a socket or a thread) ends with its
// reason, not an abort.
//
// kReloadSignal reloads (Shell::reload, on the signals' thread). A stop
// signal (kStopSignals) stops it gracefully: "<program> stopping on
// SIGTERM" is logged, "STOPPING=1" sent, the watchdog ended and the shell
// drained (Shell::drain) for at most kStopTime; then the program finishes
// (Serving::Finish), logs "<program> stopped after 0.4 s" (or "... after
// 10.0 s, closing 3 connections still open") and serve() returns 0. Returns
// 1 when serving ends otherwise.
int serve(const std::function<Result<Shell*>()>& create);

// The same for a program type with `static Result<std::unique_ptr<Program>>
// create(const Options&)` and `Shell& shell()`; the program lives until
// serving ends.
template <class Program, class Options>
int serve(const Options& options) {
  std::unique_ptr<Program> program;
  return serve([&]() -> Result<Shell*> {
    auto created = Program::create(options);
    if (!created) return std::unexpected(created.error());
    program = std::move(*created);
    return &program->shell();
  });
}

}  // namespace ops
