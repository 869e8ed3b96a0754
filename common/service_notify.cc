// The readiness, watchdog and stopping messages to systemd, over libsystemd's
// sd_notify, the watchdog's rounds on a thread of its own, and the sockets
// passed by sd_listen_fds_with_names.
#include "common/service_notify.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/threads.h"

namespace service {
namespace {

void notify(const char* state) {
  // 0: keep $NOTIFY_SOCKET, the watchdog sends again later.
  int sent = sd_notify(0, state);
  if (sent < 0) logging::warning("Failed to notify systemd ({}): {}", state, std::strerror(-sent));
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() { notify("STOPPING=1"); }

std::vector<PassedSocket> takePassedSockets() {
  char** names = nullptr;
  // 1: the variables go, so that nothing this process starts takes them too.
  const int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) logging::error("Failed to take the sockets passed by systemd: {}", std::strerror(-n));
  std::vector<PassedSocket> sockets;
  for (int i = 0; i < std::max(n, 0); ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    std::string name = names != nullptr && names[i] != nullptr ? names[i] : "unknown";
    if (sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) <= 0) {
      logging::warning(
          "Not serving the descriptor {} passed by systemd as \"{}\": not a listening "
          "TCP socket",
          fd, name);
      ::close(fd);
    } else {
      sockets.push_back({fd, std::move(name)});
    }
  }
  if (names != nullptr) {
    for (int i = 0; i < std::max(n, 0); ++i) std::free(names[i]);
    std::free(names);
  }
  return sockets;
}

void notifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec).c_str());
}

std::chrono::microseconds Watchdog::askedInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

namespace {

using Clock = std::chrono::steady_clock;

// One round's jobs: how many of those handed out have not run yet.
struct Round {
  std::mutex mtx;
  std::condition_variable_any ran;
  size_t waiting = 0;  // guarded by mtx

  void oneRan() {
    {
      std::lock_guard lock(mtx);
      --waiting;
    }
    ran.notify_all();
  }
};

// A postToEach check's jobs handed out and not yet run, whatever the round.
struct Posted {
  std::shared_ptr<std::atomic<size_t>> unrun = std::make_shared<std::atomic<size_t>>(0);
  size_t threads = 0;  // how many the last handing out reached
};

}  // namespace

struct Watchdog::Impl {
  Impl(std::chrono::microseconds interval, std::vector<Check> c)
      : period(interval / 2),
        limit(std::max(std::chrono::milliseconds(1),
                       std::chrono::duration_cast<std::chrono::milliseconds>(interval / 4))),
        checks(std::move(c)),
        posted(checks.size()) {}

  // One round: true when every part showed that it works.
  bool round(const std::stop_token& stop) {
    const auto deadline = Clock::now() + limit;
    auto current = std::make_shared<Round>();
    for (size_t i = 0; i < checks.size(); ++i) {
      if (!checks[i].postToEach) continue;
      Posted& p = posted[i];
      // A thread still holds an earlier job: none is added there, and the
      // part works once that one has run.
      if (p.unrun->load() != 0) continue;
      const size_t reached = checks[i].postToEach([current, unrun = p.unrun] {
        unrun->fetch_sub(1);
        current->oneRan();
      });
      // Jobs that ran already have counted themselves off, below zero for a
      // moment (unsigned, so it wraps and comes back): both counts are read
      // only on this thread, after these additions.
      p.unrun->fetch_add(reached);
      p.threads = reached;
      {
        std::lock_guard lock(current->mtx);
        current->waiting += reached;
      }
    }
    bool ok = true;
    for (const Check& check : checks) {
      if (!check.ask) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::string wrong = check.ask(std::max(std::chrono::milliseconds(1), left));
      if (!wrong.empty()) {
        logging::error("Watchdog: {}; systemd not told", wrong);
        ok = false;
      }
    }
    {
      std::unique_lock lock(current->mtx);
      current->ran.wait_until(lock, stop, deadline, [&] { return current->waiting == 0; });
    }
    for (size_t i = 0; i < checks.size(); ++i) {
      if (!checks[i].postToEach) continue;
      const size_t unrun = posted[i].unrun->load();
      if (unrun == 0) continue;
      logging::error("Watchdog: {} of {} {} did not run a check within {} ms; systemd not told",
                     unrun, posted[i].threads, checks[i].threads, limit.count());
      ok = false;
    }
    return ok;
  }

  void loop(const std::stop_token& stop) {
    threads::nameThis("watchdog");
    auto due = Clock::now();
    while (!stop.stop_requested()) {
      if (round(stop) && !stop.stop_requested()) notify("WATCHDOG=1");
      due += period;
      const auto now = Clock::now();
      if (due < now) due = now;  // a round longer than the period: the next at once
      std::unique_lock lock(mtx);
      wake.wait_until(lock, stop, due, [] { return false; });
    }
  }

  const Clock::duration period;
  const std::chrono::milliseconds limit;
  const std::vector<Check> checks;
  std::vector<Posted> posted;  // beside checks; used by the thread only
  std::mutex mtx;
  std::condition_variable_any wake;
  std::jthread thread;  // last: it starts once the rest is made
};

Watchdog::Watchdog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watchdog::~Watchdog() = default;  // the thread is asked to stop and joined

std::unique_ptr<Watchdog> Watchdog::startIfAsked(std::vector<Check> checks) {
  const std::chrono::microseconds interval = askedInterval();
  if (interval.count() == 0) return nullptr;
  auto impl = std::make_unique<Impl>(interval, std::move(checks));
  Impl& self = *impl;
  impl->thread = std::jthread([&self](std::stop_token stop) { self.loop(stop); });
  return std::unique_ptr<Watchdog>(new Watchdog(std::move(impl)));
}

Check answersHttpCheck(uint16_t port) {
  Check check;
  check.ask = [port](std::chrono::milliseconds limit) -> std::string {
    if (answersHttp(port, limit)) return {};
    return fmt::format("the server did not answer within {} ms", limit.count());
  };
  return check;
}

bool answersHttp(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
    }
    constexpr std::string_view kRequest =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size()))
      break;
    char head[5];
    size_t got = 0;
    while (got < sizeof head && waitFor(fd, POLLIN, deadline)) {
      ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == sizeof head && std::string_view(head, sizeof head) == "HTTP/";
  } while (false);
  ::close(fd);
  return ok;
}

}  // namespace service
