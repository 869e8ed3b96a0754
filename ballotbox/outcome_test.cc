// Tests of a vote's outcome through the whole system in this process: the
// results in each mode before and after the closing time, the tally against
// the stored rows, the refusals after the closing time and in a room of
// signed votes, and a member's own vote.
#include "ballotbox/outcome.h"
#include "ballotbox/testing/wait_for.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ballotbox/nostr/testing/nostr_system.h"
#include "ballotbox/sessions.h"
#include "tests/bot_db.h"

namespace ballotbox {
namespace {

using nostr::testing::jsonText;
using nostr::testing::Reply;
using namespace std::chrono_literals;

// Drives a running system over HTTP on a clock the tests set by hand, and compares replies and
// stored rows with values worked out here. A test adds its rooms, starts the system, waits for the
// suggestion list, votes, and moves the clock around kClosesAt. The times are chosen so that one
// second on either side of the close decides a case. Rooms must be configured before the start,
// and the first look at a room after its close fixes the closed state for the rest of the test, so
// checks of the open state come first.
constexpr int64_t kStart = 1'700'000'000;  // the test clock's start: 2023-11-14T22:13:20Z
constexpr const char* kCloses = "2023-11-14T22:15:00Z";  // 100 s later
constexpr int64_t kClosesAt = kStart + 100;

// Shared steps for the tests. The helpers that return a value use EXPECT_, since gtest's ASSERT_
// macros need a function that returns void; startRoom is void and can use them.
class OutcomeTest : public nostr::testing::NostrSystemTest {
 protected:
  // One room, slug movies, with the settings given as YAML.
  void startRoom(const std::string& settings) {
    // The settings are appended as further YAML lines, so each one passed in ends with its own
    // line feed. The slug movies comes from vote_path.
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n" + settings);
    // Set before start(), and short, so that the tests which wait for a change made by another
    // connection do not wait long.
    system_.ballotOptions().TallyPeriod = 50ms;
    start({"movies"});
    // Until the first list is loaded SubBuffer holds null, and a results document made then would
    // have no tally entries. Waiting here lets the tests count on Moon and Arrival being listed.
    ASSERT_TRUE(testutil::eventually([&] { return room("movies").SubBuffer.load() != nullptr; }));
  }
  // Goes through serveResults, so a repeated call also tests when the kept document is reused and
  // when it is made again.
  Reply results() { return web::testing::get(system_.ballotPort(), "/movies/results"); }
  Reply nameVote(const std::string& name, const std::string& text) {
    // jsonText quotes both values, so names and texts may hold characters that JSON must escape.
    return post("/movies/getVotes", "{\"voter_display_name\":" + jsonText(name) +
                                        ",\"selected_submission\":" + jsonText(text) + "}");
  }
  // A session opened now by the room's member of that name (Ana is @ana:x,
  // Bo Smith @bo:x).
  std::string session(const std::string& name) {
    std::string token = *generateSessionToken();
    // Any name but Ana gets Bo's user ID, so pass only these two members.
    const std::string userID = name == "Ana" ? "@ana:x" : "@bo:x";
    // The session starts at the test clock's time, so moving the clock also ages it.
    EXPECT_TRUE(ballotbox::waitFor(storeSession, *room("movies").DB, token, userID, name,
                                   system_.clock().now()));
    return token;
  }
  // `more` is put in before the closing brace and so begins with a comma: token t with
  // ,"selected_submission":"Dune" gives {"session_token":"t","selected_submission":"Dune"}.
  static std::string tokenBody(const std::string& token, const std::string& more = "") {
    return "{\"session_token\":" + jsonText(token) + more + "}";
  }
  // Each row is its columns joined by '|', such as "Ana|Moon". The order by id makes two snapshots
  // comparable as whole vectors.
  std::vector<std::string> votes() {
    return rows("movies", "SELECT voter_display_name, selected_submission FROM votes ORDER BY id",
                2);
  }
};

// Without settings the mode is after_close and there is no closing time, so the outcome never
// becomes final and the counts stay hidden for good.
TEST_F(OutcomeTest, ResultsOfARoomThatSetsNothingAreTurnoutAlone) {
  startRoom("");
  ASSERT_EQ(nameVote("Ana", "Moon").status, 200);
  Reply reply = results();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // voters is 1 although the tally is null: countLines takes the turnout from the tally's view
  // whether or not the counts are visible.
  EXPECT_EQ(reply.body,
            "{\"title\":null,\"closes_at\":null,\"closed\":false,\"results\":\"after_close\","
            "\"visible\":false,\"members\":2,\"voters\":1,\"tally\":null,\"leading\":null,"
            "\"other_votes\":null}\n");
  // With one room the root has it too; it takes GET alone.
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/results").body, reply.body);
  EXPECT_EQ(post("/movies/results", "").status, 405);
}

// Three rooms, one for each mode, share one clock and hold the same single vote, so their
// documents differ just by title, mode and what the mode shows.
TEST_F(OutcomeTest, EachModeShowsTheCountsWhenItSaysBeforeAndAfterTheClosingTime) {
  const std::string closes = std::string("voting_closes_at: ") + kCloses + "\n";
  // The title has angle brackets so that the escaping of strings in the document is checked too.
  system_.addRoom("a.yaml", "!open:x", "_open_x",
                  "vote_path: open\ntitle: Next <movie> night\nresults: open\n" + closes);
  // This room leaves `results` out and so also checks that after_close is the default.
  system_.addRoom("b.yaml", "!after:x", "_after_x", "vote_path: after\n" + closes);
  system_.addRoom("c.yaml", "!hidden:x", "_hidden_x",
                  "vote_path: hidden\nresults: hidden\n" + closes);
  start({"open", "after", "hidden"});
  for (const char* slug : {"open", "after", "hidden"}) {
    ASSERT_TRUE(testutil::eventually([&] { return room(slug).SubBuffer.load() != nullptr; }));
    ASSERT_EQ(post(std::string("/") + slug + "/getVotes",
                   "{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Moon\"}")
                  .status,
              200);
  }
  // Moon comes first with 1 vote against 0 for Arrival, and leads alone. other_votes is voters
  // minus the votes counted for listed texts: 1 - 1 = 0.
  const std::string counts =
      "\"tally\":[{\"submission\":\"Moon\",\"submitter\":\"Bo\",\"submission_time\":200,"
      "\"votes\":1},{\"submission\":\"Arrival\",\"submitter\":\"Ana\",\"submission_time\":100,"
      "\"votes\":0}],\"leading\":[\"Moon\"],\"other_votes\":0}\n";
  const std::string none = "\"tally\":null,\"leading\":null,\"other_votes\":null}\n";
  // Builds the whole body, since the order of the keys and the closing line feed are part of what
  // is checked. members and voters appear in every mode.
  auto expected = [&](const std::string& title, bool closed, const std::string& mode,
                      bool visible) {
    return "{\"title\":" + title + ",\"closes_at\":\"" + kCloses +
           "\",\"closed\":" + (closed ? "true" : "false") + ",\"results\":\"" + mode +
           "\",\"visible\":" + (visible ? "true" : "false") + ",\"members\":2,\"voters\":1," +
           (visible ? counts : none);
  };
  auto get = [&](const char* slug) {
    return web::testing::get(system_.ballotPort(), std::string("/") + slug + "/results").body;
  };
  const std::string title = "\"Next \\u003cmovie\\u003e night\"";
  // The second before the close, the closing second itself and a day later. votingClosed compares
  // with >=, so the room is already closed at kClosesAt. The times must ascend, because a room
  // seen closed does not open again.
  for (int64_t t : {kClosesAt - 1, kClosesAt, kClosesAt + 86400}) {
    system_.clock().set(t);
    const bool closed = t >= kClosesAt;
    SCOPED_TRACE(t);
    EXPECT_EQ(get("open"), expected(title, closed, "open", true));
    // In after_close mode visible follows closed, so the kept document has to be made again at the
    // second step although no vote, member or suggestion changed.
    EXPECT_EQ(get("after"), expected("null", closed, "after_close", closed));
    EXPECT_EQ(get("hidden"), expected("null", closed, "hidden", false));
  }
  // A step back of the clock after the close leaves the outcome as it was.
  system_.clock().set(kClosesAt - 3600);
  // outcomeFinal answers from Closing.Final before it looks at the clock, and the requests in the
  // loop have set it. An hour before the close therefore still reads as closed.
  EXPECT_EQ(get("open"), expected(title, true, "open", true));
  EXPECT_EQ(get("after"), expected("null", true, "after_close", true));
  EXPECT_EQ(get("hidden"), expected("null", true, "hidden", false));
}

// The tally against a count made here from the rows written: ties, votes
// for texts that are no open suggestion (write-ins, a title that closed), a
// change by another connection.
TEST_F(OutcomeTest, TallyAgreesWithTheStoredRows) {
  // Open results show the counts without a closing time, so each step can be checked as it
  // happens.
  startRoom("results: open\n");
  // One shape for both sides of the comparison. fromRows leaves order and leading empty, as the
  // rows alone do not give the list order.
  struct Tallied {
    std::map<std::string, int64_t> votes;
    std::vector<std::string> order, leading;
    int64_t voters = 0, other = 0;
  };
  auto tallied = [&] {
    Tallied out;
    const boost::json::value doc = boost::json::parse(results().body);
    const auto& obj = doc.as_object();
    out.voters = obj.at("voters").as_int64();
    out.other = obj.at("other_votes").as_int64();
    for (const auto& entry : obj.at("tally").as_array()) {
      const std::string text(entry.at("submission").as_string());
      out.order.push_back(text);
      out.votes[text] = entry.at("votes").as_int64();
    }
    for (const auto& text : obj.at("leading").as_array())
      out.leading.emplace_back(text.as_string());
    return out;
  };
  // The same from the rows, for the open suggestions `open`.
  auto fromRows = [&](const std::vector<std::string>& open) {
    Tallied out;
    // Every open text starts at 0, because the document lists texts without votes too and the two
    // maps must have the same keys.
    for (const auto& text : open) out.votes[text] = 0;
    for (const std::string& row : votes()) {
      const std::string text = row.substr(row.find('|') + 1);
      ++out.voters;
      // Looks the text up before adding to it: operator[] on a write-in would insert it as if it
      // were an open title.
      if (out.votes.count(text))
        ++out.votes[text];
      else
        ++out.other;
    }
    return out;
  };
  // Compares counts, turnout and other votes with the rows, then returns the document's side so
  // that the caller can check order and leading itself.
  auto check = [&](const std::vector<std::string>& open) {
    Tallied got = tallied(), want = fromRows(open);
    EXPECT_EQ(got.votes, want.votes);
    EXPECT_EQ(got.voters, want.voters);
    EXPECT_EQ(got.other, want.other);
    return got;
  };

  Tallied none = check({"Moon", "Arrival"});
  EXPECT_EQ(none.order, (std::vector<std::string>{"Moon", "Arrival"}));  // list order
  // Both texts are equal at 0, but writeCounts stops at a count of 0, so nobody leads.
  EXPECT_TRUE(none.leading.empty());

  ASSERT_EQ(nameVote("Ana", "Arrival").status, 200);
  Tallied one = check({"Moon", "Arrival"});
  EXPECT_EQ(one.order, (std::vector<std::string>{"Arrival", "Moon"}));  // most votes first
  EXPECT_EQ(one.leading, (std::vector<std::string>{"Arrival"}));

  ASSERT_EQ(nameVote("Bo Smith", "Moon").status, 200);
  // Now 1 to 1. The stable sort keeps the list order for equal counts, and both texts match the
  // highest count, so both lead.
  Tallied tie = check({"Moon", "Arrival"});
  EXPECT_EQ(tie.order, (std::vector<std::string>{"Moon", "Arrival"}));  // equal: list order
  EXPECT_EQ(tie.leading, (std::vector<std::string>{"Moon", "Arrival"}));

  // Texts are compared exactly, so "moon" is not Moon. It replaces Bo Smith's vote: still 2
  // voters, 1 of them counted for Arrival, which leaves 2 - 1 = 1 other vote.
  ASSERT_EQ(nameVote("Bo Smith", "moon").status, 200);  // a write-in: no title's vote
  Tallied writeIn = check({"Moon", "Arrival"});
  EXPECT_EQ(writeIn.other, 1);
  EXPECT_EQ(writeIn.leading, (std::vector<std::string>{"Arrival"}));

  // Another process's change shows at the next refresh.
  {
    // Writes to the vote file directly, so the room's own connection takes no part and its tally
    // has to pick the rows up later.
    sql::Connection other(room("movies").DB->path());
    ASSERT_THAT(other.exec("INSERT INTO votes (voter_display_name, selected_submission, "
                           "vote_timestamp) VALUES ('Cy', 'Moon', 1), ('Di', 'Moon', 1)"),
                testutil::IsOk());
  }
  // Two voters plus the two inserted rows make 4. The comparison below needs this wait, since the
  // rows change before the tally does.
  ASSERT_TRUE(testutil::eventually([&] { return tallied().voters == 4; }));
  // Moon now has 2 votes, Arrival 1, and "moon" remains the one other vote.
  EXPECT_EQ(check({"Moon", "Arrival"}).leading, (std::vector<std::string>{"Moon"}));

  // Moon is posted: it leaves the list, and its votes count for no title.
  e2e::botWrite(system_.dataDir() / "suggestions__movies_x.db",
                "UPDATE suggestions SET is_posted = 1 WHERE message = 'Moon'");
  ASSERT_TRUE(testutil::eventually([&] { return tallied().order.size() == 1; }));
  Tallied closedTitle = check({"Arrival"});
  // Of 4 voters Arrival holds 1, which leaves 3: the two votes for Moon and the one for "moon".
  EXPECT_EQ(closedTitle.other, 3);
  EXPECT_EQ(closedTitle.leading, (std::vector<std::string>{"Arrival"}));
}

TEST_F(OutcomeTest, AfterTheClosingTimeVotingEndpointsRefuseAfterTheirBodyChecksAndNothingChanges) {
  startRoom(std::string("voting_closes_at: ") + kCloses + "\n");
  ASSERT_EQ(link(keyA_, "Ana").status, 200);
  // Fetched while voting is open, since a challenge is refused after the close. The verifyVote
  // case below can then carry a proper signature and be refused for the time alone.
  const std::string challenge = challengeFor(keyA_);
  const std::string token = session("Bo Smith");
  ASSERT_EQ(nameVote("Ana", "Moon").status, 200);
  ASSERT_EQ(
      post("/movies/matrixVote", tokenBody(token, ",\"selected_submission\":\"Arrival\"")).status,
      200);
  const auto before = votes();

  // Exactly the closing second, the earliest time at which a vote is refused.
  system_.clock().set(kClosesAt);
  const std::string closed = "Voting has closed\n";
  struct Case {
    std::string target, body;
    unsigned status;
    std::string answer;
  };
  // The cases fix the order of the checks. A body that cannot be read as the request gets 400 even
  // now; one that can gets 403 before its fields, key or session are looked at, as "{}", "not a
  // key" and "not a session" show.
  const std::vector<Case> cases = {
      {"/movies/getVotes", "{\"voter_display_name\":\"Ana\",\"selected_submission\":\"Dune\"}", 403,
       closed},
      {"/movies/getVotes", "{}", 403, closed},  // before the field checks
      {"/movies/getVotes", "", 400, "Invalid vote format\n"},
      {"/movies/challenge", "{\"npub\":" + jsonText(keyA_.Npub) + "}", 403, closed},
      {"/movies/challenge", "{\"npub\":\"not a key\"}", 403, closed},
      {"/movies/challenge", "[]", 400, "Invalid request format\n"},
      {"/movies/verifyVote", voteBody(keyA_.Npub, challenge, sign(keyA_, challenge)), 403, closed},
      {"/movies/verifyVote", "{\"npub\":5}", 400, "Invalid request format\n"},
      {"/movies/matrixVote", tokenBody(token, ",\"selected_submission\":\"Dune\""), 403, closed},
      {"/movies/matrixVote", tokenBody("not a session"), 403, closed},
      {"/movies/matrixVote", "null", 400, "Invalid request format\n"},
      {"/movies/matrixWithdraw", tokenBody(token), 403, closed},
      {"/movies/matrixWithdraw", "{}", 403, closed},
      {"/movies/matrixWithdraw", "{", 400, "Invalid request format\n"},
  };
  for (const Case& c : cases) {
    Reply reply = post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.target << " " << c.body;
  }
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/getVotes").status, 405);
  EXPECT_EQ(votes(), before);
  // Linking, signing in's session check and a member's own vote still work.
  EXPECT_EQ(link(keyB_, "Bo Smith").status, 200);
  EXPECT_EQ(post("/movies/matrixVerify", tokenBody(token)).body,
            "{\"display_name\":\"Bo Smith\"}\n");
  EXPECT_EQ(post("/movies/matrixMyVote", tokenBody(token)).status, 200);
  // A step back of the clock after the close does not reopen the vote.
  system_.clock().set(kClosesAt - 1);
  // Closing.Seen was set by the refusals above, and admitBeforeClose asks it as well as the clock,
  // so one second before the close is still too late.
  EXPECT_EQ(nameVote("Ana", "Dune").body, closed);
  EXPECT_EQ(votes(), before);
}

// Another process reads the vote file across the close (an operator's
// .dump), so that a signed vote and a withdrawal read a second before it wait
// in the room's queue: both count, the vote with the time it was read, and
// the results answer as before the close until both are done.
TEST_F(OutcomeTest, ChangesReadBeforeTheCloseCountAndTheOutcomeWaitsForThem) {
  startRoom(std::string("voting_closes_at: ") + kCloses + "\n");
  ASSERT_EQ(link(keyA_, "Ana").status, 200);
  const std::string challenge = challengeFor(keyA_);
  const std::string token = session("Bo Smith");
  ASSERT_EQ(nameVote("Bo Smith", "Moon").status, 200);
  // Both requests below are read at this second, which is what admits them and what the vote's
  // timestamp must later show.
  system_.clock().set(kClosesAt - 1);

  sql::Connection holder(room("movies").DB->path());
  // BEGIN alone takes no lock in SQLite; the SELECT after it starts the read that holds the writes
  // up, and it lasts until COMMIT.
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT count(*) FROM votes"));
  Reply signedVote, withdrawal;
  // Each request blocks until its write is done, so they need threads of their own while the test
  // moves the clock.
  std::thread voter([&] { signedVote = vote(keyA_, challenge, "Arrival"); });
  std::thread withdrawer([&] { withdrawal = post("/movies/matrixWithdraw", tokenBody(token)); });
  // Both changes must be admitted and queued before the clock moves; one read after the close
  // would be refused instead of waiting.
  ASSERT_TRUE(testutil::eventually([&] { return room("movies").DB->queueDepth() >= 2; }, 4s));

  system_.clock().set(kClosesAt + 1);
  // closed stays false although the clock is past the close, because InFlight is not 0. The one
  // voter is Bo Smith, whose withdrawal is still waiting.
  const std::string before =
      "{\"title\":null,\"closes_at\":\"" + std::string(kCloses) +
      "\",\"closed\":false,\"results\":\"after_close\",\"visible\":false,\"members\":2,"
      "\"voters\":1,\"tally\":null,\"leading\":null,\"other_votes\":null}\n";
  EXPECT_EQ(results().body, before);
  // New votes are refused as soon as the time has come, even while the outcome is not final.
  EXPECT_EQ(nameVote("Ana", "Dune").body, "Voting has closed\n");
  // The refused vote was briefly counted in flight as well and gave its count back, without making
  // the outcome final.
  EXPECT_EQ(results().body, before);

  ASSERT_TRUE(holder.exec("COMMIT"));
  // The threads write the two replies, so they may be read only after the joins.
  voter.join();
  withdrawer.join();
  EXPECT_EQ(signedVote.body, "Vote recorded successfully");
  EXPECT_EQ(withdrawal.body, "Vote withdrawn");
  // The timestamp is the time the request was read, not the time of the write two seconds later on
  // the clock. Bo Smith's row is gone.
  EXPECT_EQ(rows("movies", "SELECT voter_display_name, vote_timestamp FROM votes", 2),
            (std::vector<std::string>{"Ana|" + std::to_string(kClosesAt - 1)}));
  const std::string final =
      "{\"title\":null,\"closes_at\":\"" + std::string(kCloses) +
      "\",\"closed\":true,\"results\":\"after_close\",\"visible\":true,\"members\":2,"
      "\"voters\":1,\"tally\":[{\"submission\":\"Arrival\",\"submitter\":\"Ana\","
      "\"submission_time\":100,\"votes\":1},{\"submission\":\"Moon\",\"submitter\":"
      "\"Bo\",\"submission_time\":200,\"votes\":0}],\"leading\":[\"Arrival\"],"
      "\"other_votes\":0}\n";
  // Needs both changes settled by the time their replies arrive; otherwise this request would
  // still get the document from before the close.
  EXPECT_EQ(results().body, final);
}

TEST_F(OutcomeTest, SignedRoomRefusesTheNameVoteAndLinksOnlyForTheSignedInMember) {
  startRoom("proof: signed\n");
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/roomConfig").body,
            "{\"homeserver\":\"https://matrix.org\",\"proof\":\"signed\"}\n");
  Reply name = nameVote("Ana", "Moon");
  EXPECT_EQ(name.status, 403);
  EXPECT_EQ(name.body, "This room takes votes signed with Nostr or Matrix only\n");
  // An empty body gets 400, not the room's refusal: the body is read before the proof setting is
  // applied.
  EXPECT_EQ(post("/movies/getVotes", "").body, "Invalid vote format\n");

  // The signed text names the key, the member and the room, so it has to match the link request in
  // all three.
  const std::string message = "Link npub " + keyA_.Hex + " to Matrix user Ana for room movies";
  // Takes the closing brace off the finished body to add further keys, with `more` beginning with
  // a comma as in tokenBody.
  auto linkWith = [&](const std::string& more) {
    std::string body = linkBody("Ana", keyA_.Npub, sign(keyA_, message));
    body.pop_back();
    return post("/movies/linkNpub", body + more + "}");
  };
  const std::string refused = "Sign in with Matrix as this member to link a key\n";
  const std::string ana = session("Ana"), bo = session("Bo Smith");
  // Stored as exactly kSessionSeconds old, so this also fixes the boundary: a session of that age
  // has already ended.
  std::string expired = *generateSessionToken();
  ASSERT_TRUE(ballotbox::waitFor(storeSession, *room("movies").DB, expired, "@ana:x", "Ana",
                                 system_.clock().now() - kSessionSeconds));
  // No token, an empty one, another member's, an expired one and an unknown one all get the same
  // answer, so the reply does not tell which it was.
  for (const std::string& more :
       {std::string(), std::string(",\"session_token\":\"\""), ",\"session_token\":" + jsonText(bo),
        ",\"session_token\":" + jsonText(expired), std::string(",\"session_token\":\"x\"")}) {
    Reply reply = linkWith(more);
    EXPECT_EQ(reply.status, 403) << more;
    EXPECT_EQ(reply.body, refused) << more;
  }
  // A token of the wrong JSON type is a malformed request and gets the format answer, not the
  // sign-in refusal.
  EXPECT_EQ(linkWith(",\"session_token\":5").body, "Invalid request format\n");
  // Checked before the good link, so that a row stored by one of the refused attempts cannot hide
  // behind it.
  EXPECT_TRUE(rows("movies", "SELECT npub_hex FROM nostr_links").empty());
  Reply linked = linkWith(",\"session_token\":" + jsonText(ana));
  EXPECT_EQ(linked.body, "Linked successfully");
  // The Nostr vote and the session vote are taken.
  EXPECT_EQ(vote(keyA_, challengeFor(keyA_)).body, "Vote recorded successfully");
  EXPECT_EQ(post("/movies/matrixVote", tokenBody(bo, ",\"selected_submission\":\"Moon\"")).body,
            "Vote recorded successfully");
  EXPECT_EQ(votes(), (std::vector<std::string>{"Ana|Moon", "Bo Smith|Moon"}));
}

TEST_F(OutcomeTest, RoomThatSetsNoProofIgnoresASessionTokenInALink) {
  startRoom("");
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/roomConfig").body,
            "{\"homeserver\":\"https://matrix.org\"}\n");
  const std::string message = "Link npub " + keyA_.Hex + " to Matrix user Ana for room movies";
  std::string body = linkBody("Ana", keyA_.Npub, sign(keyA_, message));
  body.pop_back();
  // The number 5 is a format error in a signed room, as the test above shows; here the key is not
  // looked at and the link goes through.
  EXPECT_EQ(post("/movies/linkNpub", body + ",\"session_token\":5}").body, "Linked successfully");
}

TEST_F(OutcomeTest, OwnVoteShowsTheStoredRowAndWithdrawDeletesIt) {
  startRoom("");
  const std::string token = session("Ana");
  auto mine = [&] { return post("/movies/matrixMyVote", tokenBody(token)); };
  Reply nothing = mine();
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.header("Content-Type"), "application/json");
  // Having no vote is an ordinary answer, 200 with a JSON null, and not an error.
  EXPECT_EQ(nothing.body, "null\n");

  // Moved on from the session's start so that the timestamp in the answer can come from the vote
  // alone.
  system_.clock().set(kStart + 5);
  ASSERT_EQ(
      post("/movies/matrixVote", tokenBody(token,
                                           ",\"selected_submission\":\"Moon\",\"submitter\":\"Bo\","
                                           "\"submission_time\":200"))
          .status,
      200);
  EXPECT_EQ(mine().body,
            "{\"selected_submission\":\"Moon\",\"submitter\":\"Bo\",\"submission_time\":200,"
            "\"vote_timestamp\":1700000005,\"cast_with\":\"matrix\"}\n");
  // Replaced elsewhere, by the display-name vote: the page sees the new one,
  // and how it was cast.
  system_.clock().set(kStart + 9);
  ASSERT_EQ(nameVote("Ana", "Arrival <3").status, 200);
  // The display-name vote replaced the row for the same name. It sent no submitter or submission
  // time, so these read as "" and 0, not as the values of the earlier vote.
  EXPECT_EQ(
      mine().body,
      "{\"selected_submission\":\"Arrival \\u003c3\",\"submitter\":\"\",\"submission_time\":0,"
      "\"vote_timestamp\":1700000009,\"cast_with\":\"display_name\"}\n");

  // The second round finds no row and must answer the same, so a repeated withdrawal does no harm.
  for (int i = 0; i < 2; ++i) {  // also when there is none any more
    Reply withdrawn = post("/movies/matrixWithdraw", tokenBody(token));
    EXPECT_EQ(withdrawn.status, 200);
    EXPECT_EQ(withdrawn.body, "Vote withdrawn");
    EXPECT_EQ(withdrawn.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(votes().empty());
  EXPECT_EQ(mine().body, "null\n");

  struct Case {
    std::string target, body;
    unsigned status;
    std::string answer;
  };
  for (const char* target : {"/movies/matrixMyVote", "/movies/matrixWithdraw"}) {
    // Unreadable bodies come first, then a missing token, then tokens that match no session. The
    // last case sends the hash of a live token, which must not work in place of the token itself.
    for (const Case& c : std::vector<Case>{
             {target, "", 400, "Invalid request format\n"},
             {target, "null", 400, "Invalid request format\n"},
             {target, "{}", 400, "session_token is required\n"},
             {target, tokenBody("nope"), 401, "Invalid or expired session\n"},
             {target, tokenBody(*hashSessionToken(token)), 401, "Invalid or expired session\n"},
         }) {
      Reply reply = post(c.target, c.body);
      EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
      EXPECT_EQ(reply.body, c.answer) << c.target << " " << c.body;
    }
    EXPECT_EQ(web::testing::get(system_.ballotPort(), target).status, 405);
  }
  // With one room the root has both.
  EXPECT_EQ(web::testing::post(system_.ballotPort(), "/matrixMyVote", tokenBody(token)).body,
            "null\n");
}

}  // namespace
}  // namespace ballotbox
