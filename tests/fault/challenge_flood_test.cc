// A flood of Nostr challenges beside a room's voters, tried on the real
// programs: clients ask for about 1,000 challenges a second for a linked key
// while voters vote in the same room at a steady pace. The challenges wait
// behind the room's votes and are committed a batch at a time, so the votes'
// median stays near the room's alone (measured first, in the same run), every
// request is answered 200, and the key keeps no more than its 16 challenges.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "common/testing/eventually.h"
#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

constexpr int kVoters = 4;
constexpr auto kVoteEvery = 20ms;  // each voter's pace: 200 votes a second in all
constexpr int kFlooders = 8;
constexpr auto kChallengeEvery = 8ms;  // each flooder's pace: 1,000 a second in all
constexpr const char* kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
constexpr const char* kHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

// What a phase's clients got: each vote's time, and the counts of answers.
struct Phase {
  std::mutex mutex;
  std::vector<double> voteMs;  // guarded by mutex
  std::atomic<int> votesFailed{0};
  std::atomic<int> challenges{0};
  std::atomic<int> challengesFailed{0};
  std::string firstFailure;  // guarded by mutex

  void failed(const std::string& what) {
    std::lock_guard lock(mutex);
    if (firstFailure.empty()) firstFailure = what;
  }
  double median() {
    std::lock_guard lock(mutex);
    if (voteMs.empty()) return 0;
    std::vector<double> sorted = voteMs;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
  }
  size_t votes() {
    std::lock_guard lock(mutex);
    return voteMs.size();
  }
};

// Runs the voters, and the flooders when `flood`, for `length`, each client
// on a keep-alive connection of its own sending its next request at its pace
// (at once when it is behind).
void run(Phase& phase, bool flood, Clock::duration length) {
  const Clock::time_point start = Clock::now(), end = start + length;
  std::vector<std::thread> threads;
  for (int v = 0; v < kVoters; ++v) {
    threads.emplace_back([&, v] {
      web::testing::Connection c(e2e::kBallotPort, 20s);
      Clock::time_point next = start + v * kVoteEvery / kVoters;
      for (int k = 0; next < end; ++k, next += kVoteEvery) {
        std::this_thread::sleep_until(next);
        const Clock::time_point sent = Clock::now();
        auto reply = c.request(bhttp::verb::post, "/movies/getVotes",
                               fault::voteBody(fault::memberName(v), k % 2 ? "Moon" : "Arrival"));
        const double ms = 1000 * fault::secondsSince(sent);
        if (reply.status != 200) {
          ++phase.votesFailed;
          phase.failed(std::to_string(reply.status) + " " + reply.body);
          if (reply.status == 0) return;
          continue;
        }
        std::lock_guard lock(phase.mutex);
        phase.voteMs.push_back(ms);
      }
    });
  }
  const std::string body = std::string("{\"npub\":\"") + kNpub + "\"}";
  if (flood) {
    for (int f = 0; f < kFlooders; ++f) {
      threads.emplace_back([&, f] {
        web::testing::Connection c(e2e::kBallotPort, 20s);
        Clock::time_point next = start + f * kChallengeEvery / kFlooders;
        for (; next < end; next += kChallengeEvery) {
          std::this_thread::sleep_until(next);
          auto reply = c.request(bhttp::verb::post, "/movies/challenge", body);
          if (reply.status == 200) {
            ++phase.challenges;
            continue;
          }
          ++phase.challengesFailed;
          phase.failed(std::to_string(reply.status) + " " + reply.body);
          if (reply.status == 0) return;
        }
      });
    }
  }
  for (auto& t : threads) t.join();
}

TEST(ChallengeFlood, LeavesTheRoomsVotesNearTheirTimeAlone) {
  testutil::TempDir data("fault_challenges");
  fault::writeRoom(data, kVoters);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(testutil::eventually([&] {
    web::testing::Connection c(e2e::kBallotPort);
    return c.request(bhttp::verb::post, "/movies/getVotes",
                     fault::voteBody(fault::memberName(0), "Arrival"))
               .status == 200;
  }));
  {
    sql::Connection c(fault::voteDB(data).string());
    ASSERT_TRUE(c.run(
        "INSERT INTO nostr_links (npub_hex, display_name, linked_at) VALUES (?, 'Ana', 0)", kHex));
  }
  const Clock::duration length = fault::scale() * 4s;

  Phase alone;
  run(alone, false, length);
  Phase flooded;
  const Clock::time_point floodStart = Clock::now();
  run(flooded, true, length);
  const double floodSeconds = fault::secondsSince(floodStart);

  EXPECT_EQ(alone.votesFailed.load(), 0) << alone.firstFailure;
  EXPECT_EQ(flooded.votesFailed.load(), 0) << flooded.firstFailure;
  EXPECT_EQ(flooded.challengesFailed.load(), 0) << flooded.firstFailure;
  const double rate = flooded.challenges.load() / floodSeconds;
  // A flood many times the votes' rate came (its pace is 1,000 a second;
  // a busy machine's sanitizer build reaches a third of it, and the votes
  // slowed 7 times beside 593 a second when each challenge was a commit of
  // its own).
  EXPECT_GT(rate, 200) << flooded.challenges.load() << " challenges in " << floodSeconds << " s";
  const double aloneMs = alone.median(), floodedMs = flooded.median();
  ASSERT_GT(alone.votes(), 100u);
  ASSERT_GT(flooded.votes(), 100u);
  // Within twice the room's alone on a quiet machine; the bound leaves room
  // for the neighbours of a shared one.
  EXPECT_LT(floodedMs, 3 * std::max(aloneMs, 1.0))
      << "alone " << aloneMs << " ms, beside the flood " << floodedMs << " ms";
  // The key keeps its newest 16 challenges, however many it was given.
  {
    sql::Connection c(fault::voteDB(data).string());
    auto stmt = c.prepare("SELECT COUNT(*) FROM nostr_challenges");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_LE(stmt->integer(0).value_or(-1), 16);
  }

  fault::report("challenge_flood_per_s", rate);
  fault::report("challenge_flood_vote_median_alone_ms", aloneMs);
  fault::report("challenge_flood_vote_median_ms", floodedMs);
  fault::report("challenge_flood_vote_ratio", floodedMs / std::max(aloneMs, 0.001));
}

}  // namespace
