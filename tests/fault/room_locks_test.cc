// Another process holding a lock on one room's vote database for longer than
// a write may wait, tried on the real programs while 64 clients vote in that
// room and others vote in seven rooms beside it: each write in the locked room
// fails within about its own 5 s, whatever waits before it; every other room,
// and the locked room's reads, are answered as if nothing were held; and the
// locked room votes at once after the lock goes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ballotbox/sessions.h"
#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

constexpr int kRooms = 8;
constexpr int kLockedVoters = 64;
constexpr int kVotersPerOtherRoom = 4;
// A key linked to Ana in the locked room, for its challenges.
constexpr const char* kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
constexpr const char* kHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

std::string room(int r) { return "r" + std::to_string(r); }

// One answer a client got: when it was sent, how long it took, what it was.
struct Answer {
  Clock::time_point sent;
  Clock::duration took;
  int status;
  std::string body;
};

// Answers collected by many clients at once.
class Answers {
 public:
  void add(Answer a) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(a));
  }
  std::vector<Answer> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> all_;
};

// A duration in seconds.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration longest(const std::vector<Answer>& answers) {
  Clock::duration most{0};
  for (const Answer& a : answers) most = std::max(most, a.took);
  return most;
}

class RoomLocks : public testing::TestWithParam<std::chrono::seconds> {};

TEST_P(RoomLocks, HoldUpThatRoomsWritesAloneEachForItsOwnWait) {
  const std::chrono::seconds hold = GetParam();
  testutil::TempDir data("fault_locks");
  for (int r = 0; r < kRooms; ++r) {
    e2e::writeRoom(data, room(r) + ".yaml", "!" + room(r) + ":x", "_" + room(r) + "_x",
                   "vote_path: " + room(r) + "\n");
  }
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  auto vote = [](web::testing::Connection& c, int r, const std::string& selection) {
    return c.request(bhttp::verb::post, "/" + room(r) + "/getVotes",
                     fault::voteBody("Ana", selection));
  };
  for (int r = 0; r < kRooms; ++r) {
    ASSERT_TRUE(testutil::eventually([&] {
      web::testing::Connection c(e2e::kBallotPort);
      return vote(c, r, "Arrival").status == 200;
    })) << room(r);
  }
  // A Matrix session and a linked key of Ana's in the locked room.
  const std::filesystem::path lockedFile = data.path() / "votes__r0_x.db";
  const std::string token = *ballotbox::generateSessionToken();
  {
    sql::Connection c(lockedFile.string());
    ASSERT_TRUE(
        c.run("INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) "
              "VALUES (?, '@ana:x', 'Ana', 0, 9999999999)",
              *ballotbox::hashSessionToken(token)));
    ASSERT_TRUE(c.run(
        "INSERT INTO nostr_links (npub_hex, display_name, linked_at) VALUES (?, 'Ana', 0)", kHex));
  }

  sql::Connection holder(lockedFile.string());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT count(*) FROM votes"));
  const Clock::time_point held = Clock::now();
  std::atomic<Clock::time_point> released{Clock::time_point::max()};
  std::atomic<bool> stop{false};

  // Each client sends its next request as soon as the last is answered, on a
  // connection of its own, until the lock has gone.
  Answers locked, others, sessionChecks, challenges, withdrawals;
  auto client = [&](Answers& into, int r, std::string path, std::string body) {
    return std::thread([&, r, path = std::move(path), body = std::move(body)] {
      web::testing::Connection c(e2e::kBallotPort, 20s);
      for (int k = 0; !stop.load(); ++k) {
        const Clock::time_point sent = Clock::now();
        auto reply = c.request(bhttp::verb::post, "/" + room(r) + path,
                               body.empty() ? fault::voteBody("Ana", "Moon") : body);
        into.add({sent, Clock::now() - sent, reply.status, reply.body});
        if (reply.status == 0) return;
      }
    });
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kLockedVoters; ++i) threads.push_back(client(locked, 0, "/getVotes", ""));
  for (int r = 1; r < kRooms; ++r) {
    for (int i = 0; i < kVotersPerOtherRoom; ++i)
      threads.push_back(client(others, r, "/getVotes", ""));
  }
  const std::string sessionBody = "{\"session_token\":\"" + token + "\"}";
  threads.push_back(client(sessionChecks, 0, "/matrixVerify", sessionBody));
  threads.push_back(
      client(challenges, 0, "/challenge", std::string("{\"npub\":\"") + kNpub + "\"}"));
  threads.push_back(client(withdrawals, 0, "/matrixWithdraw", sessionBody));

  std::this_thread::sleep_until(held + hold);
  ASSERT_TRUE(holder.exec("COMMIT"));
  released = Clock::now();
  // The locked room votes at once afterwards.
  Clock::duration after{0};
  {
    web::testing::Connection c(e2e::kBallotPort);
    const Clock::time_point sent = Clock::now();
    auto reply = vote(c, 0, "Arrival");
    after = Clock::now() - sent;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(after, 1s);
  }
  stop = true;
  for (auto& t : threads) t.join();

  // A write in the locked room fails at most about 5 s after its arrival,
  // however many wait before it; one that is still waiting when the lock
  // goes is stored then.
  auto ownWaitOnly = [&](const std::vector<Answer>& answers, int failedStatus,
                         const std::string& failed, const std::string& stored) {
    ASSERT_FALSE(answers.empty());
    for (const Answer& a : answers) {
      if (a.status == 200 && a.sent + a.took >= released.load()) {
        if (!stored.empty()) EXPECT_EQ(a.body, stored);
        continue;
      }
      EXPECT_EQ(a.status, failedStatus) << a.body;
      EXPECT_EQ(a.body, failed);
      EXPECT_GE(a.took, 4900ms);
      EXPECT_LT(a.took, 7s) << "queued " << seconds(a.sent - held) << " s into the lock";
    }
  };
  const auto lockedAnswers = locked.all();
  ownWaitOnly(lockedAnswers, 500, "Failed to save vote\n", "Vote recorded successfully");
  ownWaitOnly(challenges.all(), 500, "Failed to store challenge\n", "");
  ownWaitOnly(withdrawals.all(), 500, "Failed to withdraw vote\n", "Vote withdrawn");
  // Votes queued all through the hold, each answered on its own time.
  int failed = 0;
  for (const Answer& a : lockedAnswers) failed += a.status == 500;
  EXPECT_GE(failed, kLockedVoters * (hold / 5s - 1));

  // Everything else is answered as if nothing were held.
  const auto otherAnswers = others.all();
  const auto checks = sessionChecks.all();
  for (const Answer& a : otherAnswers) EXPECT_EQ(a.status, 200) << a.body;
  for (const Answer& a : checks) EXPECT_EQ(a.body, "{\"display_name\":\"Ana\"}\n");
  EXPECT_GT(otherAnswers.size(), 100u);
  EXPECT_GT(checks.size(), 10u);
  EXPECT_LT(longest(otherAnswers), 1s);
  EXPECT_LT(longest(checks), 1s);

  const std::string what = "locks_" + std::to_string(hold.count()) + "s_";
  fault::report(what + "locked_room_failed", failed);
  fault::report(what + "locked_room_longest_s", seconds(longest(lockedAnswers)));
  fault::report(what + "other_rooms_votes", static_cast<double>(otherAnswers.size()));
  fault::report(what + "other_rooms_longest_ms", 1000 * seconds(longest(otherAnswers)));
  fault::report(what + "session_checks_longest_ms", 1000 * seconds(longest(checks)));
  fault::report(what + "vote_after_release_ms", 1000 * seconds(after));
}

INSTANTIATE_TEST_SUITE_P(Held, RoomLocks, testing::Values(10s, 30s),
                         [](const auto& info) { return std::to_string(info.param.count()) + "s"; });

}  // namespace
