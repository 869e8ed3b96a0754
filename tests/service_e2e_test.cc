// The real programs as systemd runs them: readiness and watchdog messages on a
// notification socket of the test's own, the interfaces each listens on, and
// the threads each runs by the CPUs it may use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/notify_socket.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using e2e::NotifySocket;
using e2e::Process;
using testutil::TempDir;

// A TCP connection to `address`:`port`, or -1 when it is refused.
int connectTo(const std::string& address, uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = -1;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (result == 0) return fd;
  ::close(fd);
  return -1;
}

// Whether a TCP connection to `address`:`port` is accepted.
bool connects(const std::string& address, uint16_t port) {
  int fd = connectTo(address, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The status line of the answer to "GET `target`" at `address`:`port`; empty
// when there is none.
std::string statusLine(const std::string& address, uint16_t port, const std::string& target) {
  int fd = connectTo(address, port);
  if (fd < 0) return "";
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[512];
    for (ssize_t n; answer.find("\r\n") == std::string::npos &&
                    (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Whether this host has the IPv6 loopback address (not when IPv6 is off).
bool hostHasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct Program {
  const char* name;
  uint16_t port;
};
void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }
const Program kPrograms[] = {{"roomfeed", e2e::kFeedPort}, {"ballotbox", e2e::kBallotPort}};

class ServiceTest : public testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    e2e::writeRoom(data_, "movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    std::filesystem::create_directories(data_.path() / "ballotbox");
    std::filesystem::create_directory_symlink(
        std::filesystem::absolute(e2e::sourceDir() / "ballotbox" / "htm"),
        data_.path() / "ballotbox" / "htm");
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& env) {
    const std::string name = GetParam().name;
    return std::make_unique<Process>(e2e::buildDir() / name / name, data_.path() / name,
                                     std::vector<std::string>{}, env);
  }

  TempDir data_{"service_e2e"};
};

// READY=1 is sent once the port listens, never before; then, asked for a
// watchdog of 400 ms, WATCHDOG=1 comes again and again, each after a round in
// which every part answered (tests/fault/watchdog_test.cc tries the parts).
TEST_P(ServiceTest, ReadyOnceListeningThenWatchdogPings) {
  NotifySocket notify(data_);
  ASSERT_TRUE(notify.bound());
  auto program = start({notify.env(), "WATCHDOG_USEC=400000"});
  auto ready = notify.next(30s);
  ASSERT_TRUE(ready) << "no message; log: " << testing::PrintToString(program->logLines());
  EXPECT_EQ(*ready, "READY=1");
  EXPECT_TRUE(connects("127.0.0.1", GetParam().port)) << "READY=1 came before the port listened";

  // Pings every 200 ms: a dozen or so in 3 s. Each round asks the port and
  // every I/O thread first, so this also shows that the checks get their
  // answers.
  int pings = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto message = notify.next(1s);
    if (!message) break;
    EXPECT_EQ(*message, "WATCHDOG=1");
    ++pings;
  }
  EXPECT_GE(pings, 5) << testing::PrintToString(program->logLines());
  EXPECT_TRUE(program->running());
}

// Without WATCHDOG_USEC no watchdog runs: READY=1 is the only message.
TEST_P(ServiceTest, NoWatchdogUnlessAsked) {
  NotifySocket notify(data_);
  ASSERT_TRUE(notify.bound());
  auto program = start({notify.env()});
  auto ready = notify.next(30s);
  ASSERT_TRUE(ready) << "no message; log: " << testing::PrintToString(program->logLines());
  EXPECT_EQ(*ready, "READY=1");
  EXPECT_EQ(notify.next(1500ms), std::nullopt);
}

// SIGHUP reloads: RELOADING=1 with the monotonic clock, then READY=1 once
// the new room serves.
TEST_P(ServiceTest, HangUpReloadsBetweenReloadingAndReady) {
  NotifySocket notify(data_);
  ASSERT_TRUE(notify.bound());
  auto program = start({notify.env()});
  auto ready = notify.next(30s);
  ASSERT_TRUE(ready) << "no message; log: " << testing::PrintToString(program->logLines());
  EXPECT_EQ(*ready, "READY=1");
  e2e::writeRoom(data_, "books.yaml", "!books:x", "_books_x", "vote_path: books\n");
  ::kill(program->pid(), SIGHUP);
  auto reloading = notify.next(10s);
  ASSERT_TRUE(reloading) << testing::PrintToString(program->logLines());
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  auto again = notify.next(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "READY=1");
  EXPECT_TRUE(program->running());
  const auto lines = program->logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Reloaded the configuration in ") &&
           line.ends_with(" ms: 1 rooms added, 0 removed, 0 changed, 0 room files failed");
  })) << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ServiceTest, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& p) {
                           return std::string(p.param.name);
                         });

// roomfeed answers on the loopback addresses only; ballotbox on every
// address. 127.0.0.2 is on the loopback interface too, but only a listener on
// all addresses (0.0.0.0 or [::]) takes connections to it.
TEST(ListenAddressTest, RoomfeedOnLoopbackOnlyBallotboxEverywhere) {
  TempDir data("listen_e2e");
  e2e::writeRoom(data, "movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  auto roomfeed = e2e::startRoomfeed(data);
  ASSERT_TRUE(roomfeed);
  auto ballotbox = e2e::startBallotbox(data);
  ASSERT_TRUE(ballotbox);

  EXPECT_EQ(web::testing::get(e2e::kFeedPort, "/movies/subs").status, 200);
  if (hostHasIPv6Loopback()) {
    EXPECT_EQ(statusLine("::1", e2e::kFeedPort, "/movies/subs"), "HTTP/1.1 200 OK");
  }
  EXPECT_FALSE(connects("127.0.0.2", e2e::kFeedPort)) << "roomfeed listens beyond 127.0.0.1";

  EXPECT_TRUE(connects("127.0.0.1", e2e::kBallotPort));
  EXPECT_TRUE(connects("127.0.0.2", e2e::kBallotPort)) << "ballotbox no longer on every address";
  // The start line keeps its form.
  EXPECT_TRUE(roomfeed->waitForLog("roomfeed starting on :9080", 0ms));
}

// With --listen 127.0.0.1 each program's public port is on that address
// alone (a proxy on the same host in front of it): 127.0.0.2 and ::1 are
// refused. The operator's port stays where it was.
TEST(ListenAddressTest, ListenOptionKeepsThePublicPortToOneAddress) {
  TempDir data("listen_option_e2e");
  e2e::writeRoom(data, "movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  auto roomfeed = e2e::startRoomfeed(data, {"--listen", "127.0.0.1"});
  ASSERT_TRUE(roomfeed);
  auto ballotbox = e2e::startBallotbox(data, std::nullopt, {"--listen=127.0.0.1"});
  ASSERT_TRUE(ballotbox);
  for (uint16_t port : {e2e::kFeedPort, e2e::kBallotPort}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(connects("127.0.0.1", port));
    EXPECT_FALSE(connects("127.0.0.2", port)) << "listens beyond 127.0.0.1";
    if (hostHasIPv6Loopback()) {
      EXPECT_FALSE(connects("::1", port)) << "listens on ::1 too";
    }
  }
  EXPECT_EQ(statusLine("127.0.0.1", e2e::kBallotPort, "/movies/roomConfig"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(roomfeed->waitForLog("roomfeed starting on 127.0.0.1:9080", 0ms));
  EXPECT_TRUE(ballotbox->waitForLog("ballotbox starting on 127.0.0.1:9081", 0ms));
  for (uint16_t port : {e2e::kBallotOperatorPort, e2e::kFeedOperatorPort}) {
    EXPECT_TRUE(testutil::eventually([&] { return connects("127.0.0.1", port); })) << port;
  }
}

// Each program's operator port answers on 127.0.0.1 and nowhere else: not on
// 127.0.0.2, which only a listener on all addresses takes, nor on ::1.
TEST(ListenAddressTest, OperatorPortsOn127001Only) {
  TempDir data("operator_listen_e2e");
  e2e::writeRoom(data, "movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  auto roomfeed = e2e::startRoomfeed(data);
  ASSERT_TRUE(roomfeed);
  auto ballotbox = e2e::startBallotbox(data);
  ASSERT_TRUE(ballotbox);
  for (uint16_t port : {e2e::kBallotOperatorPort, e2e::kFeedOperatorPort}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(testutil::eventually([&] { return connects("127.0.0.1", port); }));
    EXPECT_EQ(statusLine("127.0.0.1", port, "/"), "HTTP/1.1 200 OK");
    EXPECT_FALSE(connects("127.0.0.2", port));
    if (hostHasIPv6Loopback()) {
      EXPECT_FALSE(connects("::1", port));
    }
  }
  // The voting routes are not on the operator's port.
  EXPECT_EQ(statusLine("127.0.0.1", e2e::kBallotOperatorPort, "/movies/getVotes"),
            "HTTP/1.1 404 Not Found");
}

// The threads of a running program by name, from /proc/<pid>/task/*/comm,
// numbers at the end of a name left out ("io 3" counts as "io").
std::map<std::string, int> threadNames(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                              std::to_string(pid) / "task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (auto space = name.find_last_of(' ');
        space != std::string::npos && space + 1 < name.size() &&
        name.find_first_not_of("0123456789", space + 1) == std::string::npos) {
      name.erase(space);
    }
    ++names[name];
  }
  return names;
}

int total(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

// Each program, started on 1, 2 and up to 8 CPUs (taskset, as an operator
// would) under a watchdog as systemd runs them, runs at most 2 threads per
// CPU plus 8, and the watchdog's and the one that takes the stop signals,
// once it has served some of every kind of request, and every thread but the
// first is named for its job.
TEST(ThreadsTest, TwoPerCpuPlusEightAtMostAndEachNamed) {
  const unsigned machine = std::thread::hardware_concurrency();
  for (unsigned cpus : {1u, 2u, std::min(8u, machine)}) {
    if (cpus > machine) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    TempDir data("threads");
    e2e::writeRoom(data, "movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    const std::string mask = "0-" + std::to_string(cpus - 1);
    // As systemd runs them, with the watchdog's thread.
    NotifySocket notify(data);
    const std::vector<std::string> env{notify.env(), "WATCHDOG_USEC=30000000"};
    Process roomfeed("/usr/bin/taskset", data.path() / "roomfeed",
                     {"-c", mask, (e2e::buildDir() / "roomfeed" / "roomfeed").string()}, env);
    ASSERT_TRUE(e2e::waitUntilServing(roomfeed, e2e::kFeedPort, "roomfeed"));
    std::filesystem::create_directories(data.path() / "ballotbox");
    std::filesystem::create_directory_symlink(
        std::filesystem::absolute(e2e::sourceDir()) / "ballotbox" / "htm",
        data.path() / "ballotbox" / "htm");
    Process ballotbox("/usr/bin/taskset", data.path() / "ballotbox",
                      {"-c", mask, (e2e::buildDir() / "ballotbox" / "ballotbox").string()}, env);
    ASSERT_TRUE(e2e::waitUntilServing(ballotbox, e2e::kBallotPort, "ballotbox"));
    ASSERT_TRUE(testutil::eventually([&] {
      return web::testing::post(e2e::kBallotPort, "/movies/getVotes",
                                R"({"voter_display_name":"Ana","selected_submission":"Moon"})")
                 .status == 200;
    }));
    web::testing::get(e2e::kFeedPort, "/movies/users");
    web::testing::get(e2e::kFeedOperatorPort, "/metrics");
    web::testing::post(e2e::kBallotPort, "/movies/matrixAuth",
                       R"({"access_token":"x","homeserver":"http://127.0.0.1:1"})");
    web::testing::post(e2e::kBallotPort, "/movies/matrixMyVote", R"({"session_token":"x"})");
    web::testing::get(e2e::kBallotOperatorPort, "/movies/results");
    for (auto [program, name] : {std::pair(&roomfeed, "roomfeed"), {&ballotbox, "ballotbox"}}) {
      const auto names = threadNames(program->pid());
      // The watchdog's thread, which runs only under systemd, comes on top.
      EXPECT_EQ(names.count("watchdog") ? names.at("watchdog") : 0, 1)
          << name << ": " << testing::PrintToString(names);
      EXPECT_EQ(names.count("signals") ? names.at("signals") : 0, 1)
          << name << ": " << testing::PrintToString(names);
      EXPECT_LE(total(names), static_cast<int>(2 * cpus + 8 + 2))
          << name << ": " << testing::PrintToString(names);
      // The main thread keeps the program's name; every other is named.
      EXPECT_EQ(names.count(name) ? names.at(name) : 0, 1)
          << name << ": " << testing::PrintToString(names);
    }
  }
}

}  // namespace
