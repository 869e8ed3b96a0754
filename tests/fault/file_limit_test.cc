// What ballotbox withstands at a low limit on open files: twice its connection
// cap in idle clients, half-sent request headers and uploads that trickle in,
// while a vote is in flight on an older connection and new clients come.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::kBallotPort;

using fault::secondsSince;

// The main listener's connection cap, from the operator port's metrics; 0
// when it is not there.
size_t connectionCap() {
  auto reply = web::testing::get(e2e::kBallotOperatorPort, "/metrics");
  const std::string key = "ballotbox_http_connection_cap{listener=\"main\"} ";
  size_t at = reply.body.find(key);
  return at == std::string::npos ? 0 : std::stoul(reply.body.substr(at + key.size()));
}

// The connections the main listener holds open now, from the operator port's
// metrics; -1 when it is not there.
long openConnections() {
  auto reply = web::testing::get(e2e::kBallotOperatorPort, "/metrics");
  const std::string key = "ballotbox_http_open_connections{listener=\"main\"} ";
  size_t at = reply.body.find(key);
  return at == std::string::npos ? -1 : std::stol(reply.body.substr(at + key.size()));
}

// A vote request whose last byte is still to be sent.
std::string voteRequest(int member) {
  std::string body = fault::voteBody(fault::memberName(member), "Arrival");
  return "POST /movies/getVotes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the last byte of the vote in flight on fd and reads its answer's header.
std::string endVote(int fd, const std::string& vote) {
  if (!fault::sendAll(fd, vote.substr(vote.size() - 1))) return "send failed";
  std::string answer;
  auto deadline = Clock::now() + 10s;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// The log lines that contain `text`.
size_t linesWith(const e2e::Process& p, const std::string& text) {
  auto lines = p.logLines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

class FileLimit : public testing::TestWithParam<unsigned> {
 protected:
  testutil::TempDir data_{"fault_files"};
};

TEST_P(FileLimit, TwiceTheCapInIdleClientsLeavesVotesAndNewClientsServed) {
  const unsigned files = GetParam();
  const int members = 50;
  fault::writeRoom(data_, members);
  auto feed = e2e::startRoomfeed(data_);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data_, files);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(members), 0ms); }));
  const size_t cap = connectionCap();
  ASSERT_GT(cap, 0u);
  ASSERT_LT(cap, files);
  const size_t idle = 2 * cap * static_cast<size_t>(fault::scale());
  const size_t halfSent = cap / 2;
  const size_t uploads = cap;  // twice what bodies in progress may hold
  fault::raiseOpenFiles(idle + halfSent + uploads + 1024);

  // The vote, on the oldest connection: all of it but its last byte.
  std::vector<int> fds;
  const std::string vote = voteRequest(1);
  int voter = fault::connectRaw(kBallotPort);
  ASSERT_GE(voter, 0);
  ASSERT_TRUE(fault::sendAll(voter, vote.substr(0, vote.size() - 1)));
  // The vote is read (its body begun) before the flood: a request still
  // unread when more than the cap arrive may be closed like any other.
  std::this_thread::sleep_for(500ms);
  // Uploads that send a byte of their body every few seconds, half-sent
  // headers, then the idle clients.
  const std::string upload =
      "POST /movies/getVotes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{";
  std::vector<int> slow, half, quiet;
  for (size_t i = 0; i < uploads; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << "upload " << i << ": " << std::strerror(errno);
    fault::sendAll(fd, upload);
    slow.push_back(fd);
  }
  for (size_t i = 0; i < halfSent; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << "header " << i << ": " << std::strerror(errno);
    fault::sendAll(fd, "POST /movies/getVotes HTTP/1.1\r\nHost: x\r\nX-Slow: a");
    half.push_back(fd);
  }
  const auto flooded = Clock::now();
  for (size_t i = 0; i < idle; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << "idle " << i << ": " << std::strerror(errno);
    quiet.push_back(fd);
  }

  // The uploads trickle on for a while, beside new clients voting.
  int newServed = 0, newTried = 0;
  double slowest = 0;
  std::string voteAnswer;
  for (int round = 0; round < 3 * fault::scale(); ++round) {
    std::this_thread::sleep_for(3s);
    for (int fd : slow) fault::sendAll(fd, " ");
    for (int fd : half) fault::sendAll(fd, "a");
    // The vote in flight ends amid all this (well within its body's 30 s),
    // and is answered.
    if (round == 0) voteAnswer = endVote(voter, vote);
    for (int i = 0; i < 4; ++i) {
      auto start = Clock::now();
      web::testing::Connection c(kBallotPort, 5s);
      auto reply = c.request(boost::beast::http::verb::post, "/movies/getVotes",
                             fault::voteBody(fault::memberName(10 + newTried), "Arrival"));
      ++newTried;
      newServed += reply.status == 200 ? 1 : 0;
      EXPECT_EQ(reply.status, 200)
          << files << " files, new client " << newTried << ": " << reply.error << reply.body;
      slowest = std::max(slowest, secondsSince(start));
    }
  }
  const double seconds = secondsSince(flooded);
  EXPECT_TRUE(voteAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << voteAnswer;

  // Bodies in progress held at most half the cap.
  size_t uploadsOpen = 0;
  for (int fd : slow) uploadsOpen += fault::closedByPeer(fd) ? 0 : 1;
  EXPECT_LE(uploadsOpen, std::max<size_t>(1, cap / 2));
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data_)).size(), static_cast<size_t>(newTried + 1));
  EXPECT_EQ(linesWith(*ballot, "Failed to save vote"), 0u);
  EXPECT_EQ(linesWith(*ballot, "unable to open database file"), 0u);
  // No flood of failed accepts: at most one line a second, if any.
  const size_t acceptLines = linesWith(*ballot, "HTTP accept failed");
  EXPECT_LE(acceptLines, static_cast<size_t>(seconds) + 1);
  EXPECT_TRUE(ballot->running());

  fault::closeAll(slow);
  fault::closeAll(half);
  fault::closeAll(quiet);
  ::close(voter);
  const std::string at = std::to_string(files) + "files";
  fault::report(at + ".cap", static_cast<double>(cap));
  fault::report(at + ".idle", static_cast<double>(idle));
  fault::report(at + ".uploads_open", static_cast<double>(uploadsOpen));
  fault::report(at + ".new_clients_served", newServed);
  fault::report(at + ".slowest_new_vote_seconds", slowest);
  fault::report(at + ".accept_failed_lines", static_cast<double>(acceptLines));
}

INSTANTIATE_TEST_SUITE_P(Files, FileLimit, testing::Values(256u, 512u, 1024u),
                         testing::PrintToStringParamName());

// At limits on open files far below what the program would keep free for its
// own files, the cap takes no more than half of what is not open at start:
// voters on kept-alive connections and on new ones, as many at once as the
// cap, are all served, none of their connections reset, and no accept fails.
// A limit that leaves room for fewer than 4 connections ends the start with a
// message that says how far to raise it. (Much lower limits end the start
// too, as an event loop or a thread cannot be made; under the sanitizers
// their own checks then fail first, as they did now and then at 36, so those
// are not tried here.)
class LowFileLimit : public testing::TestWithParam<unsigned> {
 protected:
  testutil::TempDir data_{"fault_low_files"};
};

TEST_P(LowFileLimit, ServesVotersWithinWhatIsLeftOrSaysSoAtStart) {
  const unsigned files = GetParam();
  const int members = 20;
  fault::writeRoom(data_, members);
  auto feed = e2e::startRoomfeed(data_);
  ASSERT_TRUE(feed);
  // Started without waiting, to read a start that fails.
  const std::filesystem::path binary = e2e::buildDir() / "ballotbox" / "ballotbox";
  e2e::Process ballot("/usr/bin/prlimit", data_.path() / "ballotbox",
                      {"--nofile=" + std::to_string(files), "--", binary.string()});
  bool serving = false;
  std::optional<int> exit;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        exit = ballot.waitExit(20ms);
        if (exit) return true;
        web::testing::Connection c(kBallotPort, 2s);
        serving = c.connected() && c.get("/").status != 0;
        return serving;
      },
      30s));
  std::string log;
  for (const std::string& line : ballot.logLines()) log += line + "\n";
  // 48 leaves room enough here; below, the start may end (at 40, about 32
  // of the files are open at start, and the cap would be 2 to 4).
  if (files >= 48) ASSERT_TRUE(serving) << log;
  if (!serving) {
    // Too low to serve: the start says so, and how far to raise it.
    EXPECT_NE(exit, std::optional<int>(0));
    EXPECT_NE(log.find("open files leaves room for"), std::string::npos) << log;
    EXPECT_NE(log.find("raise it to at least"), std::string::npos) << log;
    fault::report(std::to_string(files) + "files.refused_start", 1);
    return;
  }
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot.waitForLog(fault::fetchedLine(members), 0ms); }));
  const size_t cap = connectionCap();
  ASSERT_GE(cap, 4u) << log;
  ASSERT_LT(cap, files);
  // Votes on as many kept-alive connections at once as the cap, each voting
  // again and again, and beside them votes on connections of their own.
  int served = 0, tried = 0;
  std::string failure;
  for (int round = 0; round < 5 * fault::scale(); ++round) {
    // Each time as many as the cap come, the connections before them (the
    // start's probe, the last round's new voter) are no longer counted.
    EXPECT_TRUE(testutil::eventually([] { return openConnections() == 0; }));
    std::vector<std::unique_ptr<web::testing::Connection>> kept;
    for (size_t i = 0; i < cap; ++i)
      kept.push_back(std::make_unique<web::testing::Connection>(kBallotPort, 5s));
    for (int again = 0; again < 3; ++again) {
      for (size_t i = 0; i < kept.size(); ++i) {
        const int member = static_cast<int>(i) % members;
        auto reply = kept[i]->request(boost::beast::http::verb::post, "/movies/getVotes",
                                      fault::voteBody(fault::memberName(member), "Arrival"));
        ++tried;
        if (reply.status == 200) {
          ++served;
        } else if (failure.empty()) {
          failure = "kept " + std::to_string(i) + ": " + reply.error + reply.body;
        }
      }
    }
    kept.clear();
    EXPECT_TRUE(testutil::eventually([] { return openConnections() == 0; }));
    auto reply = web::testing::post(kBallotPort, "/movies/getVotes",
                                    fault::voteBody(fault::memberName(round % members), "Moon"));
    ++tried;
    if (reply.status == 200) {
      ++served;
    } else if (failure.empty()) {
      failure = "new: " + reply.error + reply.body;
    }
  }
  EXPECT_EQ(served, tried) << files << " files, cap " << cap << ": " << failure;
  EXPECT_EQ(linesWith(ballot, "HTTP accept failed"), 0u);
  EXPECT_EQ(linesWith(ballot, "unable to open database file"), 0u);
  if (cap < 16) EXPECT_EQ(linesWith(ballot, "Connections capped at"), 1u) << log;
  EXPECT_TRUE(ballot.running());
  const std::string at = std::to_string(files) + "files";
  fault::report(at + ".cap", static_cast<double>(cap));
  fault::report(at + ".votes_served", served);
  fault::report(at + ".votes_tried", tried);
}

INSTANTIATE_TEST_SUITE_P(Files, LowFileLimit, testing::Values(40u, 48u, 56u, 64u, 72u, 96u),
                         testing::PrintToStringParamName());

}  // namespace
