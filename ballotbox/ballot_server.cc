// Start-up of the ballot server and its route table.
#include "ballotbox/ballot_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <optional>
#include <thread>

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
#include "common/cpus.h"
#include "common/log.h"
#include "metrics/process.h"

namespace ballotbox {
namespace {

namespace bhttp = boost::beast::http;

// One row of a room's route table: the path below the room's prefix, its
// handler and where it runs, the one method it takes (the router answers any
// other 405) or every method, and whether it is registered again under the
// root when only one room is served.
struct RouteEntry {
  std::string path;
  web::RouteHandler handler;
  web::Method method = web::kAnyMethod;
  bool rootAlias = true;
};

// The descriptors that ballotbox's own work may open while it serves, beyond
// those open when serving starts, kept free below the open-file limit beside
// the connections. Per room: its read connections not opened yet (4); the
// writer's journal and the directory synced with it, or, should another
// process switch the file to WAL, a -wal for each of the five connections and
// their -shm (6); a backup's copy and its journal (2); its two feed fetches,
// a socket to roomfeed each (2). The homeserver client's exchanges at once,
// in its common places and in each lane of a room's homeserver, each a socket
// and, while a name is resolved, the resolver's pair or a connection kept for
// later (2 each). A few clients of the operator's port (8).
size_t programFiles(size_t rooms, const web::ClientOptions& homeserver) {
  constexpr size_t kPerRoom = 4 + 6 + 2 + 2;
  constexpr size_t kPerExchange = 2;
  constexpr size_t kOperatorClients = 8;
  size_t exchanges = homeserver.maxRunning;
  for (const web::ClientOptions::Lane& lane : homeserver.lanes) exchanges += lane.maxRunning;
  return rooms * kPerRoom + exchanges * kPerExchange + kOperatorClients;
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

std::vector<RouteEntry> roomRoutes(const Room& room, const Options& options,
                                   const web::Client& httpClient) {
  const auto& htm = options.HtmDir;
  using web::Deferred, web::Inline;
  return {
      {"/", Inline(servePage(htm / "ndx.html")), web::kAnyMethod, false},
      {"/css.css", Inline(servePage(htm / "css.css", "text/css")), web::kAnyMethod, false},
      {"/js.js", Inline(servePage(htm / "js.js", "application/javascript")), web::kAnyMethod,
       false},
      {"/submissions", Inline(serveSubmissions(room.SubBuffer))},
      {"/getVotes", Deferred(bindReply(room, getVotes)), kPost},
      {"/link", Inline(servePage(htm / "link.html"))},
      {"/linkNpub", Deferred(bindReply(room, nostr::linkNpub)), kPost},
      {"/challenge", Deferred(bindReply(room, nostr::challenge)), kPost},
      {"/verifyVote", Deferred(bindReply(room, nostr::verifyVote)), kPost},
      {"/decode_npub", Inline(nostr::decodeNpubEndpoint), kPost},
      {"/encode_npub", Inline(nostr::encodeNpubEndpoint), kPost},
      {"/matrix-login", Inline(servePage(htm / "matrix-login.html"))},
      {"/matrixAuth", Deferred([&room, &httpClient](const web::Request& req, web::Reply reply) {
         matrix::matrixAuth(room, httpClient, req, std::move(reply));
       }),
       kPost},
      {"/matrixVerify", Deferred([&room](const web::Request& req, web::Reply reply) {
         matrix::matrixVerify(room, req, std::move(reply));
       }),
       kPost},
      {"/matrixVote", Deferred(bindReply(room, matrix::matrixVote)), kPost},
      {"/roomConfig", Inline(bind(room, roomConfigHandler)), kGet},
      {"/results", Inline(serveResults(room)), kGet},
      {"/matrixMyVote", Deferred(bindReply(room, matrix::matrixMyVote)), kPost},
      {"/matrixWithdraw", Deferred(bindReply(room, matrix::matrixWithdraw)), kPost},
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

// The room's background tasks, each an endless periodic loop on a thread of
// its own until the returned task is destroyed.

// Fetches the room's subs document into its suggestion mirror, at once and
// then every period.
std::unique_ptr<periodic::Task> collectSubmissions(Room& room, const FetchFn& fetch,
                                                   std::string feedBase,
                                                   std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(
      period, periodic::FirstRun::AtOnce, [&room, &fetch, feedBase = std::move(feedBase)] {
        fetchSubmissions(fetch, feedBase, room.Slug, room.SubBuffer, &room.SubsFetch);
      });
}

// Fetches the room's users document into its member mirror, at once and then
// every period.
std::unique_ptr<periodic::Task> collectUserList(Room& room, const FetchFn& fetch,
                                                std::string feedBase,
                                                std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(
      period, periodic::FirstRun::AtOnce, [&room, &fetch, feedBase = std::move(feedBase)] {
        fetchUserList(fetch, feedBase, room.Slug, room.Members, &room.UsersFetch);
      });
}

// Deletes the room's expired challenges, then its expired sessions, first one
// period after the start; then lets the idle read connections give back their
// cached pages.
std::unique_ptr<periodic::Task> cleanExpiredChallengesLoop(
    Room& room, std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(period, periodic::FirstRun::AfterPeriod, [&room] {
    room.DB->cleanExpiredChallenges(room.Now());
    room.DB->cleanExpiredSessions(room.Now());
    room.DB->releaseIdleMemory();
  });
}

// Brings the room's tally back in line with its votes table when another
// process has changed the table, first one period after the start. Each run
// also looks at the closing time, so that a close that no request saw still
// holds when the clock is set back later.
std::unique_ptr<periodic::Task> refreshTallyLoop(Room& room,
                                                 std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(period, periodic::FirstRun::AfterPeriod, [&room] {
    votingClosed(room);
    if (auto refreshed = room.DB->refreshTally(); !refreshed)
      logging::logf("Error counting votes: {}", refreshed.error().message());
  });
}

}  // namespace

Result<std::unique_ptr<BallotServer>> BallotServer::create(const Options& options) {
  std::unique_ptr<BallotServer> server(new BallotServer(options));
  auto configs =
      roomconfig::loadConfigs(options.DataDir, roomconfig::Program::Ballotbox, logging::line);
  if (!configs) return std::unexpected(configs.error());
  server->configs_ = std::move(*configs);
  auto slugMap = roomconfig::loadRoomSlugs(options.DataDir);
  server->fetch_ = feedFetcher(options.FetchTimeout);
  std::vector<std::string> roomHomeservers;
  for (const roomconfig::Config& config : server->configs_)
    roomHomeservers.push_back(config.Homeserver);
  web::ClientOptions homeserverOptions =
      matrix::homeserverClientOptions(options.CABundle, roomHomeservers);
  homeserverOptions.timeout = options.HomeserverTimeout;
  homeserverOptions.onExchangeEnd = [s = server.get()](std::chrono::nanoseconds took,
                                                       bool answered) {
    s->homeserverSeconds_.observe(took);
    (answered ? s->homeserverAnswered_ : s->homeserverFailed_).add();
  };
  server->httpClient_ = std::make_unique<web::Client>(std::move(homeserverOptions));

  // Every room's slug is claimed in configuration order; a slug is taken
  // before the room's database is opened, so a room whose database fails still
  // holds its slug against later configurations. The databases are then set
  // up side by side (on a fresh data directory each is a few commits, each
  // waiting on the disk), and the rooms are made and logged in configuration
  // order again.
  struct Setup {
    const roomconfig::Config* config;
    std::string skipLine;             // when the configuration is skipped
    std::optional<std::string> slug;  // when it is not
    std::string dbPath;
    std::optional<Result<std::unique_ptr<VoteStore>>> db;
  };
  std::vector<Setup> setups;
  roomconfig::SlugRegistry slugs;
  for (const roomconfig::Config& config : server->configs_) {
    Setup& setup = setups.emplace_back(Setup{&config, {}, {}, {}, {}});
    setup.slug = slugs.claim(config, slugMap, [&setup](std::string_view l) { setup.skipLine = l; });
    if (setup.slug) {
      setup.dbPath = (options.DataDir / roomconfig::safeDBName(config.RoomID, "votes")).string();
    }
  }
  openVoteDatabases(setups);

  for (Setup& setup : setups) {
    const roomconfig::Config& config = *setup.config;
    if (!setup.slug) {
      if (!setup.skipLine.empty()) logging::line(setup.skipLine);
      continue;
    }
    auto& db = *setup.db;
    if (!db) {
      logging::logf("Database initialization failed for {}: {}", config.RoomID,
                    db.error().message());
      continue;
    }
    auto& room = *server->rooms_.emplace_back(
        new Room{config, *setup.slug, {}, std::move(*db), {}, {}, options.Now});
    // Session checks that arrive together on an I/O thread are run together.
    room.DB->setAfterTurn(web::afterQueuedWork);
    server->voteCounts_.push_back(std::make_unique<VoteCounts>());
    auto& tasks = server->tasks_;
    tasks.push_back(
        collectSubmissions(room, server->fetch_, options.FeedBase, options.MirrorPeriod));
    tasks.push_back(collectUserList(room, server->fetch_, options.FeedBase, options.MirrorPeriod));
    tasks.push_back(cleanExpiredChallengesLoop(room, options.CleanupPeriod));
    tasks.push_back(refreshTallyLoop(room, options.TallyPeriod));
    logging::logf("ballotbox serving room '{}' under /{} (db {})", config.RoomID, room.Slug,
                  setup.dbPath);
  }
  server->addMetrics();
  return server;
}

namespace {

// The way of voting that a room route takes votes in: its index in
// VoteCounts::Ways, or none.
constexpr std::string_view kWays[] = {"name", "nostr", "matrix"};
std::optional<size_t> wayOf(std::string_view path) {
  if (path == "/getVotes") return 0;
  if (path == "/verifyVote") return 1;
  if (path == "/matrixVote") return 2;
  return std::nullopt;
}

// Registers the route, its handler counted into `requests` and, for a
// voting route, into `votes`.
void add(web::Router& router, std::string pattern, RouteEntry route, ops::RequestMetrics& requests,
         metrics::StatusCounts* votes) {
  web::RouteHandler h = std::move(route.handler);
  if (votes != nullptr)
    h = ops::observed(std::move(h),
                      [votes](unsigned status, std::chrono::nanoseconds) { votes->add(status); });
  h = requests.wrap(pattern, std::move(h));
  router.handle(std::move(pattern), std::move(h), route.method);
}

// The reason phrase of a status as a label value: "ok", "forbidden".
std::string reasonWord(unsigned status) {
  std::string word(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  for (char& c : word) c = c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(c));
  return word;
}

}  // namespace

void BallotServer::addMetrics() {
  using metrics::Samples;
  using metrics::Type;
  registry_.add(
      "ballotbox_votes_total",
      "Votes answered, by room, way (name, nostr, matrix) and result: accepted (200) or refused, "
      "with the reason phrase of the answer's status.",
      Type::Counter, [this](Samples& out) {
        for (size_t i = 0; i < rooms_.size(); ++i) {
          for (size_t way = 0; way < 3; ++way) {
            uint64_t accepted = 0;
            std::vector<std::pair<unsigned, uint64_t>> refused;
            for (const auto& [code, n] : voteCounts_[i]->Ways[way].snapshot()) {
              if (code == 200) {
                accepted += n;
              } else {
                refused.emplace_back(code, n);
              }
            }
            const std::string& room = rooms_[i]->Slug;
            out.add({{"room", room}, {"way", kWays[way]}, {"result", "accepted"}, {"reason", "ok"}},
                    static_cast<double>(accepted));
            for (const auto& [code, n] : refused) {
              const std::string reason = code == 0 ? "other" : reasonWord(code);
              out.add(
                  {{"room", room}, {"way", kWays[way]}, {"result", "refused"}, {"reason", reason}},
                  static_cast<double>(n));
            }
          }
        }
      });
  registry_.add("ballotbox_feed_fetches_total",
                "Fetches of each room's feed documents from roomfeed, by result.", Type::Counter,
                [this](Samples& out) {
                  for (const auto& room : rooms_) {
                    for (const auto& [document, record] :
                         {std::pair{"subs", &room->SubsFetch}, {"users", &room->UsersFetch}}) {
                      out.add(
                          {{"room", room->Slug}, {"document", document}, {"result", "succeeded"}},
                          static_cast<double>(record->successes()));
                      out.add({{"room", room->Slug}, {"document", document}, {"result", "failed"}},
                              static_cast<double>(record->failures()));
                    }
                  }
                });
  registry_.add("ballotbox_feed_copy_age_seconds",
                "Age of each room's last good copy of a feed document; absent before the first.",
                Type::Gauge, [this](Samples& out) {
                  const auto now = std::chrono::steady_clock::now();
                  for (const auto& room : rooms_) {
                    for (const auto& [document, record] :
                         {std::pair{"subs", &room->SubsFetch}, {"users", &room->UsersFetch}}) {
                      if (auto good = record->lastGood())
                        out.add({{"room", room->Slug}, {"document", document}},
                                std::chrono::duration<double>(now - *good).count());
                    }
                  }
                });
  registry_.add("ballotbox_vote_writer_queue_depth",
                "Jobs queued for each room's vote writer and not yet begun.", Type::Gauge,
                [this](Samples& out) {
                  for (const auto& room : rooms_)
                    out.add({{"room", room->Slug}}, static_cast<double>(room->DB->queueDepth()));
                });
  registry_.add("ballotbox_vote_writer_commit_duration_seconds",
                "Time each job took on a room's vote writer connection, its statements and "
                "commit.",
                Type::Histogram, [this](Samples& out) {
                  for (const auto& room : rooms_)
                    out.histogram({{"room", room->Slug}}, room->DB->writeSeconds());
                });
  registry_.add(
      "ballotbox_homeserver_exchanges_running",
      "Homeserver exchanges (Matrix sign-ins) running now.", Type::Gauge,
      [this](Samples& out) { out.add({}, static_cast<double>(httpClient_->activity().running)); });
  registry_.add(
      "ballotbox_homeserver_exchanges_waiting", "Homeserver exchanges waiting for a free slot now.",
      Type::Gauge,
      [this](Samples& out) { out.add({}, static_cast<double>(httpClient_->activity().waiting)); });
  registry_.add(
      "ballotbox_homeserver_exchanges_refused_total",
      "Homeserver exchanges refused at once: too many running and waiting.", Type::Counter,
      [this](Samples& out) { out.add({}, static_cast<double>(httpClient_->activity().refused)); });
  registry_.add("ballotbox_homeserver_exchanges_backed_off_total",
                "Homeserver exchanges refused at once: their address kept reaching the time "
                "limit.",
                Type::Counter, [this](Samples& out) {
                  out.add({}, static_cast<double>(httpClient_->activity().backedOff));
                });
  registry_.add(
      "ballotbox_homeserver_exchanges_total",
      "Homeserver exchanges ended, by result: answered (any status) or failed.", Type::Counter,
      [this](Samples& out) {
        out.add({{"result", "answered"}}, static_cast<double>(homeserverAnswered_.value()));
        out.add({{"result", "failed"}}, static_cast<double>(homeserverFailed_.value()));
      });
  registry_.add("ballotbox_homeserver_exchange_duration_seconds",
                "Time from a homeserver exchange's start to its end, its wait included.",
                Type::Histogram, [this](Samples& out) { out.histogram({}, homeserverSeconds_); });
  requests_.addTo(registry_, "ballotbox");
  ops::addConnectionMetrics(registry_, "ballotbox",
                            {{"main", [this] { return listener_.server(); }},
                             {"operator", [this]() -> const web::Server* {
                                return operator_ ? &operator_->server() : nullptr;
                              }}});
  metrics::addProcessMetrics(registry_);
}

web::Router BallotServer::routes() {
  web::Router router;
  auto votesOf = [this](size_t room, std::string_view path) -> metrics::StatusCounts* {
    auto way = wayOf(path);
    return way ? &voteCounts_[room]->Ways[*way] : nullptr;
  };
  for (size_t i = 0; i < rooms_.size(); ++i) {
    const Room& room = *rooms_[i];
    for (auto& route : roomRoutes(room, options_, *httpClient_)) {
      std::string pattern = "/" + room.Slug + route.path;
      metrics::StatusCounts* votes = votesOf(i, route.path);
      add(router, std::move(pattern), std::move(route), requests_, votes);
    }
  }
  if (rooms_.size() == 1) {
    for (auto& route : roomRoutes(*rooms_[0], options_, *httpClient_)) {
      std::string pattern = route.path;
      metrics::StatusCounts* votes = votesOf(0, route.path);
      if (route.rootAlias) add(router, std::move(pattern), std::move(route), requests_, votes);
    }
  }
  std::vector<const Room*> list;
  for (const auto& room : rooms_) list.push_back(room.get());
  router.handle("/", requests_.wrap("/", indexHandler(list)));
  return router;
}

web::Router BallotServer::operatorRoutes() const {
  web::Router router;
  std::vector<const Room*> list;
  for (const auto& room : rooms_) {
    list.push_back(room.get());
    const std::string prefix = "/" + room->Slug;
    router.handle(prefix + "/results", serveFullResults(*room), web::Dispatch::Blocking, kGet);
    router.handle(prefix + "/votes.csv", serveVotesCsv(*room), web::Dispatch::Blocking, kGet);
  }
  router.handle("/backup", serveBackup(list, options_.DataDir, options_.Now, options_.Backups),
                web::Dispatch::Blocking, kPost);
  // Five fetch periods: a copy that old has missed four fetches in a row.
  router.handle("/health", serveHealth(list, 5 * options_.MirrorPeriod), web::Dispatch::Blocking,
                kGet);
  router.handle(
      "/metrics",
      [this](const web::Request&) {
        return web::textResponse(200, std::string(metrics::Registry::kContentType),
                                 registry_.expose());
      },
      web::Dispatch::Blocking, kGet);
  router.handle("/", ops::operatorIndex("ballotbox operator port: /metrics, /health, /backup, "
                                        "/<slug>/results, /<slug>/votes.csv\n"));
  return router;
}

BallotServer::~BallotServer() { operator_.reset(); }

std::string BallotServer::listenText() const { return listener_.text(); }

Status BallotServer::listen() {
  if (auto listening =
          listener_.listen(routes(), programFiles(rooms_.size(), httpClient_->options()));
      !listening)
    return listening;
  if (options_.OperatorPort) {
    web::ServerOptions operatorOptions =
        ops::operatorServerOptions(options_.OperatorAddress, *options_.OperatorPort);
    // A backup or a health check waiting on a room's lock leaves a worker for
    // the scrapes.
    operatorOptions.workerThreads = 2;
    auto operatorPort = ops::SideServer::start(operatorOptions, operatorRoutes());
    if (!operatorPort) return std::unexpected(operatorPort.error());
    operator_ = std::move(*operatorPort);
  }
  // With all it serves with open: a limit on open files too low to serve
  // ends the start here.
  return listener_.chooseConnectionCap();
}

void BallotServer::run() { listener_.run(); }

void BallotServer::stop() {
  listener_.stop();
  if (operator_) operator_->stop();
}

uint16_t BallotServer::port() const { return listener_.port(); }
uint16_t BallotServer::operatorPort() const { return operator_ ? operator_->port() : 0; }

size_t BallotServer::postToEachIoThread(const std::function<void()>& job) const {
  size_t reached = listener_.server()->postToEachIoThread(job);
  if (operator_) reached += operator_->server().postToEachIoThread(job);
  return reached;
}

}  // namespace ballotbox
