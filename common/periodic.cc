// Background tasks on a fixed periodic grid.
#include "common/periodic.h"

#include <condition_variable>
#include <mutex>

namespace periodic {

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

Task::Task(std::chrono::steady_clock::duration period, FirstRun first, std::function<void()> run)
    : thread_([period, first, run = std::move(run)](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any wake;
        auto due = std::chrono::steady_clock::now();
        if (first == FirstRun::AfterPeriod) due += period;
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(m);
            if (wake.wait_until(lock, stop, due, [] { return false; })) break;
            if (stop.stop_requested()) break;
          }
          run();
          due = nextRun(due, period, std::chrono::steady_clock::now());
        }
      }) {}

Task::~Task() = default;

}  // namespace periodic
