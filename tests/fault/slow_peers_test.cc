// What ballotbox withstands from slow and silent peers, tried on the real
// programs: request bodies that trickle in, thousands of idle connections and
// unfinished request headers, and homeservers that accept connections and
// never answer, under one name or many.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/fault/silent_server.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::kBallotPort;

using fault::secondsSince;

// A display-name vote on a fresh connection, and how long its answer took.
struct Timed {
  web::testing::Reply reply;
  double seconds = 0;
};
Timed timedVote(int member, const std::string& selection) {
  auto start = Clock::now();
  web::testing::Connection connection(kBallotPort, 5s);
  auto reply = connection.request(boost::beast::http::verb::post, "/movies/getVotes",
                                  fault::voteBody(fault::memberName(member), selection));
  return {std::move(reply), secondsSince(start)};
}

// The room with its programs running and its members fetched.
class Running : public testing::Test {
 protected:
  void start(int members, const std::string& extraYaml = "") {
    fault::writeRoom(data_, members, extraYaml);
    feed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(feed_);
    ballot_ = e2e::startBallotbox(data_);
    ASSERT_TRUE(ballot_);
    ASSERT_TRUE(testutil::eventually(
        [&] { return ballot_->waitForLog(fault::fetchedLine(members), 0ms); }));
  }
  // A voter beside the load: answered 200, within a second.
  void expectVoterServed(int member, const std::string& selection) {
    auto v = timedVote(member, selection);
    EXPECT_EQ(v.reply.status, 200) << v.reply.error << v.reply.body;
    EXPECT_LT(v.seconds, 1.0) << selection;
    fault::report(selection + ".voter_seconds", v.seconds);
  }

  testutil::TempDir data_{"fault_peers"};
  std::unique_ptr<e2e::Process> feed_;
  std::unique_ptr<e2e::Process> ballot_;
};

// A request body must be complete 30 s after its header, however steadily its
// bytes trickle in.
TEST_F(Running, TricklingBodiesEndAtTheBodyDeadlineAndVotersGoOn) {
  const int tricklers = 20 * fault::scale();
  fault::raiseOpenFiles(tricklers + 256);
  ASSERT_NO_FATAL_FAILURE(start(10));
  // Each announces 1 MiB and then sends a byte every two seconds: never idle
  // long enough for a per-read time limit, far too slow to finish.
  const std::string header =
      "POST /movies/getVotes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n{";
  std::vector<int> fds;
  for (int i = 0; i < tricklers; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fault::sendAll(fd, header));
    fds.push_back(fd);
  }
  const auto headersSent = Clock::now();
  std::vector<double> endedAt(fds.size(), -1);
  size_t left = fds.size();
  for (int tick = 0; left > 0 && secondsSince(headersSent) < 45; ++tick) {
    std::this_thread::sleep_for(2s);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (endedAt[i] >= 0) continue;
      if (fault::closedByPeer(fds[i]) || !fault::sendAll(fds[i], " ")) {
        endedAt[i] = secondsSince(headersSent);
        --left;
      }
    }
    if (tick == 1 || tick == 8) expectVoterServed(tick, "trickle" + std::to_string(tick));
  }
  // Each ends 30 s after its header, give or take the two seconds between
  // looks and some slack.
  double last = 0;
  int stillOpen = 0;
  int late = 0;
  for (double at : endedAt) {
    stillOpen += at < 0 ? 1 : 0;
    late += at >= 34 ? 1 : 0;
    last = std::max(last, at);
  }
  EXPECT_EQ(stillOpen, 0) << "of " << tricklers << " still open after 45 s";
  EXPECT_EQ(late, 0) << "of " << tricklers << " ended after 34 s";
  fault::closeAll(fds);
  expectVoterServed(0, "trickle.after");
  EXPECT_TRUE(ballot_->running());
  fault::report("trickle.connections", tricklers);
  fault::report("trickle.last_closed_seconds", last);
}

TEST_F(Running, ThousandsOfIdleConnectionsAndSlowHeadersLeaveAVoterServed) {
  const int idle = 3000 * fault::scale();
  const int slow = 1000 * fault::scale();
  const rlim_t files = fault::raiseOpenFiles(idle + slow + 1024);
  ASSERT_GE(files, static_cast<rlim_t>(idle + slow + 256)) << "open-file limit too low";
  ASSERT_NO_FATAL_FAILURE(start(10));

  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << "idle connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  // Slow headers: a request line and a field begun, never finished.
  for (int i = 0; i < slow; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << "slow connection " << i << ": " << std::strerror(errno);
    ASSERT_TRUE(fault::sendAll(fd, "POST /movies/getVotes HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
    fds.push_back(fd);
  }
  // The first voter may queue behind the accepts of the burst just made; it
  // is answered, and its time is shown, not held to a second.
  auto first = timedVote(1, "idle.first");
  EXPECT_EQ(first.reply.status, 200) << first.reply.error << first.reply.body;
  fault::report("idle.first.voter_seconds", first.seconds);
  // The slow ones go on dribbling their header; voters go on being served.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = idle; i < fds.size(); ++i) fault::sendAll(fds[i], "a");
    expectVoterServed(2 + round, "idle.round" + std::to_string(round));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(web::testing::get(kBallotPort, "/movies/roomConfig").status, 200);
  EXPECT_TRUE(ballot_->running());
  fault::closeAll(fds);
  expectVoterServed(6, "idle.after");
  fault::report("idle.connections", idle);
  fault::report("idle.slow_headers", slow);
}

// Everything the server sent on fd until it closed the connection or
// `deadline` passed.
std::string readUntilClose(int fd, Clock::time_point deadline) {
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A sign-in request for the room over a connection of its own, closed after
// the answer.
std::string signInRequest(const std::string& accessToken, const std::string& homeserver) {
  const std::string body =
      "{\"access_token\":\"" + accessToken + "\",\"homeserver\":\"" + homeserver + "\"}";
  return "POST /movies/matrixAuth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool isFailedExchange(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 502 ") &&
         answer.ends_with("\r\n\r\nFailed to reach homeserver\n");
}

// What the stalled sign-ins were answered, each read until its connection
// closes: how many got the 502, the first other answer, and the seconds from
// `sent` to the last answer.
struct StalledAnswers {
  int failed = 0;
  std::string other;
  double lastAnswered = 0;
};

StalledAnswers readStalled(const std::vector<int>& fds, Clock::time_point sent) {
  StalledAnswers answers;
  for (int fd : fds) {
    auto got = readUntilClose(fd, sent + 30s);
    answers.lastAnswered = std::max(answers.lastAnswered, secondsSince(sent));
    const bool is502 = isFailedExchange(got);
    answers.failed += is502 ? 1 : 0;
    if (!is502 && answers.other.empty())
      answers.other = got.empty() ? "(nothing)" : got.substr(0, 300);
  }
  return answers;
}

// Sign-ins waiting on a homeserver hold no thread, and only a few of them
// wait per host, so a sign-in at the room's own homeserver never queues
// behind them. The two homeservers are two hosts: the room's at 127.0.0.1,
// the silent one named "localhost", both names the address check lets reach
// the loopback host.
TEST_F(Running, StallingHomeserverHoldsUpNoOtherSignIn) {
  const int stalled = 1000 * fault::scale();
  fault::raiseOpenFiles(2 * stalled + 512);
  matrix::testkit::FakeHomeserver good;
  good.addUser("access-v0", fault::memberID(0));
  fault::SilentServer silent;
  ASSERT_NO_FATAL_FAILURE(start(10, "homeserver: " + good.baseUrl() + "\n"));

  const std::string request = signInRequest("stalled", silent.baseUrl("localhost"));
  std::vector<int> fds;
  const auto sent = Clock::now();
  for (int i = 0; i < stalled; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    ASSERT_TRUE(fault::sendAll(fd, request));
    fds.push_back(fd);
  }
  const double allSentAfter = secondsSince(sent);
  // The silent homeserver holds the few exchanges that run for its host.
  EXPECT_TRUE(testutil::eventually([&] { return silent.accepted() >= 1; }, 5s));

  auto start = Clock::now();
  web::testing::Connection connection(kBallotPort, 15s);
  auto signedIn = connection.request(
      boost::beast::http::verb::post, "/movies/matrixAuth",
      "{\"access_token\":\"access-v0\",\"homeserver\":\"" + good.baseUrl() + "\"}");
  const double signInSeconds = secondsSince(start);
  EXPECT_EQ(signedIn.status, 200) << signedIn.error << signedIn.body;
  EXPECT_NE(signedIn.body.find("\"display_name\":\"" + fault::memberName(0) + "\""),
            std::string::npos)
      << signedIn.body;
  // The goal is a second; the limit leaves room for a busy machine.
  EXPECT_LT(signInSeconds, 5.0);
  expectVoterServed(1, "stall");

  // Each stalled one is answered 502 at the latest at the homeserver time limit
  // of 10 s from its arrival: at once when its host's places are taken.
  const StalledAnswers answers = readStalled(fds, sent);
  fault::closeAll(fds);
  EXPECT_EQ(answers.failed, stalled) << "another answer: " << answers.other;
  EXPECT_LT(answers.lastAnswered, allSentAfter + 10 + 5);
  // Only the few that ran for its host ever reached the silent homeserver.
  EXPECT_LE(silent.accepted(), matrix::kRunningPerHost + matrix::kWaitingPerHost);
  EXPECT_TRUE(ballot_->running());
  fault::report("stall.signins_in_flight", stalled);
  fault::report("stall.all_sent_seconds", allSentAfter);
  fault::report("stall.good_signin_seconds", signInSeconds);
  fault::report("stall.last_answered_seconds", answers.lastAnswered);
  fault::report("stall.homeserver_connections", static_cast<double>(silent.accepted()));
}

// Gives the loopback interface the network 198.51.100.0/24 (a range kept for
// documentation, which the homeserver address check does not refuse): every
// address in it then reaches this machine. Only in a network namespace of the
// test's own.
bool addStallNetwork() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto set = [&](unsigned long request, const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    std::memcpy(&ifr.ifr_addr, &in, sizeof in);
    return ::ioctl(fd, request, &ifr) == 0;
  };
  const bool ok = set(SIOCSIFADDR, "198.51.100.1") && set(SIOCSIFNETMASK, "255.255.255.0");
  ::close(fd);
  return ok;
}

// /etc/hosts replaced, in the test's own mount namespace, by a file that
// names the given hosts as well; put back when it goes.
class HostsFile {
 public:
  explicit HostsFile(const testutil::TempDir& dir, const std::string& lines) {
    dir.write("hosts", "127.0.0.1 localhost\n::1 localhost\n" + lines);
    const std::string path = (dir.path() / "hosts").string();
    mounted_ = ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  }
  ~HostsFile() {
    if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

// A value of ballotbox's /metrics on the operator's port, or -1.
double metric(const std::string& name) {
  web::testing::Connection connection(9082, 5s);
  auto reply = connection.request(boost::beast::http::verb::get, "/metrics", "");
  const std::string line = "\n" + name + " ";
  const size_t at = reply.body.find(line);
  if (at == std::string::npos) return -1;
  return std::atof(reply.body.c_str() + at + line.size());
}

// The room's own homeserver keeps places that no other homeserver takes, and
// the bounds for the others count per address: a thousand sign-ins stalled at
// 100 names of one address and at 20 more addresses leave the room's
// homeserver signing in at once. The addresses that kept timing out are then
// refused at once for their back-off, without a connection.
TEST_F(Running, StallingHomeserversUnderManyNamesAndAddressesLeaveTheRoomsHomeserver) {
  if (!fault::ownNetworkNamespace || !fault::ownMountNamespace)
    GTEST_SKIP() << "needs network and mount namespaces of its own";
  ASSERT_TRUE(addStallNetwork()) << std::strerror(errno);
  constexpr int kNames = 100, kAddresses = 20;
  std::string hostLines = "198.51.100.1";
  for (int i = 0; i < kNames; ++i) hostLines += " n" + std::to_string(i) + ".stall.test";
  testutil::TempDir etc("fault_hosts");
  HostsFile hosts(etc, hostLines + "\n");
  ASSERT_TRUE(hosts.mounted()) << std::strerror(errno);

  const int stalled = 1000 * fault::scale();
  fault::raiseOpenFiles(2 * stalled + 512);
  matrix::testkit::FakeHomeserver good;
  good.addUser("access-v0", fault::memberID(0));
  good.addUser("access-v2", fault::memberID(2));
  fault::SilentServer silent(INADDR_ANY);
  ASSERT_NO_FATAL_FAILURE(start(10, "homeserver: " + good.baseUrl() + "\n"));
  const std::string port = silent.baseUrl("").substr(std::string("http://:").size());
  // Half at the names of 198.51.100.1, half at 198.51.100.10 to .29.
  auto stalledHomeserver = [&](int i) {
    if (i % 2 == 0) return "http://n" + std::to_string(i / 2 % kNames) + ".stall.test:" + port;
    return "http://198.51.100." + std::to_string(10 + i / 2 % kAddresses) + ":" + port;
  };

  std::vector<int> fds;
  const auto sent = Clock::now();
  for (int i = 0; i < stalled; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    ASSERT_TRUE(fault::sendAll(fd, signInRequest("stalled", stalledHomeserver(i))));
    fds.push_back(fd);
  }
  const double allSentAfter = secondsSince(sent);
  EXPECT_TRUE(testutil::eventually([&] { return silent.accepted() >= 64; }, 5s))
      << silent.accepted();

  auto signIn = [&](const std::string& token, int member) {
    auto start = Clock::now();
    web::testing::Connection connection(kBallotPort, 15s);
    auto signedIn = connection.request(
        boost::beast::http::verb::post, "/movies/matrixAuth",
        "{\"access_token\":\"" + token + "\",\"homeserver\":\"" + good.baseUrl() + "\"}");
    const double seconds = secondsSince(start);
    EXPECT_EQ(signedIn.status, 200) << signedIn.error << signedIn.body;
    EXPECT_NE(signedIn.body.find("\"display_name\":\"" + fault::memberName(member) + "\""),
              std::string::npos)
        << signedIn.body;
    EXPECT_LT(seconds, 1.0);
    return seconds;
  };
  const double signInSeconds = signIn("access-v0", 0);
  expectVoterServed(1, "stall");

  // Each stalled one is answered 502 at the latest at the time limit of 10 s
  // from its arrival: at once when its address's places are taken.
  const StalledAnswers answers = readStalled(fds, sent);
  fault::closeAll(fds);
  EXPECT_EQ(answers.failed, stalled) << "another answer: " << answers.other;
  EXPECT_LT(answers.lastAnswered, allSentAfter + 10 + 5);
  // However many names, each address was reached by only a few.
  const size_t connections = silent.accepted();
  EXPECT_LE(connections, (1 + kAddresses) * (matrix::kRunningPerPeer + matrix::kWaitingPerPeer));

  // The address of the hundred names timed out in a row: during its back-off
  // a sign-in there is answered at once, under any of its names, and reaches
  // nothing.
  for (int i : {0, 2, 4, 6}) {
    auto start = Clock::now();
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fault::sendAll(fd, signInRequest("again", stalledHomeserver(100 + i))));
    auto got = readUntilClose(fd, Clock::now() + 5s);
    ::close(fd);
    EXPECT_TRUE(isFailedExchange(got)) << got.substr(0, 300);
    EXPECT_LT(secondsSince(start), 1.0) << i;
  }
  EXPECT_EQ(silent.accepted(), connections);
  EXPECT_GE(metric("ballotbox_homeserver_exchanges_backed_off_total"), 4);
  const double secondSignInSeconds = signIn("access-v2", 2);
  EXPECT_TRUE(ballot_->running());
  fault::report("stall_many.signins_in_flight", stalled);
  fault::report("stall_many.all_sent_seconds", allSentAfter);
  fault::report("stall_many.good_signin_seconds", signInSeconds);
  fault::report("stall_many.good_signin_after_seconds", secondSignInSeconds);
  fault::report("stall_many.last_answered_seconds", answers.lastAnswered);
  fault::report("stall_many.homeserver_connections", static_cast<double>(connections));
}

}  // namespace
