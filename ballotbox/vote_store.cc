// The vote database: schema, votes, the tally's upkeep and expiry clean-up.
#include "ballotbox/vote_store.h"
#include "ballotbox/vote_rows.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "common/log.h"

namespace ballotbox {
namespace {

struct TableDefinition {
  const char* name;
  const char* create;
};

constexpr TableDefinition kTables[] = {
    {"votes",
     "CREATE TABLE IF NOT EXISTS votes ( id INTEGER PRIMARY KEY AUTOINCREMENT, voter_display_name "
     "TEXT NOT NULL, "
     "selected_submission TEXT NOT NULL, submitter TEXT, submission_time INTEGER, vote_timestamp "
     "INTEGER NOT NULL, cast_with TEXT NOT NULL DEFAULT '', "
     "UNIQUE(voter_display_name) )"},
    {"nostr_links",
     "CREATE TABLE IF NOT EXISTS nostr_links ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex TEXT "
     "NOT NULL, "
     "display_name TEXT NOT NULL, linked_at INTEGER NOT NULL, signed_in INTEGER NOT NULL DEFAULT "
     "0, UNIQUE(npub_hex), UNIQUE(display_name) )"},
    {"nostr_challenges",
     "CREATE TABLE IF NOT EXISTS nostr_challenges ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex "
     "TEXT NOT NULL, "
     "challenge TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used "
     "INTEGER DEFAULT 0 )"},
    {"matrix_sessions",
     "CREATE TABLE IF NOT EXISTS matrix_sessions ( id INTEGER PRIMARY KEY AUTOINCREMENT, token "
     "TEXT NOT NULL UNIQUE, "
     "user_id TEXT NOT NULL, display_name TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at "
     "INTEGER NOT NULL )"},
};

// Columns that later versions added to the tables above, each with a default,
// so that a file of an older version gains them when opened and its rows read
// as the default; an older version, naming its own columns, still reads and
// writes the file. Each is the last column of its table in CREATE TABLE
// above too, so a migrated file's tables have the columns of a new one.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* addition;  // ALTER TABLE's statement
};

constexpr AddedColumn kAddedColumns[] = {
    // How the vote was cast (voteWayWord); '' for a vote of an older version.
    {"votes", "cast_with", "ALTER TABLE votes ADD COLUMN cast_with TEXT NOT NULL DEFAULT ''"},
    // 1 when the link was made with a valid Matrix session of the member it
    // names; 0 for one made without, and for one of an older version.
    {"nostr_links", "signed_in",
     "ALTER TABLE nostr_links ADD COLUMN signed_in INTEGER NOT NULL DEFAULT 0"},
};

// Whether `table` has a column `column` (PRAGMA table_info).
Result<bool> hasColumn(sql::Connection& conn, const char* table, std::string_view column) {
  ASSIGN_OR_RETURN(auto stmt,
                   conn.prepare(fmt::format(
                       "SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table)));
  RETURN_IF_ERROR(stmt.bindAll(column));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return false;
  ASSIGN_OR_RETURN(auto count, stmt.integer(0));
  return count > 0;
}

// The bytes of a vote database that holds the four tables and nothing else:
// the four statements run, in their order, on a database in memory. Empty when
// that fails.
const std::string& emptyDatabaseImage() {
  static const std::string image = [] {
    sql::Connection memory(":memory:");
    for (const auto& table : kTables) {
      if (!memory.exec(table.create)) return std::string();
    }
    return memory.image().value_or(std::string());
  }();
  return image;
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Puts a new vote database with its empty tables at `path`, when nothing is
// there: the image is written to a file of its own beside `path`, synced, and
// only then renamed to `path`, never over an existing file. So `path` never
// names a partly written database, and a fresh database costs one sync instead
// of the four commits' (each a journal made, synced and deleted, and the file
// synced). The directory is not synced: should the new name be lost in a crash,
// the next start makes the database again, and the first commit into it syncs
// the directory along with its journal. Returns whether it put the file there;
// on any failure it leaves nothing behind.
bool placeEmptyDatabase(const std::string& path) {
  const std::string& image = emptyDatabaseImage();
  if (image.empty()) return false;
  static std::atomic<uint64_t> serial{0};
  const std::string temporary = fmt::format("{}.{}-{}.new", path, ::getpid(), serial++);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = writeAll(fd, image) && ::fdatasync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  ::unlink(temporary.c_str());
  return false;
}

// The writer connection's data_version: a number that another connection's
// commit to the file changes.
Result<int64_t> dataVersion(sql::Connection& conn) {
  ASSIGN_OR_RETURN(auto stmt, conn.cached("PRAGMA data_version"));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return fail("no data_version");
  return stmt.integer(0);
}

// Counts the votes table into `tally`, and notes the data_version that the
// count is of. The version is read first: a commit that lands between the
// two moves it again, and the next refresh counts once more.
Status countVotes(sql::Connection& conn, Tally& tally, int64_t& countedVersion) {
  ASSIGN_OR_RETURN(auto version, dataVersion(conn));
  ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare(
          "SELECT CAST(voter_display_name AS TEXT), CAST(selected_submission AS TEXT) FROM votes"));
  // Each row straight into the new count, without a copy of the table.
  Status counted = tally.reset<Error>([&](const Tally::Add& add) -> Status {
    for (;;) {
      ASSIGN_OR_RETURN(auto row, stmt.step());
      if (!row) return {};
      auto voter = stmt.quickTextView(0);
      auto text = stmt.quickTextView(1);
      // A NULL that a constraint of an older schema let in is no vote.
      if (voter && text) add(*voter, *text);
    }
  });
  if (!counted) return counted;
  countedVersion = version;
  return {};
}

// Reads one row of SELECT voter_display_name, selected_submission,
// submitter, submission_time, vote_timestamp, cast_with.
Result<Vote> voteOfRow(const sql::Statement& stmt) {
  Vote vote;
  ASSIGN_OR_RETURN(vote.VoterDisplayName, stmt.text(0));
  ASSIGN_OR_RETURN(vote.SelectedSubmission, stmt.text(1));
  ASSIGN_OR_RETURN(vote.Submitter, stmt.text(2));
  ASSIGN_OR_RETURN(vote.SubmissionTime, stmt.integer(3));
  ASSIGN_OR_RETURN(vote.VoteTimestamp, stmt.integer(4));
  ASSIGN_OR_RETURN(auto way, stmt.text(5));
  vote.Way = voteWayOfWord(way);
  return vote;
}

// The columns of a Vote, NULLs read as empty text and 0.
constexpr const char* kVoteColumns =
    "SELECT CAST(voter_display_name AS TEXT), CAST(selected_submission AS TEXT), "
    "CAST(ifnull(submitter, '') AS TEXT), CAST(ifnull(submission_time, 0) AS INTEGER), "
    "CAST(ifnull(vote_timestamp, 0) AS INTEGER), CAST(ifnull(cast_with, '') AS TEXT) FROM votes";

}  // namespace

std::string_view voteWayWord(VoteWay way) {
  switch (way) {
    case VoteWay::Name:
      return "display_name";
    case VoteWay::Nostr:
      return "nostr";
    case VoteWay::Matrix:
      return "matrix";
    case VoteWay::Unknown:
      break;
  }
  return "";
}

VoteWay voteWayOfWord(std::string_view word) {
  for (VoteWay way : {VoteWay::Name, VoteWay::Nostr, VoteWay::Matrix}) {
    if (word == voteWayWord(way)) return way;
  }
  return VoteWay::Unknown;
}

Result<std::unique_ptr<VoteStore>> initDB(const std::string& path) {
  // A missing file is first made whole from the image; the statements below
  // then find their tables there. Whatever stops that (an unwritable or
  // missing directory, a file that appeared meanwhile) is left to the
  // statements to meet and report.
  struct stat existing;
  if (::lstat(path.c_str(), &existing) != 0 && errno == ENOENT) placeEmptyDatabase(path);
  auto store = std::make_unique<VoteStore>(path);
  // Nothing else holds the store yet: the tables are made on the writer
  // connection directly, on the calling thread.
  for (const auto& table : kTables) {
    auto created = store->writerBeforeShared().exec(table.create);
    if (!created)
      return fail(created.error(), std::string("failed to create ") + table.name + " table");
  }
  for (const auto& added : kAddedColumns) {
    auto has = hasColumn(store->writerBeforeShared(), added.table, added.column);
    if (has && *has) continue;
    Status altered = has ? store->writerBeforeShared().exec(added.addition)
                         : Status(std::unexpected(has.error()));
    if (!altered)
      return fail(altered.error(),
                  fmt::format("failed to add {} to {} table", added.column, added.table));
  }
  // A votes table that cannot be counted (one of other columns, from another
  // program) does not keep the room from being served; the count starts empty
  // and each refresh tries again.
  (void)countVotes(store->writerBeforeShared(), store->tally_, store->tallyDataVersion_);
  // From here on the writer meets another process's lock without waiting in
  // SQLite: the store rests the queue instead (VoteStore::writeQueued).
  if (auto noWait = store->stopWaitingForLocks(); !noWait)
    return fail(noWait.error(), "failed to create votes table");
  // Until the first write the room needs none of the pages that creating the
  // tables and counting the votes read.
  store->writerBeforeShared().releaseMemory();
  return store;
}

Status VoteRows::save(VoteStore& db, sql::Connection& conn, const Vote& vote) {
  Status stored = conn.run(
      "INSERT OR REPLACE INTO votes ( voter_display_name, selected_submission, submitter, "
      "submission_time, vote_timestamp, cast_with ) VALUES (?, ?, ?, ?, ?, ?)",
      vote.VoterDisplayName, vote.SelectedSubmission, vote.Submitter, vote.SubmissionTime,
      vote.VoteTimestamp, voteWayWord(vote.Way));
  if (!stored) return fail(stored.error(), "failed to save vote");
  // Counted once it is committed, before the next write runs.
  db.afterCommit([&db, voter = vote.VoterDisplayName, text = vote.SelectedSubmission] {
    db.tally_.record(voter, text);
  });
  return {};
}

void saveVote(VoteStore& db, Vote vote, std::move_only_function<void(Status)> done) {
  db.writeGrouped([&db, vote = std::move(vote)](
                      sql::Connection& conn) { return VoteRows::save(db, conn, vote); },
                  std::move(done));
}

void saveVoteKeepingSigned(VoteStore& db, Vote vote,
                           std::move_only_function<void(Refused<void>)> done) {
  // The look at the stored vote's way and the replace are one job, so no vote
  // comes between them; its one change is the replace, so it may share a
  // commit with the votes beside it.
  db.writeGrouped(
      [&db, vote = std::move(vote)](sql::Connection& conn) -> Refused<void> {
        auto stored = VoteRows::find(conn, vote.VoterDisplayName);
        if (!stored) return refuse(Reason::VoteSaveFailed, stored.error().message());
        if (*stored && (*stored)->Way != VoteWay::Name) {
          return refuse((*stored)->Way == VoteWay::Unknown ? Reason::UnknownVoteKept
                                                           : Reason::SignedVoteKept);
        }
        if (auto saved = VoteRows::save(db, conn, vote); !saved)
          return refuse(Reason::VoteSaveFailed, saved.error().message());
        return {};
      },
      std::move(done));
}

Result<bool> VoteRows::withdraw(VoteStore& db, sql::Connection& conn, std::string_view voter) {
  if (auto done = conn.run("DELETE FROM votes WHERE voter_display_name = ?", voter); !done)
    return fail(done.error(), "failed to withdraw vote");
  const bool had = conn.changes() > 0;
  // Uncounted once it is committed, before the next write runs.
  if (had) db.afterCommit([&db, voter = std::string(voter)] { db.tally_.remove(voter); });
  return had;
}

void withdrawVote(VoteStore& db, std::string voter,
                  std::move_only_function<void(Result<bool>)> done) {
  db.writeGrouped([&db, voter = std::move(voter)](
                      sql::Connection& conn) { return VoteRows::withdraw(db, conn, voter); },
                  std::move(done));
}

Result<std::optional<Vote>> VoteRows::find(sql::Connection& conn, std::string_view voter) {
  auto found = [&]() -> Result<std::optional<Vote>> {
    ASSIGN_OR_RETURN(auto stmt,
                     conn.cached(std::string(kVoteColumns) + " WHERE voter_display_name = ?"));
    RETURN_IF_ERROR(stmt.bindAll(voter));
    ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) return std::nullopt;
    ASSIGN_OR_RETURN(auto vote, voteOfRow(stmt));
    return std::optional<Vote>(std::move(vote));
  }();
  if (!found) return fail(found.error(), "failed to read vote");
  return found;
}

void findVote(VoteStore& db, std::string voter,
              std::move_only_function<void(Result<std::optional<Vote>>)> done) {
  db.readQueued(
      [voter = std::move(voter)](sql::Connection& conn) { return VoteRows::find(conn, voter); },
      std::move(done));
}

Result<std::vector<Vote>> allVotes(VoteStore& db) {
  auto all = db.read([&](sql::Connection& conn) -> Result<std::vector<Vote>> {
    ASSIGN_OR_RETURN(auto stmt, conn.prepare(std::string(kVoteColumns) + " ORDER BY id"));
    std::vector<Vote> votes;
    for (;;) {
      ASSIGN_OR_RETURN(auto row, stmt.step());
      if (!row) return votes;
      ASSIGN_OR_RETURN(auto vote, voteOfRow(stmt));
      votes.push_back(std::move(vote));
    }
  });
  if (!all) return fail(all.error(), "failed to read votes");
  return all;
}

Status VoteStore::refreshTally() {
  auto done = write([this](sql::Connection& conn) -> Status {
    ASSIGN_OR_RETURN(auto version, dataVersion(conn));
    if (version == tallyDataVersion_) return {};
    return countVotes(conn, tally_, tallyDataVersion_);
  });
  if (!done) return fail(done.error(), "failed to count votes");
  return {};
}

namespace {

// Rows deleted by one statement of a clean-up: each batch is a write of its
// own, so votes queued meanwhile are written between two batches instead of
// waiting for a clean-up of a flood's rows as a whole.
constexpr int64_t kCleanupBatch = 1000;

// One write of `statement` (a DELETE of at most kCleanupBatch rows, bound to
// `now`): how many rows it deleted.
Result<int64_t> deleteBatch(sql::Connection& conn, const char* statement, int64_t now) {
  RETURN_IF_ERROR(conn.run(statement, now, kCleanupBatch));
  return conn.changes();
}

// PRAGMA user_version written back as it is, in a write transaction that is
// rolled back: whether the file takes a write.
Status tryWrite(sql::Connection& conn) {
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status touched = [&]() -> Status {
    ASSIGN_OR_RETURN(auto version, conn.prepare("PRAGMA user_version"));
    RETURN_IF_ERROR(version.step());
    ASSIGN_OR_RETURN(auto value, version.integer(0));
    return conn.exec(fmt::format("PRAGMA user_version = {}", value));
  }();
  Status rolledBack = conn.exec("ROLLBACK");
  if (!touched) return touched;
  return rolledBack;
}

}  // namespace

Status VoteStore::deleteInBatches(const char* statement, int64_t now) {
  for (;;) {
    ASSIGN_OR_RETURN(auto deleted, write([statement, now](sql::Connection& conn) {
                       return deleteBatch(conn, statement, now);
                     }));
    if (deleted < kCleanupBatch) return {};
  }
}

Status VoteStore::backupTo(const std::string& target) {
  return read([&](sql::Connection& conn) { return conn.backupTo(target); });
}

Status VoteStore::checkWritable() { return write(tryWrite); }

Status VoteStore::cleanExpiredChallenges(int64_t now) {
  return deleteInBatches(
      "DELETE FROM nostr_challenges WHERE id IN (SELECT id FROM "
      "nostr_challenges WHERE expires_at < ? LIMIT ?)",
      now);
}

Status VoteStore::cleanExpiredSessions(int64_t now) {
  return deleteInBatches(
      "DELETE FROM matrix_sessions WHERE id IN (SELECT id FROM "
      "matrix_sessions WHERE expires_at < ? LIMIT ?)",
      now);
}

}  // namespace ballotbox
