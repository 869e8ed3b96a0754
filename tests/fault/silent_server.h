// A homeserver stand-in for the fault tests that never answers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault.h"

namespace fault {

// A homeserver that accepts every connection and never answers: it reads
// nothing and writes nothing, and holds every connection until it goes.
class SilentServer {
 public:
  // Listens on a free port of `address` (host order): 127.0.0.1 unless told,
  // INADDR_ANY for every address of the machine at one port.
  explicit SilentServer(in_addr_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mtx_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closeAll(held_);
    ::close(fd_);
  }
  // http://, host, ":" and the port: host is a name or address that reaches
  // 127.0.0.1 ("localhost", "127.0.0.1").
  std::string baseUrl(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  size_t accepted() {
    std::lock_guard lock(mtx_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mtx_;
  std::vector<int> held_;  // guarded by mtx_
};

}  // namespace fault
