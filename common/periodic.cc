// Background tasks on a fixed periodic grid: timers and runs on one shared,
// named pool.
#include "common/periodic.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/cpus.h"
#include "common/threads.h"

namespace periodic {
namespace asio = boost::asio;

std::chrono::steady_clock::time_point nextRun(std::chrono::steady_clock::time_point due,
                                              std::chrono::steady_clock::duration period,
                                              std::chrono::steady_clock::time_point now) {
  auto next = due + period;
  if (next > now) return next;
  // One or more ticks fell due during the run: they merge into one, which is
  // due now, at the latest grid point that has passed.
  auto missed = (now - next) / period;
  return next + missed * period;
}

namespace {

constexpr unsigned kMostRunThreads = 4;

// When each pool thread's run in progress began, in steady-clock ticks; 0
// while it runs none. Each thread writes its own slot.
std::atomic<int64_t> runSince[kMostRunThreads];
std::atomic<unsigned> slotsTaken{0};

// The calling pool thread's slot, given at its first run.
std::atomic<int64_t>& ownSlot() {
  thread_local const unsigned slot = slotsTaken++ % kMostRunThreads;
  return runSince[slot];
}

}  // namespace

unsigned runThreads() { return threads::half(cpus::usable(), 2, kMostRunThreads); }

size_t stuckRuns(std::chrono::steady_clock::duration limit) {
  const int64_t before = (std::chrono::steady_clock::now() - limit).time_since_epoch().count();
  size_t stuck = 0;
  for (const auto& since : runSince) {
    const int64_t t = since.load(std::memory_order_relaxed);
    if (t != 0 && t < before) ++stuck;
  }
  return stuck;
}

namespace {

// The pool that waits for every task's timer and runs every run. It lives
// until the process ends.
threads::NamedPool& pool() {
  static threads::NamedPool* const runs = new threads::NamedPool(runThreads(), "tasks");
  return *runs;
}

}  // namespace

struct Task::State : std::enable_shared_from_this<Task::State> {
  State(std::chrono::steady_clock::duration p, std::function<void()> f)
      : period(p), run(std::move(f)), timers(pool().get_executor()), timer(timers) {}

  // On the task's strand: wait for the next grid point, then hand the run to
  // the pool.
  void arm() {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the task is going
      asio::post(pool(), [self] { self->runOnce(); });
    });
  }

  // On a pool thread. The next wait is armed only after the run ends, so runs
  // never overlap, and ticks that fell due meanwhile merge into one.
  void runOnce() {
    {
      std::lock_guard lock(mtx);
      if (stopping) return;
      running = true;
    }
    std::atomic<int64_t>& since = ownSlot();
    // Never 0 while it runs: 0 is the idle mark.
    since.store(std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()),
                std::memory_order_relaxed);
    run();
    since.store(0, std::memory_order_relaxed);
    {
      std::lock_guard lock(mtx);
      running = false;
      if (stopping) {
        idle.notify_all();
        return;
      }
    }
    due = nextRun(due, period, std::chrono::steady_clock::now());
    asio::post(timers, [self = shared_from_this()] {
      std::lock_guard lock(self->mtx);
      if (!self->stopping) self->arm();
    });
  }

  const std::chrono::steady_clock::duration period;
  const std::function<void()> run;
  std::chrono::steady_clock::time_point due;  // touched by one step at a time
  // The timer is used on the strand only, one step at a time.
  asio::strand<asio::thread_pool::executor_type> timers;
  asio::steady_timer timer;

  std::mutex mtx;
  std::condition_variable idle;
  bool stopping = false;  // guarded by mtx
  bool running = false;   // guarded by mtx
};

Task::Task(std::chrono::steady_clock::duration period, FirstRun first, std::function<void()> run)
    : state_(std::make_shared<State>(period, std::move(run))) {
  state_->due = std::chrono::steady_clock::now();
  if (first == FirstRun::AfterPeriod) state_->due += period;
  asio::post(state_->timers, [state = state_] {
    std::lock_guard lock(state->mtx);
    if (!state->stopping) state->arm();
  });
}

Task::~Task() {
  {
    std::unique_lock lock(state_->mtx);
    state_->stopping = true;
    state_->idle.wait(lock, [this] { return !state_->running; });
  }
  // The timer belongs to the strand; a wait that is armed ends there, holding
  // the state until then.
  asio::post(state_->timers, [state = state_] { state->timer.cancel(); });
}

}  // namespace periodic
