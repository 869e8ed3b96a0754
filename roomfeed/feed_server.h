// The feed server: the rooms, their two reading tasks and the HTTP routes that
// serve each room's subs and users documents.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/periodic.h"
#include "http/router.h"
#include "ops/shell.h"
#include "roomconfig/room_plan.h"
#include "roomconfig/roomconfig.h"
#include "roomfeed/bot_db.h"
#include "roomfeed/room.h"

namespace roomfeed {

// The documents carry every member's id and activity, and only ballotbox on
// the same host reads them: by default roomfeed listens on the loopback
// interface alone, 127.0.0.1 and ::1.
struct Options {
  std::filesystem::path DataDir = "..";  // configuration and databases
  std::string Address = "127.0.0.1";     // listen address; empty: all interfaces
  // A second listen address with the same routes and port, for local clients
  // that reach "localhost" over IPv6; empty: none. Left out, with a log line,
  // on a host that does not have it (IPv6 turned off).
  std::string SecondAddress = "::1";
  uint16_t Port = 9080;  // 0: any free port (tests)
  // The operator's port, /metrics and /health, on OperatorAddress; none: not
  // served (main.cc asks for 9083); 0: any free port.
  std::string OperatorAddress = "127.0.0.1";
  std::optional<uint16_t> OperatorPort;
  std::chrono::steady_clock::duration Period = std::chrono::seconds(30);  // between reads
};

// A read of a bot database that has gone on this long is stuck, not slow:
// SQLite gives up on a lock of the bot's after its 5 s busy time-out, and a
// room of 150,000 members reads in about a second. A read that waits for the
// bot's lock is a slow neighbour; one past this limit stops the watchdog's
// pings.
inline constexpr std::chrono::seconds kStuckRead{60};

class ReadMetrics;

class FeedServer {
 public:
  // Loads the configurations, sets up every room that gets a slug, starts the
  // rooms' reads and hands the routes, metrics, health and the watchdog's
  // check of the reads to the shell, logging each room. Fails only when no
  // configuration loads; the error is that of loading.
  static Result<std::unique_ptr<FeedServer>> create(const Options& options);

  // Where it is served: listen, run, stop and the ports.
  ops::Shell& shell() { return shell_; }
  const ops::Shell& shell() const { return shell_; }
  uint16_t operatorPort() const { return shell_.operatorPort(); }
  // The rooms served now, in configuration order.
  std::vector<std::shared_ptr<Room>> rooms() const;
  // Reads the configuration directory again, as BallotServer::reload does:
  // new rooms start, removed ones stop, changed ones start afresh, unchanged
  // ones keep everything, and a file that fails leaves its room as it was.
  ops::ReloadReport reload();

  ~FeedServer();

  // How a room's reads have gone.
  struct RoomReads {
    ReadRecord Subs;
    ReadRecord Users;
  };

 private:
  struct ServedRoom;

  explicit FeedServer(const Options& options);
  web::Router routes();
  ops::Serving serving();
  std::unique_ptr<ServedRoom> serveRoom(const roomconfig::PlannedRoom& planned);
  void readMetricsRemove(const Room& room);
  // A room that a reload no longer serves: its reads end and its samples go;
  // named in the report's removed rooms unless its slug serves on, changed.
  void retire(ServedRoom& served, ops::ReloadReport& report);

  Options options_;
  std::unique_ptr<ReadMetrics> readMetrics_;
  // The rooms served and the files that failed; changed by reloads, which
  // the shell runs one at a time.
  mutable std::mutex roomsMtx_;
  std::vector<std::unique_ptr<ServedRoom>> served_;  // guarded by roomsMtx_
  std::vector<roomconfig::FailedRoom> failed_;       // guarded by roomsMtx_
  std::atomic<size_t> failedCount_{0};               // failed_.size()
  // The listeners, their metrics and the operator's port; declared after the
  // rooms, which its handlers and scrapes read, so it stops first.
  ops::Shell shell_;
};

}  // namespace roomfeed
