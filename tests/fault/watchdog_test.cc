// The watchdog of the real programs, read on a notification socket of the
// test's own at an interval of 3 s: a slow neighbour (a stopped roomfeed, a
// vote file or bot database locked by another process) never lets a whole
// interval pass without WATCHDOG=1, and a stalled part of the program (one I/O
// thread, the vote writers) stops the pings within an interval, until it goes
// on. Threads are stopped one by one with ptrace (PTRACE_SEIZE and
// PTRACE_INTERRUPT), as a thread stuck in the kernel would stand still.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/notify_socket.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kInterval{3000};
constexpr const char* kWatchdogEnv = "WATCHDOG_USEC=3000000";

// The WATCHDOG=1 messages that arrive on the socket, each with its time,
// collected on a thread of its own.
class Pings {
 public:
  explicit Pings(e2e::NotifySocket& socket)
      : reader_([this, &socket](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto message = socket.next(50ms);
            if (!message) continue;
            std::lock_guard lock(mtx_);
            if (*message == "WATCHDOG=1") times_.push_back(Clock::now());
            if (*message == "READY=1") ready_ = true;
          }
        }) {}

  bool ready() const {
    std::lock_guard lock(mtx_);
    return ready_;
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mtx_);
    return times_;
  }
  // The pings after `from`.
  size_t after(Clock::time_point from) const {
    auto t = times();
    return static_cast<size_t>(std::count_if(t.begin(), t.end(), [&](auto p) { return p > from; }));
  }
  // The longest stretch of [from, to] without a ping.
  Clock::duration longestGap(Clock::time_point from, Clock::time_point to) const {
    Clock::time_point last = from;
    Clock::duration longest{0};
    for (auto t : times()) {
      if (t <= from || t > to) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    return std::max(longest, to - last);
  }

 private:
  mutable std::mutex mtx_;
  std::vector<Clock::time_point> times_;  // guarded by mtx_
  bool ready_ = false;                    // guarded by mtx_
  std::jthread reader_;                   // last: it uses the above
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The threads of process `pid` named `name` (/proc/<pid>/task/*/comm), each
// stopped on its own with ptrace while this lives; the rest of the process
// runs on. Must live on the thread that made it (ptrace's rule).
class StoppedThreads {
 public:
  StoppedThreads(pid_t pid, const std::string& name) {
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
      std::ifstream in(task.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      if (comm != name) continue;
      const pid_t tid = std::stoi(task.path().filename().string());
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        failure_ = std::string("PTRACE_SEIZE: ") + std::strerror(errno);
        continue;
      }
      tids_.push_back(tid);
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
          ::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
        failure_ = "the thread did not stop";
      }
    }
  }
  ~StoppedThreads() {
    for (pid_t tid : tids_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  StoppedThreads(const StoppedThreads&) = delete;
  StoppedThreads& operator=(const StoppedThreads&) = delete;

  size_t count() const { return tids_.size(); }
  // Empty when every thread of the name stopped.
  const std::string& failure() const { return failure_; }

 private:
  std::vector<pid_t> tids_;
  std::string failure_;
};

// Whether ptrace may stop a thread of a child here (root, or a kernel that
// lets a parent trace its children).
bool canTrace() {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  bool ok = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, __WALL);
  return ok;
}

// The room "!movies:x" (slug movies) with 4 members, and "!shows:x" (slug
// shows) with the same bot files: two rooms, so that their four feed reads or
// fetches at start are as many as the task pool has threads.
void writeTwoRooms(const testutil::TempDir& data) {
  fault::writeRoom(data, 4);
  data.write("configs/shows.yaml", "room_id: \"!shows:x\"\nvote_path: shows\n");
  for (const char* prefix : {"suggestions_", "users_"}) {
    fs::copy_file(data.path() / (std::string(prefix) + fault::kSafeID + ".db"),
                  data.path() / (std::string(prefix) + "_shows_x.db"));
  }
}

std::unique_ptr<e2e::Process> startWithWatchdog(const testutil::TempDir& data,
                                                const std::string& program,
                                                const e2e::NotifySocket& notify) {
  return std::make_unique<e2e::Process>(e2e::buildDir() / program / program, data.path() / program,
                                        std::vector<std::string>{},
                                        std::vector<std::string>{notify.env(), kWatchdogEnv});
}

// Whether a log line of `p` holds `text`.
bool logged(const e2e::Process& p, const std::string& text) {
  for (const auto& line : p.logLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// roomfeed stopped (SIGSTOP) before ballotbox starts: all four first feed
// fetches of the two rooms hang for their 60 s limit, holding every thread of
// the task pool. Over three intervals and more (10 s, FAULT_SCALE times) the
// pings go on, as do the answers.
TEST(WatchdogTest, BallotboxPingsWhileRoomfeedIsStopped) {
  testutil::TempDir data("fault_watchdog_feed");
  writeTwoRooms(data);
  auto roomfeed = e2e::startRoomfeed(data);
  ASSERT_TRUE(roomfeed);
  ASSERT_EQ(::kill(roomfeed->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{roomfeed->pid()};

  e2e::NotifySocket notify(data);
  ASSERT_TRUE(notify.bound());
  Pings pings(notify);
  const Clock::time_point started = Clock::now();
  auto ballotbox = startWithWatchdog(data, "ballotbox", notify);
  ASSERT_TRUE(e2e::waitUntilServing(*ballotbox, e2e::kBallotPort, "ballotbox"));
  ASSERT_TRUE(testutil::eventually([&] { return pings.ready(); }));

  const Clock::time_point from = Clock::now();
  Clock::duration slowest{0};
  while (Clock::now() < started + 10s * fault::scale()) {
    const auto sent = Clock::now();
    EXPECT_EQ(web::testing::get(e2e::kBallotPort, "/movies/results").status, 200);
    slowest = std::max(slowest, Clock::now() - sent);
    std::this_thread::sleep_for(200ms);
  }
  const Clock::time_point to = Clock::now();
  ASSERT_TRUE(ballotbox->running());
  // The fetches waited on roomfeed all along.
  EXPECT_FALSE(logged(*ballotbox, "Fetched ")) << testing::PrintToString(ballotbox->logLines());
  const auto gap = pings.longestGap(from, to);
  fault::report("watchdog_feed_stopped_longest_gap_s", seconds(gap));
  EXPECT_LT(gap, kInterval) << testing::PrintToString(ballotbox->logLines());
  EXPECT_LT(slowest, 1s);
  EXPECT_FALSE(logged(*ballotbox, "Watchdog:")) << testing::PrintToString(ballotbox->logLines());
}

// Another process holds a lock on the movies room's vote file for 8 s while
// a client votes there without pause: each vote's write rests behind the lock
// for up to its 5 s, and the writer thread serves checks meanwhile. The pings
// go on.
TEST(WatchdogTest, BallotboxPingsWhileAVoteFileIsLocked) {
  testutil::TempDir data("fault_watchdog_lock");
  writeTwoRooms(data);
  auto roomfeed = e2e::startRoomfeed(data);
  ASSERT_TRUE(roomfeed);
  e2e::NotifySocket notify(data);
  ASSERT_TRUE(notify.bound());
  Pings pings(notify);
  auto ballotbox = startWithWatchdog(data, "ballotbox", notify);
  ASSERT_TRUE(e2e::waitUntilServing(*ballotbox, e2e::kBallotPort, "ballotbox"));
  // Both rooms' member lists, which read alike, are in.
  ASSERT_TRUE(testutil::eventually(
      [&] {
        size_t fetched = 0;
        for (const auto& line : ballotbox->logLines())
          fetched += line.find(fault::fetchedLine(4)) != std::string::npos ? 1 : 0;
        return fetched >= 2;
      },
      30s));
  ASSERT_EQ(web::testing::post(e2e::kBallotPort, "/movies/getVotes",
                               fault::voteBody(fault::memberName(0), "Arrival"))
                .status,
            200);

  sql::Connection holder(fault::voteDB(data).string());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT count(*) FROM votes"));
  const Clock::time_point from = Clock::now();
  std::atomic<int> refused{0}, voted{0};
  std::vector<std::jthread> voters;
  for (int i = 0; i < 4; ++i) {
    voters.emplace_back([&, i] {
      while (Clock::now() < from + 8s) {
        int status = web::testing::post(e2e::kBallotPort, "/movies/getVotes",
                                        fault::voteBody(fault::memberName(i), "Arrival"))
                         .status;
        ++(status == 200 ? voted : refused);
      }
    });
  }
  voters.clear();  // joined
  const Clock::time_point to = Clock::now();
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  EXPECT_GT(refused.load(), 0) << "the lock held no write back";
  const auto gap = pings.longestGap(from, to);
  fault::report("watchdog_vote_file_locked_longest_gap_s", seconds(gap));
  EXPECT_LT(gap, kInterval) << testing::PrintToString(ballotbox->logLines());
  EXPECT_EQ(web::testing::post(e2e::kBallotPort, "/movies/getVotes",
                               fault::voteBody(fault::memberName(0), "Arrival"))
                .status,
            200);
}

// The room bot holds its files of both rooms (BEGIN EXCLUSIVE) from before
// roomfeed starts until 10 s later: the four first reads each wait out
// SQLite's 5 s busy time-out on the task pool's threads. A slow neighbour, not
// a stuck read: the pings go on.
TEST(WatchdogTest, RoomfeedPingsWhileTheBotHoldsItsFiles) {
  testutil::TempDir data("fault_watchdog_bot");
  writeTwoRooms(data);
  std::vector<std::unique_ptr<sql::Connection>> bot;
  for (const char* file : {"suggestions__movies_x.db", "users__movies_x.db",
                           "suggestions__shows_x.db", "users__shows_x.db"}) {
    bot.push_back(std::make_unique<sql::Connection>((data.path() / file).string()));
    ASSERT_TRUE(bot.back()->exec("BEGIN EXCLUSIVE"));
  }
  e2e::NotifySocket notify(data);
  ASSERT_TRUE(notify.bound());
  Pings pings(notify);
  const Clock::time_point started = Clock::now();
  auto roomfeed = startWithWatchdog(data, "roomfeed", notify);
  ASSERT_TRUE(testutil::eventually([&] { return pings.ready(); }));
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_until(started + 10s);
  const Clock::time_point to = Clock::now();
  for (auto& c : bot) ASSERT_TRUE(c->exec("ROLLBACK"));
  ASSERT_TRUE(roomfeed->running());
  const auto gap = pings.longestGap(from, to);
  fault::report("watchdog_bot_files_held_longest_gap_s", seconds(gap));
  EXPECT_LT(gap, kInterval) << testing::PrintToString(roomfeed->logLines());
  // The reads did wait for the bot.
  EXPECT_EQ(web::testing::get(e2e::kFeedOperatorPort, "/health").status, 503);
}

struct Stall {
  const char* program;
  const char* thread;   // the name of the threads stopped
  const char* logLine;  // what the watchdog's line about it says
};
void PrintTo(const Stall& s, std::ostream* os) { *os << s.program << " " << s.thread; }

class WatchdogStallTest : public testing::TestWithParam<Stall> {};

// The threads stopped after the pings have begun: at most the round under
// way pings after it, none comes from half an interval later on, and the log
// says what did not answer. Once the threads go on, so do the pings.
TEST_P(WatchdogStallTest, PingsStopWithinAnIntervalAndComeBack) {
  const Stall& stall = GetParam();
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one I/O thread only";
  if (!canTrace()) GTEST_SKIP() << "ptrace is not allowed here";
  testutil::TempDir data("fault_watchdog_stall");
  writeTwoRooms(data);
  std::unique_ptr<e2e::Process> roomfeed;
  if (std::string(stall.program) == "ballotbox") {
    roomfeed = e2e::startRoomfeed(data);
    ASSERT_TRUE(roomfeed);
  }
  e2e::NotifySocket notify(data);
  ASSERT_TRUE(notify.bound());
  Pings pings(notify);
  auto program = startWithWatchdog(data, stall.program, notify);
  ASSERT_TRUE(testutil::eventually([&] { return pings.times().size() >= 2; }, 30s))
      << testing::PrintToString(program->logLines());

  Clock::time_point stopped, resumed;
  {
    StoppedThreads threads(program->pid(), stall.thread);
    stopped = Clock::now();
    ASSERT_GT(threads.count(), 0u) << "no thread named " << stall.thread;
    ASSERT_EQ(threads.failure(), "");
    std::this_thread::sleep_for(2 * kInterval);
    EXPECT_EQ(pings.after(stopped + kInterval / 2), 0u)
        << "pings went on with " << stall.thread << " stopped";
    fault::report(std::string("watchdog_stall_pings_after_stop_") + stall.program,
                  static_cast<double>(pings.after(stopped)));
    resumed = Clock::now();
  }
  EXPECT_TRUE(logged(*program, stall.logLine)) << testing::PrintToString(program->logLines());
  EXPECT_TRUE(testutil::eventually([&] { return pings.after(resumed) > 0; }, kInterval))
      << "no ping after the threads went on";
  EXPECT_TRUE(program->running());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WatchdogStallTest,
    testing::Values(Stall{"ballotbox", "io 1", "I/O threads did not run a check"},
                    Stall{"ballotbox", "vote writer", "vote writers did not run a check"},
                    Stall{"roomfeed", "io 1", "I/O threads did not run a check"}),
    [](const testing::TestParamInfo<Stall>& p) {
      std::string name = std::string(p.param.program) + "_" + p.param.thread;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
