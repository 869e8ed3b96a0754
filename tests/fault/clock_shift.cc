// A wall clock that a test can set: loaded into a program with LD_PRELOAD, it
// adds a number of seconds to every reading of the wall clock
// (clock_gettime's CLOCK_REALTIME and CLOCK_REALTIME_COARSE, time() and
// gettimeofday()), leaving the steady clocks alone, as a step of the system
// clock would. The seconds are read from the file named by the environment's
// CLOCK_SHIFT_FILE (a signed whole number; no file or no number is 0), at
// most every 20 ms, so that the test steps the clock by writing the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime realClockGettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

int64_t nanosecondsOf(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The shift in seconds the file holds now.
int64_t readShift() {
  const char* path = std::getenv("CLOCK_SHIFT_FILE");
  if (path == nullptr) return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

std::atomic<int64_t> shift{0};
std::atomic<int64_t> nextRead{0};  // CLOCK_MONOTONIC nanoseconds; 0: not yet read

int64_t currentShift() {
  timespec mono{};
  realClockGettime()(CLOCK_MONOTONIC, &mono);
  const int64_t at = nanosecondsOf(mono);
  int64_t next = nextRead.load();
  if (next == 0 || at >= next) {
    if (nextRead.compare_exchange_strong(next, at + 20'000'000)) shift.store(readShift());
  }
  return shift.load();
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) noexcept {
  const int rc = realClockGettime()(clock, ts);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += static_cast<time_t>(currentShift());
  }
  return rc;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict) noexcept {
  timespec ts{};
  const int rc = clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return rc;
}
