// The close of a room's vote, tried on the real programs where it meets a
// lock and a clock: votes sent a second before the close while another
// process holds a read transaction on the vote file across it are stored
// with the time they were read, and the results never call the outcome
// final before they are; and a close seen once stays whatever the wall
// clock does afterwards (a clock stepped forward past the close and back,
// under a preloaded clock of the test's), each step logged once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "ballotbox/sessions.h"
#include "common/rfc3339.h"
#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

// The wall clock's whole second `t`, as a time point.
WallClock::time_point at(int64_t t) { return WallClock::time_point(std::chrono::seconds(t)); }

int64_t wallNow() {
  return std::chrono::floor<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
}

// Matrix sessions for members 0..n-1, stored as the sign-in stores them; the
// tokens.
std::vector<std::string> storeSessions(const std::filesystem::path& db, int n) {
  std::vector<std::string> tokens;
  sql::Connection c(db.string());
  for (int i = 0; i < n; ++i) {
    tokens.push_back(*ballotbox::generateSessionToken());
    EXPECT_TRUE(c.run(
        "INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) "
        "VALUES (?, ?, ?, 0, 9999999999)",
        *ballotbox::hashSessionToken(tokens.back()), fault::memberID(i), fault::memberName(i)));
  }
  return tokens;
}

std::string sessionVoteBody(const std::string& token) {
  return "{\"session_token\":\"" + token +
         "\",\"selected_submission\":\"Arrival\",\"submitter\":\"Ana\",\"submission_time\":100}";
}

// What /movies/results said.
struct Outcome {
  WallClock::time_point asked;
  bool closed = false;
  bool visible = false;
  int64_t voters = -1;
};

Outcome askResults() {
  Outcome o{WallClock::now()};
  auto reply = web::testing::get(e2e::kBallotPort, "/movies/results");
  if (reply.status != 200) return o;
  const auto doc = boost::json::parse(reply.body).as_object();
  o.closed = doc.at("closed").as_bool();
  o.visible = doc.at("visible").as_bool();
  o.voters = doc.at("voters").as_int64();
  return o;
}

// The stored votes' display names and vote_timestamps.
std::map<std::string, int64_t> storedTimes(const std::filesystem::path& db) {
  std::map<std::string, int64_t> times;
  sql::Connection c(db.string());
  auto stmt = c.prepare("SELECT voter_display_name, vote_timestamp FROM votes");
  if (!stmt) return times;
  while (stmt->step().value_or(false))
    times[stmt->text(0).value_or("")] = stmt->integer(1).value_or(-1);
  return times;
}

// An operator's read (".dump" in rollback-journal mode) from T-2 to T+3 s,
// and eight Matrix votes sent at T-1.
TEST(Close, VotesReadBeforeItCountWhileAReadLockHoldsTheirWritesAcrossIt) {
  constexpr int kVoters = 8;
  testutil::TempDir data("fault_close");
  // Far enough ahead for both programs to start under the sanitizers.
  const int64_t closesAt = wallNow() + 15;
  fault::writeRoom(data, kVoters + 1, "voting_closes_at: " + rfc3339::formatUtc(closesAt) + "\n");
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(ballot->waitForLog(fault::fetchedLine(kVoters + 1), 20s));
  const std::filesystem::path db = fault::voteDB(data);
  const std::vector<std::string> tokens = storeSessions(db, kVoters);
  ASSERT_LT(WallClock::now(), at(closesAt - 2)) << "the programs took too long to start";

  // Polls the results every 100 ms from T-1 until told to stop.
  std::atomic<bool> stop{false};
  std::mutex outcomesMtx;
  std::vector<Outcome> outcomes;
  std::this_thread::sleep_until(at(closesAt - 2));
  sql::Connection holder(db.string());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT count(*) FROM votes"));

  std::this_thread::sleep_until(at(closesAt - 1));
  std::thread poller([&] {
    while (!stop.load()) {
      Outcome o = askResults();
      {
        std::lock_guard lock(outcomesMtx);
        outcomes.push_back(o);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<web::testing::Reply> replies(kVoters);
  std::vector<std::thread> voters;
  for (int i = 0; i < kVoters; ++i) {
    voters.emplace_back([&, i] {
      replies[i] =
          web::testing::post(e2e::kBallotPort, "/movies/matrixVote", sessionVoteBody(tokens[i]));
    });
  }
  // A vote read after the close is refused at once, lock or no lock.
  std::this_thread::sleep_until(at(closesAt) + 500ms);
  auto late = web::testing::post(e2e::kBallotPort, "/movies/getVotes",
                                 fault::voteBody(fault::memberName(kVoters), "Arrival"));
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "Voting has closed\n");

  std::this_thread::sleep_until(at(closesAt + 3));
  ASSERT_TRUE(holder.exec("COMMIT"));
  const auto released = WallClock::now();
  for (auto& t : voters) t.join();
  ASSERT_TRUE(testutil::eventually([] { return askResults().closed; }, 5s));
  std::this_thread::sleep_for(500ms);
  stop = true;
  poller.join();

  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "Vote recorded successfully");
  }
  // Stored with the time each was read, a second before the close.
  const auto times = storedTimes(db);
  ASSERT_EQ(times.size(), static_cast<size_t>(kVoters));
  for (const auto& [name, t] : times) {
    EXPECT_GE(t, closesAt - 2) << name;
    EXPECT_LT(t, closesAt) << name;
  }
  // Until the held writes are stored the results answer as before the close;
  // once they say closed they say it with every vote, and never change.
  int heldOpen = 0, closed = 0;
  for (const Outcome& o : outcomes) {
    if (o.closed) {
      ++closed;
      EXPECT_TRUE(o.visible);
      EXPECT_EQ(o.voters, kVoters);
    } else {
      EXPECT_FALSE(o.visible);
      EXPECT_LT(o.asked, released + 1s) << "still open after the lock went";
      heldOpen += o.asked >= at(closesAt) + 200ms && o.asked < at(closesAt + 3);
    }
  }
  EXPECT_GT(heldOpen, 10);
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(
      std::is_sorted(outcomes.begin(), outcomes.end(), [](const Outcome& a, const Outcome& b) {
        return a.closed < b.closed;  // open, then closed for good
      }));
  const auto firstClosed =
      std::find_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.closed; });
  if (firstClosed != outcomes.end()) {
    fault::report("close_final_after_release_ms",
                  std::chrono::duration<double, std::milli>(firstClosed->asked - released).count());
  }
  fault::report("close_held_votes_stored", static_cast<double>(times.size()));
  fault::report("close_results_open_while_held", heldOpen);
}

// Writes the preloaded clock's shift of the wall clock, in seconds.
void shiftClock(const std::filesystem::path& file, int64_t seconds) {
  std::ofstream(file) << seconds << "\n";
  // The clock reads its file at most every 20 ms.
  std::this_thread::sleep_for(100ms);
}

int countLines(const e2e::Process& p, const std::string& line) {
  const auto lines = p.logLines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST(Close, StaysClosedWhenTheWallClockStepsBackAndEachStepIsLoggedOnce) {
  testutil::TempDir data("fault_clock");
  const int64_t closesAt = wallNow() + 3600;
  fault::writeRoom(data, 2, "voting_closes_at: " + rfc3339::formatUtc(closesAt) + "\n");
  const std::filesystem::path shift = data.path() / "clock_shift";
  shiftClock(shift, 0);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  std::filesystem::create_directories(data.path() / "ballotbox");
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto ballot = std::make_unique<e2e::Process>(
      e2e::buildDir() / "ballotbox" / "ballotbox", data.path() / "ballotbox",
      std::vector<std::string>{},
      std::vector<std::string>{
          "LD_PRELOAD=" + (e2e::buildDir() / "tests" / "fault" / "clock_shift.so").string(),
          "CLOCK_SHIFT_FILE=" + shift.string(),
          // The preloaded clock comes before the sanitizers' runtime.
          std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
              (asan != nullptr ? std::string(":") + asan : "")});
  ASSERT_TRUE(e2e::waitUntilServing(*ballot, e2e::kBallotPort, "ballotbox"));
  ASSERT_TRUE(ballot->waitForLog(fault::fetchedLine(2), 20s));
  const std::string token = storeSessions(fault::voteDB(data), 1).front();
  auto vote = [&] {
    return web::testing::post(e2e::kBallotPort, "/movies/getVotes",
                              fault::voteBody(fault::memberName(1), "Arrival"));
  };
  auto sessionVote = [&] {
    return web::testing::post(e2e::kBallotPort, "/movies/matrixVote", sessionVoteBody(token));
  };
  ASSERT_EQ(sessionVote().status, 200);
  Outcome open = askResults();
  EXPECT_FALSE(open.closed);
  EXPECT_FALSE(open.visible);

  // Both ways of voting refused, and the outcome public with its one voter.
  auto expectClosed = [&] {
    for (auto reply : {vote(), sessionVote()}) {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "Voting has closed\n");
    }
    Outcome closed = askResults();
    EXPECT_TRUE(closed.closed);
    EXPECT_TRUE(closed.visible);
    EXPECT_EQ(closed.voters, 1);
  };

  // Forward past the close: closed, and the outcome public.
  shiftClock(shift, 3605);
  expectClosed();

  // Back before the close, as an NTP correction would: still closed.
  shiftClock(shift, 0);
  for (int k = 0; k < 3; ++k) expectClosed();
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data)).size(), 1u);
  EXPECT_EQ(countLines(*ballot, "Wall clock stepped forward by 3605.0 s"), 1)
      << testing::PrintToString(ballot->logLines());
  EXPECT_EQ(countLines(*ballot, "Wall clock stepped back by 3605.0 s"), 1)
      << testing::PrintToString(ballot->logLines());
}

}  // namespace
