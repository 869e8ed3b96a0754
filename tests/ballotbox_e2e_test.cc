// End-to-end tests of the real ballotbox program beside the real roomfeed: a
// temporary data directory with real room bot databases, pages and votes over
// HTTP on ports 9080 and 9081.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using e2e::Process;
using testutil::TempDir;

using e2e::kBallotPort;
using e2e::kFeedPort;
// The source tree the page file is read from, so the expected page is the file as it stands there,
// not a copy kept in the test.
const fs::path kSourceDir = e2e::sourceDir();

// The other helpers come through here and so reach ballotbox's public port. Requests to an
// operator's port call web::testing::request directly with that port. A reply with status 0 is a
// request that got no answer; its error member says why.
web::testing::Reply call(bhttp::verb method, const std::string& target,
                         const std::string& body = "", const web::testing::Fields& fields = {}) {
  return web::testing::request(kBallotPort, method, target, body, fields);
}
web::testing::Reply get(const std::string& target) { return call(bhttp::verb::get, target); }
// The name and title are pasted into the JSON unescaped, so they must hold no quotes or
// backslashes. Submitter and time are fixed at those of "Arrival"; a vote for "Moon" or an
// invented title carries the same pair, and the tests expect it to be recorded all the same.
web::testing::Reply vote(const std::string& target, const std::string& name,
                         const std::string& title) {
  return call(bhttp::verb::post, target,
              "{\"voter_display_name\":\"" + name + "\",\"selected_submission\":\"" + title +
                  "\",\"submitter\":\"Ana\",\"submission_time\":100}");
}

// A data directory with rooms, room bot databases and ballotbox's pages.
class BallotboxTest : public testing::Test {
 protected:
  // safeID must be the file-name form of roomID: "!movies:x" goes with "_movies_x", "Book Club"
  // with "Book_Club". The vote database is later looked up by it, as votes__movies_x.db. Further
  // settings go in extra as YAML lines, each with its own newline.
  void addRoom(const std::string& file, const std::string& roomID, const std::string& safeID,
               const std::string& extra = "") {
    e2e::writeRoom(data_, file, roomID, safeID, extra);
  }
  // The ASSERT macros return from the function they stand in, which is why the helpers using them
  // must return void.
  void startFeed() {
    feed_ = e2e::startRoomfeed(data_);
    ASSERT_TRUE(feed_);
  }
  // The new program is started before the assignment lets go of the old Process. A test that
  // restarts ballotbox must therefore call kill() first, or two programs would want port 9081 at
  // once.
  void startBallot() {
    ballot_ = e2e::startBallotbox(data_);
    ASSERT_TRUE(ballot_);
  }
  // Waits until the room's member mirror has what roomfeed serves.
  void waitForMembers(const std::string& slug) {
    // The line waited for names no room, so slug only labels a failure. One such line is enough
    // here; a test with several rooms has to count the lines or read the journal entries, which do
    // name the room.
    ASSERT_TRUE(testutil::eventually([&] {
      return ballot_->waitForLog("Fetched 2 users (most recent post: 200)", 0ms);
    })) << slug;
  }
  // Reads the votes through a connection of the test's own, beside the running program, in the
  // order of their ids. A statement that cannot be prepared gives an empty list, the same as a
  // table without votes.
  std::vector<std::string> voteRows(const std::string& safeID) {
    sql::Connection db((data_.path() / ("votes_" + safeID + ".db")).string());
    auto stmt = db.prepare("SELECT voter_display_name, selected_submission FROM votes ORDER BY id");
    std::vector<std::string> rows;
    if (!stmt) return rows;
    // An error while stepping counts as the end of the rows, so the list then holds what was read
    // up to there.
    while (stmt->step().value_or(false))
      rows.push_back(stmt->text(0).value_or("") + "|" + stmt->text(1).value_or(""));
    return rows;
  }

  // Members are destroyed in reverse order, so both Process objects go before the directory their
  // programs work in. Keep data_ declared first.
  TempDir data_{"ballotbox_e2e"};
  std::unique_ptr<Process> feed_;
  std::unique_ptr<Process> ballot_;
};

// With a single room served, the root leads to it and its routes also answer without the slug. The
// homeserver value holds <, & and > so that the escaping in the roomConfig answer shows.
TEST_F(BallotboxTest, OneRoomAliasesRedirectsAndPages) {
  addRoom("movies.yaml", "!movies:x", "_movies_x",
          "vote_path: movies\nhomeserver: https://hs.example/<&>\n");
  startFeed();
  startBallot();
  waitForMembers("movies");

  // What "/" answers depends on how many rooms are served (with two it is an index), and its
  // redirect is the temporary 302. The missing slash after a slug gets the permanent 301, which
  // keeps the query.
  auto root = get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"), "/movies/");
  EXPECT_EQ(get("/?x=1").header("Location"), "/movies/");  // the query is not carried over
  auto bare = get("/movies?x=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/movies/?x=1");
  EXPECT_EQ(get("/movies/./js.js").header("Location"), "/movies/js.js");

  std::string page;
  {
    // Opened in binary mode because the answer is compared with the file byte for byte.
    std::ifstream in(kSourceDir / "ballotbox" / "htm" / "ndx.html", std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Paths below the slug that name no route get the same page with status 200, nested ones too,
  // rather than a 404.
  for (const char* target : {"/movies/", "/movies/anything", "/movies/a/b"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, page) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << target;
  }
  EXPECT_EQ(get("/movies/css.css").header("Content-Type"), "text/css");
  EXPECT_EQ(get("/movies/js.js").header("Content-Type"), "application/javascript");
  auto css = get("/css.css");  // no alias: falls to "/", which redirects
  EXPECT_EQ(css.status, 302);
  EXPECT_EQ(css.header("Location"), "/movies/");

  // The server's own date is sent back unchanged, so the 304 does not hang on the test formatting
  // a date. An empty header has to stop the test first, as the conditional request would then mean
  // nothing.
  auto lastModified = get("/movies/").header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  EXPECT_EQ(call(bhttp::verb::get, "/movies/", "", {{"If-Modified-Since", lastModified}}).status,
            304);

  // HEAD is not taken as a form of GET on this route; it is refused like any other method.
  EXPECT_EQ(call(bhttp::verb::head, "/movies/roomConfig").status, 405);
  auto config = get("/roomConfig");
  EXPECT_EQ(config.body, "{\"homeserver\":\"https://hs.example/\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(config.header("Content-Type"), "application/json");

  auto subs = get("/submissions");
  EXPECT_EQ(subs.body, get("/movies/submissions").body);
  // The newest suggestion comes first: "Moon" at 200 before "Arrival" at 100. Comparing the whole
  // text also fixes the order of the fields, the Mtx member and the closing newline.
  EXPECT_EQ(
      subs.body,
      "{\"Submissions\":[{\"submitter\":\"Bo\",\"submission_time\":200,\"submission\":\"Moon\"},"
      "{\"submitter\":\"Ana\",\"submission_time\":100,\"submission\":\"Arrival\"}],\"Mtx\":{}}\n");

  // The alias and the room route reach the same handler and database.
  EXPECT_EQ(vote("/getVotes", "Ana", "Arrival").body, "Vote recorded successfully");
  EXPECT_EQ(vote("/movies/getVotes", "Bo Smith", "Moon").body, "Vote recorded successfully");
  // The first row came in through the alias and the second through the room's route, so both in
  // one file, in that order, show a shared database.
  EXPECT_EQ(voteRows("_movies_x"), (std::vector<std::string>{"Ana|Arrival", "Bo Smith|Moon"}));
  // The alias exists for this path, so a wrong method gets 405 instead of falling through to the
  // redirect of "/", as /css.css did above.
  EXPECT_EQ(get("/getVotes").status, 405);
}

// Sends every method to every target and checks only whether the route takes it: 6 fixed targets
// and 13 paths under two prefixes make 32, times 7 methods, 224 requests. A new route belongs in
// the lists below under the methods it takes.
TEST_F(BallotboxTest, EachRouteTakesTheMethodsOfTheRouteTable) {
  addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  startFeed();
  startBallot();
  waitForMembers("movies");
  enum class Takes { Post, Get, Any };
  struct Case {
    std::string target;
    Takes takes;
  };
  std::vector<Case> cases = {{"/movies/", Takes::Any},
                             {"/movies/anything", Takes::Any},
                             {"/movies/css.css", Takes::Any},
                             {"/movies/js.js", Takes::Any},
                             {"/", Takes::Any},
                             {"/nothing-here", Takes::Any}};
  // The empty prefix stands for the aliases at the root, which are there because this test serves
  // one room.
  for (const std::string prefix : {"/movies", ""}) {
    for (const char* path : {"/submissions", "/link", "/matrix-login"})
      cases.push_back({prefix + path, Takes::Any});
    for (const char* path : {"/getVotes", "/linkNpub", "/challenge", "/verifyVote", "/decode_npub",
                             "/encode_npub", "/matrixAuth", "/matrixVerify", "/matrixVote"})
      cases.push_back({prefix + path, Takes::Post});
    cases.push_back({prefix + "/roomConfig", Takes::Get});
  }
  const bhttp::verb methods[] = {bhttp::verb::get,    bhttp::verb::head,  bhttp::verb::post,
                                 bhttp::verb::put,    bhttp::verb::patch, bhttp::verb::delete_,
                                 bhttp::verb::options};
  for (const auto& c : cases) {
    for (bhttp::verb method : methods) {
      // HEAD on a Get route and GET on a Post route both count as not taken; the match is on the
      // exact method.
      const bool taken = c.takes == Takes::Any ||
                         (c.takes == Takes::Post && method == bhttp::verb::post) ||
                         (c.takes == Takes::Get && method == bhttp::verb::get);
      // An empty object is enough to reach a handler. It may well answer 400, as getVotes does for
      // a missing name, so a taken method is only required not to give 405 and to be answered at
      // all.
      auto reply = call(method, c.target, "{}");
      const std::string what = std::string(bhttp::to_string(method)) + " " + c.target;
      if (taken) {
        EXPECT_NE(reply.status, 405) << what;
        EXPECT_NE(reply.status, 0) << what << ": " << reply.error;
        continue;
      }
      EXPECT_EQ(reply.status, 405) << what;
      // An answer to HEAD carries no body, so the text is expected for the other methods only,
      // while the headers checked below are the same for all.
      EXPECT_EQ(reply.body, method == bhttp::verb::head ? "" : "Method not allowed\n") << what;
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << what;
    }
  }
  // The accepted POSTs to getVotes named no voter, so none of them may have left a row.
  EXPECT_TRUE(voteRows("_movies_x").empty());
}

// Sends raw bodies one after the other into one database. The first two are accepted and both come
// from Ana, so the second replaces the first; the refused ones must leave nothing, which the row
// check at the end relies on.
TEST_F(BallotboxTest, VoteAnswers) {
  addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  startFeed();
  startBallot();
  waitForMembers("movies");
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string notFound =
      "User not found. Please enter your Matrix display name exactly as it appears in the room.\n";
  // Keys match in any letter case, but names must match exactly: "ana", a trailing space and a
  // doubled space are each an unknown user. The long title alone is 1,048,576 bytes, so with the
  // text around it the body passes 1 MiB, and the cut leaves a string without its closing quote,
  // hence 400 as for any malformed JSON.
  const std::vector<Case> cases = {
      {"{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Moon\"}", 200,
       "Vote recorded successfully"},
      {"{\"VOTER_DISPLAY_NAME\":\"Ana\",\"Selected_Submission\":\"Arrival\",\"vote_timestamp\":5}",
       200, "Vote recorded successfully"},
      {"{\"voter_display_name\":\"ana\",\"selected_submission\":\"Moon\"}", 403, notFound},
      {"{\"voter_display_name\":\"Ana \",\"selected_submission\":\"Moon\"}", 403, notFound},
      {"{\"voter_display_name\":\"Bo  Smith\",\"selected_submission\":\"Moon\"}", 403, notFound},
      {"{}", 400, "Voter display name is required\n"},
      {"{\"voter_display_name\":\"Ana\"}", 400, "Selected submission is required\n"},
      {"", 400, "Invalid vote format\n"},
      {"null", 400, "Invalid vote format\n"},
      {" null ", 400, "Invalid vote format\n"},
      {"{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Moon\"} x", 400,
       "Invalid vote format\n"},
      {"{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Moon\",\"submission_time\":1.5}",
       400, "Invalid vote format\n"},
      {"{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Moon\",\"submission_time\":"
       "\"1\"}",
       400, "Invalid vote format\n"},
      {"{\"voter_display_name\":\"Ana\",\"selected_submission\":\"" + std::string(1 << 20, 'x') +
           "\"}",
       400, "Invalid vote format\n"},  // cut at 1 MiB
  };
  for (const auto& c : cases) {
    auto reply = call(bhttp::verb::post, "/movies/getVotes", c.body);
    // Only the first 80 bytes are shown on failure, which keeps the body of over 1 MiB out of the
    // test's output.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 80);
    if (c.status != 200) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // The server's time replaced the client's vote_timestamp of 5.
  sql::Connection db((data_.path() / "votes__movies_x.db").string());
  auto stmt =
      db.prepare("SELECT voter_display_name, selected_submission, vote_timestamp FROM votes");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  // Ana voted for "Moon" and then "Arrival"; the later vote is the one kept.
  EXPECT_EQ(stmt->text(1).value_or(""), "Arrival");
  EXPECT_GT(stmt->integer(2).value_or(0), 1700000000);
  // A second row must not exist. The fallback is true, so a read error fails the check too instead
  // of passing for the end of the rows.
  EXPECT_FALSE(stmt->step().value_or(true));
  EXPECT_TRUE(ballot_->waitForLog("Vote rejected: User 'ana' not found in database", 0ms));
  EXPECT_TRUE(
      ballot_->waitForLog("Error parsing vote: json: cannot unmarshal null into an object", 0ms));
  // Counts not public (results after_close, no closing time): no choice.
  EXPECT_TRUE(ballot_->waitForLog("Vote accepted (legacy): Ana voted for 'Arrival'", 0ms));
}

// Covers ballotbox without its feed, then a restart with it, then another restart on the same vote
// database.
TEST_F(BallotboxTest, RefusedBeforeTheFirstMemberFetchAndRestartKeepsVotes) {
  addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  startBallot();  // roomfeed is not running
  ASSERT_TRUE(testutil::eventually(
      [&] { return ballot_->waitForLog("ballotbox starting on :9081", 0ms); }));
  // Ana is a member, but no member list has been fetched yet, so she is refused like an unknown
  // name. The suggestions are null for the same reason, not an empty array.
  EXPECT_EQ(vote("/movies/getVotes", "Ana", "Moon").status, 403);
  EXPECT_EQ(get("/movies/submissions").body, "{\"Submissions\":null,\"Mtx\":{}}\n");
  auto logs = ballot_->logLines();
  EXPECT_NE(
      std::find_if(logs.begin(), logs.end(),
                   [](const std::string& l) { return l.starts_with("Error fetching users: "); }),
      logs.end());

  // The feed is started before ballotbox is, so the new process has it there from the beginning
  // rather than depending on a later fetch of the old one.
  startFeed();
  ballot_->kill();
  startBallot();
  waitForMembers("movies");
  EXPECT_EQ(vote("/movies/getVotes", "Ana", "Moon").status, 200);
  ballot_->kill();
  startBallot();
  // The row is read after a second kill and start, so it shows that the vote reached the disk and
  // that start-up leaves an existing votes table alone.
  EXPECT_EQ(voteRows("_movies_x"), (std::vector<std::string>{"Ana|Moon"}));
}

TEST_F(BallotboxTest, TwoRoomsListedWithoutAliases) {
  addRoom("a.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  addRoom("b.yaml", "Book Club", "Book_Club");
  startFeed();
  startBallot();
  const std::string index =
      "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Pick a Title!</title></head><body>\n"
      "<h1>Pick a Title!</h1>\n<ul>\n<li><a href='/movies/'>movies</a></li>\n"
      "<li><a href='/book-club/'>book-club</a></li>\n</ul></body></html>\n";
  for (const char* target : {"/", "/nothing-here"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, index);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  }
  // With two rooms there is no alias to say which one is meant, so a vote sent to the root path
  // gets the index like any unknown path.
  EXPECT_EQ(call(bhttp::verb::post, "/getVotes", "{}").body, index);
  EXPECT_EQ(get("/book-club/submissions").status, 200);
}

// Rooms a and b claim one slug. The first keeps it even though its database cannot be opened, so b
// is skipped and not moved up in its place, and c is the only room served.
TEST_F(BallotboxTest, UnopenableVoteDatabaseSkipsTheRoomButKeepsItsSlug) {
  addRoom("a.yaml", "!broken:x", "_broken_x", "vote_path: shared\n");
  addRoom("b.yaml", "!dup:x", "_dup_x", "vote_path: shared\n");
  addRoom("c.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  // A directory where the vote database file should be: it cannot be opened, even by root.
  fs::create_directories(data_.path() / "votes__broken_x.db");
  startFeed();
  startBallot();
  ASSERT_TRUE(ballot_->waitForLog("ballotbox starting on :9081"));
  auto logs = ballot_->logLines();
  // Compares the start-up lines in their exact order, up to the one saying that the server is
  // starting; lines logged after it, such as those of fetches, are left out.
  std::vector<std::string> startup(logs.begin(), logs.begin() + 4);
  EXPECT_EQ(
      startup,
      (std::vector<std::string>{
          "Database initialization failed for !broken:x: failed to create votes table: unable to "
          "open database file",
          "Skipping room !dup:x: slug /shared already in use by another config "
          "(../configs/b.yaml; taken by ../configs/a.yaml)",
          "ballotbox serving room '!movies:x' under /movies (db ../votes__movies_x.db)",
          "ballotbox starting on :9081",
      }))
      << logs.size();
  // Only one room is served, so it has the root; the room whose database
  // failed keeps its slug, which leads nowhere else.
  EXPECT_EQ(get("/").header("Location"), "/movies/");
  // With one room served, an unknown path would redirect to /movies/. The empty Location makes
  // sure that a voter of the failed room is not sent to another room's ballot.
  for (const char* target : {"/shared", "/shared/", "/shared/getVotes", "/shared/results"}) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "This room is not available\n");
    EXPECT_EQ(reply.header("Location"), "");
  }
}

// All the votes share one name and each has its own title, so every request must succeed and yet
// one row remain. The threads only count; the checks run after they are joined.
TEST_F(BallotboxTest, HundredConcurrentVotesUnderOneName) {
  addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  startFeed();
  startBallot();
  waitForMembers("movies");
  std::atomic<int> ok{0};
  std::vector<std::thread> voters;
  for (int i = 0; i < 100; ++i) {
    voters.emplace_back([&, i] {
      auto reply = vote("/movies/getVotes", "Ana", "Title " + std::to_string(i));
      if (reply.status == 200 && reply.body == "Vote recorded successfully") ++ok;
    });
  }
  for (auto& t : voters) t.join();
  EXPECT_EQ(ok.load(), 100);
  auto rows = voteRows("_movies_x");
  ASSERT_EQ(rows.size(), 1u);
  // Whichever vote was written last wins, and that differs from run to run, so only the start of
  // the row is fixed.
  EXPECT_EQ(rows[0].rfind("Ana|Title ", 0), 0u);
}

// A room file with a setting ballotbox refuses: /health names it, its slug
// answers 503 and never leads to the other room.
TEST_F(BallotboxTest, ARoomFileThatFailsAtStartIsShownAndItsSlugAnswers503) {
  addRoom("a.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  addRoom("b.yaml", "!books:x", "_books_x", "vote_path: books\nvoting_closes_at: soon\n");
  // Names a path the one room served takes at the root too: that path stays
  // the room's.
  addRoom("c.yaml", "!roomConfig:x", "_roomConfig_x", "vote_path: roomConfig\nproof: maybe\n");
  startFeed();
  startBallot();
  waitForMembers("movies");
  for (const char* target : {"/books", "/books/", "/books/getVotes"}) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "This room is not available\n");
    EXPECT_EQ(reply.header("Location"), "");
  }
  EXPECT_EQ(get("/").header("Location"), "/movies/");
  // The exact path /roomConfig stays the served room's alias although a failed file claims that
  // slug; with a slash after it, the path belongs to the failed slug and answers 503.
  EXPECT_EQ(get("/roomConfig").body, get("/movies/roomConfig").body);
  EXPECT_EQ(get("/roomConfig/").status, 503);
  // The operator's port is the one after the public port, 9082 here. Its health is 503 as soon as
  // a room file has failed, even with another room being served.
  auto health = web::testing::request(e2e::kBallotPort + 1, bhttp::verb::get, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"failed\":[{\"file\":\"../configs/b.yaml\",\"error\":\"failed to "
                             "parse config: voting_closes_at: "),
            std::string::npos)
      << health.body;
  EXPECT_NE(health.body.find("\"slug\":\"books\"},{\"file\":\"../configs/c.yaml\""),
            std::string::npos)
      << health.body;
  auto metrics = web::testing::request(e2e::kBallotPort + 1, bhttp::verb::get, "/metrics");
  // The newline at either end ties the match to a whole line, so a value such as 20 or a longer
  // metric name would not pass for 2.
  EXPECT_NE(metrics.body.find("\nballotbox_config_rooms_failed 2\n"), std::string::npos);
  // No reload has been asked for yet: the load at start-up sets this figure as well.
  EXPECT_NE(metrics.body.find("\nballotbox_config_last_reload_successful 0\n"), std::string::npos);
}

// A reload under 64 voters on kept-alive connections: a room added, one
// changed, one removed and one whose file fails; the unchanged room is never
// set up again and loses no vote, no connection ends.
TEST_F(BallotboxTest, ReloadAddsChangesRemovesAndFailsRoomsUnderVoters) {
  addRoom("a.yaml", "!movies:x", "_movies_x", "vote_path: movies\nresults: open\n");
  addRoom("b.yaml", "!books:x", "_books_x", "vote_path: books\n");
  addRoom("c.yaml", "!gone:x", "_gone_x", "vote_path: gone\n");
  startFeed();
  startBallot();
  // The three rooms log the same text without their names, so three such lines mean that each has
  // its members. Without this wait, early votes could be refused and counted as failures.
  ASSERT_TRUE(testutil::eventually([&] {
    const auto lines = ballot_->logLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("Fetched 2 users (most recent post: 200)") != std::string::npos;
           }) >= 3;
  }));
  const uint16_t ops = e2e::kBallotPort + 1;
  const uint16_t feedOps = e2e::kFeedPort + 3;

  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, failed{0};
  std::vector<std::string> failures;
  std::mutex failuresMtx;
  std::vector<std::thread> voters;
  // Each voter keeps one connection throughout, so a reload that closed connections would show as
  // a failed request. The first failure is noted and ends that voter; the list is shared and needs
  // the lock.
  for (int i = 0; i < 64; ++i) {
    voters.emplace_back([&, i] {
      web::testing::Connection conn(e2e::kBallotPort);
      const std::string name = i % 2 ? "Ana" : "Bo Smith";
      while (!stop) {
        auto reply = conn.request(bhttp::verb::post, "/movies/getVotes",
                                  "{\"voter_display_name\":\"" + name +
                                      "\",\"selected_submission\":\"Arrival\",\"submitter\":"
                                      "\"Ana\",\"submission_time\":100}");
        if (reply.status == 200) {
          ++accepted;
        } else {
          ++failed;
          std::lock_guard lock(failuresMtx);
          failures.push_back(std::to_string(reply.status) + " " + reply.error);
          return;
        }
      }
    });
  }
  // In the room that goes, one voter per member, each vote for a title of
  // its own: the last that was answered "Vote recorded successfully" is the
  // one stored, and later ones are answered as any unknown path.
  std::string lastStored[2];
  for (int i = 0; i < 2; ++i) {
    voters.emplace_back([&, i] {
      web::testing::Connection conn(e2e::kBallotPort);
      const std::string name = i == 0 ? "Ana" : "Bo Smith";
      for (int n = 0; !stop; ++n) {
        const std::string title = name + " " + std::to_string(n);
        auto reply =
            conn.request(bhttp::verb::post, "/gone/getVotes",
                         "{\"voter_display_name\":\"" + name + "\",\"selected_submission\":\"" +
                             title + "\",\"submitter\":\"Ana\",\"submission_time\":100}");
        // Once the room is gone its path answers with the index, also status 200, so the status
        // alone does not show a stored vote; the body has to be compared. Each thread writes its
        // own element, and the main thread reads both after the join.
        if (reply.status == 200 && reply.body == "Vote recorded successfully") {
          lastStored[i] = title;
        } else if (reply.status != 200) {
          ++failed;
          std::lock_guard lock(failuresMtx);
          failures.push_back("gone: " + std::to_string(reply.status) + " " + reply.error);
          return;
        }
      }
    });
  }
  // Gives the voters time to get going, so that the reload happens among votes in flight; the same
  // pause after it keeps them voting under the new routes.
  std::this_thread::sleep_for(300ms);

  addRoom("d.yaml", "!added:x", "_added_x", "vote_path: added\n");
  // Rewrites the configuration alone and leaves the room's databases. The added homeserver is what
  // makes the room count as changed.
  data_.write("configs/b.yaml",
              "room_id: \"!books:x\"\nvote_path: books\nhomeserver: https://hs.example\n");
  fs::remove(data_.path() / "configs" / "c.yaml");
  data_.write("configs/e.yaml", "room_id: \"!broken:x\"\nvote_path: broken\nresults: maybe\n");
  // The feed is reloaded first so that it already serves the added room when ballotbox takes it
  // up. It answers 200 despite the refused results setting in e.yaml, which only ballotbox's
  // reload reports.
  auto fed = web::testing::request(feedOps, bhttp::verb::post, "/reload");
  EXPECT_EQ(fed.status, 200) << fed.body;
  auto reload = web::testing::request(ops, bhttp::verb::post, "/reload");
  // A 500 here does not mean that nothing was done: the report names the rooms added, removed and
  // changed beside the file that failed.
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body.rfind("{\"state\":\"failing\",\"added\":[\"added\"],\"removed\":[\"gone\"],"
                              "\"changed\":[\"books\"],\"failed\":[{\"file\":\"../configs/e.yaml\","
                              "\"error\":\"failed to parse config: results: ",
                              0),
            0u)
      << reload.body;
  EXPECT_NE(reload.body.find("\"slug\":\"broken\"}]}"), std::string::npos) << reload.body;
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : voters) t.join();
  EXPECT_EQ(failed.load(), 0) << testing::PrintToString(failures);
  EXPECT_GT(accepted.load(), 64);

  // The unchanged room was set up once, and its tally has every vote.
  auto logs = ballot_->logLines();
  // A room set up again would log this line a second time, so a count of exactly one shows that
  // the reload left it alone.
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "ballotbox serving room '!movies:x' under /movies (db "
                       "../votes__movies_x.db)"),
            1);
  EXPECT_EQ(voteRows("_movies_x").size(), 2u);
  ASSERT_FALSE(lastStored[0].empty());
  ASSERT_FALSE(lastStored[1].empty());
  auto gone = voteRows("_gone_x");
  // Either of the two voters may have stored the first row, so the rows are sorted by name before
  // comparing. The database outlives its room, and the last vote confirmed to each voter must be
  // in it.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"Ana|" + lastStored[0], "Bo Smith|" + lastStored[1]}));
  EXPECT_NE(get("/movies/results").body.find("\"Arrival\""), std::string::npos);
  // The changed room takes its new homeserver, the removed slug is unknown,
  // the failed one answers 503, the new one serves.
  EXPECT_EQ(get("/books/roomConfig").body, "{\"homeserver\":\"https://hs.example\"}\n");
  // A removed slug is given up and answers like a path never known, while the slug of a failed
  // file stays reserved with 503.
  EXPECT_EQ(get("/gone/submissions").body, get("/nothing-here").body);
  EXPECT_EQ(get("/broken/").status, 503);
  // The new room's suggestions arrive with a fetch after the reload, so the answer may not list
  // them at once.
  ASSERT_TRUE(testutil::eventually(
      [&] { return get("/added/submissions").body.find("Arrival") != std::string::npos; }));
  EXPECT_EQ(vote("/added/getVotes", "Ana", "Arrival").status, 200);
  EXPECT_EQ(voteRows("_added_x").size(), 1u);
  auto health = web::testing::request(ops, bhttp::verb::get, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"file\":\"../configs/e.yaml\""), std::string::npos);
  auto metrics = web::testing::request(ops, bhttp::verb::get, "/metrics");
  EXPECT_NE(metrics.body.find("\nballotbox_config_last_reload_successful 0\n"), std::string::npos);
  EXPECT_EQ(metrics.body.find("room=\"gone\""), std::string::npos);

  // Mended, the next reload succeeds.
  fs::remove(data_.path() / "configs" / "e.yaml");
  auto mended = web::testing::request(ops, bhttp::verb::post, "/reload");
  EXPECT_EQ(mended.status, 200);
  // Removing the failed file changes no served room: "broken" was never served, so it is not
  // listed as removed either.
  EXPECT_EQ(mended.body,
            "{\"state\":\"ok\",\"added\":[],\"removed\":[],\"changed\":[],\"failed\":[]}\n");
  EXPECT_EQ(web::testing::request(ops, bhttp::verb::get, "/health").body.find("failed"),
            std::string::npos);
  EXPECT_EQ(get("/broken/").status, 200);  // the index, as any unknown path
}

// Under the journal every line starts with its priority: the vote lines and
// the start info (6), a refused vote a warning (4), a room that cannot be
// served an error (3), each line about one room naming it. A room whose counts
// are hidden logs its votes without the choice; a room of open results with
// it.
TEST_F(BallotboxTest, JournalLinesCarryTheirPriorityAndTheirRoom) {
  // Votes for "Arrival" go to the hidden room and a vote for "Moon" to the open one, so the title
  // "Arrival" anywhere in the log would be a leaked choice.
  addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\nresults: hidden\n");
  addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\nresults: open\n");
  addRoom("broken.yaml", "!broken:x", "_broken_x", "vote_path: broken\n");
  fs::create_directories(data_.path() / "votes__broken_x.db");  // cannot be opened
  startFeed();
  ballot_ = e2e::startBallotbox(data_, std::nullopt, {},
                                {e2e::journalStreamFor(data_.path() / "ballotbox")});
  ASSERT_TRUE(ballot_);
  // Works on the raw lines because the priority in front of each is part of what is tested.
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& line : ballot_->rawLogLines()) out.push_back(e2e::journalEntry(line));
    return out;
  };
  // Waits for an entry equal to the whole text, not one containing it. "Ana voted" therefore
  // matches in the movies room only when no choice follows it.
  auto logged = [&](const std::string& entry) {
    return testutil::eventually([&] {
      auto all = entries();
      return std::find(all.begin(), all.end(), entry) != all.end();
    });
  };
  ASSERT_TRUE(logged("<6>[movies] Fetched 2 users (most recent post: 200)"));
  ASSERT_TRUE(logged("<6>[books] Fetched 2 users (most recent post: 200)"));
  EXPECT_EQ(vote("/movies/getVotes", "Ana", "Arrival").status, 200);
  EXPECT_EQ(vote("/books/getVotes", "Ana", "Moon").status, 200);
  EXPECT_EQ(vote("/movies/getVotes", "ana", "Arrival").status, 403);
  EXPECT_TRUE(logged("<6>[movies] Vote accepted (legacy): Ana voted"));
  EXPECT_TRUE(logged("<6>[books] Vote accepted (legacy): Ana voted for 'Moon'"));
  EXPECT_TRUE(logged("<4>[movies] Vote rejected: User 'ana' not found in database"));
  EXPECT_TRUE(logged("<6>ballotbox starting on :9081"));
  EXPECT_TRUE(logged(
      "<3>[broken] Database initialization failed for !broken:x: failed to create votes table: "
      "unable to open database file"));
  for (const auto& entry : entries()) {
    EXPECT_TRUE(entry.starts_with("<3>") || entry.starts_with("<4>") || entry.starts_with("<6>"))
        << entry;
    EXPECT_EQ(entry.find("Arrival"), std::string::npos) << entry;  // hidden in movies
  }
}

}  // namespace
