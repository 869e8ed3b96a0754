// Start-up of the feed server and its routes.
#include "roomfeed/feed_server.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "http/message.h"
#include "metrics/process.h"
#include "ops/health.h"
#include "roomfeed/bot_db.h"

namespace roomfeed {
namespace {

web::Handler serveSubmissionList(const SubmissionBuffer& buffer) {
  return [&buffer](const web::Request&) {
    feed::SubmissionList list = buffer.load();
    return web::jsonResponse(feed::encodeSubs(list.get()));
  };
}

// A users document of this many bytes and more is written while it is sent,
// a piece of kPieceBytes at a time, instead of whole before it: it never takes
// its full size in memory, and the first bytes are on their way while the
// rest is written.
constexpr size_t kStreamedBytes = 1 << 20;
constexpr size_t kPieceBytes = 256 * 1024;

web::Handler serveUserList(const Room& room) {
  return [&room](const web::Request&) {
    // The map needs no lock while it is encoded: a published map never changes.
    Room::UsersSnapshot users = room.loadUsers();
    const UserTable& table = *users.Users;
    const size_t size = table.documentBytes(users.MostRecentPost);
    if (size < kStreamedBytes) return web::jsonResponse(encodeUsers(table, users.MostRecentPost));
    web::Response res = web::jsonResponse(std::string());
    // The pieces read the table of this snapshot, which the answer holds
    // until its last piece is written.
    auto pieces = std::make_shared<UsersDocumentPieces>(table, users.MostRecentPost);
    res.stream = web::StreamedPart{static_cast<int64_t>(size),
                                   [users = std::move(users), pieces](std::string& piece) {
                                     pieces->next(piece, kPieceBytes);
                                   }};
    return res;
  };
}

web::Handler serveStatus(std::string body) {
  return [body = std::move(body)](const web::Request&) {
    return web::textResponse(200, "text/plain", body);
  };
}

// The room's background tasks, each an endless periodic loop on a thread of
// its own until the returned task is destroyed; both run at once and then
// every period.

using SteadyClock = std::chrono::steady_clock;

// Reads the suggestions database at `path` into the room's suggestion list,
// noting the read in `record`.
std::unique_ptr<periodic::Task> collectSubmissions(Room& room, std::string path,
                                                   SteadyClock::duration period,
                                                   ReadRecord& record) {
  return std::make_unique<periodic::Task>(
      period, periodic::FirstRun::AtOnce, [&room, &record, path = std::move(path)] {
        const auto start = SteadyClock::now();
        ReadOutcome outcome = loadSubmissions(path, room.SubBuffer);
        const auto took = SteadyClock::now() - start;
        // Once a period, off the serving threads: the size of the document
        // this read makes the answers carry.
        record.note(outcome, took, feed::encodeSubs(room.SubBuffer.load().get()).size());
      });
}

// Reads the users database at `path` into the room's member map, noting the
// read in `record`.
std::unique_ptr<periodic::Task> collectUserList(Room& room, std::string path,
                                                SteadyClock::duration period, ReadRecord& record) {
  return std::make_unique<periodic::Task>(
      period, periodic::FirstRun::AtOnce, [&room, &record, path = std::move(path)] {
        const auto start = SteadyClock::now();
        ReadOutcome outcome = loadUsers(path, room);
        const auto took = SteadyClock::now() - start;
        Room::UsersSnapshot users = room.loadUsers();
        record.note(outcome, took, users.Users->documentBytes(users.MostRecentPost));
      });
}

// /health: every room's last read of each database succeeded.
web::Handler serveHealth(const FeedServer& server) {
  return [&server](const web::Request&) {
    std::vector<ops::RoomHealth> rooms;
    for (size_t i = 0; i < server.rooms().size(); ++i) {
      ops::RoomHealth& room = rooms.emplace_back(ops::RoomHealth{server.rooms()[i]->Slug, {}});
      const FeedServer::RoomReads& reads = server.reads(i);
      for (const auto& [what, record] :
           {std::pair{"suggestions", &reads.Subs}, std::pair{"users", &reads.Users}}) {
        if (!record->lastOk())
          room.Why.push_back(fmt::format("{} database: {}", what, record->lastFailure()));
      }
    }
    return ops::healthAnswer(rooms);
  };
}

}  // namespace

Result<std::unique_ptr<FeedServer>> FeedServer::create(const Options& options) {
  std::unique_ptr<FeedServer> server(new FeedServer(options));
  auto configs =
      roomconfig::loadConfigs(options.DataDir, roomconfig::Program::Roomfeed, logging::line);
  if (!configs) return std::unexpected(configs.error());
  server->configs_ = std::move(*configs);
  auto slugMap = roomconfig::loadRoomSlugs(options.DataDir);

  roomconfig::SlugRegistry slugs;
  for (const roomconfig::Config& config : server->configs_) {
    auto slug = slugs.claim(config, slugMap, logging::line);
    if (!slug) continue;
    auto& room = *server->rooms_.emplace_back(std::make_unique<Room>(config, *slug));
    auto& reads = *server->reads_.emplace_back(std::make_unique<RoomReads>());
    std::string subsPath =
        (options.DataDir / roomconfig::safeDBName(config.RoomID, "suggestions")).string();
    std::string usersPath =
        (options.DataDir / roomconfig::safeDBName(config.RoomID, "users")).string();
    server->tasks_.push_back(collectSubmissions(room, subsPath, options.Period, reads.Subs));
    server->tasks_.push_back(collectUserList(room, usersPath, options.Period, reads.Users));
    logging::logf("Serving room '{}' under /{} (db {})", config.RoomID, room.Slug, subsPath);
  }
  server->addMetrics();
  return server;
}

web::Router FeedServer::routes() {
  web::Router router;
  // Each route's handler counted under its pattern.
  auto add = [&](const std::string& pattern, web::Handler h,
                 web::Dispatch dispatch = web::Dispatch::Inline) {
    router.handle(pattern, requests_.wrap(pattern, std::move(h)), dispatch);
  };
  for (const auto& room : rooms_) {
    add("/" + room->Slug + "/subs", serveSubmissionList(room->SubBuffer));
    add("/" + room->Slug + "/users", serveUserList(*room), web::Dispatch::Blocking);
  }
  if (rooms_.size() == 1) {
    add("/subs", serveSubmissionList(rooms_[0]->SubBuffer));
    add("/users", serveUserList(*rooms_[0]), web::Dispatch::Blocking);
  }
  std::string slugList;
  for (const auto& room : rooms_) {
    if (!slugList.empty()) slugList += ", ";
    slugList += room->Slug;
  }
  add("/", serveStatus(fmt::format("roomfeed running. Rooms: {}\n", slugList)));
  return router;
}

void FeedServer::addMetrics() {
  using metrics::Samples;
  using metrics::Type;
  // Each family's samples: one per room and database.
  auto perRead = [this](auto sample) {
    return [this, sample](Samples& out) {
      for (size_t i = 0; i < rooms_.size(); ++i) {
        const RoomReads& r = *reads_[i];
        for (const auto& [table, record] :
             {std::pair{"suggestions", &r.Subs}, std::pair{"users", &r.Users}}) {
          sample(out, metrics::Labels{{"room", rooms_[i]->Slug}, {"table", table}}, *record);
        }
      }
    };
  };
  registry_.add("roomfeed_reads_total", "Reads of each room's bot databases, by room and table.",
                Type::Counter, perRead([](Samples& out, metrics::Labels l, const ReadRecord& r) {
                  out.add(l, static_cast<double>(r.Reads.value()));
                }));
  registry_.add("roomfeed_read_failures_total",
                "Reads that failed: a statement that did not prepare or a failure while stepping.",
                Type::Counter, perRead([](Samples& out, metrics::Labels l, const ReadRecord& r) {
                  out.add(l, static_cast<double>(r.Failures.value()));
                }));
  registry_.add("roomfeed_read_duration_seconds",
                "Time each read took, from opening the database to publishing the result.",
                Type::Histogram, perRead([](Samples& out, metrics::Labels l, const ReadRecord& r) {
                  out.histogram(l, r.Seconds);
                }));
  registry_.add("roomfeed_read_rows", "Rows the last read published.", Type::Gauge,
                perRead([](Samples& out, metrics::Labels l, const ReadRecord& r) {
                  out.add(l, static_cast<double>(r.Rows.value()));
                }));
  registry_.add("roomfeed_document_bytes",
                "Bytes of the document that the last read makes the answers carry.", Type::Gauge,
                perRead([](Samples& out, metrics::Labels l, const ReadRecord& r) {
                  out.add(l, static_cast<double>(r.DocumentBytes.value()));
                }));
  requests_.addTo(registry_, "roomfeed");
  ops::addConnectionMetrics(
      registry_, "roomfeed",
      {{"main", [this] { return listener_.server(); }},
       {"ipv6", [this]() -> const web::Server* { return second_ ? &second_->server() : nullptr; }},
       {"operator",
        [this]() -> const web::Server* { return operator_ ? &operator_->server() : nullptr; }}});
  metrics::addProcessMetrics(registry_);
}

web::Router FeedServer::operatorRoutes() {
  web::Router router;
  router.handle(
      "/metrics",
      [this](const web::Request&) {
        return web::textResponse(200, std::string(metrics::Registry::kContentType),
                                 registry_.expose());
      },
      web::Dispatch::Blocking, boost::beast::http::verb::get);
  router.handle("/health", serveHealth(*this), web::Dispatch::Inline,
                boost::beast::http::verb::get);
  router.handle("/", ops::operatorIndex("roomfeed operator port: /metrics, /health\n"));
  return router;
}

FeedServer::~FeedServer() {
  operator_.reset();
  second_.reset();
}

std::string FeedServer::listenText() const { return fmt::format(":{}", options_.Port); }

Status FeedServer::listen() {
  // Kept free beside the connections: per room its reads of the bot's
  // databases; a few clients of the second address (ballotbox's fetches) and
  // of the operator's port.
  constexpr size_t kSideClients = 16;
  const size_t programFiles = rooms_.size() * kReadFilesPerRoom + kSideClients;
  if (auto first = listener_.listen(routes(), programFiles); !first) return first;
  if (!options_.SecondAddress.empty()) {
    auto second = ops::SideServer::start(
        ops::sideServerOptions(options_.SecondAddress, listener_.port(), "v6 "), routes());
    if (second) {
      second_ = std::move(*second);
    } else {
      const std::string& text = second.error().message();
      // A host without IPv6 has no ::1: serve on the first address alone.
      if (text.find("cannot assign requested address") == std::string::npos &&
          text.find("address family not supported") == std::string::npos)
        return std::unexpected(second.error());
      logging::logf("Not listening on {}: {}", options_.SecondAddress, text);
    }
  }
  if (options_.OperatorPort) {
    auto operatorPort = ops::SideServer::start(
        ops::operatorServerOptions(options_.OperatorAddress, *options_.OperatorPort),
        operatorRoutes());
    if (!operatorPort) return std::unexpected(operatorPort.error());
    operator_ = std::move(*operatorPort);
  }
  // With all it serves with open: a limit on open files too low to serve
  // ends the start here.
  return listener_.chooseConnectionCap();
}

void FeedServer::run() { listener_.run(); }

void FeedServer::stop() {
  listener_.stop();
  if (second_) second_->stop();
  if (operator_) operator_->stop();
}
uint16_t FeedServer::port() const { return listener_.port(); }
uint16_t FeedServer::operatorPort() const { return operator_ ? operator_->port() : 0; }

size_t FeedServer::postToEachIoThread(const std::function<void()>& job) const {
  size_t reached = listener_.server()->postToEachIoThread(job);
  if (second_) reached += second_->server().postToEachIoThread(job);
  if (operator_) reached += operator_->server().postToEachIoThread(job);
  return reached;
}

}  // namespace roomfeed
