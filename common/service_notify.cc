// The readiness and watchdog messages to systemd, over libsystemd's sd_notify.
#include "common/service_notify.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/log.h"

namespace service {
namespace {

void notify(const char* state) {
  // 0: keep $NOTIFY_SOCKET, the watchdog sends again later.
  int sent = sd_notify(0, state);
  if (sent < 0) logging::logf("Failed to notify systemd ({}): {}", state, std::strerror(-sent));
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

std::chrono::microseconds Watchdog::askedInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

std::unique_ptr<Watchdog> Watchdog::startIfAsked(
    std::function<bool(std::chrono::milliseconds)> alive) {
  const std::chrono::microseconds interval = askedInterval();
  if (interval.count() == 0) return nullptr;
  const auto limit = std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(interval / 4));
  auto task = std::make_unique<periodic::Task>(
      interval / 2, periodic::FirstRun::AtOnce, [alive = std::move(alive), limit] {
        if (alive(limit)) {
          notify("WATCHDOG=1");
        } else {
          logging::logf("Watchdog: the server did not answer within {} ms; systemd not told",
                        limit.count());
        }
      });
  return std::unique_ptr<Watchdog>(new Watchdog(std::move(task)));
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
