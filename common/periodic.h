// Background tasks that run on a fixed periodic grid.
//
// What this changes about the process: the first task starts a pool of
// threads named "tasks" (runThreads()), which live until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace periodic {

enum class FirstRun {
  AtOnce,       // the first run starts when the task starts
  AfterPeriod,  // the first run comes one period after the task starts
};

// Runs a function again and again on a grid of `period` that begins when the
// task starts. Runs never overlap. Ticks that fall due while a run is still
// going merge into one: after a run longer than the period the next run starts
// as soon as it ends, and later runs keep to the original grid.
//
// Every task is a timer of one small pool that all tasks of the process share,
// and its runs take a thread of that pool only while they run:
// a process with thousands of tasks needs a handful of threads, not one per
// task. A run that blocks (a slow database, a slow server) holds its pool
// thread until it ends, and runs of other tasks that fall due meanwhile wait
// for a free thread.
//
// The destructor stops the timer and waits for a run in progress to end.
class Task {
 public:
  Task(std::chrono::steady_clock::duration period, FirstRun first, std::function<void()> run);
  ~Task();

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The time of the next run after a run that ended at `now`, given the grid
// point `due` at which that run was due. The result is `due` + period when that
// lies after `now`; otherwise the latest grid point not after `now`, so the one
// merged tick runs at once.
std::chrono::steady_clock::time_point nextRun(std::chrono::steady_clock::time_point due,
                                              std::chrono::steady_clock::duration period,
                                              std::chrono::steady_clock::time_point now);

// How many of the pool's threads are in one run that began more than `limit`
// ago: stuck, for runs whose work gives up sooner (a read whose lock waits end
// at SQLite's busy time-out). A run that waits less, however many wait behind
// it, does not count. The watchdog's question about the pool
// (common/service_notify.h): a job queued on the pool could wait behind every
// run that falls due, so it would tell a busy pool from a stuck one only as
// late as the slowest neighbour lets it.
size_t stuckRuns(std::chrono::steady_clock::duration limit);

// The number of threads, named "tasks", that run tasks and wait for their
// timers: half the usable CPUs (runs mostly wait on files and sockets), at
// least 2, so that one run that blocks holds up only its own task, at most 4.
unsigned runThreads();

}  // namespace periodic
