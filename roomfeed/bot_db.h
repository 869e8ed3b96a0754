// Reading the room bot's two databases: one read publishes a fresh list of open
// suggestions, or a fresh member map and most-recent-post figure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "feed/documents.h"
#include "metrics/metrics.h"
#include "roomfeed/room.h"

namespace roomfeed {

// What one read did: whether it read its table to the end, the failure when
// not, and the rows it published.
struct ReadOutcome {
  bool Ok = true;
  std::string Failure;
  size_t Rows = 0;
};

// How a room's reads of one database have gone, for the operator's health and
// metrics. Written by the room's one reading task, read by any thread; the
// counts take no lock.
class ReadRecord {
 public:
  void note(const ReadOutcome& outcome, std::chrono::nanoseconds took, size_t documentBytes);

  // Whether a read has been made and the last one succeeded; when not, why.
  bool lastOk() const { return lastOk_.load(std::memory_order_relaxed); }
  std::string lastFailure() const;
  // When the last read that succeeded was noted, or none yet.
  std::optional<std::chrono::steady_clock::time_point> lastGood() const;

  metrics::Counter Reads;
  metrics::Counter Failures;
  metrics::Histogram Seconds;
  metrics::Gauge Rows;           // of the last read
  metrics::Gauge DocumentBytes;  // of the document the last read published

 private:
  std::atomic<bool> lastOk_{false};
  std::atomic<int64_t> lastGoodTicks_{0};  // steady clock ticks; 0: no good read yet
  mutable std::mutex mtx_;
  std::string lastFailure_ = "not read yet";  // guarded by mtx_
};

// Leaves an empty file at `path` when nothing is there, for the room bot to
// make its database in (SQLite takes an empty file for a new database): the
// directory's group, read and write for this user, and for the group read,
// with write when the directory gives its group write. So a bot that shares
// the data directory's group (as it must to write there) can write it, as
// it could a file it made itself. Does nothing when a file is there or none
// can be made. Each read below calls it first.
void leavePlaceholder(const std::string& path);

// One read of the suggestions database at `path` into `buffer`: the unposted
// suggestions, newest first. A statement that fails to prepare leaves the
// buffer as it was, with a log line; a row that cannot be read is left out,
// with a log line; a failure while stepping (a lock held past the busy
// time-out, a damaged file) ends the read without one, and the rows read so
// far are published. No rows publish a null list. The outcome fails for a
// statement that does not prepare and for a failure while stepping. The log
// lines name the room's `slug`.
ReadOutcome loadSubmissions(const std::string& path, std::string_view slug,
                            SubmissionBuffer& buffer);

// One read of the users database at `path` into `room`: first the most recent
// post figure of the latest fetch_log row (0 when it cannot be read), then the
// member map (left as it was when the member statement fails). The outcome
// fails as loadSubmissions's does, for the member statement.
ReadOutcome loadUsers(const std::string& path, Room& room);

// The descriptors a room's reads may hold at once, at the most: a read of each
// of the two databases, each the file and, in WAL mode, its -wal and -shm.
inline constexpr size_t kReadFilesPerRoom = 2 * 3;

}  // namespace roomfeed
