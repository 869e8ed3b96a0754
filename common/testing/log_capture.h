// Taking the event log in a test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace testutil {

// Takes the event log while it lives: the lines as logged (escaped, without
// the time prefix), in order. One capture at a time per process.
class LogCapture {
 public:
  LogCapture() {
    logging::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mtx_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::setSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mtx_);
    return lines_;
  }
  // How many lines equal `line`.
  size_t count(std::string_view line) const {
    std::lock_guard lock(mtx_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == line ? 1 : 0;
    return n;
  }
  // How many lines begin with `prefix`.
  size_t countPrefix(std::string_view prefix) const {
    std::lock_guard lock(mtx_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> lines_;  // guarded by mtx_
};

}  // namespace testutil
