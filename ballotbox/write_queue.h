// The write queue of a vote database: the writer threads that all databases
// share, each database's queued jobs on its one writer connection, the rests
// while another process holds the file's lock, and the read connections
// beside the writer.
//
// What it changes about the process: the writes run on a small pool of
// threads of its own ("vote writer"), started with the first queue. SQLite's
// process-wide set-up is the program's, at start (sql::configureProcess,
// common/sqlite.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sqlite.h"
#include "metrics/metrics.h"

namespace ballotbox {

// A thread of the pool that runs the vote databases' writes (write_queue.cc).
class WriterThread;

// The queue in front of one vote database's file: its writer connection, its
// read connections, and the pool's writer thread that runs its jobs; the
// vote store (vote_store.h) is built on it.
//
// Writes go through a queue in front of one writer connection whose
// statements are compiled once. The queue's work runs on one thread of a small
// pool shared by all rooms, always the same thread for a database (given when
// the store is made), each job its own autocommit statement, so each write is
// durable when its caller gets the result; the votes queued one after another
// (writeGrouped) share one transaction, each told only after its commit, and
// the minor lane's jobs (writeMinor) come after the others, several in one
// transaction, each told only after that transaction's commit. With one
// thread committing at a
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
class WriteQueue {
 public:
  explicit WriteQueue(std::string path);
  // Waits for the queue's work in progress to end (an owner whose jobs touch
  // its own members waits first, with waitIdle).
  ~WriteQueue();

  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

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

  // Queues `f(sql::Connection&)` as writeQueued() does, for a job whose one
  // change to the file is a single statement (reads may come before it), so
  // that its run alone and its run inside a transaction end alike. Such jobs
  // queued one after another run together, up to kGroupBatch of them, in one
  // transaction with one commit for all, each in its order, and each `done`
  // is called after that commit: a write is as durable when its caller is
  // told as one committed alone, and a busy room's votes share the syncs of
  // one commit instead of each paying its own. A statement that fails leaves
  // the others in; anything that ends the transaction (another process's
  // lock, a full disk, a failed commit) rolls the group back and its jobs run
  // again one by one, as writeQueued() runs them, so each gets the outcome it
  // would have had alone. f may run more than once (writeQueued's REQUIRES),
  // and must leave what happens only once its write is committed to
  // afterCommit().
  template <class F, class D>
  void writeGrouped(F f, D done) {
    enqueueGrouped(std::make_unique<GroupedOf<F, D>>(std::move(f), std::move(done)));
  }

  // The most jobs of writeGrouped() committed together.
  static constexpr size_t kGroupBatch = 64;

  // For a job on the writer connection: runs `g` once what the job wrote is
  // committed. At once outside a group; inside one, after its commit, before
  // the jobs' callers are told, and never when the group is rolled back (the
  // job then runs again alone).
  template <class G>
  void afterCommit(G g) {
    if (!grouping_) {
      g();
      return;
    }
    committedLater_.emplace_back(std::move(g));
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

  // Waits until every job queued so far has run (each write stored): the
  // last step of a graceful stop.
  void drain() { waitIdle(); }

  // For the operator's metrics: the jobs queued for the writer and not yet
  // begun (or resting behind another process's lock), and the time each try
  // of one, or of a group of them sharing a commit, took on the writer
  // connection (its statements and commit).
  int64_t queueDepth();
  const metrics::Histogram& writeSeconds() const { return writeSeconds_; }

 protected:
  // The writer connection, for the owner's set-up before the queue is shared.
  sql::Connection& writerBeforeShared() { return writer_; }
  // From here on the writer meets another process's lock without waiting in
  // SQLite: the queue rests instead (writeQueued).
  Status stopWaitingForLocks();
  // Waits until no job is queued or running.
  void waitIdle();

  // writeQueued's job, waited for: what f returns once it has run. For the
  // owner's operations that may block (never on an I/O thread); f must not
  // call back into the queue.
  template <class F>
  auto write(F f) -> std::invoke_result_t<F&, sql::Connection&> {
    using R = std::invoke_result_t<F&, sql::Connection&>;
    std::promise<R> promise;
    std::future<R> result = promise.get_future();
    writeQueued(std::move(f), [&promise](R r) { promise.set_value(std::move(r)); });
    return result.get();
  }

 private:
  friend class WriterThread;
  // A queued job: runs on the writer connection and returns whether it is
  // done; false (allowed only while `mayRetry`) when a statement met a lock
  // held elsewhere and the job is to run again later.
  using Job = std::move_only_function<bool(sql::Connection&, bool mayRetry)>;
  // A job of writeGrouped(): its statements, run once or again, and then its
  // caller told of the last run's result.
  struct Grouped {
    virtual ~Grouped() = default;
    virtual void run(sql::Connection& conn) = 0;
    virtual void finish() = 0;
  };
  template <class F, class D>
  struct GroupedOf final : Grouped {
    using R = std::invoke_result_t<F&, sql::Connection&>;
    GroupedOf(F f, D done) : f(std::move(f)), done(std::move(done)) {}
    void run(sql::Connection& conn) override { result.emplace(f(conn)); }
    void finish() override { done(std::move(*result)); }
    F f;
    D done;
    std::optional<R> result;
  };
  struct Queued {
    Job job;                                        // empty for a grouped one
    std::unique_ptr<Grouped> grouped;               // set for a job of writeGrouped()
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
    explicit Reader(WriteQueue& queue, Wait wait = Waits);
    ~Reader();
    WriteQueue& store;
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
  void enqueueGrouped(std::unique_ptr<Grouped> job);
  // Runs the job at `it` alone; false when it met a lock held elsewhere and
  // is to run again later.
  bool runAlone(Queued& queued, bool mayRetry);
  // The end of the group that may start at `first`: the grouped jobs after
  // it, up to kGroupBatch, whose wait for a lock is not over by `now`.
  static std::vector<Queued>::iterator groupEnd(std::vector<Queued>::iterator first,
                                                std::vector<Queued>::iterator last,
                                                std::chrono::steady_clock::time_point now);
  // Runs [first, last) in one transaction and, once it is committed, their
  // afterCommit() work and their callers; returns false, with nothing of
  // theirs kept and no caller told, when the group did not commit.
  bool commitGroup(std::vector<Queued>::iterator first, std::vector<Queued>::iterator last);
  void enqueueRead(Job job);
  void enqueueMinor(std::unique_ptr<Minor> job);
  // Runs up to kMinorBatch jobs of the minor lane in one transaction and
  // tells their callers; with `onlyWhenDue`, only when the first one's wait
  // for a lock is over. Returns false when a lock held elsewhere stopped the
  // batch and jobs went back to the front of the lane to wait for it.
  bool runMinorBatch(bool onlyWhenDue);
  // The batch's statements in one transaction, and its commit: the failure
  // that ended it, if any, and in `metLock` whether a lock held elsewhere did.
  std::optional<Error> commitMinorBatch(std::vector<QueuedMinor>& batch, bool& metLock);
  // Runs the jobs of `jobs` in order until one meets a lock held elsewhere;
  // that one and those after it go back to the front of `queue`. Returns
  // whether all were done. `reading`: the jobs are queued reads.
  bool runJobs(std::vector<Queued>& jobs, std::vector<Queued>& queue, bool reading);
  // Runs the jobs queued now, in order, on the writer thread, until one meets
  // a lock held elsewhere. When it returns Idle the store is no longer
  // scheduled.
  Outcome runQueued();

  const std::string path_;
  sql::Connection writer_;  // used by one batch at a time
  // Set by the writer connection when a statement meets a lock held by
  // another process: the connection does not wait in SQLite's busy handler.
  bool metLock_ = false;
  // While a group's transaction is open, and the work its jobs left for its
  // commit (afterCommit). Used by the writer thread only.
  bool grouping_ = false;
  std::vector<std::move_only_function<void()>> committedLater_;
  // The rest before the next try of a job that met a lock; doubles up to a
  // bound while the lock stays. Used by the writer thread only.
  std::chrono::milliseconds rest_{0};
  // Shared by reads, held alone by each write: no connection of this process
  // waits on another one's file lock.
  std::shared_mutex fileLock_;

  std::mutex queueMtx_;
  std::condition_variable queueIdle_;
  // Vectors, not deques: an empty deque holds a block of its own, which every
  // room would pay for while its queue is idle.
  std::vector<Queued> queue_;       // guarded by queueMtx_
  std::vector<Queued> reads_;       // guarded by queueMtx_: run before queue_
  std::vector<QueuedMinor> minor_;  // guarded by queueMtx_: run after queue_
  bool scheduled_ = false;  // guarded by queueMtx_: on its writer thread's list or running there
  WriterThread& writerThread_;       // the pool's thread that runs this database's writes
  metrics::Histogram writeSeconds_;  // written on the writer thread only

  std::mutex readersMtx_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<sql::Connection>> idleReaders_;  // guarded by readersMtx_
  size_t readers_ = 0;                                         // guarded by readersMtx_
};

}  // namespace ballotbox
