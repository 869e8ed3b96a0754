// Start-up of the feed server and its routes.
#include "roomfeed/feed_server.h"

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "http/message.h"
#include "metrics/metrics.h"
#include "ops/health.h"
#include "roomfeed/bot_db.h"

namespace roomfeed {
namespace {

web::Handler serveSubmissionList(const SubmissionBuffer& buffer) {
  return [&buffer](const web::Request&) { return web::jsonResponse(buffer.document()); };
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
        record.note(outcome, took, room.SubBuffer.document()->size());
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

// The watchdog's check of the reading tasks: none stuck in one read
// (kStuckRead). A read waiting for the bot's lock is slow, not stuck: it
// holds a thread of the task pool, which is why the pool is asked about its
// runs instead of given a job.
service::Check stuckReadsCheck() {
  service::Check reads;
  reads.ask = [](std::chrono::milliseconds) -> std::string {
    const size_t stuck = periodic::stuckRuns(kStuckRead);
    if (stuck == 0) return {};
    return fmt::format("{} reading threads have been in one read for over {} s", stuck,
                       kStuckRead.count());
  };
  return reads;
}

// The families of the rooms' reads, a sample for each room and database,
// each room's samples added where the room is made.
class ReadMetrics {
 public:
  explicit ReadMetrics(metrics::Registry& registry);
  void add(const Room& room, const FeedServer::RoomReads& reads);

 private:
  using Sample = void (*)(metrics::Samples&, std::span<const metrics::Label>, const ReadRecord&);
  void family(metrics::Registry& registry, std::string name, std::string help, metrics::Type type,
              Sample sample);
  std::vector<std::pair<metrics::Registry::Family*, Sample>> families_;
};

ReadMetrics::ReadMetrics(metrics::Registry& registry) {
  using metrics::Samples, metrics::Type;
  using L = std::span<const metrics::Label>;
  family(registry, "roomfeed_reads_total", "Reads of each room's bot databases, by room and table.",
         Type::Counter, [](Samples& out, L l, const ReadRecord& r) {
           out.add(l, static_cast<double>(r.Reads.value()));
         });
  family(registry, "roomfeed_read_failures_total",
         "Reads that failed: a statement that did not prepare or a failure while stepping.",
         Type::Counter, [](Samples& out, L l, const ReadRecord& r) {
           out.add(l, static_cast<double>(r.Failures.value()));
         });
  family(registry, "roomfeed_read_duration_seconds",
         "Time each read took, from opening the database to publishing the result.",
         Type::Histogram,
         [](Samples& out, L l, const ReadRecord& r) { out.histogram(l, r.Seconds); });
  family(registry, "roomfeed_read_rows", "Rows the last read published.", Type::Gauge,
         [](Samples& out, L l, const ReadRecord& r) {
           out.add(l, static_cast<double>(r.Rows.value()));
         });
  family(registry, "roomfeed_document_bytes",
         "Bytes of the document that the last read makes the answers carry.", Type::Gauge,
         [](Samples& out, L l, const ReadRecord& r) {
           out.add(l, static_cast<double>(r.DocumentBytes.value()));
         });
}

void ReadMetrics::family(metrics::Registry& registry, std::string name, std::string help,
                         metrics::Type type, Sample sample) {
  families_.emplace_back(&registry.family(std::move(name), std::move(help), type), sample);
}

void ReadMetrics::add(const Room& room, const FeedServer::RoomReads& reads) {
  for (const auto& [family, sample] : families_) {
    family->add([&room, &reads, sample = sample](metrics::Samples& out) {
      for (const auto& [table, record] :
           {std::pair{"suggestions", &reads.Subs}, std::pair{"users", &reads.Users}}) {
        const metrics::Label labels[] = {{"room", room.Slug}, {"table", table}};
        sample(out, std::span<const metrics::Label>(labels), *record);
      }
    });
  }
}

}  // namespace

FeedServer::FeedServer(const Options& options)
    : options_(options), shell_([&options] {
        auto shell = ops::ShellOptions::listening("roomfeed", options.Address, options.Port,
                                                  options.OperatorAddress, options.OperatorPort);
        shell.SecondAddress = options.SecondAddress;
        return shell;
      }()) {}

Result<std::unique_ptr<FeedServer>> FeedServer::create(const Options& options) {
  std::unique_ptr<FeedServer> server(new FeedServer(options));
  auto configs =
      roomconfig::loadConfigs(options.DataDir, roomconfig::Program::Roomfeed, logging::line);
  if (!configs) return std::unexpected(configs.error());
  server->configs_ = std::move(*configs);
  auto slugMap = roomconfig::loadRoomSlugs(options.DataDir);

  ReadMetrics readMetrics(server->shell_.registry());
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
    readMetrics.add(room, reads);
    logging::logf("Serving room '{}' under /{} (db {})", config.RoomID, room.Slug, subsPath);
  }
  server->shell_.serve(server->serving());
  return server;
}

web::Router FeedServer::routes() {
  web::Router router;
  ops::RequestMetrics& requests = shell_.requests();
  // Each route's handler counted under its pattern.
  auto add = [&](const std::string& pattern, web::Handler h,
                 web::Dispatch dispatch = web::Dispatch::Inline) {
    router.handle(pattern, requests.wrap(pattern, std::move(h)), dispatch);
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

ops::Serving FeedServer::serving() {
  ops::Serving serving;
  serving.Routes = [this] { return routes(); };
  // Kept free beside the connections: per room its reads of the bot's
  // databases; a few clients of the second address (ballotbox's fetches) and
  // of the operator's port.
  constexpr size_t kSideClients = 16;
  serving.ProgramFiles = rooms_.size() * kReadFilesPerRoom + kSideClients;
  serving.Health = serveHealth(*this);
  serving.OperatorIndex = "roomfeed operator port: /metrics, /health\n";
  // Pings only while every I/O thread runs a check job, no reading task is
  // stuck in one read and the port answers.
  serving.Checks.push_back(stuckReadsCheck());
  return serving;
}

}  // namespace roomfeed
