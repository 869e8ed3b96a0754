// The vote database: schema, votes and expiry clean-up.
#include "ballotbox/vote_store.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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
     "INTEGER NOT NULL, "
     "UNIQUE(voter_display_name) )"},
    {"nostr_links",
     "CREATE TABLE IF NOT EXISTS nostr_links ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex TEXT "
     "NOT NULL, "
     "display_name TEXT NOT NULL, linked_at INTEGER NOT NULL, UNIQUE(npub_hex), "
     "UNIQUE(display_name) )"},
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

// The threads that run the write queues of all vote databases. Each runs one
// database's batch at a time, and a database has at most one batch posted, so
// a few threads serve any number of rooms; more would only add commits that
// wait on the same disk.
boost::asio::thread_pool& writerPool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace

VoteStore::VoteStore(std::string path) : path_(path), writer_(std::move(path)) {}

VoteStore::~VoteStore() {
  std::unique_lock lock(queueMtx_);
  queueIdle_.wait(lock, [this] { return !draining_; });
}

void VoteStore::enqueue(Job job) {
  std::lock_guard lock(queueMtx_);
  queue_.push_back(std::move(job));
  if (draining_) return;
  draining_ = true;
  boost::asio::post(writerPool(), [this] { drain(); });
}

void VoteStore::drain() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(queueMtx_);
    batch.swap(queue_);
    if (batch.empty()) {
      draining_ = false;
      queueIdle_.notify_all();
      return;
    }
  }
  for (Job& job : batch) {
    // Each job alone on the file: every statement is its own autocommit
    // transaction, committed before its caller wakes.
    std::unique_lock lock(fileLock_);
    job(writer_);
  }
  // The next batch goes to the back of the pool's queue, so one busy room
  // does not keep a thread from the others.
  boost::asio::post(writerPool(), [this] { drain(); });
}

VoteStore::Reader::Reader(VoteStore& s) : store(s) {
  std::unique_lock lock(store.readersMtx_);
  store.readerFree_.wait(
      lock, [this] { return !store.idleReaders_.empty() || store.readers_ < kReaders; });
  if (!store.idleReaders_.empty()) {
    connection = std::move(store.idleReaders_.back());
    store.idleReaders_.pop_back();
  } else {
    ++store.readers_;
    lock.unlock();
    connection = std::make_unique<sql::Connection>(store.path_);
  }
}

VoteStore::Reader::~Reader() {
  {
    std::lock_guard lock(store.readersMtx_);
    store.idleReaders_.push_back(std::move(connection));
  }
  store.readerFree_.notify_one();
}

Result<std::unique_ptr<VoteStore>> initDB(const std::string& path) {
  auto store = std::make_unique<VoteStore>(path);
  // Nothing else holds the store yet: the tables are made on the writer
  // connection directly, on the calling thread.
  for (const auto& table : kTables) {
    auto created = store->writer_.exec(table.create);
    if (!created)
      return fail(created.error(), std::string("failed to create ") + table.name + " table");
  }
  return store;
}

Status saveVote(VoteStore& db, const Vote& vote) {
  auto saved = db.write([&](sql::Connection& conn) {
    return conn.run(
        "INSERT OR REPLACE INTO votes ( voter_display_name, selected_submission, submitter, "
        "submission_time, vote_timestamp ) VALUES (?, ?, ?, ?, ?)",
        vote.VoterDisplayName, vote.SelectedSubmission, vote.Submitter, vote.SubmissionTime,
        vote.VoteTimestamp);
  });
  if (!saved) return fail(saved.error(), "failed to save vote");
  return {};
}

void cleanExpiredChallenges(VoteStore& db, int64_t now) {
  auto done = db.write([&](sql::Connection& conn) {
    return conn.run("DELETE FROM nostr_challenges WHERE expires_at < ?", now);
  });
  if (!done) logging::logf("Error cleaning expired challenges: {}", done.error().message());
}

void cleanExpiredSessions(VoteStore& db, int64_t now) {
  auto done = db.write([&](sql::Connection& conn) {
    return conn.run("DELETE FROM matrix_sessions WHERE expires_at < ?", now);
  });
  if (!done) logging::logf("Error cleaning expired matrix sessions: {}", done.error().message());
}

}  // namespace ballotbox
