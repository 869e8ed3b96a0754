// Start-up of the ballot server and its route table.
#include "ballotbox/ballot_server.h"

#include <algorithm>
#include <atomic>
#include <ctime>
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
#include "common/cpus.h"
#include "common/log.h"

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
    const logging::Room log(room.Slug);
    if (auto cleaned = room.DB->cleanExpiredChallenges(room.Now()); !cleaned)
      log.error("Error cleaning expired challenges: {}", cleaned.error().message());
    if (auto cleaned = room.DB->cleanExpiredSessions(room.Now()); !cleaned)
      log.error("Error cleaning expired matrix sessions: {}", cleaned.error().message());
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
      logging::room(room.Slug).error("Error counting votes: {}", refreshed.error().message());
  });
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

// A room on its way to being served: its slug, or the line that says why it
// is skipped, and its vote database once opened.
struct RoomSetup {
  const roomconfig::Config* config;
  std::string skipLine;             // when the configuration is skipped
  std::optional<std::string> slug;  // when it is not
  std::string dbPath;
  std::optional<Result<std::unique_ptr<VoteStore>>> db;
};

// Every room's slug is claimed in configuration order; a slug is taken before
// the room's database is opened, so a room whose database fails still holds
// its slug against later configurations. The databases are then set up side
// by side (on a fresh data directory each is a few commits, each waiting on
// the disk); the rooms are made and logged in configuration order again.
std::vector<RoomSetup> setUpRooms(const std::vector<roomconfig::Config>& configs,
                                  const std::optional<roomconfig::SlugMap>& slugMap,
                                  const std::filesystem::path& dataDir) {
  std::vector<RoomSetup> setups;
  roomconfig::SlugRegistry slugs;
  for (const roomconfig::Config& config : configs) {
    RoomSetup& setup = setups.emplace_back(RoomSetup{&config, {}, {}, {}, {}});
    setup.slug = slugs.claim(config, slugMap, [&setup](std::string_view l) { setup.skipLine = l; });
    if (setup.slug) {
      setup.dbPath = (dataDir / roomconfig::safeDBName(config.RoomID, "votes")).string();
    }
  }
  openVoteDatabases(setups);
  return setups;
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

BallotServer::BallotServer(const Options& options)
    : options_(options), shell_(shellOptions(options)) {}

Result<std::unique_ptr<BallotServer>> BallotServer::create(const Options& options) {
  std::unique_ptr<BallotServer> server(new BallotServer(options));
  auto configs = roomconfig::loadConfigs(options.DataDir, roomconfig::Program::Ballotbox,
                                         logging::writerAt(logging::Level::Error));
  if (!configs) return std::unexpected(configs.error());
  server->configs_ = std::move(*configs);
  auto slugMap = roomconfig::loadRoomSlugs(options.DataDir);
  server->fetch_ = feedFetcher(options.FetchTimeout);
  RoomMetrics roomMetrics(server->shell_.registry());
  server->httpClient_ = homeserverClient(server->homeserver_, server->configs_, options);
  server->homeserver_.addTo(server->shell_.registry(), *server->httpClient_);

  std::vector<RoomSetup> setups = setUpRooms(server->configs_, slugMap, options.DataDir);
  for (RoomSetup& setup : setups) {
    const roomconfig::Config& config = *setup.config;
    if (!setup.slug) {
      if (!setup.skipLine.empty()) logging::line(logging::Level::Error, setup.skipLine);
      continue;
    }
    auto& db = *setup.db;
    if (!db) {
      logging::room(*setup.slug)
          .error("Database initialization failed for {}: {}", config.RoomID, db.error().message());
      continue;
    }
    auto& room = *server->rooms_.emplace_back(
        new Room{config, *setup.slug, {}, std::move(*db), {}, {}, options.Now});
    // Session checks that arrive together on an I/O thread are run together.
    room.DB->setAfterTurn(web::afterQueuedWork);
    roomMetrics.add(room, *server->voteCounts_.emplace_back(std::make_unique<VoteCounts>()));
    auto& tasks = server->tasks_;
    tasks.push_back(
        collectSubmissions(room, server->fetch_, options.FeedBase, options.MirrorPeriod));
    tasks.push_back(collectUserList(room, server->fetch_, options.FeedBase, options.MirrorPeriod));
    tasks.push_back(cleanExpiredChallengesLoop(room, options.CleanupPeriod));
    tasks.push_back(refreshTallyLoop(room, options.TallyPeriod));
    logging::info("ballotbox serving room '{}' under /{} (db {})", config.RoomID, room.Slug,
                  setup.dbPath);
  }
  server->shell_.serve(server->serving());
  return server;
}

namespace {

// Registers the route, its handler counted into `requests` and, for a
// voting route, into `votes`.
void add(web::Router& router, std::string pattern, RoomRoute route, ops::RequestMetrics& requests,
         metrics::StatusCounts* votes, std::string_view slug) {
  web::RouteHandler h = servedHandler(route.body, std::move(route.handler), slug);
  if (votes != nullptr)
    h = ops::observed(std::move(h),
                      [votes](unsigned status, std::chrono::nanoseconds) { votes->add(status); });
  h = requests.wrap(pattern, std::move(h));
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
  auto votesOf = [this](size_t room, RouteVotes way) -> metrics::StatusCounts* {
    if (way == RouteVotes::None) return nullptr;
    return &voteCounts_[room]->Ways[static_cast<size_t>(way) - 1];
  };
  for (size_t i = 0; i < rooms_.size(); ++i) {
    const Room& room = *rooms_[i];
    for (auto& route : roomRoutes(room)) {
      std::string pattern = "/" + room.Slug + route.path;
      metrics::StatusCounts* votes = votesOf(i, route.votes);
      add(router, std::move(pattern), std::move(route), requests, votes, room.Slug);
    }
  }
  if (rooms_.size() == 1) {
    for (auto& route : roomRoutes(*rooms_[0])) {
      std::string pattern = route.path;
      metrics::StatusCounts* votes = votesOf(0, route.votes);
      if (route.rootAlias)
        add(router, std::move(pattern), std::move(route), requests, votes, rooms_[0]->Slug);
    }
  }
  std::vector<const Room*> list;
  for (const auto& room : rooms_) list.push_back(room.get());
  router.handle("/", requests.wrap("/", indexHandler(list)));
  return router;
}

void BallotServer::addOperatorRoutes(web::Router& router) const {
  std::vector<const Room*> list;
  for (const auto& room : rooms_) {
    list.push_back(room.get());
    const std::string prefix = "/" + room->Slug;
    router.handle(prefix + "/results", serveFullResults(*room), web::Dispatch::Blocking, kGet);
    router.handle(prefix + "/votes.csv", serveVotesCsv(*room), web::Dispatch::Blocking, kGet);
  }
  router.handle("/backup", serveBackup(list, options_.DataDir, options_.Now, options_.Backups),
                web::Dispatch::Blocking, kPost);
}

ops::Serving BallotServer::serving() {
  ops::Serving serving;
  serving.Routes = [this] { return routes(); };
  serving.ProgramFiles = programFiles(rooms_.size(), httpClient_->options());
  serving.OperatorRoutes = [this](web::Router& router) { addOperatorRoutes(router); };
  std::vector<const Room*> list;
  for (const auto& room : rooms_) list.push_back(room.get());
  // Five fetch periods: a copy that old has missed four fetches in a row.
  serving.Health = serveHealth(list, 5 * options_.MirrorPeriod);
  serving.HealthDispatch = web::Dispatch::Blocking;
  serving.OperatorIndex =
      "ballotbox operator port: /metrics, /health, /backup, /<slug>/results, /<slug>/votes.csv\n";
  // Pings only while every I/O thread and every vote writer runs a check job
  // and the port answers; the feed fetches, the homeserver and a locked vote
  // file hold none of them.
  serving.Checks.push_back({VoteStore::postToEachWriter, "vote writers", {}});
  return serving;
}

}  // namespace ballotbox
