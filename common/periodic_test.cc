// Tests of the periodic grid: merged ticks and the first run.
#include "common/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PeriodicTest, NextRunKeepsTheGrid) {
  const auto t0 = Clock::time_point{} + 1000s;
  struct Case {
    Clock::duration endedAfter;  // when the run due at t0 ended, from t0
    Clock::duration next;        // when the next run is due, from t0
  };
  const Case cases[] = {
      {1s, 30s},               // a quick run: next grid point
      {29s, 30s}, {30s, 30s},  // the tick at 30 s fell due as the run ended: run at once
      {45s, 30s},              // one merged tick, due at 30 s, so at once
      {95s, 90s},              // ticks at 30, 60, 90 merge into one, due now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(periodic::nextRun(t0, 30s, t0 + c.endedAfter) - t0, c.next)
        << std::chrono::duration_cast<std::chrono::seconds>(c.endedAfter).count();
  }
}

TEST(PeriodicTest, AtOnceRunsImmediatelyAndRepeats) {
  std::atomic<int> runs{0};
  {
    periodic::Task task(50ms, periodic::FirstRun::AtOnce, [&] { ++runs; });
    auto deadline = Clock::now() + 5s;
    while (runs.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(runs.load(), 3);
}

TEST(PeriodicTest, AfterPeriodWaitsForTheFirstTick) {
  std::atomic<int> runs{0};
  {
    periodic::Task task(1h, periodic::FirstRun::AfterPeriod, [&] { ++runs; });
    std::this_thread::sleep_for(50ms);
  }  // the destructor stops the wait
  EXPECT_EQ(runs.load(), 0);
}

TEST(PeriodicTest, RunsNeverOverlap) {
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> runs{0};
  {
    periodic::Task task(1ms, periodic::FirstRun::AtOnce, [&] {
      int now = ++active;
      int seen = maxActive.load();
      while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --active;
      ++runs;
    });
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_GE(runs.load(), 2);
}

// Thousands of tasks share the few threads of the run pool: every task runs,
// on no more threads than the pool has, and a run that blocks holds up only
// its own task.
TEST(PeriodicTest, ManyTasksShareAFewThreads) {
  std::mutex mtx;
  std::set<std::thread::id> threads;
  std::atomic<int> firstRuns{0};
  std::atomic<bool> release{false};
  std::atomic<int> blockedRuns{0};
  {
    periodic::Task blocker(10ms, periodic::FirstRun::AtOnce, [&] {
      ++blockedRuns;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    std::vector<std::unique_ptr<periodic::Task>> tasks;
    std::vector<std::atomic<bool>> ran(2000);
    for (size_t i = 0; i < ran.size(); ++i) {
      tasks.push_back(std::make_unique<periodic::Task>(1h, periodic::FirstRun::AtOnce, [&, i] {
        {
          std::lock_guard lock(mtx);
          threads.insert(std::this_thread::get_id());
        }
        if (!ran[i].exchange(true)) ++firstRuns;
      }));
    }
    auto deadline = Clock::now() + 30s;
    while (firstRuns.load() < static_cast<int>(ran.size()) && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(firstRuns.load(), static_cast<int>(ran.size()));
    release = true;
    tasks.clear();
  }  // the blocker's destructor waits for its run to end
  EXPECT_GE(blockedRuns.load(), 1);
  std::lock_guard lock(mtx);
  EXPECT_LE(threads.size(), periodic::runThreads());
}

// A run counts as stuck once it has gone on for longer than the limit asked
// about, and no more once it ends.
TEST(PeriodicTest, StuckRunsAreThoseBeyondTheLimit) {
  std::atomic<bool> started{false}, release{false};
  {
    periodic::Task held(1h, periodic::FirstRun::AtOnce, [&] {
      started = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    while (!started.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(periodic::stuckRuns(20ms), 1u);
    EXPECT_EQ(periodic::stuckRuns(1h), 0u);
    release = true;
  }  // the destructor waits for the run to end
  EXPECT_EQ(periodic::stuckRuns(0ms), 0u);
}

// The destructor waits for a run in progress, and no run starts after it.
TEST(PeriodicTest, DestructorWaitsForTheRunInProgress) {
  std::atomic<bool> inRun{false};
  std::atomic<int> runsAfter{0};
  std::atomic<bool> destroyed{false};
  {
    periodic::Task task(1ms, periodic::FirstRun::AtOnce, [&] {
      if (destroyed.load()) ++runsAfter;
      inRun = true;
      std::this_thread::sleep_for(20ms);
      inRun = false;
    });
    while (!inRun.load()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(inRun.load());
  destroyed = true;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runsAfter.load(), 0);
}

}  // namespace
