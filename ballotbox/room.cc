// The system clock that rooms read unless a test sets another.
#include "ballotbox/room.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/log.h"

namespace ballotbox {
namespace {

using std::chrono::nanoseconds;

// The wall clock's readings, compared with the steady clock's: between two
// readings both advance alike unless the wall clock was set. Each reading is
// compared with the one before it, so a step is told once.
class StepWatch {
 public:
  int64_t now() {
    const auto wall = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    // A reading that finds another under way skips the comparison: the other
    // one sees the same step.
    std::unique_lock lock(mtx_, std::try_to_lock);
    if (lock) {
      if (read_) {
        const nanoseconds step = (wall - lastWall_) - (steady - lastSteady_);
        if (std::chrono::abs(step) > std::chrono::seconds(1)) {
          logging::warning("Wall clock stepped {} by {:.1f} s",
                           step.count() < 0 ? "back" : "forward",
                           std::abs(std::chrono::duration<double>(step).count()));
        }
      }
      read_ = true;
      lastWall_ = wall;
      lastSteady_ = steady;
    }
    return std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
  }

 private:
  std::mutex mtx_;
  bool read_ = false;                                 // guarded by mtx_
  std::chrono::system_clock::time_point lastWall_;    // guarded by mtx_
  std::chrono::steady_clock::time_point lastSteady_;  // guarded by mtx_
};

}  // namespace

int64_t systemNow() {
  static StepWatch watch;
  return watch.now();
}

}  // namespace ballotbox
