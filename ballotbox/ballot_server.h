// The ballot server: start-up, the rooms with their vote databases and tasks,
// and the route table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ballotbox/feed_mirror.h"
#include "ballotbox/operator_routes.h"
#include "ballotbox/room.h"
#include "common/error.h"
#include "common/periodic.h"
#include "http/client.h"
#include "http/listener.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "ops/request_metrics.h"
#include "ops/side_server.h"
#include "roomconfig/roomconfig.h"

namespace ballotbox {

struct Options {
  std::filesystem::path DataDir = "..";  // configuration and vote databases
  std::filesystem::path HtmDir = "htm";  // the page files
  std::string Address;                   // listen address; empty: all interfaces
  uint16_t Port = 9081;                  // 0: any free port (tests)
  // The operator's port (metrics, health, the full results, the votes as CSV
  // and the backup) on OperatorAddress; none: not served (main.cc asks for
  // 9082); 0: any free port.
  std::string OperatorAddress = "127.0.0.1";
  std::optional<uint16_t> OperatorPort;
  std::string FeedBase = "http://127.0.0.1:9080";  // where roomfeed serves
  std::chrono::steady_clock::duration MirrorPeriod = std::chrono::seconds(30);
  std::chrono::steady_clock::duration CleanupPeriod = std::chrono::seconds(300);
  // How often each room's tally looks for changes that another process made
  // to its votes table.
  std::chrono::steady_clock::duration TallyPeriod = std::chrono::seconds(15);
  std::chrono::milliseconds FetchTimeout = std::chrono::seconds(60);  // one feed fetch in all
  std::optional<std::string>
      CABundle;  // certificates trusted for homeservers instead of the system's
  std::chrono::milliseconds HomeserverTimeout =
      std::chrono::seconds(10);  // one homeserver exchange in all
  TimeSource Now = systemNow;
  // How many backup directories /backup keeps, and where it learns the free
  // space (tests set one of their own).
  BackupLimits Backups;
};

class BallotServer {
 public:
  // Loads the configurations and sets up every room that gets a slug and whose
  // vote database opens, logging as it goes. Fails only when no configuration
  // loads; the error is that of loading.
  static Result<std::unique_ptr<BallotServer>> create(const Options& options);

  // Stops the operator's port first: its scrapes read everything below.
  ~BallotServer();

  // Starts listening, then on the operator's port when asked; fails with the
  // first listener error's text.
  Status listen();
  // Serves until stop().
  void run();
  void stop();

  uint16_t port() const;
  // The operator's port, once listening; 0 when there is none.
  uint16_t operatorPort() const;
  // Hands `job` to each I/O thread of the public port's server and of the
  // operator's (web::Server::postToEachIoThread); returns how many threads it
  // went to. For the watchdog. REQUIRES: listen() succeeded.
  size_t postToEachIoThread(const std::function<void()>& job) const;
  // The address as logged in the start line (":9081").
  std::string listenText() const;
  const std::vector<std::unique_ptr<Room>>& rooms() const { return rooms_; }

 private:
  explicit BallotServer(const Options& options)
      : options_(options), listener_(options.Address, options.Port) {}
  web::Router routes();
  web::Router operatorRoutes() const;
  // The families of /metrics, over what the members below count.
  void addMetrics();

  Options options_;
  FetchFn fetch_;
  std::vector<roomconfig::Config> configs_;
  std::vector<std::unique_ptr<Room>> rooms_;
  std::vector<std::unique_ptr<periodic::Task>> tasks_;
  // For the operator's /metrics. Counted by the hot paths without a lock,
  // read at each scrape; made at start-up. Declared before the listeners,
  // whose handlers count into them.
  struct VoteCounts {
    metrics::StatusCounts Ways[3];  // name, nostr, matrix: each vote's answer
  };
  std::vector<std::unique_ptr<VoteCounts>> voteCounts_;  // beside rooms_
  ops::RequestMetrics requests_;
  metrics::Histogram homeserverSeconds_;
  metrics::Counter homeserverAnswered_;
  metrics::Counter homeserverFailed_;
  metrics::Registry registry_;
  web::Listener listener_;
  std::unique_ptr<ops::SideServer> operator_;  // once listening

  // The one homeserver client, shared by all rooms. Declared last, so it goes
  // first: the sign-ins it abandons still reach their rooms and connections.
  std::unique_ptr<web::Client> httpClient_;
};

}  // namespace ballotbox
