// The vote database: schema, votes and expiry clean-up.
#include "ballotbox/vote_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/cpus.h"
#include "common/log.h"
#include "common/threads.h"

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
  auto stmt = conn.prepare(
      fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bindAll(column); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto count = stmt->integer(0);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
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
  auto stmt = conn.cached("PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no data_version");
  return stmt->integer(0);
}

// Counts the votes table into `tally`, and notes the data_version that the
// count is of. The version is read first: a commit that lands between the
// two moves it again, and the next refresh counts once more.
Status countVotes(sql::Connection& conn, Tally& tally, int64_t& countedVersion) {
  auto version = dataVersion(conn);
  if (!version) return std::unexpected(version.error());
  auto stmt = conn.prepare(
      "SELECT CAST(voter_display_name AS TEXT), CAST(selected_submission AS TEXT) FROM votes");
  if (!stmt) return std::unexpected(stmt.error());
  // Each row straight into the new count, without a copy of the table.
  Status counted = tally.reset<Error>([&](const Tally::Add& add) -> Status {
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      auto voter = stmt->quickTextView(0);
      auto text = stmt->quickTextView(1);
      // A NULL that a constraint of an older schema let in is no vote.
      if (voter && text) add(*voter, *text);
    }
  });
  if (!counted) return counted;
  countedVersion = *version;
  return {};
}

// Reads one row of SELECT voter_display_name, selected_submission,
// submitter, submission_time, vote_timestamp, cast_with.
Result<Vote> voteOfRow(const sql::Statement& stmt) {
  Vote vote;
  auto name = stmt.text(0);
  auto text = stmt.text(1);
  auto submitter = stmt.text(2);
  auto time = stmt.integer(3);
  auto stamp = stmt.integer(4);
  auto way = stmt.text(5);
  if (!name) return std::unexpected(name.error());
  if (!text) return std::unexpected(text.error());
  if (!submitter) return std::unexpected(submitter.error());
  if (!time) return std::unexpected(time.error());
  if (!stamp) return std::unexpected(stamp.error());
  if (!way) return std::unexpected(way.error());
  vote.VoterDisplayName = std::move(*name);
  vote.SelectedSubmission = std::move(*text);
  vote.Submitter = std::move(*submitter);
  vote.SubmissionTime = *time;
  vote.VoteTimestamp = *stamp;
  vote.Way = voteWayOfWord(*way);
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

// One thread of the writer pool and the databases waiting for it, in the order
// their writes arrived. It runs one database's queued jobs, then the next
// database's; a database with more jobs queued meanwhile goes to the back, so
// one busy room does not keep the thread from the others, and when it is the
// only one it is taken again at once, without waiting.
class WriterThread {
 public:
  WriterThread()
      : thread_([this] {
          // Named, so the commits' thread can be told apart from the HTTP
          // threads in top, perf and /proc.
          threads::nameThis("vote writer");
          loop();
        }) {
    thread_.detach();
  }

  // Puts a store that has jobs queued on the list. Called by whoever holds the
  // store's schedule: the enqueuer that set `scheduled_`, or this thread.
  void schedule(VoteStore* store) {
    {
      std::lock_guard lock(mtx_);
      ready_.push_back(store);
    }
    wake_.notify_one();
  }

  // Queues `job` to run on this thread after the database it serves now, if
  // any, ahead of the databases waiting: it runs while their queues rest for
  // another process's lock, not while a commit waits for the disk.
  void check(std::function<void()> job) {
    {
      std::lock_guard lock(mtx_);
      checks_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Ends the rest of a scheduled store, if it rests now, for a job that need
  // not wait for it.
  void wake(VoteStore* store) {
    {
      std::lock_guard lock(mtx_);
      auto it = std::find_if(resting_.begin(), resting_.end(),
                             [store](const auto& entry) { return entry.second == store; });
      if (it == resting_.end()) return;
      resting_.erase(it);
      ready_.push_back(store);
    }
    wake_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;

  [[noreturn]] void loop() {
    for (;;) {
      VoteStore* store = nullptr;
      std::vector<std::function<void()>> checks;
      {
        std::unique_lock lock(mtx_);
        for (;;) {
          // Stores whose rest is over go to the back of the list.
          const auto now = Clock::now();
          while (!resting_.empty() && resting_.begin()->first <= now) {
            ready_.push_back(resting_.begin()->second);
            resting_.erase(resting_.begin());
          }
          if (!ready_.empty() || !checks_.empty()) break;
          if (resting_.empty()) {
            wake_.wait(lock);
          } else {
            // A copy: wake() may take the store off the list meanwhile.
            const Clock::time_point until = resting_.begin()->first;
            wake_.wait_until(lock, until);
          }
        }
        checks.swap(checks_);
        if (!ready_.empty()) {
          store = ready_.front();
          ready_.pop_front();
        }
      }
      for (auto& job : checks) job();
      if (store == nullptr) continue;
      const VoteStore::Outcome outcome = store->runQueued();
      if (outcome.state == VoteStore::Outcome::More) {
        schedule(store);
      } else if (outcome.state == VoteStore::Outcome::Resting) {
        std::lock_guard lock(mtx_);
        resting_.emplace(outcome.wake, store);
      }
    }
  }

  std::mutex mtx_;
  std::condition_variable wake_;
  std::deque<VoteStore*> ready_;  // guarded by mtx_
  // Stores whose next job waits for a lock held elsewhere, by the time of its
  // next try; their thread serves the ready ones meanwhile.
  std::multimap<Clock::time_point, VoteStore*> resting_;  // guarded by mtx_
  std::vector<std::function<void()>> checks_;             // guarded by mtx_
  std::thread thread_;
};

namespace {

// The threads that run the write queues of all vote databases; each database
// is given one of them for good, in turn as the stores are made. A thread runs
// one database's jobs at a time, so a few threads serve any number of rooms;
// more would only add commits that wait on the same disk. The threads live as
// long as the process: half the usable CPUs, at least 1, at most 4.
struct WriterPool {
  size_t count;
  WriterThread* threads;
};

// Set once the pool is made.
std::atomic<const WriterPool*> madePool{nullptr};

const WriterPool& writerPool() {
  static const WriterPool pool = [] {
    const size_t count = threads::half(cpus::usable(), 1, 4);
    return WriterPool{count, new WriterThread[count]};
  }();
  madePool.store(&pool);
  return pool;
}

WriterThread& nextWriterThread() {
  static std::atomic<size_t> next{0};
  const WriterPool& pool = writerPool();
  return pool.threads[next++ % pool.count];
}

}  // namespace

VoteStore::VoteStore(std::string path)
    : path_(path), writer_(std::move(path)), writerThread_(nextWriterThread()) {}

size_t VoteStore::postToEachWriter(const std::function<void()>& job) {
  const WriterPool* pool = madePool.load();
  if (pool == nullptr) return 0;
  for (size_t i = 0; i < pool->count; ++i) pool->threads[i].check(job);
  return pool->count;
}

VoteStore::~VoteStore() {
  std::unique_lock lock(queueMtx_);
  queueIdle_.wait(lock, [this] { return !scheduled_; });
}

void VoteStore::enqueue(Job job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    queue_.push_back({std::move(job), lastTry});
    if (scheduled_) return;
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

void VoteStore::enqueueRead(Job job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    reads_.push_back({std::move(job), lastTry});
    if (scheduled_) {
      // Resting writes do not hold the read up.
      writerThread_.wake(this);
      return;
    }
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

void VoteStore::enqueueMinor(std::unique_ptr<Minor> job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    minor_.push_back({std::move(job), lastTry});
    if (scheduled_) return;
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

bool VoteStore::runMinorBatch(bool onlyWhenDue) {
  std::vector<QueuedMinor> batch;
  {
    std::lock_guard lock(queueMtx_);
    if (onlyWhenDue &&
        (minor_.empty() || minor_.front().lastTry > std::chrono::steady_clock::now()))
      return true;
    while (!minor_.empty() && batch.size() < kMinorBatch) {
      batch.push_back(std::move(minor_.front()));
      minor_.pop_front();
    }
  }
  if (batch.empty()) return true;
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> failure;
  bool metLock = false;
  {
    // The batch alone on the file, as one write: its jobs' statements in
    // one transaction, committed before any caller is told.
    std::unique_lock lock(fileLock_);
    metLock_ = false;
    if (auto begun = writer_.exec("BEGIN IMMEDIATE"); !begun) {
      failure = begun.error();
    } else {
      for (auto& queued : batch) {
        queued.job->run(writer_);
        // A lock met midway, or a transaction that SQLite ended in an
        // error, ends the batch: none of it is committed.
        if (metLock_) {
          failure = Error("database is locked");
          break;
        }
        if (!writer_.inTransaction()) {
          failure = Error("the transaction was rolled back");
          break;
        }
      }
      if (!failure) {
        if (auto committed = writer_.exec("COMMIT"); !committed) failure = committed.error();
      }
      if (failure && writer_.inTransaction()) (void)writer_.exec("ROLLBACK");
    }
    metLock = metLock_;
  }
  writeSeconds_.observe(std::chrono::steady_clock::now() - start);
  if (!failure) {
    rest_ = std::chrono::milliseconds(0);
    for (auto& queued : batch) queued.job->finish(nullptr);
    return true;
  }
  // Another process's lock: the jobs still within their wait go back to the
  // front of the lane, in order, to run again; the others keep its error.
  std::vector<QueuedMinor> again;
  for (auto& queued : batch) {
    if (metLock && start < queued.lastTry) {
      again.push_back(std::move(queued));
    } else {
      queued.job->finish(&*failure);
    }
  }
  if (again.empty()) return true;
  std::lock_guard lock(queueMtx_);
  minor_.insert(minor_.begin(), std::make_move_iterator(again.begin()),
                std::make_move_iterator(again.end()));
  return false;
}

bool VoteStore::runJobs(std::deque<Queued>& jobs, std::deque<Queued>& queue) {
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    const auto now = std::chrono::steady_clock::now();
    bool done;
    {
      // Each job alone on the file: every statement is its own autocommit
      // transaction, committed before its caller wakes.
      std::unique_lock lock(fileLock_);
      done = it->job(writer_, now < it->lastTry);
    }
    writeSeconds_.observe(std::chrono::steady_clock::now() - now);
    if (done) {
      rest_ = std::chrono::milliseconds(0);
      continue;
    }
    std::lock_guard lock(queueMtx_);
    queue.insert(queue.begin(), std::make_move_iterator(it), std::make_move_iterator(jobs.end()));
    return false;
  }
  return true;
}

VoteStore::Outcome VoteStore::runQueued() {
  // The first rest after a lock is met, and the longest: short enough that a
  // lock let go is seen at once, long enough that a lock kept costs little.
  constexpr std::chrono::milliseconds kFirstRest{2}, kLongestRest{50};
  std::deque<Queued> reads, writes;
  {
    std::lock_guard lock(queueMtx_);
    reads.swap(reads_);
    writes.swap(queue_);
  }
  // Another process holds a lock: the jobs from the one that met it on wait,
  // in order, without the thread, until the next try or the job's last.
  // The caller holds queueMtx_.
  auto rest = [&](std::chrono::steady_clock::time_point lastTry) {
    const auto now = std::chrono::steady_clock::now();
    rest_ = rest_.count() == 0 ? kFirstRest : std::min(rest_ * 2, kLongestRest);
    return Outcome{Outcome::Resting, std::min(now + rest_, lastTry)};
  };
  if (!runJobs(reads, reads_)) {
    std::lock_guard lock(queueMtx_);
    queue_.insert(queue_.begin(), std::make_move_iterator(writes.begin()),
                  std::make_move_iterator(writes.end()));
    return rest(reads_.front().lastTry);
  }
  if (!runJobs(writes, queue_)) {
    // The minor lane waits behind the resting writes, except the jobs whose
    // wait is over, which are told so now rather than after the writes'.
    (void)runMinorBatch(true);
    std::lock_guard lock(queueMtx_);
    // A read that came meanwhile runs at once.
    if (!reads_.empty()) return {Outcome::More};
    auto wake = queue_.front().lastTry;
    if (!minor_.empty()) wake = std::min(wake, minor_.front().lastTry);
    return rest(wake);
  }
  // Then one batch of the minor lane: the reads and writes that came
  // meanwhile go before the next.
  if (!runMinorBatch(false)) {
    std::lock_guard lock(queueMtx_);
    if (!reads_.empty() || !queue_.empty()) return {Outcome::More};
    return rest(minor_.front().lastTry);
  }
  {
    std::lock_guard lock(queueMtx_);
    if (!queue_.empty() || !reads_.empty() || !minor_.empty()) return {Outcome::More};
  }
  // The queue is empty: the room is idle for now, and its writer needs no
  // cached pages until the next write reads them again, a few reads against
  // a commit's syncs.
  writer_.releaseMemory();
  std::lock_guard lock(queueMtx_);
  if (!queue_.empty() || !reads_.empty() || !minor_.empty()) return {Outcome::More};
  scheduled_ = false;
  queueIdle_.notify_all();
  return {Outcome::Idle};
}

int64_t VoteStore::queueDepth() {
  std::lock_guard lock(queueMtx_);
  return static_cast<int64_t>(queue_.size() + reads_.size() + minor_.size());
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
    auto created = store->writer_.exec(table.create);
    if (!created)
      return fail(created.error(), std::string("failed to create ") + table.name + " table");
  }
  for (const auto& added : kAddedColumns) {
    auto has = hasColumn(store->writer_, added.table, added.column);
    if (has && *has) continue;
    Status altered =
        has ? store->writer_.exec(added.addition) : Status(std::unexpected(has.error()));
    if (!altered)
      return fail(altered.error(),
                  fmt::format("failed to add {} to {} table", added.column, added.table));
  }
  // A votes table that cannot be counted (one of other columns, from another
  // program) does not keep the room from being served; the count starts empty
  // and each refresh tries again.
  (void)countVotes(store->writer_, store->tally_, store->tallyDataVersion_);
  // From here on the writer meets another process's lock without waiting in
  // SQLite: the store rests the queue instead (VoteStore::writeQueued).
  if (auto noWait = store->writer_.stopWaitingForLocks(store->metLock_); !noWait)
    return fail(noWait.error(), "failed to create votes table");
  // Until the first write the room needs none of the pages that creating the
  // tables and counting the votes read.
  store->writer_.releaseMemory();
  return store;
}

Status saveVoteOn(VoteStore& db, sql::Connection& conn, const Vote& vote) {
  Status stored = conn.run(
      "INSERT OR REPLACE INTO votes ( voter_display_name, selected_submission, submitter, "
      "submission_time, vote_timestamp, cast_with ) VALUES (?, ?, ?, ?, ?, ?)",
      vote.VoterDisplayName, vote.SelectedSubmission, vote.Submitter, vote.SubmissionTime,
      vote.VoteTimestamp, voteWayWord(vote.Way));
  if (!stored) return fail(stored.error(), "failed to save vote");
  // Counted in the same job as its commit, before the next write runs.
  db.tally_.record(vote.VoterDisplayName, vote.SelectedSubmission);
  return {};
}

void saveVote(VoteStore& db, Vote vote, std::move_only_function<void(Status)> done) {
  db.writeQueued(
      [&db, vote = std::move(vote)](sql::Connection& conn) { return saveVoteOn(db, conn, vote); },
      std::move(done));
}

Result<bool> withdrawVoteOn(VoteStore& db, sql::Connection& conn, std::string_view voter) {
  if (auto done = conn.run("DELETE FROM votes WHERE voter_display_name = ?", voter); !done)
    return fail(done.error(), "failed to withdraw vote");
  const bool had = conn.changes() > 0;
  // Uncounted in the same job as its commit, before the next write runs.
  if (had) db.tally_.remove(voter);
  return had;
}

void withdrawVote(VoteStore& db, std::string voter,
                  std::move_only_function<void(Result<bool>)> done) {
  db.writeQueued([&db, voter = std::move(voter)](
                     sql::Connection& conn) { return withdrawVoteOn(db, conn, voter); },
                 std::move(done));
}

Result<std::optional<Vote>> findVoteOn(sql::Connection& conn, std::string_view voter) {
  auto found = [&]() -> Result<std::optional<Vote>> {
    auto stmt = conn.cached(std::string(kVoteColumns) + " WHERE voter_display_name = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bindAll(voter); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto vote = voteOfRow(*stmt);
    if (!vote) return std::unexpected(vote.error());
    return std::optional<Vote>(std::move(*vote));
  }();
  if (!found) return fail(found.error(), "failed to read vote");
  return found;
}

void findVote(VoteStore& db, std::string voter,
              std::move_only_function<void(Result<std::optional<Vote>>)> done) {
  db.readQueued(
      [voter = std::move(voter)](sql::Connection& conn) { return findVoteOn(conn, voter); },
      std::move(done));
}

Result<std::vector<Vote>> allVotes(VoteStore& db) {
  auto all = db.read([&](sql::Connection& conn) -> Result<std::vector<Vote>> {
    auto stmt = conn.prepare(std::string(kVoteColumns) + " ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Vote> votes;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return votes;
      auto vote = voteOfRow(*stmt);
      if (!vote) return std::unexpected(vote.error());
      votes.push_back(std::move(*vote));
    }
  });
  if (!all) return fail(all.error(), "failed to read votes");
  return all;
}

Status VoteStore::refreshTally() {
  auto done = write([this](sql::Connection& conn) -> Status {
    auto version = dataVersion(conn);
    if (!version) return std::unexpected(version.error());
    if (*version == tallyDataVersion_) return {};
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
  if (auto done = conn.run(statement, now, kCleanupBatch); !done)
    return std::unexpected(done.error());
  return conn.changes();
}

// PRAGMA user_version written back as it is, in a write transaction that is
// rolled back: whether the file takes a write.
Status tryWrite(sql::Connection& conn) {
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status touched = [&]() -> Status {
    auto version = conn.prepare("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (auto row = version->step(); !row) return std::unexpected(row.error());
    auto value = version->integer(0);
    if (!value) return std::unexpected(value.error());
    return conn.exec(fmt::format("PRAGMA user_version = {}", *value));
  }();
  Status rolledBack = conn.exec("ROLLBACK");
  if (!touched) return touched;
  return rolledBack;
}

}  // namespace

Status VoteStore::deleteInBatches(const char* statement, int64_t now) {
  for (;;) {
    auto deleted = write(
        [statement, now](sql::Connection& conn) { return deleteBatch(conn, statement, now); });
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted < kCleanupBatch) return {};
  }
}

Status VoteStore::backupTo(const std::string& target) {
  return read([&](sql::Connection& conn) { return conn.backupTo(target); });
}

Status VoteStore::checkWritable() { return write(tryWrite); }

void VoteStore::cleanExpiredChallenges(int64_t now) {
  auto done = deleteInBatches(
      "DELETE FROM nostr_challenges WHERE id IN (SELECT id FROM "
      "nostr_challenges WHERE expires_at < ? LIMIT ?)",
      now);
  if (!done) logging::logf("Error cleaning expired challenges: {}", done.error().message());
}

void VoteStore::cleanExpiredSessions(int64_t now) {
  auto done = deleteInBatches(
      "DELETE FROM matrix_sessions WHERE id IN (SELECT id FROM "
      "matrix_sessions WHERE expires_at < ? LIMIT ?)",
      now);
  if (!done) logging::logf("Error cleaning expired matrix sessions: {}", done.error().message());
}

}  // namespace ballotbox
