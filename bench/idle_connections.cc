// Holds many idle kept-alive connections to a server, for measuring what an
// idle connection costs it: opens COUNT connections to 127.0.0.1:PORT, sends
// one GET of PATH on each and reads its whole answer, prints "ready N" with
// the number of connections still open, and then keeps them open, sending
// nothing, until its standard input closes. Connections that fail or that
// the server closes are reported on standard error.
//
// Usage: bench_idle_connections PORT COUNT PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Conn {
  int fd = -1;
  std::string in;
  bool done = false;
};

// The answer is complete once its header and Content-Length bytes of body are in.
bool complete(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string header = in.substr(0, end);
  std::transform(header.begin(), header.end(), header.begin(), ::tolower);
  size_t at = header.find("content-length:");
  if (at == std::string::npos) return true;
  size_t length = std::strtoul(header.c_str() + at + 15, nullptr, 10);
  return in.size() >= end + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT PATH\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string request =
      std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(count));
  int failed = 0;
  int pending = 0;
  // Connects in batches, so the server's accept queue never overflows.
  const int batch = 500;
  for (int first = 0; first < count; first += batch) {
    for (int i = first; i < std::min(count, first + batch); ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0) close(fd);
        ++failed;
        continue;
      }
      fcntl(fd, F_SETFL, O_NONBLOCK);
      conns[i].fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ++pending;
    }
    epoll_event events[256];
    while (pending > 0) {
      int n = epoll_wait(ep, events, 256, 10000);
      if (n <= 0) break;
      for (int k = 0; k < n; ++k) {
        Conn& c = conns[events[k].data.u32];
        char buf[16384];
        ssize_t got = read(c.fd, buf, sizeof buf);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          close(c.fd);
          c.fd = -1;
          ++failed;
          --pending;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(got));
        if (!c.done && complete(c.in)) {
          c.done = true;
          std::string().swap(c.in);
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          --pending;
        }
      }
    }
  }
  std::printf("ready %d\n", count - failed - pending);
  std::fflush(stdout);
  if (failed != 0 || pending != 0) {
    std::fprintf(stderr, "%d connections failed, %d got no whole answer\n", failed, pending);
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
