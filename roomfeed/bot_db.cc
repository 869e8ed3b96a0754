// The room bot's databases, read with a fresh connection per read.
#include "roomfeed/bot_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/memory.h"
#include "common/sqlite.h"

namespace roomfeed {
namespace {

// A users read of at least this much memory (some 10,000 members) may leave
// freed pages worth giving back.
constexpr size_t kLargeReadBytes = 1 << 20;

Result<feed::Submission> scanSubmission(const sql::Statement& stmt) {
  ASSIGN_OR_RETURN(auto user, stmt.text(0));
  ASSIGN_OR_RETURN(auto timestamp, stmt.integer(1));
  ASSIGN_OR_RETURN(auto message, stmt.text(2));
  return feed::Submission{std::move(user), timestamp, std::move(message)};
}

// Steps to the next row: false at the end and on a failure, which `outcome`
// then holds.
bool stepOn(sql::Statement& stmt, std::string_view table, ReadOutcome& outcome) {
  auto row = stmt.step();
  if (row) return *row;
  outcome.Ok = false;
  outcome.Failure = fmt::format("failed to read {}: {}", table, row.error().message());
  return false;
}

}  // namespace

void leavePlaceholder(const std::string& path) {
  // O_EXCL: a file that is there, or that the bot makes meanwhile, is left
  // alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // there already, or the directory takes no file: SQLite says why
  struct stat dir {};
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (::stat(parent.empty() ? "." : parent.c_str(), &dir) == 0) {
    // Without the right to that group (not a member of it) the file keeps
    // this process's group; the mode then still gives the group what the
    // directory gives it.
    (void)::fchown(fd, static_cast<uid_t>(-1), dir.st_gid);
    (void)::fchmod(fd, 0640 | (dir.st_mode & S_IWGRP));
  }
  ::close(fd);
}

void ReadRecord::note(const ReadOutcome& outcome, std::chrono::nanoseconds took,
                      size_t documentBytes) {
  Reads.add();
  Seconds.observe(took);
  Rows.set(static_cast<int64_t>(outcome.Rows));
  DocumentBytes.set(static_cast<int64_t>(documentBytes));
  if (!outcome.Ok) Failures.add();
  {
    std::lock_guard lock(mtx_);
    lastFailure_ = outcome.Ok ? std::string() : outcome.Failure;
  }
  if (outcome.Ok)
    lastGoodTicks_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
  lastOk_.store(outcome.Ok, std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> ReadRecord::lastGood() const {
  const int64_t ticks = lastGoodTicks_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::string ReadRecord::lastFailure() const {
  std::lock_guard lock(mtx_);
  return lastFailure_;
}

ReadOutcome loadSubmissions(const std::string& path, std::string_view slug,
                            SubmissionBuffer& buffer) {
  const logging::Room log(slug);
  ReadOutcome outcome;
  leavePlaceholder(path);
  // The connection and statement close on every way out of this read.
  sql::Connection db(path);
  auto stmt = db.prepare(
      "SELECT user, timestamp, message FROM suggestions WHERE is_posted = 0 ORDER BY timestamp "
      "DESC");
  if (!stmt) {
    log.error("Error querying submissions: {}", stmt.error().message());
    return {false, "failed to query submissions: " + stmt.error().message(), 0};
  }
  std::vector<feed::Submission> rows;
  // A failure while stepping (a lock held past the busy time-out, a damaged
  // file) ends the loop; the rows read so far are the result.
  while (stepOn(*stmt, "submissions", outcome)) {
    auto row = scanSubmission(*stmt);
    if (!row) {
      log.error("Error scanning row: {}", row.error().message());
      continue;
    }
    rows.push_back(std::move(*row));
  }
  size_t count = rows.size();
  feed::SubmissionList list;
  if (!rows.empty()) list = std::make_shared<const std::vector<feed::Submission>>(std::move(rows));
  buffer.store(std::move(list));
  log.info("Loaded {} submissions from database", count);
  outcome.Rows = count;
  return outcome;
}

namespace {

// The most recent post figure: 0 when fetch_log has no row, and 0 with a log
// line when it cannot be read.
int64_t readMostRecentPost(sql::Connection& db, const logging::Room& log) {
  auto stmt = db.prepare(
      "SELECT COALESCE(most_recent_post, 0) FROM fetch_log ORDER BY timestamp DESC LIMIT 1");
  if (!stmt) {
    log.error("Error querying most recent post: {}", stmt.error().message());
    return 0;
  }
  auto row = stmt->step();
  if (!row) {
    log.error("Error querying most recent post: {}", row.error().message());
    return 0;
  }
  if (!*row) return 0;
  auto figure = stmt->integer(0);
  if (!figure) {
    log.error("Error querying most recent post: {}", figure.error().message());
    return 0;
  }
  return *figure;
}

// One users row as a member, its texts inside SQLite's row (valid until the
// next step).
Result<UserTable::Member> scanUser(const sql::Statement& stmt) {
  // A large room has many rows: its columns are read the quick way.
  ASSIGN_OR_RETURN(auto id, stmt.quickTextView(0));
  ASSIGN_OR_RETURN(auto name, stmt.quickTextView(1));
  ASSIGN_OR_RETURN(auto lastSeen, stmt.quickInteger(2));
  ASSIGN_OR_RETURN(auto posts, stmt.quickInteger(3));
  ASSIGN_OR_RETURN(auto lastActive, stmt.quickInteger(4));
  return UserTable::Member{id, name, lastActive, posts, lastSeen};
}

}  // namespace

ReadOutcome loadUsers(const std::string& path, Room& room) {
  const logging::Room log(room.Slug);
  ReadOutcome outcome;
  auto users = std::make_shared<UserTable>();
  int64_t figure = 0;
  size_t servedBytes = 0;  // of the map this read replaces
  {
    // The connection, with its page cache, is closed as soon as the rows are
    // read, before the map is sorted.
    leavePlaceholder(path);
    sql::Connection db(path);
    figure = readMostRecentPost(db, log);
    // Published even when it could not be read: a failure resets the served
    // figure to 0 rather than keeping an old one.
    room.storeMostRecentPost(figure);

    auto stmt = db.prepare(
        "SELECT user_id, display_name, last_seen, num_posts, COALESCE(last_active, 0) as "
        "last_active "
        "FROM users ORDER BY num_posts DESC");
    if (!stmt) {
      log.error("Error querying users: {}", stmt.error().message());
      return {false, "failed to query users: " + stmt.error().message(), 0};
    }
    // SQLite sorts a large result in runs the size of the page cache (1 MiB
    // at the least), which it writes out and merges: runs that fit the
    // processor's caches sort faster than the default 2 MiB, and the scan
    // reads each page once, so a large cache would only hold memory. Set
    // once the statement is compiled, so the schema is read and this touches
    // no file: it cannot meet the room bot's lock.
    (void)db.exec("PRAGMA cache_size = -512");
    // Room for as many members and text as the last read found: a room's
    // size changes little between reads, and a large table that grows by
    // doubling would hold its old and new copies at once.
    {
      std::shared_ptr<const UserTable> served = room.loadUsers().Users;
      users->reserve(served->size(), served->textBytes());
      servedBytes = served->memoryBytes();
    }
    // Each row's texts go straight from SQLite's row into the table.
    while (stepOn(*stmt, "users", outcome)) {
      auto row = scanUser(*stmt);
      if (!row) {
        log.error("Error scanning row: {}", row.error().message());
        continue;
      }
      users->add(*row);
    }
  }
  // Of rows with the same user id the one read later wins.
  users->sortByUserName();
  const size_t count = users->size();
  const bool large = std::max(servedBytes, users->memoryBytes()) >= kLargeReadBytes;
  room.storeUsers(std::move(users));
  // The previous map is gone now (unless a request still holds it). Only a
  // large read, whose connection held a large page cache or which freed a
  // large map, has memory worth giving back; a small one does not look.
  if (large) memory::returnFreedMemory();
  log.info("Loaded {} users from database (most recent post: {})", count, figure);
  outcome.Rows = count;
  return outcome;
}

}  // namespace roomfeed
