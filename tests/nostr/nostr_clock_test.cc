// The challenge's 300-second validity with nostr-tools as the signer: both
// servers in this process with a clock the test sets.
#include <gtest/gtest.h>

#include <string>

#include "common/json_read.h"
#include "common/json_write.h"
#include "http/testing.h"
#include "tests/nostr/node_signer.h"
#include "tests/system.h"

namespace {

using web::testing::Reply;

// Checks how long a challenge can be voted with, by setting the servers' clock instead of waiting.
// The fixture adds one room, starts the feed and then the ballot server, and links a key from the
// signer to Ana, so the test can go straight to asking for a challenge, moving the clock and
// sending the signed vote. Requests go over HTTP to the ballot server's port, and the answers are
// compared by their exact text.
std::string jsonText(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

class ChallengeClockTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so it does not meet an unset key.
    if (auto why = e2e::NodeSigner::unavailable(); !why.empty()) GTEST_SKIP() << why;
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    system_.startFeed();
    system_.startBallot();
    ASSERT_TRUE(system_.waitForMember("movies", "Ana"));
    key_ = signer_.key();
    ASSERT_EQ(key_.Hex.size(), 64u);
    const std::string message = "Link npub " + key_.Hex + " to Matrix user Ana for room movies";
    ASSERT_EQ(post("/linkNpub", "{\"display_name\":\"Ana\",\"npub\":" + jsonText(key_.Npub) +
                                    ",\"signed_event\":" + signer_.sign(key_, message) + "}")
                  .body,
              "Linked successfully");
  }
  Reply post(const std::string& target, const std::string& body) {
    return web::testing::post(system_.ballotPort(), target, body);
  }
  std::string challenge() {
    Reply reply = post("/challenge", "{\"npub\":" + jsonText(key_.Npub) + "}");
    std::string text;
    if (auto value = json::parse(reply.body, json::Trailing::Reject)) {
      (void)json::decodeObject(*value, {json::textField("challenge", text)});
    }
    // Stays empty when the reply does not parse, which the exact comparison in the test then
    // reports.
    return text;
  }
  Reply vote(const std::string& text) {
    return post(
        "/verifyVote",
        "{\"npub\":" + jsonText(key_.Npub) + ",\"challenge\":" + jsonText(text) +
            ",\"selected_submission\":\"Moon\",\"signed_event\":" + signer_.sign(key_, text) + "}");
  }

  e2e::System system_{"nostr_clock"};
  e2e::NodeSigner signer_;
  e2e::NodeKey key_;
};

TEST_F(ChallengeClockTest, ValidUntilTwoHundredNinetyNineSecondsAfterIssue) {
  const int64_t t = 1'800'000'000;
  system_.clock().set(t);
  const std::string first = challenge();
  ASSERT_EQ(first, "Vote at 1800000000 in room movies");
  system_.clock().set(t + 299);
  EXPECT_EQ(vote(first).body, "Vote recorded successfully");

  // The accepted vote used up the first challenge, so the upper limit needs a new one.
  system_.clock().set(t + 1000);
  const std::string second = challenge();
  ASSERT_EQ(second, "Vote at 1800001000 in room movies");
  // Issued at t + 1000, so its age is exactly 300 seconds: the limit itself is already too late,
  // while 299 passed.
  system_.clock().set(t + 1300);
  Reply late = vote(second);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "Invalid or expired challenge\n");
}

}  // namespace
