// Tests of session tokens and rows, and of the session check and the session
// vote over HTTP against both servers running in this process.
#include "ballotbox/matrix/session.h"
#include "ballotbox/testing/wait_for.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ballotbox/nostr/testing/test_signer.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"
#include "http/testing.h"
#include "tests/system.h"

namespace matrix {
namespace {

namespace bhttp = boost::beast::http;

TEST(SessionTokenTest, FortyFourUrlSafeCharactersFromThirtyTwoRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = generateSessionToken();
    ASSERT_TRUE(token) << token.error().message();
    ASSERT_EQ(token->size(), 44u);
    EXPECT_EQ(token->back(), '=');
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              43u);
    // Back in the standard alphabet it decodes to 32 bytes (and one of padding).
    std::string standard = *token;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    unsigned char bytes[33];
    EXPECT_EQ(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(standard.data()), 44),
              33);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionTokenTest, DigestIsLowerCaseHexSha256) {
  EXPECT_EQ(hashSessionToken(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashSessionToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SessionRowTest, StoredUnderTheDigestAndValidUntilTheExactSecond) {
  testutil::TempDir dir("session_rows");
  auto db = ballotbox::initDB((dir.path() / "votes.db").string());
  ASSERT_TRUE(db) << db.error().message();
  const std::string token = *generateSessionToken();
  ASSERT_TRUE(ballotbox::waitFor(storeSession, **db, token, "@ana:x", "Ana", 1000));
  EXPECT_FALSE(
      ballotbox::waitFor(storeSession, **db, token, "@bo:x", "Bo", 2000));  // one row per token

  struct Case {
    std::string token;
    int64_t now;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {token, 1000, "Ana"},
      {token, 1000 + kSessionSeconds - 1, "Ana"},
      {token, 1000 + kSessionSeconds, std::nullopt},  // expires_at is no longer above now
      {token, 1000 + kSessionSeconds + 1, std::nullopt},
      {*hashSessionToken(token), 1000, std::nullopt},  // the stored digest is not a token
      {token.substr(0, 43), 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = ballotbox::waitFor(findSession, **db, c.token, c.now);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.name) << c.token << " at " << c.now;
  }
  ballotbox::waitFor(*(*db), [&](sql::Connection& conn) {
    {
      auto stmt = conn.prepare(
          "SELECT token, user_id, display_name, created_at, expires_at FROM matrix_sessions");
      ASSERT_TRUE(stmt && stmt->step().value_or(false));
      EXPECT_EQ(stmt->text(0).value_or(""), *hashSessionToken(token));
      EXPECT_EQ(stmt->text(1).value_or(""), "@ana:x");
      EXPECT_EQ(stmt->text(2).value_or(""), "Ana");
      EXPECT_EQ(stmt->integer(3).value_or(0), 1000);
      EXPECT_EQ(stmt->integer(4).value_or(0), 1000 + kSessionSeconds);
    }
    EXPECT_TRUE(conn.exec("DROP TABLE matrix_sessions"));
  });
  EXPECT_FALSE(ballotbox::waitFor(findSession, **db, token,
                                  1000));  // a failed query is an error, not "no session"
}

// One room "movies" served by both servers in this process, with sessions
// stored directly in its vote database.
class SessionEndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::setSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mtx_);
      logs_.emplace_back(l);
    });
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    system_.ballotOptions().MirrorPeriod = std::chrono::milliseconds(100);
    system_.startFeed();
    system_.startBallot();
    ASSERT_TRUE(system_.waitForMember("movies", "Ana"));
    std::lock_guard lock(mtx_);
    logs_.clear();
  }
  void TearDown() override { logging::setSinkForTesting(nullptr); }

  ballotbox::Room& room() { return *system_.ballot().rooms().at(0); }
  // A session opened now under `displayName`.
  std::string session(const std::string& displayName) {
    std::string token = *generateSessionToken();
    EXPECT_TRUE(ballotbox::waitFor(storeSession, *room().DB, token, "@ana:x", displayName,
                                   system_.clock().now()));
    return token;
  }
  web::testing::Reply post(const std::string& target, const std::string& body) {
    return web::testing::post(system_.ballotPort(), target, body);
  }
  std::vector<std::string> votes() {
    return ballotbox::waitFor(*room().DB, [](sql::Connection& conn) {
      std::vector<std::string> rows;
      auto stmt = conn.prepare(
          "SELECT voter_display_name, selected_submission, submitter, submission_time, "
          "vote_timestamp FROM votes "
          "ORDER BY id");
      while (stmt && stmt->step().value_or(false)) {
        rows.push_back(stmt->text(0).value_or("?") + "|" + stmt->text(1).value_or("?") + "|" +
                       stmt->text(2).value_or("?") + "|" + stmt->text(3).value_or("?") + "|" +
                       stmt->text(4).value_or("?"));
      }
      return rows;
    });
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mtx_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  // Log lines since start-up other than the two servers' reads and fetches.
  size_t handlerLogs() {
    std::lock_guard lock(mtx_);
    return std::count_if(logs_.begin(), logs_.end(), [](const std::string& l) {
      return !l.starts_with("Fetched ") && !l.starts_with("Loaded ");
    });
  }

  e2e::System system_{"session_endpoints"};
  std::mutex mtx_;
  std::vector<std::string> logs_;
};

struct EndpointCase {
  std::string body;
  unsigned status;
  std::string answer;
};

void expectAnswers(const std::function<web::testing::Reply(const std::string&)>& send,
                   const std::vector<EndpointCase>& cases) {
  for (const auto& c : cases) {
    auto reply = send(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 80);
    if (c.status != 200) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(SessionEndpointTest, VerifyAnswers) {
  const std::string token = session("Ana <&>");
  const std::string big(1 << 20, 'x');
  expectAnswers(
      [&](const std::string& body) { return post("/movies/matrixVerify", body); },
      {
          {"{\"session_token\":\"" + token + "\"}", 200,
           "{\"display_name\":\"Ana \\u003c\\u0026\\u003e\"}\n"},
          {"{\"SESSION_TOKEN\":\"" + token + "\",\"other\":[1]}", 200,
           "{\"display_name\":\"Ana \\u003c\\u0026\\u003e\"}\n"},
          {"{\"session_token\":\"" + token.substr(1) + "\"}", 401, "Invalid or expired session\n"},
          {"{\"session_token\":\"" + *hashSessionToken(token) + "\"}", 401,
           "Invalid or expired session\n"},
          {"{}", 400, "session_token is required\n"},
          {"null", 400, "Invalid request format\n"},  // null is no request object
          {"{\"session_token\":null}", 400, "session_token is required\n"},
          {"", 400, "Invalid request format\n"},
          {"[]", 400, "Invalid request format\n"},
          {"{\"session_token\":5}", 400, "Invalid request format\n"},
          {"{\"session_token\":\"" + token + "\"} x", 400, "Invalid request format\n"},
          {"{\"session_token\":\"" + token + "\",\"pad\":\"" + big + "\"}", 400,
           "Invalid request format\n"},  // cut at 1 MiB
      });
  auto verified = post("/matrixVerify", "{\"session_token\":\"" + token + "\"}");  // the root alias
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.header("Content-Type"), "application/json");
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/matrixVerify").status, 405);
  // With one room, sign-in has its root alias too.
  EXPECT_EQ(post("/matrixAuth", "{}").body, "access_token and homeserver are required\n");
  EXPECT_EQ(handlerLogs(), 0u);  // the session check writes no log line
}

// The session check runs its query on the I/O thread only when the query
// needs no wait. While another process holds the vote database locked, checks
// wait for the lock without holding an I/O thread: more checks than there are
// I/O threads wait, the other routes still answer, and once the lock goes
// every check answers.
TEST_F(SessionEndpointTest, VerifyWaitsForALockWithoutHoldingTheServer) {
  const std::string body = "{\"session_token\":\"" + session("Ana") + "\"}";
  sql::Connection other((system_.dataDir() / "votes__movies_x.db").string());
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(other.exec("DELETE FROM votes"));  // a write in progress
  const unsigned checks = 2 * std::max(4u, std::thread::hardware_concurrency());
  std::vector<std::future<web::testing::Reply>> waiting;
  for (unsigned i = 0; i < checks; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return post("/movies/matrixVerify", body); }));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/roomConfig").status, 200);
  }
  EXPECT_EQ(waiting.front().wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(other.exec("COMMIT"));
  for (auto& check : waiting) {
    auto reply = check.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"display_name\":\"Ana\"}\n");
  }
}

// Each check answers what the session row says at that moment: a row that a
// connection outside the server changes, expires or deletes between two checks
// is answered anew at the next one, at the same second.
TEST_F(SessionEndpointTest, VerifySeesRowsChangedByAnotherConnection) {
  sql::Connection other((system_.dataDir() / "votes__movies_x.db").string());
  const int64_t now = system_.clock().now();
  struct Case {
    std::string change;  // run on the other connection with the token's digest
    int64_t at;          // bound after the digest when the statement takes it
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"UPDATE matrix_sessions SET display_name = 'Bo' WHERE token = ?", 0, 200,
       "{\"display_name\":\"Bo\"}\n"},
      {"UPDATE matrix_sessions SET expires_at = ? WHERE token = ?", now, 401,
       "Invalid or expired session\n"},
      {"UPDATE matrix_sessions SET expires_at = ? WHERE token = ?", now + 1, 200,
       "{\"display_name\":\"Ana\"}\n"},
      {"DELETE FROM matrix_sessions WHERE token = ?", 0, 401, "Invalid or expired session\n"},
  };
  for (const auto& c : cases) {
    const std::string token = session("Ana");
    const std::string body = "{\"session_token\":\"" + token + "\"}";
    for (int i = 0; i < 3; ++i) {  // the read connections have the row in their caches
      EXPECT_EQ(post("/movies/matrixVerify", body).body, "{\"display_name\":\"Ana\"}\n");
    }
    const std::string digest = *hashSessionToken(token);
    auto changed = c.at != 0 ? other.run(c.change, c.at, digest) : other.run(c.change, digest);
    ASSERT_TRUE(changed) << changed.error().message();
    ASSERT_EQ(other.changes(), 1) << c.change;
    for (int i = 0; i < 3; ++i) {
      auto reply = post("/movies/matrixVerify", body);
      EXPECT_EQ(reply.status, c.status) << c.change;
      EXPECT_EQ(reply.body, c.answer) << c.change;
    }
  }
}

// Checks that arrive together, on many connections at once, for two rooms and
// with good, expired, unknown and other rooms' tokens, are each answered for
// their own token in their own room, however the server groups them.
TEST(SessionBatchTest, ChecksArrivingTogetherAreEachAnsweredForTheirOwn) {
  e2e::System system{"session_batch"};
  system.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  system.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n");
  system.startFeed();
  system.startBallot();
  ASSERT_TRUE(system.waitForMember("movies", "Ana"));
  ASSERT_TRUE(system.waitForMember("books", "Ana"));
  auto roomOf = [&](const std::string& slug) -> ballotbox::Room& {
    for (auto& room : system.ballot().rooms()) {
      if (room->Slug == slug) return *room;
    }
    throw std::runtime_error("no room " + slug);
  };
  const int64_t now = system.clock().now();
  struct Check {
    std::string slug;
    std::string token;
    std::string answer;
  };
  std::vector<Check> checks;
  for (int i = 0; i < 96; ++i) {
    // Rooms change every second check: connections are dealt to the I/O
    // threads in turn, and each thread is to see both rooms.
    const bool movies = i / 2 % 2 == 0;
    const std::string slug = movies ? "movies" : "books";
    const std::string other = movies ? "books" : "movies";
    std::string token = *generateSessionToken();
    const std::string name = slug + " " + std::to_string(i);
    std::string answer = "{\"display_name\":\"" + name + "\"}\n";
    switch (i % 4) {
      case 0:  // good
      case 1:
        ASSERT_TRUE(ballotbox::waitFor(storeSession, *roomOf(slug).DB, token, "@x:x", name, now));
        break;
      case 2:  // expired: stored with a start a session's length ago
        ASSERT_TRUE(ballotbox::waitFor(storeSession, *roomOf(slug).DB, token, "@x:x", name,
                                       now - kSessionSeconds));
        answer = "Invalid or expired session\n";
        break;
      case 3:  // good in the other room only
        ASSERT_TRUE(ballotbox::waitFor(storeSession, *roomOf(other).DB, token, "@x:x", name, now));
        answer = "Invalid or expired session\n";
        break;
    }
    if (i % 8 == 1) {  // a token no room has
      token += "-unknown";
      answer = "Invalid or expired session\n";
    }
    checks.push_back({slug, token, answer});
  }
  std::vector<std::unique_ptr<web::testing::Connection>> connections;
  for (const Check& check : checks) {
    connections.push_back(std::make_unique<web::testing::Connection>(system.ballotPort()));
    const std::string body = "{\"session_token\":\"" + check.token + "\"}";
    ASSERT_TRUE(connections.back()->sendRaw(
        fmt::format("POST /{}/matrixVerify HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                    check.slug, body.size(), body)));
  }
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(connections[i]->readReply().body, checks[i].answer) << i;
  }
}

TEST_F(SessionEndpointTest, SessionExpiresAtTheExactSecond) {
  const std::string token = session("Ana");
  const std::string body = "{\"session_token\":\"" + token + "\"}";
  const std::string vote = "{\"session_token\":\"" + token + "\",\"selected_submission\":\"Moon\"}";
  system_.clock().advance(kSessionSeconds - 1);
  EXPECT_EQ(post("/movies/matrixVerify", body).status, 200);
  EXPECT_EQ(post("/movies/matrixVote", vote).status, 200);
  system_.clock().advance(1);
  EXPECT_EQ(post("/movies/matrixVerify", body).body, "Invalid or expired session\n");
  EXPECT_EQ(post("/movies/matrixVote", vote).status, 401);
}

TEST_F(SessionEndpointTest, VoteAnswersAndStoresUnderTheSessionName) {
  // The name fixed at sign-in is used, whether or not a member still has it.
  const std::string token = session("Former Name");
  const std::string t = "\"session_token\":\"" + token + "\"";
  const std::string big(1 << 20, 'x');
  expectAnswers(
      [&](const std::string& body) { return post("/movies/matrixVote", body); },
      {
          {"{}", 400, "session_token is required\n"},
          {"null", 400, "Invalid request format\n"},
          {"{\"selected_submission\":\"Moon\"}", 400, "session_token is required\n"},
          {"{" + t + "}", 400, "Selected submission is required\n"},
          {"{\"session_token\":\"nope\",\"selected_submission\":\"Moon\"}", 401,
           "Invalid or expired session\n"},
          {"", 400, "Invalid request format\n"},
          {"{" + t + ",\"selected_submission\":\"Moon\",\"submission_time\":\"1\"}", 400,
           "Invalid request format\n"},
          {"{" + t + ",\"selected_submission\":\"Moon\",\"submission_time\":1.5}", 400,
           "Invalid request format\n"},
          {"{" + t + ",\"selected_submission\":\"" + big + "\"}", 400, "Invalid request format\n"},
          {"{" + t +
               ",\"selected_submission\":\"Moon\",\"submitter\":\"Bo\",\"submission_time\":200,"
               "\"voter_display_name\":\"Mallory\",\"vote_timestamp\":5}",
           200, "Vote recorded successfully"},
      });
  const std::string now = std::to_string(system_.clock().now());
  EXPECT_EQ(votes(), std::vector<std::string>{"Former Name|Moon|Bo|200|" + now});
  EXPECT_TRUE(logged("Matrix vote accepted: Former Name voted for 'Moon'"));

  // The same session votes again, under the root alias, for a title no
  // suggestion has: one row, the later vote, absent fields empty.
  system_.clock().advance(60);
  auto again = post("/matrixVote", "{" + t + ",\"selected_submission\":\"No such title\"}");
  EXPECT_EQ(again.body, "Vote recorded successfully");
  EXPECT_EQ(again.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(votes(), std::vector<std::string>{"Former Name|No such title||0|" +
                                              std::to_string(system_.clock().now())});
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/matrixVote").status, 405);
}

TEST_F(SessionEndpointTest, SessionVotesReplaceNameAndNostrVotesAndTheReverse) {
  const std::string token = session("Ana");
  const auto sessionVote = [&](const std::string& title) {
    return post("/movies/matrixVote",
                "{\"session_token\":\"" + token + "\",\"selected_submission\":\"" + title + "\"}")
        .body;
  };
  const auto nameVote = [&](const std::string& title) {
    return post("/movies/getVotes",
                "{\"voter_display_name\":\"Ana\",\"selected_submission\":\"" + title + "\"}")
        .body;
  };
  const auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& row : votes()) out.push_back(row.substr(0, row.find('|', 4)));
    return out;
  };
  // Ana's Nostr key, linked to her name; each Nostr vote signs a new challenge.
  const auto key = nostr::testing::makeKey(7);
  const std::string npub = "\"npub\":\"" + key.Npub + "\"";
  ASSERT_EQ(post("/movies/linkNpub",
                 "{\"display_name\":\"Ana\"," + npub + ",\"signed_event\":" +
                     nostr::testing::sign(
                         key, "Link npub " + key.Hex + " to Matrix user Ana for room movies") +
                     "}")
                .body,
            "Linked successfully");
  const auto nostrVote = [&](const std::string& title) {
    auto issued =
        json::parse(post("/movies/challenge", "{" + npub + "}").body, json::Trailing::Reject);
    std::string challenge;
    EXPECT_TRUE(issued && json::decodeObject(*issued, {json::textField("challenge", challenge)}));
    std::string body = "{" + npub + ",\"challenge\":";
    json::appendString(body, challenge);
    body += ",\"selected_submission\":\"" + title +
            "\",\"signed_event\":" + nostr::testing::sign(key, challenge) + "}";
    return post("/movies/verifyVote", body).body;
  };
  ASSERT_EQ(nameVote("Arrival"), "Vote recorded successfully");
  ASSERT_EQ(sessionVote("Moon"), "Vote recorded successfully");
  EXPECT_EQ(titles(), std::vector<std::string>{"Ana|Moon"});
  ASSERT_EQ(nostrVote("Signed"), "Vote recorded successfully");
  EXPECT_EQ(titles(), std::vector<std::string>{"Ana|Signed"});
  ASSERT_EQ(sessionVote("Moon"), "Vote recorded successfully");
  EXPECT_EQ(titles(), std::vector<std::string>{"Ana|Moon"});
  ASSERT_EQ(nameVote("Arrival"), "Vote recorded successfully");
  EXPECT_EQ(titles(), std::vector<std::string>{"Ana|Arrival"});
}

TEST_F(SessionEndpointTest, DatabaseFailures) {
  const std::string token = session("Ana");
  const std::string vote = "{\"session_token\":\"" + token + "\",\"selected_submission\":\"Moon\"}";
  // Another connection removes the votes table: the session query still
  // works, the save fails.
  sql::Connection other((system_.dataDir() / "votes__movies_x.db").string());
  ASSERT_TRUE(other.exec("DROP TABLE votes"));
  auto failed = post("/movies/matrixVote", vote);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Failed to save vote\n");
  EXPECT_TRUE(logged("Error saving matrix vote: failed to save vote: no such table: votes"));
  // Without the sessions table the query fails otherwise than with no row.
  ASSERT_TRUE(other.exec("DROP TABLE matrix_sessions"));
  EXPECT_EQ(post("/movies/matrixVerify", "{\"session_token\":\"" + token + "\"}").body,
            "Database error\n");
  EXPECT_EQ(post("/movies/matrixVote", vote).body, "Database error\n");
  EXPECT_EQ(post("/movies/matrixVote", vote).status, 500);
}

}  // namespace
}  // namespace matrix
