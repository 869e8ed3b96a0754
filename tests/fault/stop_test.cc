// The graceful stop of the real programs (SIGTERM, SIGINT) and a restart
// through sockets passed as systemd passes a socket unit's: under 64 voting
// clients every request sent before the signal is answered, every vote
// answered 200 is stored, the program tells its notification socket
// "STOPPING=1" and exits 0; with passed sockets no connection is refused
// while one process ends and the next starts.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/string.hpp>

#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/notify_socket.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kClients = 64;
constexpr int kPerClient = 4;  // the members each client votes for in turn

// Every message the program sent to the notification socket so far.
std::vector<std::string> messages(e2e::NotifySocket& notify) {
  std::vector<std::string> all;
  while (auto message = notify.next(0ms)) all.push_back(*message);
  return all;
}

bool logged(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& line : lines) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

std::string voteRequest(const std::string& body) {
  return "POST /movies/getVotes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The selection "c<client> k<k>" of a client's k-th vote.
int voteNumber(const std::string& selection) {
  auto at = selection.find(" k");
  return at == std::string::npos ? -1 : std::stoi(selection.substr(at + 2));
}

// 64 clients voting without pause, each for its own four members in turn,
// each vote with a selection of its own, on kept-alive connections that they
// open again when an answer says "Connection: close" or none comes. A request
// written whole before the signal (signalSent) must be answered. A vote that
// got no answer is sent again on a new connection (as a browser does on a
// kept-alive connection that the server closed), up to 5 times; when a
// connection is refused the client ends, unless `keepConnecting`.
class Voters {
 public:
  explicit Voters(bool keepConnecting) : keepConnecting_(keepConnecting), tallies_(kClients) {
    for (int c = 0; c < kClients; ++c) threads_.emplace_back([this, c] { vote(c); });
  }
  ~Voters() { stop(); }

  void signalSent() { signalAt_.store(Clock::now().time_since_epoch().count()); }
  void stop() {
    stop_.store(true);
    threads_.clear();  // joined
  }
  int answered() const { return answered_.load(); }

  struct Tally {
    int unansweredBeforeSignal = 0;  // requests written before the signal
    int refused = 0;                 // connections refused
    int lost = 0;                    // votes never answered
    int closing = 0;                 // answers with "Connection: close"
    int resent = 0;                  // votes sent again after a connection closed unanswered
    std::vector<std::string> odd;    // answers other than 200, and why one did not come
    std::map<std::string, int> lastAnswered;  // member: the number of its last vote answered 200
    std::map<std::string, int> lastSent;      // member: the number of its last vote sent
  };
  // After stop().
  const std::vector<Tally>& tallies() const { return tallies_; }
  int sum(int Tally::*field) const {
    int n = 0;
    for (const Tally& t : tallies_) n += t.*field;
    return n;
  }

 private:
  void vote(int c) {
    Tally& t = tallies_[c];
    std::unique_ptr<web::testing::Connection> connection;
    for (int k = 0; !stop_.load(); ++k) {
      const std::string name = fault::memberName(c + kClients * (k % kPerClient));
      const std::string request =
          voteRequest(fault::voteBody(name, "c" + std::to_string(c) + " k" + std::to_string(k)));
      t.lastSent[name] = k;
      for (int attempt = 0;; ++attempt) {
        if (attempt == 5) {
          ++t.lost;
          break;
        }
        if (!connection) {
          connection = std::make_unique<web::testing::Connection>(e2e::kBallotPort, 30s);
          if (!connection->connected()) {
            connection.reset();
            ++t.refused;
            if (!keepConnecting_) return;
            std::this_thread::sleep_for(10ms);
            continue;
          }
        }
        const bool sent = connection->sendRaw(request);
        const auto sentAt = Clock::now().time_since_epoch().count();
        web::testing::Reply reply;
        if (sent) reply = connection->readReply();
        if (reply.status == 0) {
          if (sent && sentAt < signalAt_.load()) {
            ++t.unansweredBeforeSignal;
            t.odd.push_back("no answer: " + reply.error);
          }
          connection.reset();
          ++t.resent;
          continue;
        }
        if (boost::beast::iequals(reply.header("Connection"), "close")) {
          ++t.closing;
          connection.reset();
        }
        if (reply.status == 200) {
          t.lastAnswered[name] = k;
          answered_.fetch_add(1);
        } else {
          t.odd.push_back(std::to_string(reply.status) + " " + reply.body);
        }
        break;
      }
    }
  }

  const bool keepConnecting_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> signalAt_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<int> answered_{0};
  std::vector<Tally> tallies_;
  std::vector<std::jthread> threads_;  // last: they use the above
};

// Every vote answered 200 is stored: each member's stored vote is its last
// one answered or one sent after it.
void expectAnsweredVotesStored(const Voters& voters, const testutil::TempDir& data) {
  const auto stored = fault::storedVotes(fault::voteDB(data));
  int missing = 0;
  for (const Voters::Tally& t : voters.tallies()) {
    for (const auto& [name, k] : t.lastAnswered) {
      auto at = stored.find(name);
      const int storedK = at == stored.end() ? -1 : voteNumber(at->second);
      if (storedK < k || storedK > t.lastSent.at(name)) {
        ++missing;
        ADD_FAILURE() << name << ": answered 200 for k" << k << ", stored "
                      << (at == stored.end() ? "nothing" : at->second);
      }
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(fault::integrityCheck(fault::voteDB(data)), "ok");
}

void expectNoOddAnswers(const Voters& voters) {
  for (const Voters::Tally& t : voters.tallies()) {
    EXPECT_TRUE(t.odd.empty()) << testing::PrintToString(t.odd);
  }
}

std::unique_ptr<e2e::Process> startProgram(const testutil::TempDir& data,
                                           const std::string& program,
                                           const std::vector<std::string>& env,
                                           const std::vector<int>& passed = {}) {
  const fs::path binary = e2e::buildDir() / program / program;
  if (passed.empty())
    return std::make_unique<e2e::Process>(binary, data.path() / program, std::vector<std::string>{},
                                          env);
  // As systemd does after its fork: LISTEN_PID is the program's own process
  // id, which the shell has and keeps when it becomes the program.
  return std::make_unique<e2e::Process>(
      "/bin/sh", data.path() / program,
      std::vector<std::string>{"-c", "export LISTEN_PID=$$; exec \"$0\"", binary.string()}, env,
      passed);
}

TEST(StopTest, BallotboxSigtermUnder64VotingClientsAnswersEveryRequestAndStoresEveryVote) {
  testutil::TempDir data("fault_stop_votes");
  fault::writeRoom(data, kClients * kPerClient);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  e2e::NotifySocket notify(data);
  ASSERT_TRUE(notify.bound());
  auto ballot = startProgram(data, "ballotbox", {notify.env()});
  ASSERT_TRUE(e2e::waitUntilServing(*ballot, e2e::kBallotPort, "ballotbox"));
  ASSERT_TRUE(ballot->waitForLog(fault::fetchedLine(kClients * kPerClient), 30s));

  Voters voters(false);
  ASSERT_TRUE(testutil::eventually([&] { return voters.answered() >= 500; }, 60s));
  const Clock::time_point signalled = Clock::now();
  voters.signalSent();
  ASSERT_EQ(::kill(ballot->pid(), SIGTERM), 0);
  const auto exit = ballot->waitExit(15s);
  const double took = fault::secondsSince(signalled);
  voters.stop();
  fault::report("stop_sigterm_64_voters_s", took);
  fault::report("stop_sigterm_answers_closing", voters.sum(&Voters::Tally::closing));
  const auto lines = ballot->logLines();
  ASSERT_EQ(exit, std::optional<int>(0)) << testing::PrintToString(lines);
  EXPECT_LT(took, 10.5);

  EXPECT_EQ(voters.sum(&Voters::Tally::unansweredBeforeSignal), 0);
  expectNoOddAnswers(voters);
  // The requests under way when the stop began were answered, each closing
  // its connection.
  EXPECT_GT(voters.sum(&Voters::Tally::closing), 0);
  expectAnsweredVotesStored(voters, data);
  EXPECT_EQ(messages(notify), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_TRUE(logged(lines, "ballotbox stopping on SIGTERM")) << testing::PrintToString(lines);
  EXPECT_TRUE(logged(lines, "ballotbox stopped after ")) << testing::PrintToString(lines);
  EXPECT_FALSE(logged(lines, "Watchdog")) << testing::PrintToString(lines);
}

struct Stop {
  const char* program;
  int signal;
  const char* signalName;
};
void PrintTo(const Stop& s, std::ostream* os) { *os << s.program << " " << s.signalName; }

class StopSignalTest : public testing::TestWithParam<Stop> {};

// A kept-alive connection that waits for its next request is closed at once
// and a request whose body is still arriving is answered, closing its
// connection; the stop does not wait for idle clients.
TEST_P(StopSignalTest, ClosesIdleConnectionsAndAnswersTheRequestUnderWay) {
  const Stop& stop = GetParam();
  const bool ballotbox = std::string(stop.program) == "ballotbox";
  const uint16_t port = ballotbox ? e2e::kBallotPort : e2e::kFeedPort;
  testutil::TempDir data("fault_stop_idle");
  fault::writeRoom(data, 4);
  std::unique_ptr<e2e::Process> feed;
  if (ballotbox) {
    feed = e2e::startRoomfeed(data);
    ASSERT_TRUE(feed);
  }
  e2e::NotifySocket notify(data);
  ASSERT_TRUE(notify.bound());
  auto program = startProgram(data, stop.program, {notify.env()});
  ASSERT_TRUE(e2e::waitUntilServing(*program, port, stop.program));
  if (ballotbox) ASSERT_TRUE(program->waitForLog(fault::fetchedLine(4), 30s));

  web::testing::Connection idle(port, 10s);
  ASSERT_EQ(idle.get("/").version, 11u);
  // A request whose header and half its body have come: the rest follows
  // after the signal.
  const std::string body =
      ballotbox ? fault::voteBody(fault::memberName(1), "Arrival") : std::string(200, 'x');
  const std::string request =
      std::string(ballotbox ? "POST /movies/getVotes" : "POST /movies/users") +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto underWay = std::make_unique<web::testing::Connection>(port, 10s);
  ASSERT_TRUE(underWay->sendRaw(request + body.substr(0, body.size() / 2)));
  std::this_thread::sleep_for(200ms);

  const Clock::time_point signalled = Clock::now();
  ASSERT_EQ(::kill(program->pid(), stop.signal), 0);
  idle.readUntilClose(5s);
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_LT(fault::secondsSince(signalled), 2.0);
  // A new connection is refused: nothing listens any more.
  EXPECT_FALSE(web::testing::Connection(port, 2s).connected());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(underWay->sendRaw(body.substr(body.size() / 2)));
  const auto reply = underWay->readReply();
  underWay.reset();  // as a client does once the answer says "Connection: close"
  // roomfeed takes no POST: any answer will do.
  EXPECT_EQ(reply.status, ballotbox ? 200u : reply.status) << reply.error << reply.body;
  EXPECT_NE(reply.status, 0u) << reply.error;
  EXPECT_EQ(reply.header("Connection"), "close");

  const auto exit = program->waitExit(12s);
  const auto lines = program->logLines();
  ASSERT_EQ(exit, std::optional<int>(0)) << testing::PrintToString(lines);
  EXPECT_LT(fault::secondsSince(signalled), 5.0) << testing::PrintToString(lines);
  EXPECT_EQ(messages(notify), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_TRUE(logged(lines, std::string(stop.program) + " stopping on " + stop.signalName))
      << testing::PrintToString(lines);
  EXPECT_TRUE(logged(lines, std::string(stop.program) + " stopped after "))
      << testing::PrintToString(lines);
  if (ballotbox)
    EXPECT_EQ(fault::storedVotes(fault::voteDB(data))[fault::memberName(1)], "Arrival");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StopSignalTest,
    testing::Values(Stop{"ballotbox", SIGTERM, "SIGTERM"}, Stop{"ballotbox", SIGINT, "SIGINT"},
                    Stop{"roomfeed", SIGTERM, "SIGTERM"}, Stop{"roomfeed", SIGINT, "SIGINT"}),
    [](const auto& info) { return std::string(info.param.program) + "_" + info.param.signalName; });

// What systemd holds for a socket unit: listening sockets on 127.0.0.1, open
// in this process for the whole test, each passed to every program started
// with them.
class SocketUnit {
 public:
  void listen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = ok_ && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd, SOMAXCONN) == 0;
    // Above the descriptors the program gets them as (3, 4).
    fds_.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    ::close(fd);
  }
  ~SocketUnit() { fault::closeAll(fds_); }
  bool ok() const { return ok_; }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  bool ok_ = true;
};

// A restart as systemd does it with ballotbox.socket and
// ballotbox-operator.socket: the first process is stopped with SIGTERM while
// 64 clients vote, and once it has exited a second starts on the same
// sockets. Connections made meanwhile wait in the listening socket's queue:
// none is refused and every vote is answered.
TEST(StopTest, RestartThroughPassedSocketsRefusesNoConnectionUnder64VotingClients) {
  testutil::TempDir data("fault_stop_restart");
  fault::writeRoom(data, kClients * kPerClient);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  SocketUnit units;
  units.listen(e2e::kBallotPort);
  units.listen(e2e::kBallotOperatorPort);
  ASSERT_TRUE(units.ok());
  const std::vector<std::string> env{"LISTEN_FDS=2", "LISTEN_FDNAMES=public:operator"};
  auto first = startProgram(data, "ballotbox", env, units.fds());
  ASSERT_TRUE(e2e::waitUntilServing(*first, e2e::kBallotPort, "ballotbox"));
  ASSERT_TRUE(first->waitForLog(fault::fetchedLine(kClients * kPerClient), 30s));
  const auto firstStart = first->logLines();
  EXPECT_TRUE(logged(firstStart, "Serving the socket passed as \"public\" on port 9081"))
      << testing::PrintToString(firstStart);
  EXPECT_TRUE(logged(firstStart, "Serving the socket passed as \"operator\" on port 9082"))
      << testing::PrintToString(firstStart);

  Voters voters(true);
  ASSERT_TRUE(testutil::eventually([&] { return voters.answered() >= 500; }, 60s));
  const Clock::time_point signalled = Clock::now();
  voters.signalSent();
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  const auto exit = first->waitExit(15s);
  const auto firstLines = first->logLines();
  ASSERT_EQ(exit, std::optional<int>(0)) << testing::PrintToString(firstLines);
  const int answeredByFirst = voters.answered();
  auto second = startProgram(data, "ballotbox", env, units.fds());
  // The second process serves what waited, and then votes go on.
  EXPECT_TRUE(
      testutil::eventually([&] { return voters.answered() >= answeredByFirst + 500; }, 60s));
  const double gap = fault::secondsSince(signalled);
  voters.stop();
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  const auto secondExit = second->waitExit(15s);
  const auto secondLines = second->logLines();
  ASSERT_EQ(secondExit, std::optional<int>(0)) << testing::PrintToString(secondLines);
  fault::report("stop_restart_until_500_more_votes_s", gap);
  fault::report("stop_restart_votes_sent_again", voters.sum(&Voters::Tally::resent));
  fault::report("stop_restart_votes_answered", voters.answered());

  EXPECT_EQ(voters.sum(&Voters::Tally::refused), 0);
  EXPECT_EQ(voters.sum(&Voters::Tally::unansweredBeforeSignal), 0);
  EXPECT_EQ(voters.sum(&Voters::Tally::lost), 0);
  expectNoOddAnswers(voters);
  expectAnsweredVotesStored(voters, data);
  EXPECT_TRUE(logged(secondLines, "Serving the socket passed as \"public\" on port 9081"))
      << testing::PrintToString(secondLines);
}

}  // namespace
