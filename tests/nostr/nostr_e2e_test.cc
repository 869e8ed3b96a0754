// End-to-end tests of key linking and the challenge vote: the real roomfeed
// and ballotbox programs on ports 9080 and 9081, and nostr-tools under Node.js
// as the member's signer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/nostr/node_signer.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::NodeKey;
using e2e::Process;
using web::testing::Reply;

using e2e::kBallotPort;

// The result includes the surrounding quotes, so callers put it straight after a colon in a JSON
// body and add none themselves.
std::string jsonText(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

Reply post(const std::string& target, const std::string& body) {
  return web::testing::post(kBallotPort, target, body);
}

// Two rooms, movies and books, each with the members Ana and Bo Smith.
class NostrE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so nothing below starts without
    // nostr-tools.
    if (auto why = e2e::NodeSigner::unavailable(); !why.empty()) GTEST_SKIP() << why;
    addRoom("books.yaml", "!books:x", "_books_x", "books");
    addRoom("movies.yaml", "!movies:x", "_movies_x", "movies");
    feed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(feed_);
    ballot_ = e2e::startBallotbox(data_);
    ASSERT_TRUE(ballot_);
    // Each of the two rooms logs this line for its own members, so the wait is for two matching
    // lines. One alone would leave the other room's names possibly unknown.
    ASSERT_TRUE(testutil::eventually([&] {
      size_t fetched = 0;
      for (const auto& line : ballot_->logLines())
        fetched += line == "Fetched 2 users (most recent post: 200)" ||
                   line == "Fetched 2 users (most recent post: 200)";
      return fetched >= 2;
    })) << "member mirrors";
    ana_ = signer_.key();
    bo_ = signer_.key();
    // key() reports a failed signer by an empty Hex, so the length check stops the test here
    // instead of letting it send empty keys.
    ASSERT_EQ(ana_.Hex.size(), 64u);
    ASSERT_EQ(bo_.Hex.size(), 64u);
  }

  void addRoom(const std::string& file, const std::string& roomID, const std::string& safeID,
               const std::string& slug) {
    e2e::writeRoom(data_, file, roomID, safeID, "vote_path: " + slug + "\n");
  }

  // Links `key` to `name` in one room. The signed message names the key in hex while the request's
  // npub field has the other form, so both must denote the same key; name and slug must also agree
  // in the message and the request.
  Reply link(const NodeKey& key, const std::string& name, const std::string& slug = "movies") {
    const std::string message =
        "Link npub " + key.Hex + " to Matrix user " + name + " for room " + slug;
    // The signer's answer is already a JSON object, so it is spliced in unquoted, unlike the text
    // members before it.
    return post("/" + slug + "/linkNpub",
                "{\"display_name\":" + jsonText(name) + ",\"npub\":" + jsonText(key.Npub) +
                    ",\"signed_event\":" + signer_.sign(key, message) + "}");
  }

  // The challenge answer's two members; empty on failure.
  std::pair<std::string, std::string> challenge(const NodeKey& key,
                                                const std::string& slug = "movies") {
    // The EXPECT records a refusal but lets the helper go on; the caller then gets two empty
    // strings.
    Reply reply = post("/" + slug + "/challenge", "{\"npub\":" + jsonText(key.Npub) + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::string text, name;
    if (auto value = json::parse(reply.body, json::Trailing::Reject)) {
      (void)json::decodeObject(
          *value, {json::textField("challenge", text), json::textField("display_name", name)});
    }
    return {text, name};
  }

  // Key, challenge and event are separate arguments so that a test can combine ones that do not
  // belong together, such as Ana's npub with an event signed by Bo.
  static std::string voteBody(const NodeKey& key, const std::string& challenge,
                              const std::string& event, const std::string& selection) {
    return "{\"npub\":" + jsonText(key.Npub) + ",\"challenge\":" + jsonText(challenge) +
           ",\"selected_submission\":" + jsonText(selection) +
           ",\"submitter\":\"Bo\",\"submission_time\":200,\"signed_event\":" + event + "}";
  }
  // The matching case: the same key is named in the request and signs exactly the challenge text.
  Reply vote(const NodeKey& key, const std::string& challenge,
             const std::string& selection = "Moon", const std::string& slug = "movies") {
    return post("/" + slug + "/verifyVote",
                voteBody(key, challenge, signer_.sign(key, challenge), selection));
  }

  // The rows of a vote database query, two columns joined by "|".
  std::vector<std::string> rows(const std::string& safeID, const std::string& query) {
    // A connection is opened for each call, so it reads what ballotbox has stored by then. The
    // query must give at least two columns; a null becomes an empty string, and a query that
    // cannot be prepared gives no rows.
    sql::Connection db((data_.path() / ("votes_" + safeID + ".db")).string());
    std::vector<std::string> out;
    auto stmt = db.prepare(query);
    if (!stmt) return out;
    while (stmt->step().value_or(false))
      out.push_back(stmt->text(0).value_or("") + "|" + stmt->text(1).value_or(""));
    return out;
  }
  // Allows two seconds, so a line written shortly after the HTTP answer is still found.
  bool logged(const std::string& line) { return ballot_->waitForLog(line, 2s); }

  testutil::TempDir data_{"nostr_e2e"};
  std::unique_ptr<Process> feed_;
  std::unique_ptr<Process> ballot_;
  e2e::NodeSigner signer_;
  NodeKey ana_, bo_;
};

TEST_F(NostrE2ETest, KeyFormsAgreeWithNostrTools) {
  // Each direction is compared with the signer's own pair of forms, one through each room, so a
  // mistake made the same way in encoding and decoding would still show.
  Reply decoded = post("/movies/decode_npub", "{\"npub\":" + jsonText(ana_.Npub) + "}");
  EXPECT_EQ(decoded.body, "{\"hex\":\"" + ana_.Hex + "\"}\n");
  Reply encoded = post("/books/encode_npub", "{\"hex\":" + jsonText(ana_.Hex) + "}");
  EXPECT_EQ(encoded.body, "{\"npub\":\"" + ana_.Npub + "\"}\n");
}

TEST_F(NostrE2ETest, LinkChallengeVote) {
  ASSERT_EQ(link(ana_, "Ana").body, "Linked successfully");
  EXPECT_TRUE(logged("Npub linked: " + ana_.Hex.substr(0, 16) + "... -> Matrix user 'Ana'"));
  auto [text, name] = challenge(ana_);
  EXPECT_EQ(name, "Ana");
  EXPECT_TRUE(text.starts_with("Vote at ") && text.ends_with(" in room movies")) << text;
  Reply reply = vote(ana_, text);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Vote recorded successfully");
  // The room's counts are not public (results after_close, and no closing
  // time): the line does not name the choice.
  EXPECT_TRUE(
      logged("Vote accepted: Ana (npub " + ana_.Hex.substr(0, 16) + "...) voted for 'Moon'"));
  EXPECT_EQ(rows("_movies_x", "SELECT voter_display_name, selected_submission FROM votes"),
            std::vector<std::string>{"Ana|Moon"});
  // The used challenge: refused, the vote stays.
  Reply again = vote(ana_, text, "Arrival");
  // The second try asks for "Arrival" with a challenge already used. Had it been counted, the row
  // read next would no longer say "Moon".
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "Invalid or expired challenge\n");
  EXPECT_EQ(rows("_movies_x", "SELECT voter_display_name, selected_submission FROM votes"),
            std::vector<std::string>{"Ana|Moon"});
}

TEST_F(NostrE2ETest, RelinkingMovesAKeyAndAName) {
  ASSERT_EQ(link(ana_, "Ana").body, "Linked successfully");
  // Comparing the whole list of rows below also proves that the key's earlier link to Ana is gone,
  // not just that a new one was added.
  ASSERT_EQ(link(ana_, "Bo Smith").body, "Linked successfully");  // the key moves; Ana is free
  EXPECT_EQ(rows("_movies_x", "SELECT npub_hex, display_name FROM nostr_links"),
            std::vector<std::string>{ana_.Hex + "|Bo Smith"});
  ASSERT_EQ(link(bo_, "Bo Smith").body, "Linked successfully");  // the name moves; ana_ has no link
  EXPECT_EQ(rows("_movies_x", "SELECT npub_hex, display_name FROM nostr_links"),
            std::vector<std::string>{bo_.Hex + "|Bo Smith"});
  // The npub member is given the hex form here, and the answer is still about the missing link
  // rather than about the format.
  Reply lost = post("/movies/challenge", "{\"npub\":" + jsonText(ana_.Hex) + "}");
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.body, "Npub not linked. Please link your npub first.\n");
  EXPECT_EQ(challenge(bo_).second, "Bo Smith");
}

TEST_F(NostrE2ETest, AChallengeSignedByAnotherKey) {
  ASSERT_EQ(link(ana_, "Ana").body, "Linked successfully");
  const std::string text = challenge(ana_).first;
  // Bo's key in npub: refused at the link while Bo is not linked, then at the challenge.
  EXPECT_EQ(vote(bo_, text).body, "Npub not linked\n");
  ASSERT_EQ(link(bo_, "Bo Smith").body, "Linked successfully");
  // Bo is linked by now, so the link check passes and the refusal comes from the challenge, which
  // was issued to Ana's key.
  EXPECT_EQ(vote(bo_, text).body, "Invalid or expired challenge\n");
  // Ana's key in npub with Bo's signature: refused at the signature.
  Reply forged = post("/movies/verifyVote", voteBody(ana_, text, signer_.sign(bo_, text), "Moon"));
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "Signature verification failed: event pubkey " + bo_.Hex +
                             " does not match expected " + ana_.Hex + "\n");
  // The three refused tries did not use the challenge up; otherwise someone else's failed request
  // could cost Ana her vote.
  EXPECT_EQ(vote(ana_, text).body, "Vote recorded successfully");  // still valid
}

TEST_F(NostrE2ETest, AChallengeFromAnotherRoom) {
  ASSERT_EQ(link(ana_, "Ana", "movies").body, "Linked successfully");
  const std::string text = challenge(ana_, "movies").first;
  // Links are kept per room: the link in movies counts for nothing in books. Once Ana is linked
  // there too, the refusal moves on to the challenge, which also belongs to one room.
  EXPECT_EQ(vote(ana_, text, "Moon", "books").body, "Npub not linked\n");
  ASSERT_EQ(link(ana_, "Ana", "books").body, "Linked successfully");
  EXPECT_EQ(vote(ana_, text, "Moon", "books").body, "Invalid or expired challenge\n");
  EXPECT_TRUE(
      rows("_books_x", "SELECT voter_display_name, selected_submission FROM votes").empty());
}

TEST_F(NostrE2ETest, ConcurrentVotesWithOneChallengeGiveOneVote) {
  ASSERT_EQ(link(ana_, "Ana").body, "Linked successfully");
  const std::string text = challenge(ana_).first;
  // The event is signed once, before the threads start, because the signer has one pipe and one
  // read buffer and could not serve several threads at once.
  const std::string event = signer_.sign(ana_, text);
  constexpr int kVoters = 8;
  // All slots exist before the threads run and each thread writes its own one, so no lock is
  // needed; the replies are read after the joins.
  std::vector<Reply> replies(kVoters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kVoters; ++i) {
    // `i` is captured by value since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      replies[i] =
          post("/movies/verifyVote", voteBody(ana_, text, event, "Choice " + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  int accepted = 0;
  std::string winner;
  for (int i = 0; i < kVoters; ++i) {
    if (replies[i].status == 200) {
      ++accepted;
      winner = "Choice " + std::to_string(i);
    } else {
      EXPECT_EQ(replies[i].body, "Invalid or expired challenge\n");
    }
  }
  EXPECT_EQ(accepted, 1);
  // The stored choice must be that of the request answered 200. A count of one alone would not
  // notice a refused request overwriting the vote.
  EXPECT_EQ(rows("_movies_x", "SELECT voter_display_name, selected_submission FROM votes"),
            std::vector<std::string>{"Ana|" + winner});
}

}  // namespace
