// The watchdog's rounds against parts of the test's own, with the test as the
// service manager ($NOTIFY_SOCKET, $WATCHDOG_USEC of 400 ms).
#include "common/service_notify.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "tests/notify_socket.h"

namespace {

using namespace std::chrono_literals;

// A thread that runs its jobs only when told: a part that stands still until
// then.
class HeldThread {
 public:
  size_t post(std::function<void()> job) {
    std::lock_guard lock(mtx_);
    held_.push_back(std::move(job));
    return 1;
  }
  void runHeld() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mtx_);
      jobs.swap(held_);
    }
    for (auto& job : jobs) job();
  }
  size_t held() {
    std::lock_guard lock(mtx_);
    return held_.size();
  }

 private:
  std::mutex mtx_;
  std::vector<std::function<void()>> held_;  // guarded by mtx_
};

class WatchdogRoundsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(notify_.bound());
    const std::string env = notify_.env();
    ::setenv("NOTIFY_SOCKET", env.substr(env.find('=') + 1).c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    ::unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }

  // The pings that come within `within`.
  int pings(std::chrono::milliseconds within) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + within;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      auto message =
          notify_.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (message && *message == "WATCHDOG=1") ++n;
    }
    return n;
  }

  testutil::TempDir dir_{"watchdog"};
  e2e::NotifySocket notify_{dir_};
};

TEST_F(WatchdogRoundsTest, NothingWithoutWatchdogUsec) {
  ::unsetenv("WATCHDOG_USEC");
  bool asked = false;
  service::Check check;
  check.ask = [&](std::chrono::milliseconds) {
    asked = true;
    return std::string();
  };
  std::vector<service::Check> checks;
  checks.push_back(check);
  EXPECT_EQ(service::Watchdog::startIfAsked(std::move(checks)), nullptr);
  EXPECT_FALSE(asked);
}

// Parts whose jobs run at once and questions answered empty: a ping every
// half interval, each round asking with a quarter interval's limit.
TEST_F(WatchdogRoundsTest, PingsWhileEveryPartAnswers) {
  std::vector<std::chrono::milliseconds> limits;
  std::mutex mtx;
  std::vector<service::Check> checks;
  checks.push_back({[](std::function<void()> job) {
                      std::thread(job).detach();
                      job();
                      return size_t{2};
                    },
                    "test threads",
                    {}});
  service::Check question;
  question.ask = [&](std::chrono::milliseconds limit) {
    std::lock_guard lock(mtx);
    limits.push_back(limit);
    return std::string();
  };
  checks.push_back(question);
  auto watchdog = service::Watchdog::startIfAsked(std::move(checks));
  ASSERT_NE(watchdog, nullptr);
  EXPECT_GE(pings(1100ms), 4);
  watchdog.reset();
  std::lock_guard lock(mtx);
  ASSERT_FALSE(limits.empty());
  EXPECT_LE(limits.front(), 100ms);
  EXPECT_GT(limits.front(), 50ms);
}

// One thread of a part that holds its job: no ping, and no more jobs handed to
// the part until that one runs, however many rounds pass; once it runs, the
// pings come again. A question answered with a fault stops them the same way.
TEST_F(WatchdogRoundsTest, AStalledPartStopsThePingsWithoutPilingUpJobs) {
  HeldThread part;
  std::atomic<bool> wrong{false};
  std::vector<service::Check> checks;
  checks.push_back(
      {[&](std::function<void()> job) { return part.post(std::move(job)); }, "held threads", {}});
  service::Check question;
  question.ask = [&](std::chrono::milliseconds) {
    return wrong.load() ? std::string("something is wrong") : std::string();
  };
  checks.push_back(question);
  auto watchdog = service::Watchdog::startIfAsked(std::move(checks));
  ASSERT_NE(watchdog, nullptr);
  EXPECT_EQ(pings(1000ms), 0);  // five rounds
  EXPECT_EQ(part.held(), 1u);
  part.runHeld();
  // The next round hands out a job again; it is run within the round.
  std::atomic<bool> running{true};
  std::thread runner([&] {
    while (running.load()) {
      part.runHeld();
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_GE(pings(1000ms), 3);
  wrong = true;
  pings(250ms);  // the round under way may still ping
  EXPECT_EQ(pings(600ms), 0);
  running = false;
  runner.join();
}

}  // namespace
