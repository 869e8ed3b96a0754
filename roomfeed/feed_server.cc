// Start-up of the feed server and its routes.
#include "roomfeed/feed_server.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "http/message.h"
#include "metrics/metrics.h"
#include "metrics/sources.h"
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
        ReadOutcome outcome = loadSubmissions(path, room.Slug, room.SubBuffer);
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

// The health of one room: its last read of each database succeeded.
ops::RoomHealth roomHealth(const Room& served, const FeedServer::RoomReads& reads) {
  ops::RoomHealth room{served.Slug, {}};
  for (const auto& [what, record] :
       {std::pair{"suggestions", &reads.Subs}, std::pair{"users", &reads.Users}}) {
    if (!record->lastOk())
      room.Why.push_back(fmt::format("{} database: {}", what, record->lastFailure()));
  }
  return room;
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

}  // namespace

// The families of the rooms' reads. Only what needs the room carries its
// label: whether it is up, the age of its copy of each database and the rows
// the last read published (for the users table, the members). The rest is
// summed over the rooms, by table. Each room's samples are added where the
// room is made; every series is there from the room's start.
class ReadMetrics {
 public:
  // `stale`: a copy this old or older leaves its room down.
  ReadMetrics(metrics::Registry& registry, std::chrono::steady_clock::duration stale);
  void add(const Room& room, const FeedServer::RoomReads& reads);
  // Takes the room's samples out of every family, its own series and the
  // sums; once it returns, no scrape reads the room.
  void remove(const Room& room);

 private:
  struct Read {
    const Room* room;
    const FeedServer::RoomReads* reads;
  };
  metrics::Registry& registry_;
  std::chrono::steady_clock::duration stale_;
  // The rooms the summed families add up, which a reload changes; the
  // families hold it.
  std::shared_ptr<metrics::Sources<Read>> rooms_ = std::make_shared<metrics::Sources<Read>>();
  metrics::Registry::Family& up_;
  metrics::Registry::Family& age_;
  metrics::Registry::Family& rows_;
};

namespace {

// A room's two tables with their read records, in the order of kTables.
constexpr std::array<const char*, 2> kTables = {"suggestions", "users"};
auto tables(const FeedServer::RoomReads& reads) {
  return std::array{std::pair{kTables[0], &reads.Subs}, std::pair{kTables[1], &reads.Users}};
}

// The age of a room's copy of a table: since its last good read or, before
// the first, since the room started, which it has been without one that long.
std::chrono::steady_clock::duration readAge(const ReadRecord& record,
                                            std::chrono::steady_clock::time_point started,
                                            std::chrono::steady_clock::time_point now) {
  return now - record.lastGood().value_or(started);
}

}  // namespace

ReadMetrics::ReadMetrics(metrics::Registry& registry, std::chrono::steady_clock::duration stale)
    : registry_(registry),
      stale_(stale),
      up_(registry.family("roomfeed_room_up",
                          "1 when the room is served and the last reads of both its bot databases "
                          "succeeded, the older younger than five read periods, else 0.",
                          metrics::Type::Gauge)),
      age_(registry.family("roomfeed_read_age_seconds",
                           "Age of the room's copy of each bot database table: the time since its "
                           "last good read; before the first, since the room started.",
                           metrics::Type::Gauge)),
      rows_(registry.family(
          "roomfeed_read_rows",
          "Rows the last read of each room's table published: for users, the room's members.",
          metrics::Type::Gauge)) {
  using metrics::Samples, metrics::Type;
  // A family summed over the rooms, a sample per table.
  auto summed = [&registry, rooms = rooms_](std::string name, std::string help, Type type,
                                            uint64_t (*figure)(const ReadRecord&)) {
    registry.add(std::move(name), std::move(help), type, [rooms, figure](Samples& out) {
      for (size_t t = 0; t < kTables.size(); ++t) {
        uint64_t total = 0;
        rooms->forEach([&](const Read& r) { total += figure(*tables(*r.reads)[t].second); });
        out.add({{"table", kTables[t]}}, static_cast<double>(total));
      }
    });
  };
  summed("roomfeed_reads_total", "Reads of the rooms' bot databases, by table.", Type::Counter,
         [](const ReadRecord& r) { return r.Reads.value(); });
  summed("roomfeed_read_failures_total",
         "Reads that failed, by table: a statement that did not prepare or a failure while "
         "stepping.",
         Type::Counter, [](const ReadRecord& r) { return r.Failures.value(); });
  registry.add("roomfeed_read_duration_seconds",
               "Time each read took, from opening the database to publishing the result, by "
               "table.",
               Type::Histogram, [rooms = rooms_](Samples& out) {
                 for (size_t t = 0; t < kTables.size(); ++t) {
                   metrics::Histogram::Snapshot all;
                   rooms->forEach([&](const Read& r) {
                     all.add(tables(*r.reads)[t].second->Seconds.snapshot());
                   });
                   out.histogram({{"table", kTables[t]}}, metrics::kDurationBuckets, all);
                 }
               });
  summed("roomfeed_document_bytes",
         "Bytes of the documents that the rooms' last reads make the answers carry, all rooms "
         "together, by table.",
         Type::Gauge, [](const ReadRecord& r) {
           return static_cast<uint64_t>(std::max<int64_t>(r.DocumentBytes.value(), 0));
         });
}

void ReadMetrics::add(const Room& room, const FeedServer::RoomReads& reads) {
  rooms_->add({&room, &reads});
  const auto started = std::chrono::steady_clock::now();
  up_.add(
      [&room, &reads, started, stale = stale_](metrics::Samples& out) {
        const auto now = std::chrono::steady_clock::now();
        bool up = true;
        for (const auto& [table, record] : tables(reads))
          up = up && record->lastOk() && readAge(*record, started, now) < stale;
        out.add({{"room", room.Slug}}, up ? 1 : 0);
      },
      &room);
  age_.add(
      [&room, &reads, started](metrics::Samples& out) {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [table, record] : tables(reads))
          out.add({{"room", room.Slug}, {"table", table}},
                  std::chrono::duration<double>(readAge(*record, started, now)).count());
      },
      &room);
  rows_.add(
      [&room, &reads](metrics::Samples& out) {
        for (const auto& [table, record] : tables(reads))
          out.add({{"room", room.Slug}, {"table", table}},
                  static_cast<double>(record->Rows.value()));
      },
      &room);
}

void ReadMetrics::remove(const Room& room) {
  rooms_->removeIf([&room](const Read& r) { return r.room == &room; });
  registry_.remove(&room);
}

namespace {

// The handler, holding `kept` (the room it reads) for as long as the route
// lives.
web::Handler holding(std::shared_ptr<const void> kept, web::Handler handler) {
  return [kept = std::move(kept), run = std::move(handler)](const web::Request& req) {
    return run(req);
  };
}

}  // namespace

// A room as the server holds it: its configuration, which the room refers
// to, the room and its reads, kept alive by every route table that reads
// them.
struct HostedRoom {
  HostedRoom(roomconfig::Config config, std::string slug)
      : Config(std::move(config)), Served(Config, std::move(slug)) {}
  roomconfig::Config Config;
  Room Served;
  FeedServer::RoomReads Reads;
};

// A room served now, or retired by a reload until no route table holds it.
struct FeedServer::ServedRoom {
  std::filesystem::path File;
  std::shared_ptr<HostedRoom> Hosted;
  std::vector<std::unique_ptr<periodic::Task>> Tasks;  // none once retired
};

FeedServer::FeedServer(const Options& options)
    : options_(options), shell_([&options] {
        auto shell = ops::ShellOptions::listening("roomfeed", options.Address, options.Port,
                                                  options.OperatorAddress, options.OperatorPort);
        shell.SecondAddress = options.SecondAddress;
        return shell;
      }()) {}

FeedServer::~FeedServer() { shell_.closeSideServers(); }

Result<std::unique_ptr<FeedServer>> FeedServer::create(const Options& options) {
  std::unique_ptr<FeedServer> server(new FeedServer(options));
  auto plan = roomconfig::planRooms(options.DataDir, roomconfig::Program::Roomfeed,
                                    logging::writerAt(logging::Level::Error));
  if (!plan) return std::unexpected(plan.error());
  server->readMetrics_ =
      std::make_unique<ReadMetrics>(server->shell_.registry(), 5 * options.Period);
  roomconfig::walk(
      *plan,
      [&](const roomconfig::PlannedRoom& planned) {
        server->served_.push_back(server->serveRoom(planned));
      },
      [](const roomconfig::FailedRoom& skipped) {
        logging::line(logging::Level::Error, skipped.Error);
      });
  for (auto& failed : plan->Failed) {
    if (!failed.SkippedForSlug) server->failed_.push_back(std::move(failed));
  }
  server->failedCount_ = server->failed_.size();
  server->shell_.serve(server->serving());
  return server;
}

std::unique_ptr<FeedServer::ServedRoom> FeedServer::serveRoom(
    const roomconfig::PlannedRoom& planned) {
  auto served = std::make_unique<ServedRoom>();
  served->File = planned.File;
  served->Hosted = std::make_shared<HostedRoom>(planned.Config, planned.Slug);
  Room& room = served->Hosted->Served;
  RoomReads& reads = served->Hosted->Reads;
  const roomconfig::Config& config = served->Hosted->Config;
  std::string subsPath =
      (options_.DataDir / roomconfig::safeDBName(config.RoomID, "suggestions")).string();
  std::string usersPath =
      (options_.DataDir / roomconfig::safeDBName(config.RoomID, "users")).string();
  served->Tasks.push_back(collectSubmissions(room, subsPath, options_.Period, reads.Subs));
  served->Tasks.push_back(collectUserList(room, usersPath, options_.Period, reads.Users));
  readMetrics_->add(room, reads);
  logging::info("Serving room '{}' under /{} (db {})", config.RoomID, room.Slug, subsPath);
  return served;
}

ops::ReloadReport FeedServer::reload() {
  ops::ReloadReport report;
  // Only reloads change the rooms served, one at a time: this one reads
  // them without the lock, which it takes to change them.
  std::vector<roomconfig::ServedFile> now;
  for (const auto& served : served_)
    now.push_back({served->Hosted->Served.Slug, served->File, &served->Hosted->Config});
  auto planned = roomconfig::replanRooms(options_.DataDir, roomconfig::Program::Roomfeed, now,
                                         logging::writerAt(logging::Level::Error));
  if (!planned) {
    report.Error = planned.error().message();
    return report;
  }
  roomconfig::ReloadSteps& steps = *planned;
  std::lock_guard lock(roomsMtx_);
  std::vector<std::unique_ptr<ServedRoom>> next;
  std::vector<bool> placed(served_.size(), false);
  for (const auto& step : steps.Steps) {
    if (step.Keep) {
      served_[*step.Served]->File = step.Planned->File;
      next.push_back(std::move(served_[*step.Served]));
      placed[*step.Served] = true;
      continue;
    }
    (step.Served ? report.Changed : report.Added).push_back(step.Planned->Slug);
    if (step.Served) readMetricsRemove(served_[*step.Served]->Hosted->Served);
    next.push_back(serveRoom(*step.Planned));
  }
  for (size_t i = 0; i < served_.size(); ++i) {
    if (placed[i]) continue;
    if (steps.Kept[i]) {
      next.push_back(std::move(served_[i]));
      continue;
    }
    retire(*served_[i], report);
  }
  served_ = std::move(next);
  failed_ = std::move(steps.Failed);
  failedCount_ = failed_.size();
  for (const auto& f : failed_) report.Failed.push_back({f.File.string(), f.Error, f.Slug});
  return report;
}

void FeedServer::retire(ServedRoom& served, ops::ReloadReport& report) {
  const std::string& slug = served.Hosted->Served.Slug;
  if (std::find(report.Changed.begin(), report.Changed.end(), slug) == report.Changed.end())
    report.Removed.push_back(slug);
  logging::info("No longer serving room '{}' under /{}", served.Hosted->Config.RoomID, slug);
  // Its reads end (one in progress is waited for) and its samples go; the
  // room itself goes with the last route table that holds it.
  served.Tasks.clear();
  readMetricsRemove(served.Hosted->Served);
}

void FeedServer::readMetricsRemove(const Room& room) { readMetrics_->remove(room); }

std::vector<std::shared_ptr<Room>> FeedServer::rooms() const {
  std::lock_guard lock(roomsMtx_);
  std::vector<std::shared_ptr<Room>> rooms;
  for (const auto& served : served_) rooms.emplace_back(served->Hosted, &served->Hosted->Served);
  return rooms;
}

web::Router FeedServer::routes() {
  web::Router router;
  ops::RequestMetrics& requests = shell_.requests();
  std::lock_guard lock(roomsMtx_);
  // Each route's handler counted under its name, the same in every room,
  // holding its room.
  auto add = [&](const std::string& pattern, const std::string& name, web::Handler h,
                 web::Dispatch dispatch = web::Dispatch::Inline) {
    router.handle(pattern, requests.wrap(name, std::move(h)), dispatch);
  };
  for (const auto& served : served_) {
    const Room& room = served->Hosted->Served;
    add("/" + room.Slug + "/subs", "subs",
        holding(served->Hosted, serveSubmissionList(room.SubBuffer)));
    add("/" + room.Slug + "/users", "users", holding(served->Hosted, serveUserList(room)),
        web::Dispatch::Blocking);
  }
  if (served_.size() == 1) {
    const auto& hosted = served_[0]->Hosted;
    add("/subs", "subs", holding(hosted, serveSubmissionList(hosted->Served.SubBuffer)));
    add("/users", "users", holding(hosted, serveUserList(hosted->Served)), web::Dispatch::Blocking);
  }
  for (const auto& failed : failed_) {
    if (failed.Slug.empty()) continue;
    auto unavailable = [](const web::Request&) { return ops::roomUnavailable(); };
    // A root alias of the one room served keeps its path.
    for (std::string pattern : {"/" + failed.Slug, "/" + failed.Slug + "/"}) {
      if (!router.has(pattern)) router.handle(std::move(pattern), unavailable);
    }
  }
  std::string slugList;
  for (const auto& served : served_) {
    if (!slugList.empty()) slugList += ", ";
    slugList += served->Hosted->Served.Slug;
  }
  add("/", "index", serveStatus(fmt::format("roomfeed running. Rooms: {}\n", slugList)));
  return router;
}

ops::Serving FeedServer::serving() {
  ops::Serving serving;
  serving.Routes = [this] { return routes(); };
  // Kept free beside the connections: per room its reads of the bot's
  // databases; a few clients of the second address (ballotbox's fetches) and
  // of the operator's port.
  constexpr size_t kSideClients = 16;
  serving.ProgramFiles = served_.size() * kReadFilesPerRoom + kSideClients;
  // /health: every room's last read of each database succeeded, and no room
  // file failed.
  serving.Health = [this](const web::Request&) {
    std::vector<ops::RoomHealth> rooms;
    std::vector<ops::FailedFile> failed;
    std::lock_guard lock(roomsMtx_);
    for (const auto& served : served_)
      rooms.push_back(roomHealth(served->Hosted->Served, served->Hosted->Reads));
    for (const auto& f : failed_) failed.push_back({f.File.string(), f.Error, f.Slug});
    return ops::healthAnswer(rooms, failed);
  };
  serving.OperatorIndex = "roomfeed operator port: /metrics, /health, /reload\n";
  // Pings only while every I/O thread runs a check job, no reading task is
  // stuck in one read and the port answers.
  serving.Checks.push_back(stuckReadsCheck());
  serving.Reload = [this] { return reload(); };
  // An atomic copy: a scrape holds the registry's lock, which a reload
  // takes while it holds roomsMtx_.
  serving.FailedRooms = [this] { return failedCount_.load(); };
  return serving;
}

}  // namespace roomfeed
