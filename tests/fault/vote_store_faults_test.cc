// What the vote database withstands, tried on the real programs: ballotbox
// killed with SIGKILL while many clients vote, and a vote database whose file
// system is full.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::kBallotPort;

// What a client knows of one voter's vote after a round: the selection last
// answered 200, and the one sent after it that got no answer (the kill came
// first), which may or may not have been stored.
struct Known {
  std::optional<std::string> answered;
  std::optional<std::string> unanswered;
};

struct ClientResult {
  std::map<std::string, Known> votes;
  int answered = 0;
  std::vector<std::string> odd;  // answers that are neither 200 nor "no answer"
};

// Votes over one kept-alive connection, for the names i with i % clients ==
// client in turn, until a request gets no answer; the selections name the
// round and the request, so every one is distinct.
ClientResult voteUntilCut(int round, int client, int clients, int members,
                          std::atomic<int>& answered) {
  ClientResult result;
  web::testing::Connection connection(kBallotPort, 5s);
  for (int k = 0;; ++k) {
    const int i = client + clients * (k % (members / clients));
    const std::string name = fault::memberName(i);
    const std::string selection =
        "r" + std::to_string(round) + " c" + std::to_string(client) + " k" + std::to_string(k);
    auto reply = connection.request(boost::beast::http::verb::post, "/movies/getVotes",
                                    fault::voteBody(name, selection));
    if (reply.status == 0) {
      result.votes[name].unanswered = selection;
      return result;
    }
    if (reply.status != 200) {
      result.odd.push_back(std::to_string(reply.status) + " " + reply.body);
      return result;
    }
    result.votes[name] = Known{selection, std::nullopt};
    ++result.answered;
    answered.fetch_add(1);
  }
}

TEST(VoteStoreFaults, SigkillAmidManyVotersLosesNoAnsweredVote) {
  const int rounds = 3 * fault::scale();
  const int clients = 24;
  const int members = clients * 20;
  testutil::TempDir data("fault_sigkill");
  fault::writeRoom(data, members);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);

  std::map<std::string, std::string> expected;  // name to the latest stored selection
  std::mt19937 random(20261220);
  int answeredInAll = 0;
  int unansweredInAll = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ballot = e2e::startBallotbox(data);
    ASSERT_TRUE(ballot);
    ASSERT_TRUE(
        testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(members), 0ms); }));
    // What survived the last kill is what the server starts from.
    EXPECT_EQ(fault::storedVotes(fault::voteDB(data)), expected);

    std::atomic<int> answered{0};
    std::vector<ClientResult> results(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back(
          [&, c] { results[c] = voteUntilCut(round, c, clients, members, answered); });
    }
    // Kill at a different point of the stream each round, once votes flow.
    const int killAfter = 300 + static_cast<int>(random() % 700);
    ASSERT_TRUE(testutil::eventually([&] { return answered.load() >= killAfter; }, 60s));
    ballot->kill();
    for (auto& t : threads) t.join();

    EXPECT_EQ(fault::integrityCheck(fault::voteDB(data)), "ok");
    const auto stored = fault::storedVotes(fault::voteDB(data));
    for (const auto& r : results) {
      EXPECT_TRUE(r.odd.empty()) << testing::PrintToString(r.odd);
      answeredInAll += r.answered;
      for (const auto& [name, known] : r.votes) {
        auto it = stored.find(name);
        const std::string got = it == stored.end() ? "(none)" : it->second;
        const bool isAnswered = known.answered && got == *known.answered;
        const bool isUnanswered = known.unanswered && got == *known.unanswered;
        if (known.unanswered) ++unansweredInAll;
        // Without an answered vote this round, what stood before may stand.
        const bool isEarlier =
            !known.answered && got == (expected.contains(name) ? expected[name] : "(none)");
        EXPECT_TRUE(isAnswered || isUnanswered || isEarlier)
            << name << " holds " << got << "; answered 200: " << known.answered.value_or("-")
            << ", unanswered: " << known.unanswered.value_or("-");
      }
    }
    // Names no client voted for this round keep their votes.
    for (const auto& [name, selection] : expected) {
      bool touched = false;
      for (const auto& r : results) touched = touched || r.votes.contains(name);
      if (touched) continue;
      EXPECT_EQ(stored.count(name) ? stored.at(name) : "(none)", selection) << name;
    }
    expected = stored;
  }
  fault::report("sigkill.rounds", rounds);
  fault::report("sigkill.clients", clients);
  fault::report("sigkill.answered_votes", answeredInAll);
  fault::report("sigkill.unanswered_at_kill", unansweredInAll);
}

// The pid of the program running the binary `exe` in the directory `cwd`.
std::optional<pid_t> pidOf(const fs::path& exe, const fs::path& cwd) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto e = fs::read_symlink(entry.path() / "exe", ec);
    if (ec) continue;
    auto d = fs::read_symlink(entry.path() / "cwd", ec);
    if (ec || e != fs::canonical(exe) || d != fs::canonical(cwd)) continue;
    return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

// Room for the vote database that can be taken away and given back: a small
// tmpfs holding the file (behind a link at its usual path) when this test has
// a mount namespace of its own, else a file size limit on ballotbox.
class ScarceSpace {
 public:
  explicit ScarceSpace(const testutil::TempDir& data) : data_(data) {
    useTmpfs_ = fault::ownMountNamespace && std::getenv("FAULT_NO_TMPFS") == nullptr;
    if (!useTmpfs_) {
      // A write beyond the limit then fails with EFBIG instead of killing the
      // writer; ballotbox inherits the ignored signal.
      ::signal(SIGXFSZ, SIG_IGN);
      return;
    }
    mount_ = data.path() / "small";
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
      return;
    }
    fs::create_symlink(mount_ / "votes.db", fault::voteDB(data));
  }
  ~ScarceSpace() {
    if (useTmpfs_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  bool tmpfs() const { return useTmpfs_; }

  // Takes the room away: fills the tmpfs to the last byte, or limits
  // ballotbox's files to one byte.
  void fill() {
    if (useTmpfs_) {
      std::ofstream out(mount_ / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (out.write(block.data(), block.size()) && out.flush()) {
      }
      out.clear();
      for (int i = 0; i < 4096 && out.put('x') && out.flush(); ++i) {
      }
      return;
    }
    setLimit(1);
  }

  // Gives the room back.
  void free() {
    if (useTmpfs_) {
      fs::remove(mount_ / "filler");
      return;
    }
    setLimit(RLIM_INFINITY);
  }

 private:
  void setLimit(rlim_t bytes) {
    auto pid = pidOf(e2e::buildDir() / "ballotbox" / "ballotbox", data_.path() / "ballotbox");
    ASSERT_TRUE(pid) << "ballotbox not found";
    rlimit old{};
    ASSERT_EQ(::prlimit(*pid, RLIMIT_FSIZE, nullptr, &old), 0) << std::strerror(errno);
    rlimit limit{bytes, old.rlim_max};
    ASSERT_EQ(::prlimit(*pid, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }

  const testutil::TempDir& data_;
  bool useTmpfs_ = false;
  fs::path mount_;
};

TEST(VoteStoreFaults, FullFileSystemRefusesVotesWith500AndLosesNothing) {
  const int members = 60;
  const int before = 200 * fault::scale();
  testutil::TempDir data("fault_full");
  fault::writeRoom(data, members);
  ScarceSpace space(data);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(members), 0ms); }));

  auto vote = [](int i, const std::string& selection) {
    return web::testing::post(kBallotPort, "/movies/getVotes",
                              fault::voteBody(fault::memberName(i), selection));
  };
  // Votes for the first 40 members, each replaced a few times.
  std::map<std::string, std::string> expected;
  for (int k = 0; k < before; ++k) {
    const int i = k % 40;
    const std::string selection = "before " + std::to_string(k);
    ASSERT_EQ(vote(i, selection).status, 200) << k;
    expected[fault::memberName(i)] = selection;
  }

  space.fill();
  // Replacing a stored vote and adding a new one both fail while it is full.
  int refused = 0;
  for (int i : {0, 1, 2, 39, 40, 41, 59}) {
    auto reply = vote(i, "while full");
    EXPECT_EQ(reply.status, 500) << i << ": " << reply.body;
    EXPECT_EQ(reply.body, "Failed to save vote\n");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    refused += reply.status == 500 ? 1 : 0;
  }
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data)), expected);
  if (space.tmpfs()) {  // under the file size limit the log cannot grow either
    EXPECT_TRUE(ballot->waitForLog(
        "Error saving vote: failed to save vote: database or disk is full", 0ms));
  }
  // Other answers need no room and go on.
  EXPECT_EQ(web::testing::get(kBallotPort, "/movies/roomConfig").status, 200);

  space.free();
  for (int i : {0, 1, 40, 59}) {
    ASSERT_EQ(vote(i, "after").status, 200) << i;
    expected[fault::memberName(i)] = "after";
  }
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data)), expected);
  EXPECT_EQ(fault::integrityCheck(fault::voteDB(data)), "ok");

  // And the database is whole for the next start.
  ballot->kill();
  ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(members), 0ms); }));
  ASSERT_EQ(vote(2, "restarted").status, 200);
  expected[fault::memberName(2)] = "restarted";
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data)), expected);
  fault::report("full.votes_before", before);
  fault::report("full.refused_500", refused);
}

}  // namespace
