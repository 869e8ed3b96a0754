// Start-up of the ballot server and its route table.
#include "ballotbox/ballot_server.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "ballotbox/feed_client.h"
#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/session.h"
#include "ballotbox/matrix/sign_in.h"
#include "ballotbox/name_vote.h"
#include "ballotbox/nostr/challenge.h"
#include "ballotbox/nostr/endpoints.h"
#include "ballotbox/nostr/link.h"
#include "ballotbox/operator_routes.h"
#include "ballotbox/outcome.h"
#include "ballotbox/pages.h"
#include "ballotbox/room_tasks.h"
#include "common/cpus.h"
#include "common/log.h"
#include "ops/health.h"
#include "roomconfig/room_plan.h"

namespace ballotbox {
namespace {

namespace bhttp = boost::beast::http;

// The descriptors that ballotbox's own work may open while it serves, beyond
// those open when serving starts, kept free below the open-file limit beside
// the connections: the worst case of each opener. Per room its vote store, a
// backup and its feed fetches; the homeserver client's exchanges; a few
// clients of the operator's port.
size_t programFiles(size_t rooms, const web::ClientOptions& homeserver) {
  constexpr size_t kPerRoom =
      VoteStore::kFilesAtMost + sql::Connection::kFilesPerBackup + kFetchFilesPerRoom;
  constexpr size_t kOperatorClients = 8;
  return rooms * kPerRoom + web::Client::filesAtMost(homeserver) + kOperatorClients;
}

constexpr web::Method kPost = bhttp::verb::post;
constexpr web::Method kGet = bhttp::verb::get;  // exactly GET: HEAD is refused too

// Binds a room handler to its room.
template <class F>
web::Handler bind(const Room& room, F f) {
  return [&room, f](const web::Request& req) { return f(room, req); };
}

// The same for a Deferred handler, which answers through its reply.
template <class F>
web::DeferredHandler bindReply(const Room& room, F f) {
  return [&room, f](const web::Request& req, web::Reply reply) { f(room, req, std::move(reply)); };
}

std::vector<RoomRoute> roomRoutes(const Room& room, const Options& options,
                                  const web::Client& httpClient) {
  const auto& htm = options.HtmDir;
  using web::Deferred, web::Inline;
  constexpr RouteBody kBody = RouteBody::Read;
  return {
      {.path = "/", .handler = Inline(servePage(htm / "ndx.html")), .rootAlias = false},
      {.path = "/css.css",
       .handler = Inline(servePage(htm / "css.css", "text/css")),
       .rootAlias = false},
      {.path = "/js.js",
       .handler = Inline(servePage(htm / "js.js", "application/javascript")),
       .rootAlias = false},
      {"/submissions", Inline(serveSubmissions(room.SubBuffer))},
      {"/getVotes", Deferred(bindReply(room, getVotes)), kPost, RouteBody::ReadLogged,
       RouteVotes::Name},
      {"/link", Inline(servePage(htm / "link.html"))},
      {"/linkNpub", Deferred(bindReply(room, nostr::linkNpub)), kPost, kBody},
      {"/challenge", Deferred(bindReply(room, nostr::challenge)), kPost, kBody},
      {"/verifyVote", Deferred(bindReply(room, nostr::verifyVote)), kPost, kBody,
       RouteVotes::Nostr},
      {"/decode_npub", Inline(nostr::decodeNpubEndpoint), kPost, kBody},
      {"/encode_npub", Inline(nostr::encodeNpubEndpoint), kPost, kBody},
      {"/matrix-login", Inline(servePage(htm / "matrix-login.html"))},
      {"/matrixAuth", Deferred([&room, &httpClient](const web::Request& req, web::Reply reply) {
         matrix::matrixAuth(room, httpClient, req, std::move(reply));
       }),
       kPost, kBody},
      {"/matrixVerify", Deferred(bindReply(room, matrix::matrixVerify)), kPost, kBody},
      {"/matrixVote", Deferred(bindReply(room, matrix::matrixVote)), kPost, kBody,
       RouteVotes::Matrix},
      {"/roomConfig", Inline(bind(room, roomConfigHandler)), kGet},
      {"/results", Inline(serveResults(room)), kGet},
      {"/matrixMyVote", Deferred(bindReply(room, matrix::matrixMyVote)), kPost, kBody},
      {"/matrixWithdraw", Deferred(bindReply(room, matrix::matrixWithdraw)), kPost, kBody},
  };
}

// Runs initDB for every entry that has a slug, on a few threads at once, and
// stores each result in its entry. Returns when all are done.
template <class Setup>
void openVoteDatabases(std::vector<Setup>& setups) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < setups.size();) {
      if (setups[i].slug) setups[i].db.emplace(initDB(setups[i].dbPath));
    }
  };
  // Enough to keep the disk's queue full, the work mostly waiting on it, and
  // within the process's thread bound (common/threads.h): two per usable CPU,
  // at most 32.
  const size_t threads = std::min<size_t>(std::min(32u, 2 * cpus::usable()), setups.size());
  std::vector<std::jthread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
}

// The one homeserver client of all rooms, its exchanges' ends counted into
// the server's homeserver metrics.
std::unique_ptr<web::Client> homeserverClient(HomeserverMetrics& metrics,
                                              const std::vector<roomconfig::Config>& configs,
                                              const Options& options) {
  std::vector<std::string> roomHomeservers;
  for (const roomconfig::Config& config : configs) roomHomeservers.push_back(config.Homeserver);
  web::ClientOptions homeserverOptions =
      matrix::homeserverClientOptions(options.CABundle, roomHomeservers);
  homeserverOptions.timeout = options.HomeserverTimeout;
  homeserverOptions.onExchangeEnd = [&metrics](std::chrono::nanoseconds took, bool answered) {
    metrics.exchangeEnded(took, answered);
  };
  return std::make_unique<web::Client>(std::move(homeserverOptions));
}

// A room on its way to being served: its plan and, once opened, its vote
// database.
struct RoomSetup {
  const roomconfig::PlannedRoom* planned;
  std::string dbPath;
  std::optional<Result<std::unique_ptr<VoteStore>>> db;
  std::optional<std::string> slug;  // set: the database is to be opened
};

std::string voteDbPath(const std::filesystem::path& dataDir, const roomconfig::Config& config) {
  return (dataDir / roomconfig::safeDBName(config.RoomID, "votes")).string();
}

// The handler, holding `kept` (the rooms it reads) for as long as the route
// lives: a route table that a reload replaced still answers the requests
// routed by it.
web::RouteHandler holding(std::shared_ptr<const void> kept, web::RouteHandler handler) {
  return std::visit(
      [&kept](auto& h) -> web::RouteHandler {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, web::Deferred>) {
          return web::Deferred(
              [kept, run = std::move(h.run)](const web::Request& req, web::Reply reply) {
                run(req, std::move(reply));
              });
        } else {
          return H([kept, run = std::move(h.run)](const web::Request& req) { return run(req); });
        }
      },
      handler);
}

// The shell on one listen address, with two workers on the operator's port: a
// backup or a health check waiting on a room's lock leaves one for the
// scrapes.
ops::ShellOptions shellOptions(const Options& options) {
  ops::ShellOptions shell = ops::ShellOptions::listening(
      "ballotbox", options.Address, options.Port, options.OperatorAddress, options.OperatorPort);
  shell.OperatorWorkers = 2;
  return shell;
}

}  // namespace

// A room as the server holds it: its configuration, which the room refers
// to, the room and its vote counts, kept alive by every route table and
// answer that reads them.
struct HostedRoom {
  HostedRoom(roomconfig::Config config, std::string slug, std::unique_ptr<VoteStore> db,
             TimeSource now)
      : Config(std::move(config)), Served{Config, std::move(slug), {}, std::move(db), {},
                                          {},     std::move(now)} {}
  roomconfig::Config Config;
  Room Served;
  VoteCounts Votes;
};

// A room served now, or retired by a reload and waiting until nothing uses
// it.
struct BallotServer::ServedRoom {
  std::filesystem::path File;
  std::string DbPath;
  std::shared_ptr<HostedRoom> Hosted;
  std::vector<std::unique_ptr<periodic::Task>> Tasks;  // none once retired

  Room& room() const { return Hosted->Served; }
};

BallotServer::BallotServer(const Options& options)
    : options_(options), shell_(shellOptions(options)) {}

BallotServer::~BallotServer() {
  shell_.closeSideServers();
  sweeper_.reset();
}

Result<std::unique_ptr<BallotServer>> BallotServer::create(const Options& options) {
  std::unique_ptr<BallotServer> server(new BallotServer(options));
  auto plan = roomconfig::planRooms(options.DataDir, roomconfig::Program::Ballotbox,
                                    logging::writerAt(logging::Level::Error));
  if (!plan) return std::unexpected(plan.error());
  server->fetch_ = feedFetcher(options.FetchTimeout);
  // Five fetch periods, as /health: a copy that old has missed four fetches in
  // a row.
  server->roomMetrics_.emplace(server->shell_.registry(), 5 * options.MirrorPeriod);
  findLastBackup(options.DataDir, *server->backups_);
  addVoteFileMetrics(server->shell_.registry(), options.DataDir, *server->backups_);
  std::vector<roomconfig::Config> configs;
  for (const auto& planned : plan->Rooms) configs.push_back(planned.Config);
  server->httpClient_ = homeserverClient(server->homeserver_, configs, options);
  server->homeserver_.addTo(server->shell_.registry(), *server->httpClient_);

  std::vector<RoomSetup> setups;
  for (const auto& planned : plan->Rooms)
    setups.push_back({&planned, voteDbPath(options.DataDir, planned.Config), {}, planned.Slug});
  openVoteDatabases(setups);
  auto next = setups.begin();
  roomconfig::walk(
      *plan,
      [&](const roomconfig::PlannedRoom&) {
        RoomSetup& setup = *next++;
        if (!*setup.db)
          server->failed_.push_back(dbFailure(*setup.planned, setup.db->error()));
        else
          server->served_.push_back(
              server->serveRoom(*setup.planned, setup.dbPath, std::move(*setup.db)));
      },
      [](const roomconfig::FailedRoom& skipped) {
        logging::line(logging::Level::Error, skipped.Error);
      });
  for (auto& failed : plan->Failed) {
    if (!failed.SkippedForSlug) server->failed_.push_back(std::move(failed));
  }
  // Rooms that a reload removed or changed go once nothing uses them.
  server->sweeper_ =
      std::make_unique<periodic::Task>(std::chrono::seconds(1), periodic::FirstRun::AfterPeriod,
                                       [s = server.get()] { s->sweepRetired(); });
  server->failedCount_ = server->failed_.size();
  server->shell_.serve(server->serving());
  return server;
}

roomconfig::FailedRoom BallotServer::dbFailure(const roomconfig::PlannedRoom& planned,
                                               const Error& error) {
  logging::room(planned.Slug)
      .error("Database initialization failed for {}: {}", planned.Config.RoomID, error.message());
  return {planned.File, "vote database: " + error.message(), planned.Slug};
}

std::unique_ptr<BallotServer::ServedRoom> BallotServer::serveRoom(
    const roomconfig::PlannedRoom& planned, const std::string& dbPath,
    Result<std::unique_ptr<VoteStore>> db, const Room* before) {
  if (!db) return nullptr;
  auto served = std::make_unique<ServedRoom>();
  served->File = planned.File;
  served->DbPath = dbPath;
  served->Hosted =
      std::make_shared<HostedRoom>(planned.Config, planned.Slug, std::move(*db), options_.Now);
  Room& room = served->room();
  if (before != nullptr) {
    // The same feed under the same slug: the copies already fetched serve
    // until the next fetch.
    room.SubBuffer.copyFrom(before->SubBuffer);
    room.Members.copyFrom(before->Members);
    // Its samples give way to the new room's, under the same labels.
    roomMetrics_->remove(*before);
  }
  // Session checks that arrive together on an I/O thread are run together.
  room.DB->setAfterTurn(web::afterQueuedWork);
  roomMetrics_->add(room, served->Hosted->Votes);
  auto& tasks = served->Tasks;
  tasks.push_back(collectSubmissions(room, fetch_, options_.FeedBase, options_.MirrorPeriod));
  tasks.push_back(collectUserList(room, fetch_, options_.FeedBase, options_.MirrorPeriod));
  tasks.push_back(cleanExpiredChallengesLoop(room, options_.CleanupPeriod));
  tasks.push_back(refreshTallyLoop(room, options_.TallyPeriod));
  logging::info("ballotbox serving room '{}' under /{} (db {})", planned.Config.RoomID, room.Slug,
                dbPath);
  return served;
}

void BallotServer::retire(std::unique_ptr<ServedRoom> served) {
  // Its tasks end first (a run in progress is waited for), its samples
  // leave the metrics; the room goes once no route table or answer holds it.
  served->Tasks.clear();
  roomMetrics_->remove(served->room());
  retired_.push_back(std::move(served));
}

void BallotServer::sweepRetired() {
  std::vector<std::unique_ptr<ServedRoom>> unused;
  {
    std::lock_guard lock(roomsMtx_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->Hosted.use_count() == 1) {
        unused.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& served : unused) {
    // Its queued writes are stored, and their callbacks done, before the
    // rest of the room goes.
    served->room().DB.reset();
  }
}

ops::ReloadReport BallotServer::reload() {
  ops::ReloadReport report;
  // Only reloads change the rooms served, one at a time: this one reads
  // them without the lock, which it takes to change them.
  std::vector<roomconfig::ServedFile> now;
  for (const auto& served : served_)
    now.push_back({served->room().Slug, served->File, &served->Hosted->Config});
  auto planned = roomconfig::replanRooms(options_.DataDir, roomconfig::Program::Ballotbox, now,
                                         logging::writerAt(logging::Level::Error));
  if (!planned) {
    report.Error = planned.error().message();
    return report;
  }
  roomconfig::ReloadSteps& steps = *planned;
  std::lock_guard lock(roomsMtx_);
  std::vector<std::unique_ptr<ServedRoom>> opened = openChanged(steps, report);
  std::vector<std::unique_ptr<ServedRoom>> next;
  std::vector<bool> placed(served_.size(), false);
  auto place = [&](size_t i) {
    next.push_back(std::move(served_[i]));
    placed[i] = true;
  };
  for (size_t s = 0; s < steps.Steps.size(); ++s) {
    const roomconfig::ReloadSteps::Step& step = steps.Steps[s];
    if (step.Keep) {
      served_[*step.Served]->File = step.Planned->File;
      place(*step.Served);
    } else if (opened[s]) {
      next.push_back(std::move(opened[s]));
    } else if (step.Served && !placed[*step.Served]) {
      place(*step.Served);  // its new database failed: it stays as it was
    }
  }
  for (size_t i = 0; i < served_.size(); ++i) {
    if (placed[i]) continue;
    if (steps.Kept[i]) {
      place(i);  // left as it was by a file that failed
      continue;
    }
    const std::string slug = served_[i]->room().Slug;
    if (std::find(report.Changed.begin(), report.Changed.end(), slug) == report.Changed.end())
      report.Removed.push_back(slug);
    logging::info("ballotbox no longer serving room '{}' under /{}",
                  served_[i]->Hosted->Config.RoomID, slug);
    retire(std::move(served_[i]));
  }
  served_ = std::move(next);
  failed_ = std::move(steps.Failed);
  failedCount_ = failed_.size();
  for (const auto& f : failed_) report.Failed.push_back({f.File.string(), f.Error, f.Slug});
  return report;
}

std::vector<std::unique_ptr<BallotServer::ServedRoom>> BallotServer::openChanged(
    roomconfig::ReloadSteps& steps, ops::ReloadReport& report) {
  // The changed and new rooms' databases, side by side.
  std::vector<RoomSetup> setups;
  std::vector<size_t> stepOf;
  for (size_t s = 0; s < steps.Steps.size(); ++s) {
    const roomconfig::ReloadSteps::Step& step = steps.Steps[s];
    if (step.Keep) continue;
    setups.push_back(
        {step.Planned, voteDbPath(options_.DataDir, step.Planned->Config), {}, step.Planned->Slug});
    stepOf.push_back(s);
  }
  openVoteDatabases(setups);
  std::vector<std::unique_ptr<ServedRoom>> opened(steps.Steps.size());
  for (size_t c = 0; c < setups.size(); ++c) {
    const roomconfig::ReloadSteps::Step& step = steps.Steps[stepOf[c]];
    const Room* before = step.Served ? &served_[*step.Served]->room() : nullptr;
    auto& room = opened[stepOf[c]];
    if (*setups[c].db)
      room = serveRoom(*step.Planned, setups[c].dbPath, std::move(*setups[c].db), before);
    if (room) {
      (before ? report.Changed : report.Added).push_back(step.Planned->Slug);
      continue;
    }
    steps.Failed.push_back(dbFailure(*step.Planned, setups[c].db->error()));
    // A changed room whose new database fails stays as it was, under its
    // slug.
    if (step.Served) {
      steps.Kept[*step.Served] = true;
      steps.Failed.back().Slug.clear();
    }
  }
  return opened;
}

std::vector<std::shared_ptr<Room>> BallotServer::rooms() const {
  std::lock_guard lock(roomsMtx_);
  std::vector<std::shared_ptr<Room>> rooms;
  for (const auto& served : served_) rooms.emplace_back(served->Hosted, &served->room());
  return rooms;
}

namespace {

// The name a room route is counted under in every room: its path below the
// room's prefix without the slash ("getVotes"), "room" for the room's page.
std::string routeName(const std::string& path) { return path == "/" ? "room" : path.substr(1); }

// Registers the route, its handler counted into `requests` under its name
// and, for a voting route, into `votes`.
void add(web::Router& router, std::string pattern, RoomRoute route, ops::RequestMetrics& requests,
         metrics::CodeCounts* votes, std::string_view slug) {
  web::RouteHandler h = servedHandler(route.body, std::move(route.handler), slug);
  if (votes != nullptr)
    h = ops::observed(std::move(h),
                      [votes](unsigned status, std::chrono::nanoseconds) { votes->add(status); });
  h = requests.wrap(routeName(route.path), std::move(h));
  router.handle(std::move(pattern), std::move(h), route.method);
}

}  // namespace

web::RouteHandler servedHandler(RouteBody body, web::RouteHandler handler, std::string_view slug) {
  if (body == RouteBody::Unread) return handler;
  // The answer to a body the server could not read, logged where the row
  // says.
  auto unread = [logged = body == RouteBody::ReadLogged, slug](const web::Request& req) {
    auto answer = web::unreadBody(req);
    if (answer && logged)
      logging::room(slug).warning("Error reading request body: {}", *req.bodyError);
    return answer;
  };
  return std::visit(
      [&unread](auto& h) -> web::RouteHandler {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, web::Deferred>) {
          return web::Deferred(
              [unread, run = std::move(h.run)](const web::Request& req, web::Reply reply) {
                if (auto answer = unread(req)) return reply(std::move(*answer));
                run(req, std::move(reply));
              });
        } else {
          return H([unread, run = std::move(h.run)](const web::Request& req) -> web::Response {
            if (auto answer = unread(req)) return std::move(*answer);
            return run(req);
          });
        }
      },
      handler);
}

std::vector<RoomRoute> BallotServer::roomRoutes(const Room& room) const {
  return ballotbox::roomRoutes(room, options_, *httpClient_);
}

web::Router BallotServer::routes() {
  web::Router router;
  ops::RequestMetrics& requests = shell_.requests();
  std::lock_guard lock(roomsMtx_);
  auto votesOf = [](HostedRoom& hosted, RouteVotes way) -> metrics::CodeCounts* {
    if (way == RouteVotes::None) return nullptr;
    return &hosted.Votes.Ways[static_cast<size_t>(way) - 1];
  };
  // Every route of a room holds the room.
  auto addHeld = [&](const std::shared_ptr<HostedRoom>& hosted, std::string pattern,
                     RoomRoute route) {
    metrics::CodeCounts* votes = votesOf(*hosted, route.votes);
    route.handler = holding(hosted, std::move(route.handler));
    add(router, std::move(pattern), std::move(route), requests, votes, hosted->Served.Slug);
  };
  for (const auto& served : served_) {
    for (auto& route : roomRoutes(served->room())) {
      std::string pattern = "/" + served->room().Slug + route.path;
      addHeld(served->Hosted, std::move(pattern), std::move(route));
    }
  }
  if (served_.size() == 1) {
    for (auto& route : roomRoutes(served_[0]->room())) {
      std::string pattern = route.path;
      if (route.rootAlias) addHeld(served_[0]->Hosted, std::move(pattern), std::move(route));
    }
  }
  addUnavailable(router);
  std::vector<const Room*> list;
  auto held = std::make_shared<std::vector<std::shared_ptr<HostedRoom>>>();
  for (const auto& served : served_) {
    list.push_back(&served->room());
    held->push_back(served->Hosted);
  }
  router.handle("/", holding(held, web::Inline(requests.wrap("index", indexHandler(list)))));
  // Behind a proxy under a sub-path, the router's redirects stay below it.
  router.carryForwardedPrefix(true);
  return router;
}

void BallotServer::addUnavailable(web::Router& router) const {
  // The slug of a room that failed to load answers every request alike, and
  // never leads elsewhere.
  for (const auto& failed : failed_) {
    if (failed.Slug.empty()) continue;
    auto unavailable = [](const web::Request&) { return ops::roomUnavailable(); };
    // A root alias of the one room served keeps its path.
    for (std::string pattern : {"/" + failed.Slug, "/" + failed.Slug + "/"}) {
      if (!router.has(pattern)) router.handle(std::move(pattern), unavailable);
    }
  }
}

void BallotServer::addOperatorRoutes(web::Router& router) {
  std::lock_guard lock(roomsMtx_);
  std::vector<const Room*> list;
  auto held = std::make_shared<std::vector<std::shared_ptr<HostedRoom>>>();
  for (const auto& served : served_) {
    const Room& room = served->room();
    list.push_back(&room);
    held->push_back(served->Hosted);
    const std::string prefix = "/" + room.Slug;
    router.handle(prefix + "/results",
                  holding(served->Hosted, web::Blocking(serveFullResults(room))), kGet);
    router.handle(prefix + "/votes.csv",
                  holding(served->Hosted, web::Blocking(serveVotesCsv(room))), kGet);
  }
  router.handle("/backup",
                holding(held, web::Blocking(serveBackup(list, options_.DataDir, options_.Now,
                                                        options_.Backups, backups_.get()))),
                kPost);
}

ops::Serving BallotServer::serving() {
  ops::Serving serving;
  serving.Routes = [this] { return routes(); };
  serving.ProgramFiles = programFiles(served_.size(), httpClient_->options());
  serving.OperatorRoutes = [this](web::Router& router) { addOperatorRoutes(router); };
  // Five fetch periods: a copy that old has missed four fetches in a row.
  serving.Health = serveHealth(
      [this] {
        HealthRooms now;
        std::lock_guard lock(roomsMtx_);
        for (const auto& served : served_) now.Rooms.emplace_back(served->Hosted, &served->room());
        for (const auto& f : failed_) now.Failed.push_back({f.File.string(), f.Error, f.Slug});
        return now;
      },
      5 * options_.MirrorPeriod);
  serving.HealthDispatch = web::Dispatch::Blocking;
  serving.OperatorIndex =
      "ballotbox operator port: /metrics, /health, /reload, /backup, /<slug>/results, "
      "/<slug>/votes.csv\n";
  // Pings only while every I/O thread and every vote writer runs a check job
  // and the port answers; the feed fetches, the homeserver and a locked vote
  // file hold none of them.
  serving.Checks.push_back({VoteStore::postToEachWriter, "vote writers", {}});
  serving.Reload = [this] { return reload(); };
  // An atomic copy: a scrape holds the registry's lock, which a reload
  // takes while it holds roomsMtx_.
  serving.FailedRooms = [this] { return failedCount_.load(); };
  // A graceful stop stores every vote write still queued, of the rooms
  // served and of those a reload retired.
  serving.Finish = [this] {
    std::lock_guard lock(roomsMtx_);
    for (const auto& served : served_) served->room().DB->drain();
    for (const auto& served : retired_) served->room().DB->drain();
  };
  return serving;
}

}  // namespace ballotbox
