// The vote database: schema, votes and expiry clean-up.
#include "ballotbox/vote_store.h"

#include <atomic>
#include <thread>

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

}  // namespace

// One thread of the writer pool and the databases waiting for it, in the order
// their writes arrived. It runs one database's queued jobs, then the next
// database's; a database with more jobs queued meanwhile goes to the back, so
// one busy room does not keep the thread from the others, and when it is the
// only one it is taken again at once, without waiting.
class WriterThread {
 public:
  WriterThread() : thread_([this] { loop(); }) { thread_.detach(); }

  // Puts a store that has jobs queued on the list. Called by whoever holds the
  // store's schedule: the enqueuer that set `scheduled_`, or this thread.
  void schedule(VoteStore* store) {
    {
      std::lock_guard lock(mtx_);
      ready_.push_back(store);
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void loop() {
    for (;;) {
      VoteStore* store;
      {
        std::unique_lock lock(mtx_);
        wake_.wait(lock, [this] { return !ready_.empty(); });
        store = ready_.front();
        ready_.pop_front();
      }
      if (store->runQueued()) schedule(store);
    }
  }

  std::mutex mtx_;
  std::condition_variable wake_;
  std::deque<VoteStore*> ready_;  // guarded by mtx_
  std::thread thread_;
};

namespace {

// The threads that run the write queues of all vote databases; each database
// is given one of them for good, in turn as the stores are made. A thread runs
// one database's jobs at a time, so a few threads serve any number of rooms;
// more would only add commits that wait on the same disk. The threads live as
// long as the process.
constexpr size_t kWriterThreads = 4;

WriterThread& nextWriterThread() {
  static WriterThread* const threads = new WriterThread[kWriterThreads];
  static std::atomic<size_t> next{0};
  return threads[next++ % kWriterThreads];
}

}  // namespace

VoteStore::VoteStore(std::string path)
    : path_(path), writer_(std::move(path)), writerThread_(nextWriterThread()) {}

VoteStore::~VoteStore() {
  std::unique_lock lock(queueMtx_);
  queueIdle_.wait(lock, [this] { return !scheduled_; });
}

void VoteStore::enqueue(Job job) {
  {
    std::lock_guard lock(queueMtx_);
    queue_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

bool VoteStore::runQueued() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(queueMtx_);
    batch.swap(queue_);
  }
  for (Job& job : batch) {
    // Each job alone on the file: every statement is its own autocommit
    // transaction, committed before its caller wakes.
    std::unique_lock lock(fileLock_);
    job(writer_);
  }
  {
    std::lock_guard lock(queueMtx_);
    if (!queue_.empty()) return true;
  }
  // The queue is empty: the room is idle for now, and its writer needs no
  // cached pages until the next write reads them again, a few reads against
  // a commit's syncs.
  writer_.releaseMemory();
  std::lock_guard lock(queueMtx_);
  if (!queue_.empty()) return true;
  scheduled_ = false;
  queueIdle_.notify_all();
  return false;
}

void VoteStore::releaseIdleMemory() {
  std::lock_guard lock(readersMtx_);
  for (auto& reader : idleReaders_) reader->releaseMemory();
}

VoteStore::Reader::Reader(VoteStore& s, Wait wait) : store(s) {
  std::unique_lock lock(store.readersMtx_);
  auto available = [this] { return !store.idleReaders_.empty() || store.readers_ < kReaders; };
  if (wait == NoWait && !available()) return;
  store.readerFree_.wait(lock, available);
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
  if (!connection) return;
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
  // Until the first write the room needs none of the pages that creating the
  // tables read.
  store->writer_.releaseMemory();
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
