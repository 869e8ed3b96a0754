// Tests of what a vote proves about its member, through the whole system in
// this process with a fake homeserver: a session acts only for the one member
// of its display name, a key links and votes in a room that guards its signed
// votes only through a Matrix sign-in, and a room of proof kept lets no
// display-name vote replace a signed one.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "ballotbox/nostr/testing/nostr_system.h"
#include "common/testing/eventually.h"

namespace ballotbox {
namespace {

using nostr::testing::jsonText;
using nostr::testing::Reply;
using namespace std::chrono_literals;

const std::string kShared =
    "Another member of this room has the display name M5: change yours in the room to vote\n";
const std::string kSharedLink =
    "Another member of this room has the display name M5: change yours in the room to link a "
    "key\n";
const std::string kLinkAgain = "Link this key again while signed in with Matrix\n";
const std::string kKeptSigned =
    "This member's vote was cast with a signed proof: sign in to change it\n";
const std::string kKeptUnknown =
    "This member's vote may have been cast with a signed proof: sign in to change it\n";

// The room movies, whose homeserver is hs_, with the members Ana (@ana:x),
// Bo Smith (@bo:x), Ursula (@u5:x), M5 (@v5:x) and M7 (@m7:x), each with an
// access token at hs_.
class ProofTest : public nostr::testing::NostrSystemTest {
 protected:
  void SetUp() override {
    hs_.addUser("tok-ana", "@ana:x");
    hs_.addUser("tok-u5", "@u5:x");
    hs_.addUser("tok-v5", "@v5:x");
    hs_.addUser("tok-m7", "@m7:x");
  }

  std::string config(const std::string& proof) const {
    return "vote_path: movies\nhomeserver: " + hs_.baseUrl() + "\n" +
           (proof.empty() ? "" : "proof: " + proof + "\n");
  }
  // Starts the room with the proof setting given ("" sets none), and books,
  // with the same members and no setting, beside it.
  void startRoom(const std::string& proof) {
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", config(proof));
    system_.addRoom("books.yaml", "!books:x", "_books_x",
                    "vote_path: books\nhomeserver: " + hs_.baseUrl() + "\n");
    for (const char* safeID : {"_movies_x", "_books_x"}) system_.setMembers(safeID, members_);
    start({"movies", "books"});
    ASSERT_TRUE(system_.waitForMember("movies", "M7"));
    ASSERT_TRUE(system_.waitForMember("books", "M7"));
  }
  // The ballot server started again with the room's proof setting changed.
  void restartWith(const std::string& proof) {
    system_.stopBallot();
    system_.data().write("configs/movies.yaml", "room_id: \"!movies:x\"\n" + config(proof));
    system_.startBallot();
    ASSERT_TRUE(system_.waitForMember("movies", "M7"));
  }
  // Replaces the members, and waits until the room's mirror has them.
  void setMembers(std::vector<e2e::Member> members) {
    members_ = std::move(members);
    system_.setMembers("_movies_x", members_);
    ASSERT_TRUE(testutil::eventually([&] {
      const MemberMirror& mirror = room("movies").Members;
      if (mirror.size() != members_.size()) return false;
      for (const e2e::Member& m : members_) {
        if (mirror.standing(m.UserID, m.DisplayName).DisplayName != m.DisplayName) return false;
      }
      return true;
    }));
  }

  Reply signIn(const std::string& accessToken, const std::string& slug = "movies") {
    return post("/" + slug + "/matrixAuth", "{\"access_token\":" + jsonText(accessToken) +
                                                ",\"homeserver\":" + jsonText(hs_.baseUrl()) + "}");
  }
  // The session token of a sign-in that must succeed.
  std::string sessionOf(const std::string& accessToken, const std::string& slug = "movies") {
    Reply reply = signIn(accessToken, slug);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = json::parse(reply.body, json::Trailing::Reject);
    std::string token;
    if (parsed) (void)json::decodeObject(*parsed, {json::textField("session_token", token)});
    return token;
  }
  static std::string tokenBody(const std::string& token, const std::string& more = "") {
    return "{\"session_token\":" + jsonText(token) + more + "}";
  }
  Reply matrixVote(const std::string& token, const std::string& text,
                   const std::string& slug = "movies") {
    return post("/" + slug + "/matrixVote",
                tokenBody(token, ",\"selected_submission\":" + jsonText(text)));
  }
  Reply myVote(const std::string& token) { return post("/movies/matrixMyVote", tokenBody(token)); }
  Reply withdraw(const std::string& token) {
    return post("/movies/matrixWithdraw", tokenBody(token));
  }
  Reply nameVote(const std::string& name, const std::string& text,
                 const std::string& slug = "movies") {
    return post("/" + slug + "/getVotes", "{\"voter_display_name\":" + jsonText(name) +
                                              ",\"selected_submission\":" + jsonText(text) + "}");
  }
  // Links the key to the name with the session's token in the request.
  Reply linkSignedIn(const nostr::testing::TestKey& key, const std::string& name,
                     const std::string& token, const std::string& slug = "movies") {
    const std::string message =
        "Link npub " + key.Hex + " to Matrix user " + name + " for room " + slug;
    std::string body = linkBody(name, key.Npub, sign(key, message));
    body.pop_back();
    return post("/" + slug + "/linkNpub", body + ",\"session_token\":" + jsonText(token) + "}");
  }
  std::vector<std::string> votes(const std::string& slug = "movies") {
    return rows(slug,
                "SELECT voter_display_name, selected_submission, cast_with FROM votes ORDER BY id",
                3);
  }
  std::vector<std::string> links() {
    return rows("movies", "SELECT display_name, signed_in FROM nostr_links ORDER BY id", 2);
  }

  matrix::testkit::FakeHomeserver hs_;
  std::vector<e2e::Member> members_ = {{"@ana:x", "Ana"},
                                       {"@bo:x", "Bo Smith"},
                                       {"@u5:x", "Ursula"},
                                       {"@v5:x", "M5"},
                                       {"@m7:x", "M7"}};
};

struct ProofCase {
  std::string name;
  std::string proof;  // the room's setting; "" sets none
  bool guarded;       // signed votes guarded: signed and kept
};

void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

class NamesakeTest : public ProofTest, public testing::WithParamInterface<ProofCase> {};

// @v5 signs in as M5 and votes; then @u5 takes the display name M5 too. From
// then on no session acts as M5, in any room, where it would read or delete
// the vote; where signed votes are guarded none votes or links as M5 either,
// and @u5 gets no session. Elsewhere the sign-in and the session vote answer
// as they always have. A member who changed the name or left is told so.
TEST_P(NamesakeTest, ASharedDisplayNameActsForNeitherMember) {
  const ProofCase& c = GetParam();
  startRoom(c.proof);
  const std::string v5 = sessionOf("tok-v5"), u5 = sessionOf("tok-u5");
  ASSERT_EQ(matrixVote(v5, "Arrival").status, 200);
  const std::string stored =
      "{\"selected_submission\":\"Arrival\",\"submitter\":\"\",\"submission_time\":0,"
      "\"vote_timestamp\":" +
      std::to_string(system_.clock().now()) + ",\"cast_with\":\"matrix\"}\n";
  ASSERT_EQ(myVote(v5).body, stored);

  setMembers({{"@ana:x", "Ana"},
              {"@bo:x", "Bo Smith"},
              {"@u5:x", "M5"},
              {"@v5:x", "M5"},
              {"@m7:x", "M7"}});

  struct Step {
    std::string what;
    Reply reply;
    unsigned status;
    std::string body;
  };
  const std::string linked = "Linked successfully";
  std::vector<Step> steps = {
      {"own vote", myVote(v5), 403, kShared},
      {"withdrawal", withdraw(v5), 403, kShared},
      {"session vote", matrixVote(v5, "Moon"), c.guarded ? 403u : 200u,
       c.guarded ? kShared : "Vote recorded successfully"},
      {"link", linkSignedIn(keyA_, "M5", v5), c.guarded ? 403u : 200u,
       c.guarded ? kSharedLink : linked},
      {"the renamed member's old session", myVote(u5), 403,
       "Your display name in this room is no longer Ursula: sign in with Matrix again\n"},
  };
  Reply impostor = signIn("tok-u5");
  if (c.guarded) {
    steps.push_back({"sign-in", impostor, 403, kShared});
  } else {
    EXPECT_EQ(impostor.status, 200) << impostor.body;
    const std::string token = sessionOf("tok-u5");
    steps.push_back({"sign-in's own vote", myVote(token), 403, kShared});
    steps.push_back({"sign-in's withdrawal", withdraw(token), 403, kShared});
  }
  for (const Step& step : steps) {
    EXPECT_EQ(step.reply.status, step.status) << step.what << ": " << step.reply.body;
    EXPECT_EQ(step.reply.body, step.body) << step.what;
  }
  // Where signed votes are guarded, @v5's vote stands as cast; elsewhere the
  // session vote and the link went ahead, the link not counted as signed in.
  EXPECT_EQ(votes(),
            (std::vector<std::string>{c.guarded ? "M5|Arrival|matrix" : "M5|Moon|matrix"}));
  EXPECT_EQ(links(), c.guarded ? std::vector<std::string>{} : std::vector<std::string>{"M5|0"});

  // @v5 leaves: its session is told so, and @u5 is M5 alone.
  setMembers({{"@ana:x", "Ana"}, {"@bo:x", "Bo Smith"}, {"@u5:x", "M5"}, {"@m7:x", "M7"}});
  Reply gone = myVote(v5);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.body, "You are no longer a member of this room\n");
  const std::string alone = sessionOf("tok-u5");
  EXPECT_EQ(myVote(alone).status, 200);
  EXPECT_EQ(withdraw(alone).body, "Vote withdrawn");
  EXPECT_TRUE(votes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rooms, NamesakeTest,
                         testing::Values(ProofCase{"NoSetting", "", false},
                                         ProofCase{"Any", "any", false},
                                         ProofCase{"Signed", "signed", true},
                                         ProofCase{"Kept", "kept", true}),
                         [](const auto& testCase) { return testCase.param.name; });

class LinkBeforeGuardTest : public ProofTest, public testing::WithParamInterface<ProofCase> {};

// While the room took any vote, anyone linked a key to M7, and Ana linked
// hers signed in. Once the room guards its signed votes, M7's key gets no
// challenge and its challenge from before takes no vote until M7 links it
// again signed in; Ana's votes at once.
TEST_P(LinkBeforeGuardTest, AKeyLinkedWithoutASessionVotesOnlyOnceLinkedAgainSignedIn) {
  startRoom("any");
  ASSERT_EQ(link(keyA_, "M7").body, "Linked successfully");
  ASSERT_EQ(linkSignedIn(keyB_, "Ana", sessionOf("tok-ana")).body, "Linked successfully");
  EXPECT_EQ(links(), (std::vector<std::string>{"M7|0", "Ana|1"}));
  const std::string before = challengeFor(keyA_);

  restartWith(GetParam().proof);
  Reply asked = post("/movies/challenge", "{\"npub\":" + jsonText(keyA_.Npub) + "}");
  EXPECT_EQ(asked.status, 403);
  EXPECT_EQ(asked.body, kLinkAgain);
  Reply voted = vote(keyA_, before);
  EXPECT_EQ(voted.status, 403);
  EXPECT_EQ(voted.body, kLinkAgain);
  EXPECT_EQ(vote(keyB_, challengeFor(keyB_), "Arrival").body, "Vote recorded successfully");
  EXPECT_EQ(votes(), (std::vector<std::string>{"Ana|Arrival|nostr"}));

  // Linked again by M7, signed in: the key votes.
  EXPECT_EQ(link(keyA_, "M7").status, 403);
  ASSERT_EQ(linkSignedIn(keyA_, "M7", sessionOf("tok-m7")).body, "Linked successfully");
  EXPECT_EQ(links(), (std::vector<std::string>{"Ana|1", "M7|1"}));
  EXPECT_EQ(vote(keyA_, challengeFor(keyA_)).body, "Vote recorded successfully");
  EXPECT_EQ(votes(), (std::vector<std::string>{"Ana|Arrival|nostr", "M7|Moon|nostr"}));
}

INSTANTIATE_TEST_SUITE_P(Rooms, LinkBeforeGuardTest,
                         testing::Values(ProofCase{"Signed", "signed", true},
                                         ProofCase{"Kept", "kept", true}),
                         [](const auto& testCase) { return testCase.param.name; });

// In a room of proof kept, every way of voting after every other: only the
// display-name vote after a Nostr or Matrix vote is refused, and the stored
// vote then stays as cast; a vote of a version that did not record its way
// counts as possibly signed. The room beside it, of no setting, takes the
// display-name vote after any.
TEST_F(ProofTest, KeptRoomLetsNoDisplayNameVoteReplaceASignedOne) {
  startRoom("kept");
  const std::string ana = sessionOf("tok-ana");
  ASSERT_EQ(linkSignedIn(keyA_, "Ana", ana).body, "Linked successfully");
  enum Way { Name, Nostr, Matrix };
  auto cast = [&](Way way, const std::string& text, const std::string& slug = "movies") {
    switch (way) {
      case Name:
        return nameVote("Ana", text, slug);
      case Nostr:
        return vote(keyA_, challengeFor(keyA_, slug), text, slug);
      case Matrix:
        break;
    }
    return matrixVote(slug == "movies" ? ana : sessionOf("tok-ana", slug), text, slug);
  };
  const char* words[] = {"display_name", "nostr", "matrix"};
  struct Case {
    Way first, second;
    unsigned status;
    std::string answer;
  };
  const std::string ok = "Vote recorded successfully";
  const Case cases[] = {
      {Name, Name, 200, ok},
      {Name, Nostr, 200, ok},
      {Name, Matrix, 200, ok},
      {Nostr, Name, 403, kKeptSigned},
      {Nostr, Nostr, 200, ok},
      {Nostr, Matrix, 200, ok},
      {Matrix, Name, 403, kKeptSigned},
      {Matrix, Nostr, 200, ok},
      {Matrix, Matrix, 200, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(words[c.first]) + " then " + words[c.second]);
    ASSERT_EQ(withdraw(ana).status, 200);
    ASSERT_EQ(cast(c.first, "Arrival").body, ok);
    Reply second = cast(c.second, "Moon");
    EXPECT_EQ(second.status, c.status);
    EXPECT_EQ(second.body, c.answer);
    const bool replaced = c.status == 200;
    EXPECT_EQ(votes(),
              (std::vector<std::string>{replaced ? std::string("Ana|Moon|") + words[c.second]
                                                 : std::string("Ana|Arrival|") + words[c.first]}));
    Reply mine = myVote(ana);
    EXPECT_NE(mine.body.find(std::string("\"cast_with\":\"") +
                             words[replaced ? c.second : c.first] + "\""),
              std::string::npos)
        << mine.body;
  }

  // A vote whose way is not known (cast by an older version) is kept too.
  exec("movies", "UPDATE votes SET cast_with = ''");
  Reply unknown = nameVote("Ana", "Arrival");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, kKeptUnknown);
  EXPECT_EQ(votes(), (std::vector<std::string>{"Ana|Moon|"}));

  // Where nothing is set, the display-name vote replaces any as before.
  for (Way first : {Nostr, Matrix}) {
    if (first == Nostr) {
      ASSERT_EQ(link(keyB_, "Ana", "books").body, "Linked successfully");
    }
    const auto& key = keyB_;
    Reply firstVote = first == Nostr ? vote(key, challengeFor(key, "books"), "Arrival", "books")
                                     : cast(Matrix, "Arrival", "books");
    ASSERT_EQ(firstVote.body, ok);
    EXPECT_EQ(nameVote("Ana", "Moon", "books").body, ok);
    EXPECT_EQ(votes("books"), (std::vector<std::string>{"Ana|Moon|display_name"}));
  }
}

// A display-name vote sent at the same moment as a Matrix vote in a kept
// room: whichever is stored first, the Matrix vote is the one that stays,
// since the look at the stored vote's way and the replace are one step.
TEST_F(ProofTest, KeptRoomNameVoteRacingASignedOneNeverEndsOnTop) {
  startRoom("kept");
  const std::string ana = sessionOf("tok-ana");
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(withdraw(ana).status, 200);
    auto name = std::async(std::launch::async, [&] { return nameVote("Ana", "Arrival"); });
    auto signedVote = std::async(std::launch::async, [&] { return matrixVote(ana, "Moon"); });
    const Reply byName = name.get();
    EXPECT_EQ(signedVote.get().status, 200);
    EXPECT_TRUE(byName.status == 200 || byName.body == kKeptSigned) << byName.body;
    ASSERT_EQ(votes(), (std::vector<std::string>{"Ana|Moon|matrix"})) << "round " << round;
  }
}

}  // namespace
}  // namespace ballotbox
