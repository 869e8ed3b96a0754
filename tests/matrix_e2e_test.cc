// End-to-end test of Matrix sign-in with the real ballotbox and roomfeed
// programs on ports 9080 and 9081 and a fake homeserver on a free loopback
// port: sign-in, session check and session vote, and a session that outlives
// a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ballotbox/matrix/session.h"
#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "common/json_read.h"
#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Process;

using e2e::kBallotPort;

web::testing::Reply post(const std::string& target, const std::string& body) {
  return web::testing::post(kBallotPort, target, body);
}

class MatrixEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    data_.write("configs/movies.yaml",
                "room_id: \"!movies:x\"\nvote_path: movies\nhomeserver: " + hs_.baseUrl() + "\n");
    e2e::botWrite(data_.path() / "suggestions__movies_x.db",
                  std::string(e2e::kSuggestionsSchema) +
                      "INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES ('Bo', "
                      "200, 'Moon', 0);");
    e2e::botWrite(data_.path() / "users__movies_x.db",
                  std::string(e2e::kUsersSchema) +
                      "INSERT INTO users VALUES ('@ana:x', 'Ana', 1, 5, 1);"
                      "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (200, 1);");
    hs_.addUser("access-ana", "@ana:x");
    feed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(feed_);
    startBallot();
  }
  void startBallot() {
    ballot_ = e2e::startBallotbox(data_);
    ASSERT_TRUE(ballot_);
    ASSERT_TRUE(testutil::eventually(
        [&] { return ballot_->waitForLog("Fetched 1 users (most recent post: 200)", 0ms); }));
  }

  matrix::testkit::FakeHomeserver hs_;
  testutil::TempDir data_{"matrix_e2e"};
  std::unique_ptr<Process> feed_;
  std::unique_ptr<Process> ballot_;
};

TEST_F(MatrixEndToEndTest, SignInCheckAndVoteThroughTheRealServer) {
  auto config = web::testing::get(kBallotPort, "/roomConfig");
  EXPECT_EQ(config.body, "{\"homeserver\":\"" + hs_.baseUrl() + "\"}\n");

  auto signedIn = post(
      "/matrixAuth", "{\"access_token\":\"access-ana\",\"homeserver\":\"" + hs_.baseUrl() + "/\"}");
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  auto answer = json::parse(signedIn.body, json::Trailing::Reject);
  ASSERT_TRUE(answer && answer->members.size() == 2);
  EXPECT_EQ(answer->members[0].value.string, "Ana");
  const std::string token = answer->members[1].value.string;
  ASSERT_EQ(token.size(), 44u);

  const std::string session = "{\"session_token\":\"" + token + "\"";
  EXPECT_EQ(post("/movies/matrixVerify", session + "}").body, "{\"display_name\":\"Ana\"}\n");
  EXPECT_EQ(post("/movies/matrixVote", session + ",\"selected_submission\":\"Moon\"}").body,
            "Vote recorded successfully");
  EXPECT_EQ(post("/movies/matrixAuth",
                 "{\"access_token\":\"wrong\",\"homeserver\":\"" + hs_.baseUrl() + "\"}")
                .body,
            "Invalid access token\n");

  EXPECT_TRUE(ballot_->waitForLog("Matrix auth: @ana:x (Ana) authenticated", 0ms));
  EXPECT_TRUE(ballot_->waitForLog("Matrix vote accepted: Ana voted for 'Moon'", 0ms));
  for (const auto& line : ballot_->logLines()) {
    EXPECT_EQ(line.find("access-ana"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  // The session survives a restart of ballotbox; the database holds only its digest.
  ballot_->kill();
  startBallot();
  EXPECT_EQ(post("/matrixVerify", session + "}").status, 200);
  {
    sql::Connection db((data_.path() / "votes__movies_x.db").string());
    auto stmt = db.prepare("SELECT token FROM matrix_sessions");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->text(0).value_or(""), *matrix::hashSessionToken(token));
    auto vote = db.prepare("SELECT voter_display_name, selected_submission FROM votes");
    ASSERT_TRUE(vote && vote->step().value_or(false));
    EXPECT_EQ(vote->text(0).value_or("") + "|" + vote->text(1).value_or(""), "Ana|Moon");
  }
  std::ifstream file(data_.path() / "votes__movies_x.db", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(bytes.find(token), std::string::npos);
}

}  // namespace
