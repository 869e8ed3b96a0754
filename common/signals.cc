// Held signals, taken with sigtimedwait on a thread of their own.
#include "common/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/threads.h"

namespace signals {

void hold(std::span<const int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int n : numbers) sigaddset(&set, n);
  if (int failed = pthread_sigmask(SIG_BLOCK, &set, nullptr); failed != 0)
    logging::error("Failed to hold signals: {}", std::strerror(failed));
}

Watcher::Watcher(std::vector<Action> actions)
    : actions_(std::move(actions)), thread_([this](std::stop_token stop) {
        threads::nameThis("signals");
        sigset_t set;
        sigemptyset(&set);
        for (const Action& a : actions_) sigaddset(&set, a.number);
        // The wait wakes now and then to see whether the thread is to end.
        const timespec tick{0, 100'000'000};
        while (!stop.stop_requested()) {
          siginfo_t info{};
          const int number = sigtimedwait(&set, &info, &tick);
          if (number < 0) continue;  // EAGAIN at the tick, EINTR
          for (const Action& a : actions_) {
            if (a.number == number) a.run(number);
          }
        }
      }) {}

Watcher::~Watcher() = default;  // the thread is asked to end and joined

std::string name(int number) {
  const char* abbrev = sigabbrev_np(number);
  if (abbrev == nullptr) return "signal " + std::to_string(number);
  return std::string("SIG") + abbrev;
}

}  // namespace signals
