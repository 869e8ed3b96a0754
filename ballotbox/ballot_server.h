// The ballot server: start-up, the rooms with their vote databases, tasks and
// metrics, and the route table, served in the program shell (ops/shell.h).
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

#include "ballotbox/feed_mirror.h"
#include "ballotbox/operator_routes.h"
#include "ballotbox/room.h"
#include "ballotbox/room_metrics.h"
#include "common/error.h"
#include "common/periodic.h"
#include "http/client.h"
#include "http/router.h"
#include "ops/shell.h"
#include "roomconfig/room_plan.h"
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

// What a room route does with its request's body: nothing, or reads it, a
// body the server could not read answered before the handler runs (as
// web::unreadBody, http/message.h), and for ReadLogged also logged.
enum class RouteBody { Unread, Read, ReadLogged };

// The way of voting whose answers a room route counts in
// ballotbox_votes_total: none, or one of VoteCounts::Ways in its order.
enum class RouteVotes { None, Name, Nostr, Matrix };

// One row of a room's route table: the path below the room's prefix, its
// handler and where it runs, the one method it takes (the router answers any
// other 405) or every method, what it does with the body, the way of voting
// it takes votes in, and whether it is registered again under the root when
// only one room is served.
struct RoomRoute {
  std::string path;
  web::RouteHandler handler;
  web::Method method = web::kAnyMethod;
  RouteBody body = RouteBody::Unread;
  RouteVotes votes = RouteVotes::None;
  bool rootAlias = true;
};

// The handler as the route serves it: for a route that reads its body, a
// body the server could not read is answered before the handler runs (its
// log line, where the row asks for one, a line of the room `slug`).
web::RouteHandler servedHandler(RouteBody body, web::RouteHandler handler,
                                std::string_view slug = {});

struct HostedRoom;

class BallotServer {
 public:
  // Loads the configurations and sets up every room that gets a slug and whose
  // vote database opens, logging as it goes, and hands the routes, metrics,
  // health, operator routes, the reload and the watchdog's check of the vote
  // writers to the shell. A room file that fails (or whose vote database
  // does not open) is listed by /health, and the slug it names answers 503
  // "This room is not available". Fails only when no configuration loads;
  // the error is that of loading.
  static Result<std::unique_ptr<BallotServer>> create(const Options& options);

  // Stops the shell's side servers first: the operator port's scrapes read
  // everything below, the homeserver client included.
  ~BallotServer();

  // Where it is served: listen, run, stop and the ports.
  ops::Shell& shell() { return shell_; }
  const ops::Shell& shell() const { return shell_; }
  uint16_t operatorPort() const { return shell_.operatorPort(); }
  // The rooms served now, in configuration order.
  std::vector<std::shared_ptr<Room>> rooms() const;
  // Reads the configuration directory again: a room whose file is new
  // starts serving; one whose file went stops once its requests in flight
  // are answered (its slug then answers as any unknown path, its queued
  // writes are stored before its database closes); one whose settings
  // changed is served with them, from a room of its own that takes the
  // copies of the feed already fetched; one whose file did not change keeps
  // everything. A file that fails leaves its room as it was, or absent when
  // new. Shell::reload calls it, and then serves the routes again.
  ops::ReloadReport reload();
  // The route table of one of its rooms, below the room's prefix, the
  // handlers as the rows give them (see servedHandler).
  std::vector<RoomRoute> roomRoutes(const Room& room) const;

 private:
  struct ServedRoom;

  explicit BallotServer(const Options& options);
  web::Router routes();
  void addOperatorRoutes(web::Router& router);
  void addUnavailable(web::Router& router) const;
  ops::Serving serving();
  // The room served from its vote database, its tasks started; none when
  // the database failed. `before`: the room it replaces, whose feed copies
  // it takes.
  std::unique_ptr<ServedRoom> serveRoom(const roomconfig::PlannedRoom& planned,
                                        const std::string& dbPath,
                                        Result<std::unique_ptr<VoteStore>> db,
                                        const Room* before = nullptr);
  static roomconfig::FailedRoom dbFailure(const roomconfig::PlannedRoom& planned,
                                          const Error& error);
  // The rooms of the reload's steps that are opened afresh, each in its
  // step's place (null for a kept room, or one whose database failed: that
  // failure is added to the steps' failures, and a room it would replace
  // stays as it was).
  std::vector<std::unique_ptr<ServedRoom>> openChanged(roomconfig::ReloadSteps& steps,
                                                       ops::ReloadReport& report);
  // Stops the room's tasks and metrics and keeps it until nothing uses it.
  void retire(std::unique_ptr<ServedRoom> served);
  void sweepRetired();

  Options options_;
  FetchFn fetch_;
  std::optional<RoomMetrics> roomMetrics_;
  // The rooms served, the files that failed and the rooms a reload retired;
  // changed by reloads, which the shell runs one at a time.
  mutable std::mutex roomsMtx_;
  std::vector<std::unique_ptr<ServedRoom>> served_;   // guarded by roomsMtx_
  std::vector<roomconfig::FailedRoom> failed_;        // guarded by roomsMtx_
  std::atomic<size_t> failedCount_{0};                // failed_.size()
  std::vector<std::unique_ptr<ServedRoom>> retired_;  // guarded by roomsMtx_
  std::unique_ptr<periodic::Task> sweeper_;
  HomeserverMetrics homeserver_;
  std::unique_ptr<BackupRecord> backups_ = std::make_unique<BackupRecord>();  // of /backup
  // The listeners, their metrics and the operator's port; declared after
  // what its handlers and scrapes read, so it stops first.
  ops::Shell shell_;

  // The one homeserver client, shared by all rooms. Declared last, so it goes
  // first: the sign-ins it abandons still reach their rooms and connections.
  std::unique_ptr<web::Client> httpClient_;
};

}  // namespace ballotbox
