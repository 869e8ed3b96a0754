// The write queue of a vote database and the pool of writer threads.
#include "ballotbox/write_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <thread>

#include "common/cpus.h"
#include "common/threads.h"

namespace ballotbox {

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
  void schedule(WriteQueue* store) {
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
  void wake(WriteQueue* store) {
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
      WriteQueue* store = nullptr;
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
      const WriteQueue::Outcome outcome = store->runQueued();
      if (outcome.state == WriteQueue::Outcome::More) {
        schedule(store);
      } else if (outcome.state == WriteQueue::Outcome::Resting) {
        std::lock_guard lock(mtx_);
        resting_.emplace(outcome.wake, store);
      }
    }
  }

  std::mutex mtx_;
  std::condition_variable wake_;
  std::deque<WriteQueue*> ready_;  // guarded by mtx_
  // Stores whose next job waits for a lock held elsewhere, by the time of its
  // next try; their thread serves the ready ones meanwhile.
  std::multimap<Clock::time_point, WriteQueue*> resting_;  // guarded by mtx_
  std::vector<std::function<void()>> checks_;              // guarded by mtx_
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

WriteQueue::WriteQueue(std::string path)
    : path_(path), writer_(std::move(path)), writerThread_(nextWriterThread()) {}

size_t WriteQueue::postToEachWriter(const std::function<void()>& job) {
  const WriterPool* pool = madePool.load();
  if (pool == nullptr) return 0;
  for (size_t i = 0; i < pool->count; ++i) pool->threads[i].check(job);
  return pool->count;
}

void WriteQueue::waitIdle() {
  std::unique_lock lock(queueMtx_);
  queueIdle_.wait(lock, [this] { return !scheduled_; });
}

WriteQueue::~WriteQueue() { waitIdle(); }

Status WriteQueue::stopWaitingForLocks() { return writer_.stopWaitingForLocks(metLock_); }

void WriteQueue::enqueue(Job job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    queue_.push_back({std::move(job), nullptr, lastTry});
    if (scheduled_) return;
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

void WriteQueue::enqueueGrouped(std::unique_ptr<Grouped> job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    queue_.push_back({Job(), std::move(job), lastTry});
    if (scheduled_) return;
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

void WriteQueue::enqueueRead(Job job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    reads_.push_back({std::move(job), nullptr, lastTry});
    if (scheduled_) {
      // Resting writes do not hold the read up.
      writerThread_.wake(this);
      return;
    }
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

void WriteQueue::enqueueMinor(std::unique_ptr<Minor> job) {
  const auto lastTry = std::chrono::steady_clock::now() + kLockWait;
  {
    std::lock_guard lock(queueMtx_);
    minor_.push_back({std::move(job), lastTry});
    if (scheduled_) return;
    scheduled_ = true;
  }
  writerThread_.schedule(this);
}

std::optional<Error> WriteQueue::commitMinorBatch(std::vector<QueuedMinor>& batch, bool& metLock) {
  // The batch alone on the file, as one write: its jobs' statements in one
  // transaction, committed before any caller is told.
  std::unique_lock lock(fileLock_);
  metLock_ = false;
  std::optional<Error> failure;
  if (auto begun = writer_.exec("BEGIN IMMEDIATE"); !begun) {
    failure = begun.error();
  } else {
    for (auto& queued : batch) {
      queued.job->run(writer_);
      // A lock met midway, or a transaction that SQLite ended in an error,
      // ends the batch: none of it is committed.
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
  return failure;
}

bool WriteQueue::runMinorBatch(bool onlyWhenDue) {
  std::vector<QueuedMinor> batch;
  {
    std::lock_guard lock(queueMtx_);
    if (onlyWhenDue &&
        (minor_.empty() || minor_.front().lastTry > std::chrono::steady_clock::now()))
      return true;
    const size_t taken = std::min(minor_.size(), kMinorBatch);
    batch.assign(std::make_move_iterator(minor_.begin()),
                 std::make_move_iterator(minor_.begin() + static_cast<ptrdiff_t>(taken)));
    minor_.erase(minor_.begin(), minor_.begin() + static_cast<ptrdiff_t>(taken));
  }
  if (batch.empty()) return true;
  const auto start = std::chrono::steady_clock::now();
  bool metLock = false;
  const std::optional<Error> failure = commitMinorBatch(batch, metLock);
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

bool WriteQueue::runAlone(Queued& queued, bool mayRetry) {
  if (!queued.grouped) return queued.job(writer_, mayRetry);
  metLock_ = false;
  queued.grouped->run(writer_);
  if (metLock_ && mayRetry) return false;
  queued.grouped->finish();
  return true;
}

std::vector<WriteQueue::Queued>::iterator WriteQueue::groupEnd(
    std::vector<Queued>::iterator first, std::vector<Queued>::iterator last,
    std::chrono::steady_clock::time_point now) {
  auto end = first;
  while (end != last && end->grouped && now < end->lastTry &&
         static_cast<size_t>(end - first) < kGroupBatch)
    ++end;
  return end;
}

bool WriteQueue::commitGroup(std::vector<Queued>::iterator first,
                             std::vector<Queued>::iterator last) {
  bool committed = false;
  {
    // The group alone on the file, as one write: its jobs' statements in one
    // transaction, committed before any caller is told.
    std::unique_lock lock(fileLock_);
    metLock_ = false;
    grouping_ = true;
    committed = writer_.exec("BEGIN IMMEDIATE").has_value();
    for (auto it = first; committed && it != last; ++it) {
      it->grouped->run(writer_);
      // A lock met midway, or a transaction that SQLite ended in an error,
      // ends the group: none of it is committed.
      committed = !metLock_ && writer_.inTransaction();
    }
    committed = committed && writer_.exec("COMMIT").has_value();
    if (!committed && writer_.inTransaction()) (void)writer_.exec("ROLLBACK");
    grouping_ = false;
  }
  std::vector<std::move_only_function<void()>> later;
  later.swap(committedLater_);
  if (!committed) return false;
  for (auto& work : later) work();
  for (auto it = first; it != last; ++it) it->grouped->finish();
  return true;
}

bool WriteQueue::runJobs(std::vector<Queued>& jobs, std::vector<Queued>& queue, bool reading) {
  // The jobs of a group that did not commit, to run alone.
  auto alone = jobs.begin();
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    const auto now = std::chrono::steady_clock::now();
    if (it >= alone) {
      if (auto end = groupEnd(it, jobs.end(), now); end - it > 1) {
        const bool committed = commitGroup(it, end);
        writeSeconds_.observe(std::chrono::steady_clock::now() - now);
        if (committed) {
          rest_ = std::chrono::milliseconds(0);
          it = end - 1;
          continue;
        }
        alone = end;
      }
    }
    bool done;
    if (reading) {
      // A queued read shares the file with the I/O threads' reads (tryRead),
      // as they share it with each other: holding it alone would send every
      // read that comes meanwhile to this queue too.
      std::shared_lock lock(fileLock_);
      done = runAlone(*it, now < it->lastTry);
    } else {
      // Each job alone on the file: every statement is its own autocommit
      // transaction, committed before its caller wakes.
      std::unique_lock lock(fileLock_);
      done = runAlone(*it, now < it->lastTry);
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

WriteQueue::Outcome WriteQueue::runQueued() {
  // The first rest after a lock is met, and the longest: short enough that a
  // lock let go is seen at once, long enough that a lock kept costs little.
  constexpr std::chrono::milliseconds kFirstRest{2}, kLongestRest{50};
  std::vector<Queued> reads, writes;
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
  if (!runJobs(reads, reads_, true)) {
    std::lock_guard lock(queueMtx_);
    queue_.insert(queue_.begin(), std::make_move_iterator(writes.begin()),
                  std::make_move_iterator(writes.end()));
    return rest(reads_.front().lastTry);
  }
  if (!runJobs(writes, queue_, false)) {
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

int64_t WriteQueue::queueDepth() {
  std::lock_guard lock(queueMtx_);
  return static_cast<int64_t>(queue_.size() + reads_.size() + minor_.size());
}

void WriteQueue::releaseIdleMemory() {
  std::lock_guard lock(readersMtx_);
  for (auto& reader : idleReaders_) reader->releaseMemory();
}

WriteQueue::Reader::Reader(WriteQueue& queue, Wait wait) : store(queue) {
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

WriteQueue::Reader::~Reader() {
  if (!connection) return;
  {
    std::lock_guard lock(store.readersMtx_);
    store.idleReaders_.push_back(std::move(connection));
  }
  store.readerFree_.notify_one();
}

}  // namespace ballotbox
