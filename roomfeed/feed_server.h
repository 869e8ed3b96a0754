// The feed server: the rooms, their two reading tasks and the HTTP routes that
// serve each room's subs and users documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/periodic.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "ops/request_metrics.h"
#include "ops/side_server.h"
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
// pings (roomfeed/main.cc).
inline constexpr std::chrono::seconds kStuckRead{60};

class FeedServer {
 public:
  // Loads the configurations, sets up every room that gets a slug, starts the
  // rooms' reads and registers the routes, logging each room. Fails only when
  // no configuration loads; the error is that of loading.
  static Result<std::unique_ptr<FeedServer>> create(const Options& options);

  // Stops the operator port's serving (its scrapes read the rooms), then the
  // second listener's, and waits for them.
  ~FeedServer();

  // Starts listening on Address, then on SecondAddress at the same port, then
  // on the operator's port when asked; fails with the first listener error's
  // text.
  Status listen();
  // Serves until stop().
  void run();
  void stop();

  uint16_t port() const;
  // Hands `job` to each I/O thread of the program's servers (the first
  // address's, the second's and the operator's; web::Server::postToEachIoThread);
  // returns how many threads it went to. For the watchdog. REQUIRES: listen()
  // succeeded.
  size_t postToEachIoThread(const std::function<void()>& job) const;
  // The operator's port, once listening; 0 when there is none.
  uint16_t operatorPort() const;
  // The port as the start line gives it (":9080"); the addresses show in a
  // listen error's text.
  std::string listenText() const;
  const std::vector<std::unique_ptr<Room>>& rooms() const { return rooms_; }

  // How each room's reads have gone, in the order of rooms().
  struct RoomReads {
    ReadRecord Subs;
    ReadRecord Users;
  };
  const RoomReads& reads(size_t room) const { return *reads_[room]; }

 private:
  explicit FeedServer(const Options& options)
      : options_(options), listener_(options.Address, options.Port) {}
  web::Router routes();
  web::Router operatorRoutes();
  // The families of /metrics.
  void addMetrics();

  Options options_;
  std::vector<roomconfig::Config> configs_;
  std::vector<std::unique_ptr<Room>> rooms_;
  std::vector<std::unique_ptr<RoomReads>> reads_;  // beside rooms_
  std::vector<std::unique_ptr<periodic::Task>> tasks_;
  // For the operator's /metrics: the requests of both listeners' routes.
  // Declared before the listeners, whose handlers count into them.
  ops::RequestMetrics requests_;
  metrics::Registry registry_;
  web::Listener listener_;
  // On SecondAddress, once listening: a server of its own, small (its clients
  // are local tools).
  std::unique_ptr<ops::SideServer> second_;
  // The operator's port, once listening.
  std::unique_ptr<ops::SideServer> operator_;
};

}  // namespace roomfeed
