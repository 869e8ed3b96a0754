// The ballot server's families of /metrics.
#include "ballotbox/room_metrics.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/beast/http/status.hpp>

#include "ballotbox/tally.h"

namespace ballotbox {
namespace {

using metrics::Samples;
using metrics::Type;

// Registers metric families whose values are read by callbacks when the registry asks for samples,
// rather than stored as they change. RoomMetrics sets up its families once; add then gives the
// per-room ones a callback keyed by the room's address and lists the room for the totals over all
// rooms, and remove undoes both. The callbacks hold references to rooms, counts, backup records
// and clients, so these must outlive their registration. The way names here are indexed like
// VoteCounts::Ways, so both must keep the same order.
constexpr std::string_view kWayNames[VoteCounts::kWays] = {"name", "nostr", "matrix"};

// The reason phrase of a status as a label value: "ok", "forbidden".
std::string reasonWord(unsigned status) {
  namespace bhttp = boost::beast::http;
  // Copied into a string because the phrase is edited in place: 400 gives "Bad Request", which
  // becomes "bad_request".
  std::string word(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  for (char& c : word) c = c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(c));
  return word;
}

// The room's two feed documents with their fetch records, in the order of
// kDocuments.
constexpr std::array<const char*, 2> kDocuments = {"subs", "users"};
// The pairs hold pointers into the room, so the array can be built afresh at each call but must
// not be used after the room is gone.
auto documents(const Room& room) {
  return std::array{std::pair{kDocuments[0], &room.SubsFetch},
                    std::pair{kDocuments[1], &room.UsersFetch}};
}

// The age of a room's copy of a document: since its last good copy or, before
// the first, since the room started, which it has been without one that long.
std::chrono::steady_clock::duration copyAge(const FetchRecord& record,
                                            std::chrono::steady_clock::time_point started,
                                            std::chrono::steady_clock::time_point now) {
  // For a room started at second 100 and read at 130, the age is 30 s without a copy, and 10 s if
  // the last good copy came at 120.
  return now - record.lastGood().value_or(started);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The bytes of a vote database with its write-ahead log; 0 for a file that
// cannot be read.
uint64_t fileBytes(const std::string& path) {
  // SQLite keeps recent commits in the "-wal" file until a checkpoint moves them, so the main file
  // alone can understate the space used. That file may be absent, which simply adds nothing: 8192
  // bytes with no log gives 8192.
  uint64_t total = 0;
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

// The families set up in the initializer list get their samples later, from the callbacks that add
// registers for each room. Those registered in the body have no room label and sum over the listed
// rooms whenever they are read.
RoomMetrics::RoomMetrics(metrics::Registry& registry, std::chrono::steady_clock::duration stale)
    : registry_(registry),
      stale_(stale),
      up_(registry.family("ballotbox_room_up",
                          "1 when the room is served and its copies of both feed documents are "
                          "fresh (younger than the health check's limit), else 0.",
                          Type::Gauge)),
      votes_(registry.family(
          "ballotbox_votes_total",
          "Votes answered, by room, way (name, nostr, matrix) and result: accepted (200) or "
          "refused (any other status).",
          Type::Counter)),
      copyAge_(registry.family(
          "ballotbox_feed_copy_age_seconds",
          "Age of each room's last good copy of a feed document; before the first, the time "
          "since the room started.",
          Type::Gauge)),
      members_(registry.family("ballotbox_room_members",
                               "Members in each room's copy of the users document.", Type::Gauge)),
      stored_(registry.family("ballotbox_room_stored_votes",
                              "Votes stored in each room's vote database, one per voter.",
                              Type::Gauge)),
      databaseBytes_(registry.family(
          "ballotbox_vote_database_bytes",
          "Bytes of each room's vote database file with its write-ahead log.", Type::Gauge)) {
  // The callbacks capture this copy of the pointer instead of the RoomMetrics object, and through
  // it they see rooms added or removed later.
  auto rooms = rooms_;
  registry.add(
      "ballotbox_votes_refused_total",
      "Votes refused in all rooms, by way and reason: the reason phrase of the answer's "
      "4xx or 5xx status (forbidden, bad_request...; other for a status not listed).",
      Type::Counter, [rooms](Samples& out) {
        for (size_t way = 0; way < VoteCounts::kWays; ++way) {
          // One slot for each listed status code, plus a last one for answers whose code is not
          // listed.
          std::array<uint64_t, metrics::CodeCounts::kCodes.size() + 1> sums{};
          rooms->forEach([&](const Counted& c) {
            size_t i = 0;
            // Adds by position, so it relies on a snapshot giving its entries in the order of
            // kCodes with the unlisted ones last, and no more entries than sums has slots.
            for (const auto& [code, n] : c.votes->Ways[way].snapshot()) sums[i++] += n;
          });
          for (size_t i = 0; i < sums.size(); ++i) {
            // Zero marks the last slot, which has no code of its own and is reported as "other".
            const unsigned code =
                i < metrics::CodeCounts::kCodes.size() ? metrics::CodeCounts::kCodes[i] : 0;
            // A vote's refusal is a 4xx or 5xx answer.
            if (code != 0 && code < 400) continue;
            // A sum of zero is still written, so each refusal reason has its series before the
            // first such refusal. With 3 forbidden nostr votes in one room and 2 in another, the
            // nostr sample for "forbidden" reads 5.
            const std::string reason = code == 0 ? "other" : reasonWord(code);
            out.add({{"way", kWayNames[way]}, {"reason", reason}}, static_cast<double>(sums[i]));
          }
        }
      });
  registry.add(
      "ballotbox_feed_fetches_total",
      "Fetches of the rooms' feed documents from roomfeed, by document and result.", Type::Counter,
      [rooms](Samples& out) {
        for (size_t d = 0; d < kDocuments.size(); ++d) {
          const char* document = kDocuments[d];
          uint64_t succeeded = 0;
          uint64_t failed = 0;
          rooms->forEach([&](const Counted& c) {
            // The array is a temporary, but the reference is to the record inside the room, so it
            // stays valid after this statement.
            const FetchRecord& record = *documents(*c.room)[d].second;
            succeeded += record.successes();
            failed += record.failures();
          });
          out.add({{"document", document}, {"result", "succeeded"}},
                  static_cast<double>(succeeded));
          out.add({{"document", document}, {"result", "failed"}}, static_cast<double>(failed));
        }
      });
  registry.add("ballotbox_vote_writer_queue_depth",
               "Jobs queued for the rooms' vote writers and not yet begun, all rooms together.",
               Type::Gauge, [rooms](Samples& out) {
                 int64_t depth = 0;
                 // Reads the store of each listed room, so a room must be removed before its DB is
                 // closed or destroyed.
                 rooms->forEach([&](const Counted& c) { depth += c.room->DB->queueDepth(); });
                 out.add({}, static_cast<double>(depth));
               });
  registry.add(
      "ballotbox_vote_writer_commit_duration_seconds",
      "Time each job took on a room's vote writer connection, its statements and "
      "commit, all rooms together.",
      Type::Histogram, [rooms](Samples& out) {
        metrics::Histogram::Snapshot all;
        // Merges the rooms' snapshots into one histogram. The result is written with
        // kDurationBuckets, so every store has to record with those same bounds.
        rooms->forEach([&](const Counted& c) { all.add(c.room->DB->writeSeconds().snapshot()); });
        out.histogram({}, metrics::kDurationBuckets, all);
      });
}

// Call this once for each room, since a second call would register its callbacks again and count
// it twice in the totals. Both arguments are kept by reference and must live until remove is
// called for the room.
void RoomMetrics::add(const Room& room, const VoteCounts& votes) {
  rooms_->add({&room, &votes});
  const auto started = std::chrono::steady_clock::now();
  // The limit is copied into the callback, which therefore does not depend on this object. Passing
  // the room's address as the key lets remove find the callback again.
  up_.add(
      [&room, started, stale = stale_](Samples& out) {
        const auto now = std::chrono::steady_clock::now();
        bool fresh = true;
        // The lastGood test is needed because copyAge falls back to the start time: a room started
        // 10 s ago with no copy would otherwise pass a 60 s limit. Both documents must be fresh,
        // and an age equal to the limit is already too old.
        for (const auto& [document, record] : documents(room))
          fresh = fresh && record->lastGood() && copyAge(*record, started, now) < stale;
        out.add({{"room", room.Slug}}, fresh ? 1 : 0);
      },
      &room);
  votes_.add(
      [&room, &votes](Samples& out) {
        for (size_t way = 0; way < VoteCounts::kWays; ++way) {
          uint64_t all = 0;
          for (const auto& [code, n] : votes.Ways[way].snapshot()) all += n;
          const uint64_t accepted = votes.Ways[way].count(200);
          out.add({{"room", room.Slug}, {"way", kWayNames[way]}, {"result", "accepted"}},
                  static_cast<double>(accepted));
          out.add({{"room", room.Slug}, {"way", kWayNames[way]}, {"result", "refused"}},
                  static_cast<double>(all - accepted));
        }
      },
      &room);
  // Captures the same start time as the room's up gauge, so both measure a missing copy from the
  // same moment.
  copyAge_.add(
      [&room, started](Samples& out) {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [document, record] : documents(room))
          out.add({{"room", room.Slug}, {"document", document}},
                  seconds(copyAge(*record, started, now)));
      },
      &room);
  members_.add(
      [&room](Samples& out) {
        out.add({{"room", room.Slug}}, static_cast<double>(room.Members.size()));
      },
      &room);
  stored_.add(
      [&room](Samples& out) {
        // Only the count leaves the callback, so nothing of the view is used after the read ends.
        const size_t voters =
            room.DB->tally().read([](const Tally::View& v) { return v.voters(); });
        out.add({{"room", room.Slug}}, static_cast<double>(voters));
      },
      &room);
  databaseBytes_.add(
      [&room](Samples& out) {
        // The file sizes are looked up each time the sample is taken, so growth of the log between
        // commits and checkpoints shows.
        out.add({{"room", room.Slug}}, static_cast<double>(fileBytes(room.DB->path())));
      },
      &room);
}

// Must run before the room is destroyed, because the callbacks refer to it. The room leaves the
// list behind the totals as well as its own families, so its counts no longer enter the sums.
// Matching is by address, not by slug.
void RoomMetrics::remove(const Room& room) {
  rooms_->removeIf([&room](const Counted& c) { return c.room == &room; });
  registry_.remove(&room);
}

void addVoteFileMetrics(metrics::Registry& registry, std::filesystem::path dataDir,
                        const BackupRecord& backups) {
  // Shared so that both file system callbacks can keep the path after this function returns.
  auto dir = std::make_shared<const std::filesystem::path>(std::move(dataDir));
  // One figure of the file system's, 0 when it cannot be read.
  auto filesystem = [&registry, dir](std::string name, std::string help,
                                     uint64_t (*figure)(const struct statvfs&)) {
    // The figure is a plain function pointer, so the lambdas passed for it cannot capture
    // anything. The registry is captured by reference only for the calls made within this
    // function.
    registry.add(std::move(name), std::move(help), Type::Gauge, [dir, figure](Samples& out) {
      struct statvfs fs {};
      out.add({}, ::statvfs(dir->c_str(), &fs) == 0 ? static_cast<double>(figure(fs)) : 0);
    });
  };
  filesystem("ballotbox_vote_filesystem_avail_bytes",
             "Bytes this user may still write on the file system of the vote databases.",
             [](const struct statvfs& fs) -> uint64_t {
               // f_bavail leaves out blocks reserved for privileged users, and it counts in units
               // of f_frsize: 1000 blocks of 4096 bytes give 4096000. Widening before the
               // multiplication keeps the product from overflowing a narrower type.
               return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
             });
  filesystem("ballotbox_vote_filesystem_size_bytes",
             "Bytes of the whole file system of the vote databases.",
             [](const struct statvfs& fs) -> uint64_t {
               // Counts reserved blocks too, so the available figure can stay below this size even
               // on an empty file system.
               return static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
             });
  registry.add("ballotbox_backup_last_success_timestamp_seconds",
               "Unix time of the newest backup that succeeded (at start, the newest in "
               "backups/ of the data directory); 0 when there is none.",
               Type::Gauge, [&backups](Samples& out) {
                 // The record is captured by reference and read at each sample, so it must outlive
                 // the registry's use of this callback.
                 out.add({}, static_cast<double>(backups.LastSuccess.load()));
               });
  registry.add("ballotbox_backup_last_successful",
               "1 when the last backup tried succeeded, 0 when it failed; before the first try, "
               "1 when backups/ of the data directory holds one.",
               Type::Gauge,
               [&backups](Samples& out) { out.add({}, backups.LastSucceeded.load() ? 1 : 0); });
}

void HomeserverMetrics::exchangeEnded(std::chrono::nanoseconds took, bool answered) {
  // Answered and failed exchanges both enter the histogram, so its count matches the sum of the
  // two counters once no call is under way. The time passed in has to include the wait for a slot,
  // as the family's help text says.
  seconds_.observe(took);
  (answered ? answered_ : failed_).add();
}

// Registers callbacks that keep both this object and the client by reference, so neither may be
// destroyed or moved while the registry can still call them.
void HomeserverMetrics::addTo(metrics::Registry& registry, const web::Client& client) const {
  // One family a figure of the client's activity.
  auto activity = [&](std::string name, std::string help, Type type,
                      uint64_t (*figure)(const web::Client&)) {
    // Each family asks the client for its activity separately, so the running and waiting figures
    // of one scrape may come from slightly different moments.
    registry.add(std::move(name), std::move(help), type, [&client, figure](Samples& out) {
      out.add({}, static_cast<double>(figure(client)));
    });
  };
  activity("ballotbox_homeserver_exchanges_running",
           "Homeserver exchanges (Matrix sign-ins) running now.", Type::Gauge,
           [](const web::Client& c) -> uint64_t { return c.activity().running; });
  activity("ballotbox_homeserver_exchanges_waiting",
           "Homeserver exchanges waiting for a free slot now.", Type::Gauge,
           [](const web::Client& c) -> uint64_t { return c.activity().waiting; });
  activity("ballotbox_homeserver_exchanges_refused_total",
           "Homeserver exchanges refused at once: too many running and waiting.", Type::Counter,
           [](const web::Client& c) -> uint64_t { return c.activity().refused; });
  activity("ballotbox_homeserver_exchanges_backed_off_total",
           "Homeserver exchanges refused at once: their address kept reaching the time limit.",
           Type::Counter, [](const web::Client& c) -> uint64_t { return c.activity().backedOff; });
  registry.add("ballotbox_homeserver_exchanges_total",
               "Homeserver exchanges ended, by result: answered (any status) or failed.",
               Type::Counter, [this](Samples& out) {
                 out.add({{"result", "answered"}}, static_cast<double>(answered_.value()));
                 out.add({{"result", "failed"}}, static_cast<double>(failed_.value()));
               });
  // There is one histogram for all homeservers, so it is handed over directly, with no merging of
  // snapshots as for the vote writers.
  registry.add("ballotbox_homeserver_exchange_duration_seconds",
               "Time from a homeserver exchange's start to its end, its wait included.",
               Type::Histogram, [this](Samples& out) { out.histogram({}, seconds_); });
}

}  // namespace ballotbox
