// Tests of the challenge and the challenge vote through the in-process
// system: answers in their order, the 300-second validity, one accepted vote
// per challenge (also under concurrent votes) and database failures.
#include "ballotbox/nostr/challenge.h"
#include "ballotbox/testing/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ballotbox/nostr/testing/nostr_system.h"

namespace nostr::testing {
namespace {

// Drives the challenge and vote endpoints over HTTP and checks the answers, the stored rows and
// the log. The usual path is to link a key to a name, request a challenge, sign its text and post
// the vote, with a settable clock deciding which second each step falls in. Database faults are
// provoked with triggers that abort a statement, or by dropping a table, so that one step of the
// chain fails while the earlier ones succeed. This constant is the second the expected texts and
// timestamps are built on.
constexpr int64_t kStart = 1'700'000'000;

// One room, "movies", with keyA_ already linked to "Ana". keyB_ starts unlinked, and tests that
// need it link it themselves.
class ChallengeTest : public NostrSystemTest {
 protected:
  // A failed assertion here keeps the test body from running, so no test goes on without its link.
  void SetUp() override {
    startOneRoom();
    ASSERT_EQ(link(keyA_, "Ana").body, "Linked successfully");
  }
  // Each row comes back as its five columns joined by '|', for example
  // "Ana|Moon|Bo|200|1700000007", oldest id first.
  std::vector<std::string> votes() {
    return rows("movies",
                "SELECT voter_display_name, selected_submission, submitter, submission_time, "
                "vote_timestamp FROM votes "
                "ORDER BY id",
                5);
  }
  // The last column is the used flag, so a row ending in '1' has been claimed.
  std::vector<std::string> challenges() {
    return rows("movies",
                "SELECT npub_hex, challenge, created_at, expires_at, used FROM nostr_challenges "
                "ORDER BY id",
                5);
  }
};

TEST(ChallengeText, NamesTheTimeAndTheSlug) {
  EXPECT_EQ(challengeText(1700000000, "movies"), "Vote at 1700000000 in room movies");
  EXPECT_EQ(challengeText(-5, "a b"), "Vote at -5 in room a b");
}

// Exercises the claim directly on a database, without the endpoints. A claim is told apart by
// whether it changed rows, which is what lets one of two racing votes win.
TEST(ClaimChallenge, OnlyTheFirstClaimChangesRows) {
  testutil::TempDir dir("claim");
  auto db = ballotbox::initDB((dir.path() / "votes.db").string());
  ASSERT_TRUE(db);
  auto insert = [&](const char* key, const char* text) {
    return ballotbox::waitFor(*(*db), [&](sql::Connection& c) {
      // The expiry is fixed at 301 and the claim is given no time, so this test says nothing about
      // expiry.
      return c.run(
          "INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES (?, "
          "?, 1, 301)",
          key, text);
    });
  };
  ASSERT_TRUE(insert("k", "Vote at 1 in room r"));
  ASSERT_TRUE(insert("k", "Vote at 1 in room r"));  // the same text twice: both are claimed at once
  ASSERT_TRUE(insert("j", "Vote at 1 in room r"));
  // Folds the three outcomes into one string: the error message, "claimed" when rows changed,
  // "nothing" when none did.
  auto claim = [&](const char* key, const char* text) -> std::string {
    auto claimed = ballotbox::waitFor(claimChallenge, **db, key, text);
    if (!claimed) return claimed.error().message();
    return *claimed ? "claimed" : "nothing";
  };
  EXPECT_EQ(claim("k", "Vote at 1 in room r"), "claimed");
  EXPECT_EQ(claim("k", "Vote at 1 in room r"), "nothing");
  // The key matches but the text does not, so no row changes.
  EXPECT_EQ(claim("k", "Vote at 2 in room r"), "nothing");
  EXPECT_EQ(claim("j", "Vote at 1 in room r"), "claimed");  // another key's row
  // With the table gone the claim must report an error rather than "nothing": the vote handler
  // answers 500 for the one and 403 for the other.
  ASSERT_TRUE(ballotbox::waitFor(
      *(*db), [](sql::Connection& c) { return c.exec("DROP TABLE nostr_challenges"); }));
  EXPECT_EQ(claim("k", "Vote at 1 in room r"), "no such table: nostr_challenges");
}

TEST_F(ChallengeTest, ChallengeAnswers) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string answer =
      "{\"challenge\":\"Vote at 1700000000 in room movies\",\"display_name\":\"Ana\"}\n";
  // A missing npub reads as empty text, hence "got 0". "npub1xyz" has its separator at index 4,
  // and 4 + 7 exceeds its 8 characters, so decoding stops there. The last case shows that the
  // member name matches in any case, that spaces around a hex key are dropped and that unknown
  // members are ignored.
  const std::vector<Case> cases = {
      {"", 400, "Invalid request format\n"},
      {"{\"npub\":1}", 400, "Invalid request format\n"},
      {"{\"npub\":\"x\"} {}", 400, "Invalid request format\n"},
      {"{}", 400, "Invalid npub: invalid pubkey: expected 64 hex characters, got 0\n"},
      {"null", 400, "Invalid npub: invalid pubkey: expected 64 hex characters, got 0\n"},
      {"{\"npub\":\"npub1xyz\"}", 400,
       "Invalid npub: failed to decode npub: invalid separator index 4\n"},
      {"{\"npub\":" + jsonText(keyB_.Npub) + "}", 404,
       "Npub not linked. Please link your npub first.\n"},
      {"{\"npub\":" + jsonText(keyA_.Npub) + "}", 200, answer},
      {"{\"NPUB\":" + jsonText(" " + keyA_.Hex + " ") + ",\"x\":1}", 200, answer},
  };
  for (const auto& c : cases) {
    Reply reply = post("/movies/challenge", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    EXPECT_EQ(reply.header("Content-Type"),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
  // A GET is refused by the router before the handler runs.
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/challenge").body,
            "Method not allowed\n");
  // Each challenge adds a row, even with the same text in the same second.
  const std::string row = keyA_.Hex + "|Vote at 1700000000 in room movies|1700000000|1700000300|0";
  // Two cases above were answered with 200, so two identical rows are expected; the refused ones
  // stored nothing.
  EXPECT_EQ(challenges(), (std::vector<std::string>{row, row}));
}

TEST_F(ChallengeTest, TheAnswerEscapesTheDisplayName) {
  // The name ends in U+2028, written as its three UTF-8 bytes. Together with <, > and & it covers
  // the characters this test expects to see escaped.
  system_.setMembers("_movies_x", {{"@x:x", "<Al & Bo>\xE2\x80\xA8"}});
  // The member list is updated in the background, so linking must wait until the new name has
  // arrived.
  ASSERT_TRUE(system_.waitForMember("movies", "<Al & Bo>\xE2\x80\xA8"));
  ASSERT_EQ(link(keyB_, "<Al & Bo>\xE2\x80\xA8").body, "Linked successfully");
  // The path has no slug: with a single room the endpoints also answer at the root.
  EXPECT_EQ(post("/challenge", "{\"npub\":" + jsonText(keyB_.Npub) + "}").body,
            "{\"challenge\":\"Vote at 1700000000 in room movies\","
            "\"display_name\":\"\\u003cAl \\u0026 Bo\\u003e\\u2028\"}\n");
}

TEST_F(ChallengeTest, AcceptedVote) {
  const std::string text = challengeFor(keyA_);
  ASSERT_EQ(text, "Vote at 1700000000 in room movies");
  // Moves the clock between issuing and voting, so the stored vote time (…007) can be told from
  // the challenge's time. The 200 in the row is the submission time from the request.
  system_.clock().advance(7);
  Reply reply = post("/movies/verifyVote", voteBody(keyA_.Npub, text, sign(keyA_, text), "Moon"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Vote recorded successfully");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(votes(), std::vector<std::string>{"Ana|Moon|Bo|200|1700000007"});
  EXPECT_EQ(
      log_.count("Vote accepted: Ana (npub " + keyA_.Hex.substr(0, 16) + "...) voted for 'Moon'"),
      1u);
  EXPECT_EQ(challenges().at(0).back(), '1');  // used
  // The same challenge again: refused, the vote stays.
  EXPECT_EQ(vote(keyA_, text, "Arrival").body, "Invalid or expired challenge\n");
  // The refused second vote named "Arrival", so an unchanged row proves that it did not overwrite
  // the first.
  EXPECT_EQ(votes(), std::vector<std::string>{"Ana|Moon|Bo|200|1700000007"});
}

// Most cases pass the tests before the one they aim at, so the table follows the handler's order.
// Where a case has two faults, the answer shows which test comes first.
TEST_F(ChallengeTest, VoteRefusalsInTheirOrder) {
  ASSERT_EQ(link(keyB_, "Bo Smith").body, "Linked successfully");
  const std::string text = challengeFor(keyA_);
  const TestKey keyC = makeKey(3);  // never linked
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Quoting the number makes submission_time a string, which the integer field must refuse.
  std::string wrongType = voteBody(keyA_.Npub, text, sign(keyA_, text));
  wrongType.replace(wrongType.find("200"), 3, "\"200\"");
  // "no selection first" also carries a bad npub, so its answer proves the selection is tested
  // earlier. B's vote has a valid signature and link but fails because the challenge belongs to
  // A's key. The empty challenge matches its signed content, yet no such row was stored.
  const std::vector<Case> cases = {
      {"empty body", "", 400, "Invalid request format\n"},
      {"string time", wrongType, 400, "Invalid request format\n"},
      {"fraction time", "{\"submission_time\":1.5}", 400, "Invalid request format\n"},
      {"no selection first", voteBody("bad", text, sign(keyA_, text), ""), 400,
       "Selected submission is required\n"},
      {"empty object", "{}", 400, "Selected submission is required\n"},
      {"null, an object without members", "null", 400, "Selected submission is required\n"},
      {"bad npub", voteBody("bad", text, sign(keyA_, text)), 400,
       "Invalid npub: invalid pubkey: expected 64 hex characters, got 3\n"},
      {"signed by B, npub A", voteBody(keyA_.Npub, text, sign(keyB_, text)), 403,
       "Signature verification failed: event pubkey " + keyB_.Hex + " does not match expected " +
           keyA_.Hex + "\n"},
      {"unlinked C", voteBody(keyC.Npub, text, sign(keyC, text)), 403, "Npub not linked\n"},
      {"linked B with A's challenge", voteBody(keyB_.Npub, text, sign(keyB_, text)), 403,
       "Invalid or expired challenge\n"},
      {"empty challenge", voteBody(keyA_.Npub, "", sign(keyA_, "")), 403,
       "Invalid or expired challenge\n"},
      {"other text signed", voteBody(keyA_.Npub, text, sign(keyA_, text + ".")), 403,
       "Signed message does not match the challenge\n"},
  };
  for (const auto& c : cases) {
    Reply reply = post("/movies/verifyVote", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.answer) << c.name;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.name;
  }
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/verifyVote").body,
            "Method not allowed\n");
  // Checked before the final vote, which is expected to succeed and add a row.
  EXPECT_TRUE(votes().empty());
  // None of the refusals used the challenge.
  EXPECT_EQ(vote(keyA_, text).body, "Vote recorded successfully");
}

TEST_F(ChallengeTest, ValidForThreeHundredSeconds) {
  struct Case {
    int64_t after;
    unsigned status;
  };
  // The expiry must lie strictly above the current time, so 299 passes and 300 fails. The -1 case
  // sets the clock back behind the issuing second: a challenge from the future is still accepted.
  for (const Case c : {Case{0, 200}, Case{1, 200}, Case{299, 200}, Case{300, 403}, Case{301, 403},
                       Case{-1, 200}}) {
    // The offsets are 1000 seconds apart or more: -1 gives 1000, 0 gives 2000 and 301 gives
    // 303000. No two cases share a text, so an earlier case's row cannot decide a later one.
    const int64_t issued = kStart + 1000 * (c.after + 2);  // a time, and so a text, of its own
    system_.clock().set(issued);
    const std::string text = challengeFor(keyA_);
    ASSERT_EQ(text, challengeText(issued, "movies"));
    system_.clock().set(issued + c.after);
    Reply reply = vote(keyA_, text);
    EXPECT_EQ(reply.status, c.status) << c.after;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Invalid or expired challenge\n") << c.after;
    }
  }
}

TEST_F(ChallengeTest, AKeyKeepsItsSixteenNewestUnusedChallenges) {
  ASSERT_EQ(link(keyB_, "Bo Smith").body, "Linked successfully");
  system_.clock().set(kStart);
  // This challenge is used up before the others are issued, to show that used rows do not count
  // towards the sixteen and are not removed by the trimming.
  const std::string used = challengeFor(keyA_);
  ASSERT_EQ(vote(keyA_, used).status, 200);
  const std::string otherKey = challengeFor(keyB_);
  std::vector<std::string> texts;
  // Twenty are issued within 20 seconds, far below the 300-second validity, so a refusal below
  // comes from the trimming and not from age.
  for (int i = 1; i <= 20; ++i) {
    system_.clock().set(kStart + i);  // a text of its own each
    texts.push_back(challengeFor(keyA_));
    ASSERT_EQ(texts.back(), challengeText(kStart + i, "movies"));  // the answer is unchanged
  }
  // Stored: the used one, the other key's, and A's sixteen newest.
  EXPECT_EQ(challenges().size(), 18u);
  // 20 - 16 = 4, so indices 0 to 3 are gone and index 4 is the oldest one left.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(vote(keyA_, texts[i]).status, 403) << texts[i];
  // B's challenge is older than A's twenty and survives, so the limit is counted per key.
  EXPECT_EQ(vote(keyB_, otherKey).status, 200);
  EXPECT_EQ(vote(keyA_, texts[4]).status, 200);
  EXPECT_EQ(vote(keyA_, texts[19]).status, 200);
}

TEST_F(ChallengeTest, AMismatchLeavesTheNamedChallengeValid) {
  const std::string t1 = challengeFor(keyA_);
  system_.clock().advance(1);
  const std::string t2 = challengeFor(keyA_);
  ASSERT_NE(t1, t2);
  // Names the first challenge but signs the second. The content test comes before the claim, so
  // neither is used up.
  EXPECT_EQ(post("/movies/verifyVote", voteBody(keyA_.Npub, t1, sign(keyA_, t2))).body,
            "Signed message does not match the challenge\n");
  EXPECT_EQ(vote(keyA_, t1).body, "Vote recorded successfully");
  EXPECT_EQ(vote(keyA_, t2, "Arrival").body, "Vote recorded successfully");  // T2 was never used
  // Both votes were accepted under the same name, and the later one replaced the earlier.
  EXPECT_EQ(votes().size(), 1u);
  EXPECT_EQ(votes().at(0).substr(0, 12), "Ana|Arrival|");
}

TEST_F(ChallengeTest, OneVoteUsesEveryRowOfItsText) {
  const std::string text = challengeFor(keyA_);
  // If the claim marked a single row, the twin would allow a second vote with the same signed
  // event.
  ASSERT_EQ(challengeFor(keyA_), text);  // same second, same text, two rows
  EXPECT_EQ(vote(keyA_, text).body, "Vote recorded successfully");
  EXPECT_EQ(rows("movies", "SELECT used FROM nostr_challenges"),
            (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(vote(keyA_, text).body, "Invalid or expired challenge\n");
}

TEST_F(ChallengeTest, TheVoteGoesUnderTheNameLinkedAtTheVote) {
  const std::string text = challengeFor(keyA_);  // answered with Ana
  // Linking the key again moves it to the new name, although the challenge was answered with the
  // old one.
  ASSERT_EQ(link(keyA_, "Bo Smith").body, "Linked successfully");
  EXPECT_EQ(vote(keyA_, text).body, "Vote recorded successfully");
  EXPECT_EQ(votes().at(0).substr(0, 13), "Bo Smith|Moon");

  // Same second as before, so the text repeats; a new unused row makes it valid again.
  const std::string next = challengeFor(keyA_);
  system_.clock().advance(1);
  ASSERT_EQ(link(keyB_, "Bo Smith").body, "Linked successfully");  // A loses its link
  // The challenge itself is still unexpired and unused; the missing link is what refuses the vote,
  // and it is tested first.
  EXPECT_EQ(vote(keyA_, next).body, "Npub not linked\n");
}

TEST_F(ChallengeTest, ReplacesAndIsReplacedByANameVote) {
  // A vote by name, without a key. The signed vote that follows lands on the same voter name and
  // so replaces this row.
  ASSERT_EQ(post("/movies/getVotes",
                 "{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Arrival\"}")
                .body,
            "Vote recorded successfully");
  EXPECT_EQ(vote(keyA_, challengeFor(keyA_)).body, "Vote recorded successfully");
  EXPECT_EQ(votes().size(), 1u);
  EXPECT_EQ(votes().at(0).substr(0, 8), "Ana|Moon");
  // Neither endpoint asks the member list: a linked member who left still votes.
  system_.setMembers("_movies_x", {{"@bo:x", "Bo Smith"}});
  // Waits until the room has really dropped Ana; otherwise the vote below could pass merely
  // because the list was stale.
  ASSERT_TRUE(testutil::eventually([&] { return !room("movies").Members.hasDisplayName("Ana"); }));
  system_.clock().advance(1);
  EXPECT_EQ(vote(keyA_, challengeFor(keyA_), "Arrival").body, "Vote recorded successfully");
}

TEST_F(ChallengeTest, ConcurrentVotesWithOneChallengeGiveOneVote) {
  for (int round = 0; round < 5; ++round) {
    // A new second gives each round a text of its own, so the used rows of earlier rounds play no
    // part.
    system_.clock().advance(1);
    const std::string text = challengeFor(keyA_);
    // Signed once and sent unchanged by all sixteen threads, so the requests differ in nothing but
    // timing.
    const std::string body =
        voteBody(keyA_.Npub, text, sign(keyA_, text), "Moon " + std::to_string(round));
    constexpr int kVoters = 16;
    std::atomic<int> accepted = 0, refused = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kVoters; ++i) {
      // The lambda captures locals by reference, which holds because the threads are joined before
      // the round ends.
      threads.emplace_back([&] {
        Reply reply = post("/movies/verifyVote", body);
        if (reply.status == 200) ++accepted;
        if (reply.status == 403 && reply.body == "Invalid or expired challenge\n") ++refused;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1) << round;
    // The losers must get exactly this refusal. Another status or text would be counted in neither
    // total and fail the check.
    EXPECT_EQ(refused.load(), kVoters - 1) << round;
  }
  // One log line for each of the five rounds: a refused vote must not be logged as accepted.
  EXPECT_EQ(log_.countPrefix("Vote accepted: Ana"), 5u);
}

TEST_F(ChallengeTest, AFailedMarkingRefusesTheVoteAndKeepsTheChallenge) {
  const std::string text = challengeFor(keyA_);
  // The trigger aborts updates alone, so the validity test, which only reads, still passes and the
  // failure falls on the claim.
  exec("movies",
       "CREATE TRIGGER nomark BEFORE UPDATE ON nostr_challenges BEGIN SELECT RAISE(ABORT, 'no "
       "marking'); END");
  Reply reply = vote(keyA_, text);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Failed to save vote\n");
  EXPECT_EQ(log_.count("Error marking challenge used: no marking"), 1u);
  EXPECT_TRUE(votes().empty());
  exec("movies", "DROP TRIGGER nomark");
  EXPECT_EQ(vote(keyA_, text).body, "Vote recorded successfully");  // nothing was claimed
}

TEST_F(ChallengeTest, AFailedSaveLeavesTheChallengeUsed) {
  const std::string text = challengeFor(keyA_);
  // Here the claim succeeds and the insert of the vote fails, the opposite of the failed marking.
  exec("movies",
       "CREATE TRIGGER frozen BEFORE INSERT ON votes BEGIN SELECT RAISE(ABORT, 'votes are "
       "frozen'); END");
  Reply reply = vote(keyA_, text);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Failed to save vote\n");
  EXPECT_EQ(log_.count("Error saving vote: failed to save vote: votes are frozen"), 1u);
  exec("movies", "DROP TRIGGER frozen");
  // The claim is not undone when saving fails, so the voter needs a new challenge.
  EXPECT_EQ(vote(keyA_, text).body, "Invalid or expired challenge\n");
}

TEST_F(ChallengeTest, DatabaseFailures) {
  // The link is still found, so the request gets as far as storing the challenge before it fails.
  exec("movies",
       "CREATE TRIGGER nochallenge BEFORE INSERT ON nostr_challenges BEGIN SELECT RAISE(ABORT, "
       "'full'); END");
  Reply stored = post("/movies/challenge", "{\"npub\":" + jsonText(keyA_.Npub) + "}");
  EXPECT_EQ(stored.status, 500);
  EXPECT_EQ(stored.body, "Failed to store challenge\n");
  EXPECT_EQ(log_.count("Error storing challenge: full"), 1u);

  // The challenge query failing reads as no valid challenge.
  exec("movies", "DROP TABLE nostr_challenges");
  // Built by hand, because with the table dropped no challenge can be issued.
  const std::string text = challengeText(kStart, "movies");
  EXPECT_EQ(vote(keyA_, text).body, "Invalid or expired challenge\n");

  exec("movies", "DROP TABLE nostr_links");
  Reply query = post("/movies/challenge", "{\"npub\":" + jsonText(keyA_.Npub) + "}");
  EXPECT_EQ(query.status, 500);
  EXPECT_EQ(query.body, "Database error\n");
  // Both tables are missing now, and the answer is the one for the link query, which shows that it
  // runs before the challenge query.
  Reply voted = vote(keyA_, text);
  EXPECT_EQ(voted.status, 500);
  EXPECT_EQ(voted.body, "Database error\n");
}

class TwoRoomsTest : public NostrSystemTest {
 protected:
  void SetUp() override { startTwoRooms(); }
};

// Links and challenges are kept per room, so a key must be linked in each room, and even then a
// challenge is known only where it was issued.
TEST_F(TwoRoomsTest, AChallengeFromAnotherRoomIsRefused) {
  ASSERT_EQ(link(keyA_, "Ana", "movies").body, "Linked successfully");
  const std::string text = challengeFor(keyA_, "movies");
  EXPECT_EQ(vote(keyA_, text, "Moon", "books").body, "Npub not linked\n");
  ASSERT_EQ(link(keyA_, "Ana", "books").body, "Linked successfully");
  EXPECT_EQ(vote(keyA_, text, "Moon", "books").body, "Invalid or expired challenge\n");
  // Two rooms: no root aliases.
  EXPECT_NE(post("/verifyVote", voteBody(keyA_.Npub, text, sign(keyA_, text))).body,
            "Vote recorded successfully");
  // The refusals in the other room left the challenge unused here.
  EXPECT_EQ(vote(keyA_, text, "Moon", "movies").body, "Vote recorded successfully");
}

}  // namespace
}  // namespace nostr::testing
