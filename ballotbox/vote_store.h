// The vote database of a room: its schema, recording votes and clearing
// expired challenges and sessions.
//
// What it changes about the process: the writes run on a small pool of
// threads of its own ("vote writer"), started with the first store. SQLite's process-wide set-up is
// the program's, at start (sql::configureProcess, common/sqlite.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ballotbox/tally.h"
#include "common/error.h"
#include "common/sqlite.h"
#include "metrics/metrics.h"

namespace ballotbox {

// How a vote was cast, as its cast_with column holds it.
enum class VoteWay {
  Unknown,  // '': cast by a version that did not record it, or written by hand
  Name,     // "display_name": the display-name vote
  Nostr,    // "nostr": a signed Nostr challenge
  Matrix,   // "matrix": a Matrix session
};

// The column's word of a way ("" for Unknown), and the way of a word (any
// other word is Unknown).
std::string_view voteWayWord(VoteWay way);
VoteWay voteWayOfWord(std::string_view word);

// One voter's current vote, keyed by the voter's display name.
struct Vote {
  std::string VoterDisplayName;
  std::string SelectedSubmission;
  std::string Submitter;
  int64_t SubmissionTime = 0;
  int64_t VoteTimestamp = 0;  // always set by the server: when the vote's request was read
  VoteWay Way = VoteWay::Unknown;
};

// A thread of the pool that runs the vote databases' writes (vote_store.cc).
class WriterThread;

// The handle of one room's vote database, used by all of the room's handlers
// and its clean-up task at once.
//
// Writes go through a queue in front of one writer connection whose
// statements are compiled once. The queue's work runs on one thread of a small
// pool shared by all rooms, always the same thread for a database (given when
// the store is made), each job its own autocommit statement, so each write is
// durable when its caller gets the result; the minor lane's jobs (writeMinor)
// come after the others, several in one transaction, each told only after
// that transaction's commit. With one thread committing at a
// time, a busy room's votes do not hand one lock around many threads, SQLite
// never makes them wait in its busy handler, and the commits' syncs all come
// from one thread, which the kernel serves faster than syncs of one file from
// threads that take turns. That thread takes the next queued write as soon as
// a commit ends, without waking another thread.
//
// Reads run on a few read connections of their own (opened when first
// needed), also with cached statements, beside the writer: an in-process
// read-write lock lets reads share the file and keeps them apart from each
// write, so neither side spins in SQLite's busy handler waiting for the other.
// A read that meets another process's lock waits for it up to the 5 s busy
// time-out; a write waits for it with its queue resting, not its thread (see
// writeQueued()).
class VoteStore {
 public:
  explicit VoteStore(std::string path);
  // Waits for the queue's work in progress to end.
  ~VoteStore();

  VoteStore(const VoteStore&) = delete;
  VoteStore& operator=(const VoteStore&) = delete;

  // Hands `job` to each thread of the writer pool, to run there after the
  // database it is writing now, if any; returns how many threads it went to
  // (none before the first store is made). A database resting for another
  // process's lock does not hold it up; a commit that never returns from the
  // disk does. The watchdog's check (common/service_notify.h).
  static size_t postToEachWriter(const std::function<void()>& job);

  // How long a write waits in all for a lock held elsewhere.
  static constexpr std::chrono::milliseconds kLockWait{5000};

  // Runs `f(sql::Connection&)` on a read connection, possibly beside other
  // reads, and returns what f returns. f must only read, and must not call
  // back into the store.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F&, sql::Connection&> {
    Reader reader(*this);
    std::shared_lock lock(fileLock_);
    return f(*reader.connection);
  }

  // Runs `f(sql::Connection&)` on a read connection now, on the calling
  // thread, only when that needs no wait: a write holds the file, every read
  // connection is in use, or a statement meets a lock that another process
  // holds (SQLite's busy wait is off for this attempt), and it gives up and
  // returns nothing; what f did is then discarded. For a quick read on a
  // thread that must not block (an I/O thread), with readQueued as the way to
  // wait. f must only read, and must not call back into the store.
  template <class F>
  auto tryRead(F&& f) -> std::optional<std::invoke_result_t<F&, sql::Connection&>> {
    std::shared_lock lock(fileLock_, std::try_to_lock);
    if (!lock) return std::nullopt;
    Reader reader(*this, Reader::NoWait);
    if (!reader.connection) return std::nullopt;
    bool metLock = false;
    if (!reader.connection->stopWaitingForLocks(metLock)) return std::nullopt;
    // The wait comes back however f ends: the handler points at `metLock`.
    struct WaitAgain {
      sql::Connection& conn;
      ~WaitAgain() { conn.waitForLocks(); }
    } waitAgain{*reader.connection};
    auto result = f(*reader.connection);
    if (metLock) return std::nullopt;
    return result;
  }

  // Queues `f(sql::Connection&)` and returns at once; f runs on the writer
  // connection after the write running now, ahead of the writes that wait,
  // and `done` is called with its result on the queue's thread. The wait of a
  // read that tryRead could not run, holding no thread while it waits. While
  // another process's lock keeps the room's writes waiting, queued reads still
  // run at once (within the queue's rest, at most 50 ms): a read waits for
  // that lock only when the lock keeps readers out too, and then at most
  // kLockWait, as a write does. f must only read, and neither may call back
  // into the store or block.
  template <class F, class D>
  void readQueued(F f, D done) {
    enqueueRead(asJob(std::move(f), std::move(done)));
  }

  // Queues `f(sql::Connection&)` behind the writes queued before it and
  // returns at once; f runs on the writer connection, and `done` is called
  // with its result on the writer's thread. For a handler that must not hold
  // a thread while the room's writes go before its own. Neither may block;
  // `done` may queue more work on the store, which runs after what is queued
  // already.
  //
  // A lock that another process holds on the file is waited for without
  // holding the writer's thread: a statement that meets it fails at once,
  // f's result is dropped, and the store's queue rests while the thread
  // serves other databases, f running again a moment later, until
  // kLockWait after the write was queued; f's run after that keeps the
  // lock's error ("database is locked"). So each write waits at most
  // kLockWait from its arrival, however many wait before it, and a lock on
  // one room's file holds up that room alone. REQUIRES: what f does before
  // its last statement that writes gives the same outcome when done again
  // (reads, or writes that a second run leaves as the first did).
  template <class F, class D>
  void writeQueued(F f, D done) {
    enqueue(asJob(std::move(f), std::move(done)));
  }

  // Queues `f(sql::Connection&)` in the store's lane of minor writes (a
  // challenge issued) and returns at once. The lane runs after the reads and
  // the writes queued (votes, withdrawals, sessions), so a flood of its jobs
  // holds those up by little: its waiting jobs run together, up to
  // kMinorBatch of them in one transaction, one commit for all. `done` is
  // called on the writer's thread with f's result once the batch is
  // committed, or with `failed(Error)`'s when it is not (then nothing that f
  // wrote stays, unless SQLite ended the transaction itself in an error,
  // when what f's later statements wrote may stay). f waits for another
  // process's lock as a writeQueued() job does (under the same REQUIRES); it must not
  // begin or end a transaction, nor block, and none of the three may call
  // back into the store.
  template <class F, class D, class E>
  void writeMinor(F f, D done, E failed) {
    enqueueMinor(
        std::make_unique<MinorOf<F, D, E>>(std::move(f), std::move(done), std::move(failed)));
  }

  // The most jobs of the minor lane committed together.
  static constexpr size_t kMinorBatch = 64;

  // Gives back the cached pages of the read connections that no read holds
  // now. The writer gives back its own whenever its queue runs empty.
  void releaseIdleMemory();

  const std::string& path() const { return path_; }

  // The count of the votes table, which the store's vote operations keep up to
  // date and refreshTally() brings back in line after other processes'
  // changes.
  const Tally& tally() const { return tally_; }

  // The operator's operations, each waiting for its end (for the task pool's
  // and the operator port's threads, never an I/O thread's).
  //
  // Rebuilds the tally from the votes table when another connection has
  // committed to the file since it was last built (PRAGMA data_version on the
  // writer connection, which its own commits do not move), so that an
  // operator's change shows. Queued behind the writes before it. Fails with
  // "failed to count votes: <cause>"; the tally then stays as it was.
  Status refreshTally();
  // Deletes challenges and sessions whose expires_at lies before `now`
  // (strictly: a row expiring at `now` stays), in writes of at most 1,000 rows
  // each, so the votes queued meanwhile go between them. Failures are logged.
  void cleanExpiredChallenges(int64_t now);
  void cleanExpiredSessions(int64_t now);
  // Copies the database into a new file at `target` with SQLite's online
  // backup API, on a read connection beside other reads: the writer waits
  // while the copy is made, and the copy is the database between two commits.
  // Fails with SQLite's message.
  Status backupTo(const std::string& target);
  // Whether the database takes a write now: a write transaction begun,
  // the file's user_version written back unchanged, and rolled back, queued
  // behind the writes before it. Fails with SQLite's message.
  Status checkWritable();

  // How a session check waits for the other requests of its thread's turn:
  // `afterTurn(f)` runs f on the calling thread once the work queued there has
  // run (the HTTP server's I/O threads hand the stores such a function at
  // start); without one, f runs at once. Set before the store is shared.
  using AfterTurn = std::function<void(std::move_only_function<void()>)>;
  void setAfterTurn(AfterTurn afterTurn) { afterTurn_ = std::move(afterTurn); }

  // The display name of the session stored under `digest`, valid at the time
  // `now()` gives when the query runs, or none, or the query's error, for a
  // thread that must not block (an I/O thread): `done` is called on the
  // calling thread once its turn's queued work has run (setAfterTurn) when
  // the query can run without waiting, else from the store's queue once the
  // writes in front of it are done. The checks of the store that a thread
  // receives in one turn run in one read transaction, each after the one
  // before it, so the file's lock is taken once for all of them. `now` must
  // outlive the check. (identity_rows.cc)
  void checkSession(std::string digest, const std::function<int64_t()>& now,
                    std::move_only_function<void(const Result<std::optional<std::string>>&)> done);

  // For the operator's metrics: the jobs queued for the writer and not yet
  // begun (or resting behind another process's lock), and the time each try
  // of one took on the writer connection (its statements and commit).
  int64_t queueDepth();
  const metrics::Histogram& writeSeconds() const { return writeSeconds_; }

 private:
  friend Result<std::unique_ptr<VoteStore>> initDB(const std::string& path);
  friend Status saveVoteOn(VoteStore& db, sql::Connection& conn, const Vote& vote);
  friend Result<bool> withdrawVoteOn(VoteStore& db, sql::Connection& conn, std::string_view voter);
  friend class WriterThread;
  // A queued job: runs on the writer connection and returns whether it is
  // done; false (allowed only while `mayRetry`) when a statement met a lock
  // held elsewhere and the job is to run again later.
  using Job = std::move_only_function<bool(sql::Connection&, bool mayRetry)>;
  struct Queued {
    Job job;
    std::chrono::steady_clock::time_point lastTry;  // kLockWait after it was queued
  };
  // What runQueued left behind: nothing, more jobs, or jobs resting until
  // `wake` for a lock held elsewhere.
  struct Outcome {
    enum { Idle, More, Resting } state;
    std::chrono::steady_clock::time_point wake{};
  };

  // A read connection taken from the idle ones, or a new one while fewer than
  // kReaders exist; given back at the end of its scope.
  struct Reader {
    // NoWait: no connection (null) when none is idle and kReaders exist.
    enum Wait { Waits, NoWait };
    explicit Reader(VoteStore& store, Wait wait = Waits);
    ~Reader();
    VoteStore& store;
    std::unique_ptr<sql::Connection> connection;
  };
  static constexpr size_t kReaders = 4;

  // f and done as a job of the queue: f's result is dropped when it met a
  // lock and may run again. The one place where a job's run is retried.
  template <class F, class D>
  Job asJob(F f, D done) {
    return Job([this, f = std::move(f), done = std::move(done)](sql::Connection& conn,
                                                                bool mayRetry) mutable {
      metLock_ = false;
      if constexpr (std::is_void_v<std::invoke_result_t<F&, sql::Connection&>>) {
        f(conn);
        if (metLock_ && mayRetry) return false;
        done();
      } else {
        auto r = f(conn);
        if (metLock_ && mayRetry) return false;
        done(std::move(r));
      }
      return true;
    });
  }

  // writeQueued's job, waited for: what f returns once it has run. For the
  // operator's operations above alone; f must not call back into the store.
  template <class F>
  auto write(F f) -> std::invoke_result_t<F&, sql::Connection&> {
    using R = std::invoke_result_t<F&, sql::Connection&>;
    std::promise<R> promise;
    std::future<R> result = promise.get_future();
    writeQueued(std::move(f), [&promise](R r) { promise.set_value(std::move(r)); });
    return result.get();
  }

  // A session check waiting for the end of its thread's turn.
  struct PendingCheck {
    std::string digest;
    const std::function<int64_t()>* now;
    std::move_only_function<void(const Result<std::optional<std::string>>&)> done;
  };
  // Runs the calling thread's pending checks (identity_rows.cc), together
  // on one read connection when they can run there without waiting.
  void runPendingChecks();
  void runChecks(std::span<PendingCheck> checks);
  // Runs `statement` (a DELETE of at most a batch of rows, bound to `now`)
  // until a run deletes fewer rows.
  Status deleteInBatches(const char* statement, int64_t now);

  // A job of the minor lane: its statements, then, once the batch's end is
  // known, its caller told.
  struct Minor {
    virtual ~Minor() = default;
    // Runs the statements and keeps their result.
    virtual void run(sql::Connection& conn) = 0;
    // Tells the caller: the result kept, or the batch's failure.
    virtual void finish(const Error* failed) = 0;
  };
  template <class F, class D, class E>
  struct MinorOf final : Minor {
    using R = std::invoke_result_t<F&, sql::Connection&>;
    MinorOf(F f, D done, E failed)
        : f(std::move(f)), done(std::move(done)), failed(std::move(failed)) {}
    void run(sql::Connection& conn) override { result.emplace(f(conn)); }
    void finish(const Error* error) override {
      if (error != nullptr || !result) {
        done(failed(error != nullptr ? *error : Error("not run")));
      } else {
        done(std::move(*result));
      }
    }
    F f;
    D done;
    E failed;
    std::optional<R> result;
  };
  struct QueuedMinor {
    std::unique_ptr<Minor> job;
    std::chrono::steady_clock::time_point lastTry;  // kLockWait after it was queued
  };

  void enqueue(Job job);
  void enqueueRead(Job job);
  void enqueueMinor(std::unique_ptr<Minor> job);
  // Runs up to kMinorBatch jobs of the minor lane in one transaction and
  // tells their callers; with `onlyWhenDue`, only when the first one's wait
  // for a lock is over. Returns false when a lock held elsewhere stopped the
  // batch and jobs went back to the front of the lane to wait for it.
  bool runMinorBatch(bool onlyWhenDue);
  // Runs the jobs of `jobs` in order until one meets a lock held elsewhere;
  // that one and those after it go back to the front of `queue`. Returns
  // whether all were done.
  bool runJobs(std::deque<Queued>& jobs, std::deque<Queued>& queue);
  // Runs the jobs queued now, in order, on the writer thread, until one meets
  // a lock held elsewhere. When it returns Idle the store is no longer
  // scheduled.
  Outcome runQueued();

  const std::string path_;
  sql::Connection writer_;  // used by one batch at a time
  // Set by the writer connection when a statement meets a lock held by
  // another process: the connection does not wait in SQLite's busy handler.
  bool metLock_ = false;
  // The rest before the next try of a job that met a lock; doubles up to a
  // bound while the lock stays. Used by the writer thread only.
  std::chrono::milliseconds rest_{0};
  // Shared by reads, held alone by each write: no connection of this process
  // waits on another one's file lock.
  std::shared_mutex fileLock_;

  std::mutex queueMtx_;
  std::condition_variable queueIdle_;
  std::deque<Queued> queue_;       // guarded by queueMtx_
  std::deque<Queued> reads_;       // guarded by queueMtx_: run before queue_
  std::deque<QueuedMinor> minor_;  // guarded by queueMtx_: run after queue_
  bool scheduled_ = false;  // guarded by queueMtx_: on its writer thread's list or running there
  WriterThread& writerThread_;       // the pool's thread that runs this database's writes
  metrics::Histogram writeSeconds_;  // written on the writer thread only

  Tally tally_;
  // The writer connection's PRAGMA data_version when the tally was last built
  // from the table: it changes when another connection (another process)
  // commits. Used on the writer connection only.
  int64_t tallyDataVersion_ = -1;

  AfterTurn afterTurn_;
  std::mutex checksMtx_;
  // The session checks pending, by the thread that received them.
  std::vector<std::pair<std::thread::id, std::vector<PendingCheck>>>
      pendingChecks_;  // guarded by checksMtx_

  std::mutex readersMtx_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<sql::Connection>> idleReaders_;  // guarded by readersMtx_
  size_t readers_ = 0;                                         // guarded by readersMtx_
};

// Opens the vote database at `path` and creates its four tables when missing,
// and adds the columns that a file of an older version lacks (votes.cast_with,
// nostr_links.signed_in, each with its default). Fails with "failed to create
// votes table: <cause>" and the like for each of the tables votes,
// nostr_links, nostr_challenges and matrix_sessions, and "failed to add
// <column> to <table> table: <cause>"; a file that cannot be opened or
// created shows as the failure of the first.
Result<std::unique_ptr<VoteStore>> initDB(const std::string& path);

// Records the vote, replacing any earlier vote under the same display name
// (the replaced row goes, the new one gets a new, higher id), and counts it:
// queued behind the store's writes, and `done` called with the result on the
// writer's thread. Fails with "failed to save vote: <cause>".
void saveVote(VoteStore& db, Vote vote, std::move_only_function<void(Status)> done);

// Deletes the vote stored under `voter`, and uncounts it, queued the same
// way; `done` gets whether there was one. Fails with "failed to withdraw
// vote: <cause>".
void withdrawVote(VoteStore& db, std::string voter,
                  std::move_only_function<void(Result<bool>)> done);

// The vote stored under `voter` (a NULL submitter reads as empty, a NULL
// submission_time as 0), or none, from the store's queue of reads (readQueued).
// Fails with "failed to read vote: <cause>".
void findVote(VoteStore& db, std::string voter,
              std::move_only_function<void(Result<std::optional<Vote>>)> done);

// The statements of saveVote, withdrawVote and findVote on a connection that
// the caller's job of the store's queue holds, for the store's operations
// that end in them (identity_rows.cc): the writer's for the first two, a
// read's or the writer's for the third.
Status saveVoteOn(VoteStore& db, sql::Connection& conn, const Vote& vote);
Result<bool> withdrawVoteOn(VoteStore& db, sql::Connection& conn, std::string_view voter);
Result<std::optional<Vote>> findVoteOn(sql::Connection& conn, std::string_view voter);

// Every stored vote, by id: the order in which the current votes were cast.
// Fails with "failed to read votes: <cause>".
Result<std::vector<Vote>> allVotes(VoteStore& db);

}  // namespace ballotbox
