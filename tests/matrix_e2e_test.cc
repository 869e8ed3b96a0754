// End-to-end test of Matrix sign-in with the real ballotbox and roomfeed
// programs on ports 9080 and 9081 and a fake homeserver on a free loopback
// port: sign-in, session check and session vote, a session that outlives a
// restart, and a session whose display name another member takes.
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

// Each test gets its own homeserver, folder and pair of programs. Members are destroyed in reverse
// order of declaration, so ballot_ and feed_ go before the folder and the homeserver they were
// started with.
class MatrixEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    // The room file needs the fake homeserver's URL, which is known once hs_ is constructed, and
    // it must be on disk before the programs start.
    data_.write("configs/movies.yaml",
                "room_id: \"!movies:x\"\nvote_path: movies\nhomeserver: " + hs_.baseUrl() + "\n");
    e2e::botWrite(data_.path() / "suggestions__movies_x.db",
                  std::string(e2e::kSuggestionsSchema) +
                      "INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES ('Bo', "
                      "200, 'Moon', 0);");
    // Ana is the room's one member at first. The 200 in fetch_log is the "most recent post" in the
    // log line that startBallot() waits for.
    e2e::botWrite(data_.path() / "users__movies_x.db",
                  std::string(e2e::kUsersSchema) +
                      "INSERT INTO users VALUES ('@ana:x', 'Ana', 1, 5, 1);"
                      "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (200, 1);");
    hs_.addUser("access-ana", "@ana:x");
    feed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(feed_);
    startBallot();
  }
  // `users` must equal the number of rows in the users table, since it becomes part of the awaited
  // log line. With a wrong count the wait runs out and the helper fails.
  void startBallot(int users = 1) {
    ballot_ = e2e::startBallotbox(data_);
    ASSERT_TRUE(ballot_);
    // waitForLog gets no waiting time of its own here; eventually() does the repeating. Returning
    // before the members are fetched would let a test act on a room whose names are not known yet.
    ASSERT_TRUE(testutil::eventually([&] {
      return ballot_->waitForLog(
          "Fetched " + std::to_string(users) + " users (most recent post: 200)", 0ms);
    }));
  }

  matrix::testkit::FakeHomeserver hs_;
  testutil::TempDir data_{"matrix_e2e"};
  std::unique_ptr<Process> feed_;
  std::unique_ptr<Process> ballot_;
};

TEST_F(MatrixEndToEndTest, SignInCheckAndVoteThroughTheRealServer) {
  auto config = web::testing::get(kBallotPort, "/roomConfig");
  EXPECT_EQ(config.body, "{\"homeserver\":\"" + hs_.baseUrl() + "\"}\n");

  // The homeserver is sent with a trailing slash while the room file has none, so this sign-in
  // also shows that the two spellings are taken as the same server.
  auto signedIn = post(
      "/matrixAuth", "{\"access_token\":\"access-ana\",\"homeserver\":\"" + hs_.baseUrl() + "/\"}");
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  auto answer = json::parse(signedIn.body, json::Trailing::Reject);
  // The members are read by position below: the display name first, the session token second. The
  // count is asserted first so that both indexes exist.
  ASSERT_TRUE(answer && answer->members.size() == 2);
  EXPECT_EQ(answer->members[0].value.string, "Ana");
  const std::string token = answer->members[1].value.string;
  ASSERT_EQ(token.size(), 44u);

  // This is an unclosed JSON object: each request below appends either "}" or further members and
  // then "}".
  const std::string session = "{\"session_token\":\"" + token + "\"";
  // The session came from the root path /matrixAuth and is used here under /movies/, so one token
  // has to work through both.
  EXPECT_EQ(post("/movies/matrixVerify", session + "}").body, "{\"display_name\":\"Ana\"}\n");
  EXPECT_EQ(post("/movies/matrixVote", session + ",\"selected_submission\":\"Moon\"}").body,
            "Vote recorded successfully");
  EXPECT_EQ(post("/movies/matrixAuth",
                 "{\"access_token\":\"wrong\",\"homeserver\":\"" + hs_.baseUrl() + "\"}")
                .body,
            "Invalid access token\n");

  EXPECT_TRUE(ballot_->waitForLog("Matrix auth: @ana:x (Ana) authenticated", 0ms));
  // Counts not public (results after_close, no closing time): no choice.
  EXPECT_TRUE(ballot_->waitForLog("Matrix vote accepted: Ana voted for 'Moon'", 0ms));
  // This has to run before the restart, because startBallot() replaces ballot_ and the first
  // process's log lines go with it.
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
    // The stored column is compared with the digest computed here from the token the client holds,
    // which ties the row to this very session.
    EXPECT_EQ(stmt->text(0).value_or(""), *matrix::hashSessionToken(token));
    auto vote = db.prepare("SELECT voter_display_name, selected_submission FROM votes");
    ASSERT_TRUE(vote && vote->step().value_or(false));
    EXPECT_EQ(vote->text(0).value_or("") + "|" + vote->text(1).value_or(""), "Ana|Moon");
  }
  // The raw bytes are searched as well as the table, because a query shows one column while the
  // file could also hold the token in another table or in a freed page.
  std::ifstream file(data_.path() / "votes__movies_x.db", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(bytes.find(token), std::string::npos);
}

// In a room of signed votes Ana signs in and votes; while both programs are
// down, Eve (@eve:x) takes the display name Ana in the room. Once they are
// back, Ana's session neither reads, casts nor withdraws the vote, Eve gets no
// session, and the stored vote stays as cast; once Eve is Eve again, Ana's
// session acts as before.
TEST_F(MatrixEndToEndTest, ASessionActsOnlyWhileItsMemberAloneHasTheName) {
  // The changed room file has no effect on the ballotbox that SetUp started, hence the kill and
  // the new start right after it.
  data_.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\nhomeserver: " +
                                         hs_.baseUrl() + "\nproof: signed\n");
  ballot_->kill();
  startBallot();
  hs_.addUser("access-eve", "@eve:x");
  // The homeserver comes first so that the string can end at "access_token": and each sign-in
  // appends its own quoted token and the closing brace.
  const std::string signIn = "{\"homeserver\":\"" + hs_.baseUrl() + "\",\"access_token\":";
  auto signedIn = post("/movies/matrixAuth", signIn + "\"access-ana\"}");
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  auto answer = json::parse(signedIn.body, json::Trailing::Reject);
  ASSERT_TRUE(answer && answer->members.size() == 2);
  const std::string session = "{\"session_token\":\"" + answer->members[1].value.string + "\"";
  ASSERT_EQ(post("/movies/matrixVote", session + ",\"selected_submission\":\"Moon\"}").status, 200);

  // Puts Eve into the members under `name` and brings both programs back. An ASSERT in here leaves
  // the lambda alone, not the test.
  auto restartWithEveAs = [&](const std::string& name) {
    ballot_->kill();
    feed_->kill();
    // Deleting before inserting lets the same call serve twice: the first time Eve has no row, the
    // second time her old name must go. The write happens while neither program runs.
    e2e::botWrite(data_.path() / "users__movies_x.db",
                  "DELETE FROM users WHERE user_id = '@eve:x';"
                  "INSERT INTO users VALUES ('@eve:x', '" +
                      name + "', 1, 1, 1);");
    feed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(feed_);
    startBallot(2);
  };
  restartWithEveAs("Ana");
  const std::string shared =
      "Another member of this room has the display name Ana: change yours in the room to vote\n";
  struct Case {
    std::string target, body;
  };
  // The first three cases use Ana's session and the last is Eve's own sign-in. The refused vote
  // names "Other", so a vote that got through would show in the check for "Moon" below.
  for (const Case& c : std::vector<Case>{
           {"/movies/matrixMyVote", session + "}"},
           {"/movies/matrixVote", session + ",\"selected_submission\":\"Other\"}"},
           {"/movies/matrixWithdraw", session + "}"},
           {"/movies/matrixAuth", signIn + "\"access-eve\"}"},
       }) {
    auto reply = post(c.target, c.body);
    EXPECT_EQ(reply.status, 403) << c.target;
    EXPECT_EQ(reply.body, shared) << c.target;
  }
  // The log line carries the same text as the answer without its final newline, which substr cuts
  // off.
  EXPECT_TRUE(ballot_->waitForLog(
      "Matrix auth rejected: user_id '@eve:x': " + shared.substr(0, shared.size() - 1), 0ms));
  {
    sql::Connection db((data_.path() / "votes__movies_x.db").string());
    auto vote = db.prepare("SELECT voter_display_name, selected_submission, cast_with FROM votes");
    ASSERT_TRUE(vote && vote->step().value_or(false));
    EXPECT_EQ(vote->text(0).value_or("") + "|" + vote->text(1).value_or("") + "|" +
                  vote->text(2).value_or(""),
              "Ana|Moon|matrix");
    auto sessions = db.prepare("SELECT user_id FROM matrix_sessions");
    ASSERT_TRUE(sessions && sessions->step().value_or(false));
    EXPECT_EQ(sessions->text(0).value_or(""), "@ana:x");
    // value_or(true) makes a failed step count as a found row, so a database error fails this
    // check instead of passing as "no more rows".
    EXPECT_FALSE(sessions->step().value_or(true));  // none for Eve
  }

  restartWithEveAs("Eve");
  // This is the token from before both restarts; Ana did not sign in again, so the refusals above
  // cannot have ended her session.
  auto mine = post("/movies/matrixMyVote", session + "}");
  EXPECT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("\"selected_submission\":\"Moon\""), std::string::npos) << mine.body;
  EXPECT_EQ(post("/movies/matrixAuth", signIn + "\"access-eve\"}").status, 200);
}

}  // namespace
