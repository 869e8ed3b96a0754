// In-process system tests of both servers together: the feed mirror through
// roomfeed going down and coming back, a feed that never answers, and the
// clean-up task's schedule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "ballotbox/testing/wait_for.h"
#include "common/log.h"
#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/system.h"

namespace {

using namespace std::chrono_literals;

web::testing::Reply vote(uint16_t port, const std::string& name) {
  return web::testing::post(
      port, "/movies/getVotes",
      "{\"voter_display_name\":\"" + name + "\",\"selected_submission\":\"Moon\"}");
}

class SystemTest : public testing::Test {
 protected:
  void SetUp() override {
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    system_.ballotOptions().MirrorPeriod = 100ms;
  }
  size_t countLogs(const std::string& prefix) { return logs_.countPrefix(prefix); }

  e2e::LogCapture logs_;  // before the servers, so it outlives their tasks
  e2e::System system_;
};

TEST_F(SystemTest, FeedDownAtStartThenUpThenDownAgain) {
  system_.startBallot();
  uint16_t port = system_.ballotPort();
  ASSERT_TRUE(testutil::eventually([&] { return countLogs("Error fetching users: ") >= 2; }));
  // The two mirror tasks run independently, so the other one's second fetch
  // may come a moment later.
  EXPECT_TRUE(testutil::eventually([&] { return countLogs("Error fetching submissions: ") >= 2; }));
  EXPECT_EQ(vote(port, "Ana").status, 403);
  EXPECT_EQ(web::testing::get(port, "/movies/submissions").body,
            "{\"Submissions\":null,\"Mtx\":{}}\n");

  system_.startFeed();  // the next tick fills both mirrors
  ASSERT_TRUE(system_.waitForMember("movies", "Ana"));
  EXPECT_EQ(vote(port, "Ana").body, "Vote recorded successfully");
  ASSERT_TRUE(testutil::eventually([&] {
    return web::testing::get(port, "/movies/submissions").body.find("Arrival") != std::string::npos;
  }));

  system_.stopFeed();  // the mirrors keep the last fetched lists
  size_t failures = countLogs("Error fetching users: ");
  ASSERT_TRUE(testutil::eventually([&] { return countLogs("Error fetching users: ") > failures; }));
  EXPECT_EQ(vote(port, "Bo Smith").body, "Vote recorded successfully");
  EXPECT_NE(web::testing::get(port, "/movies/submissions").body.find("Arrival"), std::string::npos);
}

TEST_F(SystemTest, FeedThatNeverAnswersCannotStopTheMirror) {
  // A feed that accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  system_.ballotOptions().FetchTimeout = 300ms;
  system_.useFeedAt("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  system_.startBallot();
  // Each fetch ends at the limit and the next one starts: the task goes on.
  EXPECT_TRUE(testutil::eventually([&] { return countLogs("Error fetching users: ") >= 3; }, 10s));
  ::close(fd);
}

TEST_F(SystemTest, CleanupRunsOnlyAfterItsPeriod) {
  // Long enough that a loaded machine still reaches the first check inside it.
  system_.ballotOptions().CleanupPeriod = 2s;
  auto started = std::chrono::steady_clock::now();
  system_.startBallot();
  auto& room = *system_.ballot().rooms().at(0);
  int64_t now = system_.clock().now();
  ballotbox::waitFor(*room.DB, [&](sql::Connection& c) {
    EXPECT_TRUE(
        c.run("INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES "
              "(?, ?, ?, ?)",
              "k", "Vote at 1 in room movies", now - 400, now - 100));
    EXPECT_TRUE(
        c.run("INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) "
              "VALUES (?, ?, ?, ?, ?)",
              "t", "@ana:x", "Ana", now - 90000, now - 1));
    return 0;
  });
  auto rows = [&](const char* table) {
    return ballotbox::waitFor(*room.DB, [&](sql::Connection& c) {
      auto stmt = c.prepare(std::string("SELECT COUNT(*) FROM ") + table);
      return stmt && stmt->step().value_or(false) ? stmt->integer(0).value_or(-1) : -1;
    });
  };
  std::this_thread::sleep_for(200ms);
  if (std::chrono::steady_clock::now() - started < 2s) {
    EXPECT_EQ(rows("nostr_challenges"), 1);  // nothing runs at start
  }
  EXPECT_TRUE(testutil::eventually(
      [&] { return rows("nostr_challenges") == 0 && rows("matrix_sessions") == 0; }));
}

// Another process holds a read lock on one room's vote database past the 5 s
// a vote may wait, while 64 clients vote there and others vote in seven
// rooms beside it: the locked room's votes are each answered 500 "Failed to
// save vote" within about 5 s of their own arrival, no vote elsewhere waits
// for them (no writer thread and no worker is held), and once the lock goes
// the locked room votes at once.
TEST(SystemLocks, ALockOnOneRoomsDatabaseHoldsUpThatRoomAlone) {
  using Clock = std::chrono::steady_clock;
  e2e::LogCapture logs;
  e2e::System system("locks");
  constexpr int kRooms = 8;
  for (int r = 0; r < kRooms; ++r) {
    const std::string n = std::to_string(r);
    system.addRoom("r" + n + ".yaml", "!r" + n + ":x", "_r" + n + "_x", "vote_path: r" + n + "\n");
  }
  system.startFeed();
  system.startBallot();
  for (int r = 0; r < kRooms; ++r)
    ASSERT_TRUE(system.waitForMember("r" + std::to_string(r), "Ana"));
  const uint16_t port = system.ballotPort();
  auto vote = [port](int room) {
    const auto sent = Clock::now();
    auto reply =
        web::testing::post(port, "/r" + std::to_string(room) + "/getVotes",
                           "{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Moon\"}");
    return std::pair(reply, Clock::now() - sent);
  };

  sql::Connection holder((system.dataDir() / "votes__r0_x.db").string());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT count(*) FROM votes"));
  const auto held = Clock::now();
  std::vector<std::future<std::pair<web::testing::Reply, Clock::duration>>> locked;
  for (int i = 0; i < 64; ++i) locked.push_back(std::async(std::launch::async, vote, 0));
  std::this_thread::sleep_for(300ms);
  std::vector<std::future<std::pair<web::testing::Reply, Clock::duration>>> others;
  for (int r = 1; r < kRooms; ++r) {
    for (int i = 0; i < 4; ++i) others.push_back(std::async(std::launch::async, vote, r));
  }
  for (auto& f : others) {
    auto [reply, took] = f.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(took, 2s);
  }
  for (auto& f : locked) {
    auto [reply, took] = f.get();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Failed to save vote\n");
    EXPECT_LT(took, 7s);  // its own 5 s, not the queue's
  }
  EXPECT_LT(Clock::now() - held, 8s);
  ASSERT_TRUE(holder.exec("COMMIT"));
  auto [after, took] = vote(0);
  EXPECT_EQ(after.status, 200);
  EXPECT_LT(took, 2s);
}

}  // namespace
