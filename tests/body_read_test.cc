// Tests of how every body-reading endpoint of ballotbox answers a request whose
// body the server could not read (the client broke off, the chunked framing
// was wrong, the body's time ran out): each handler is called with the request
// as the server hands it over, on a room of both servers running in this
// process.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "ballotbox/matrix/session.h"
#include "ballotbox/matrix/sign_in.h"
#include "ballotbox/name_vote.h"
#include "ballotbox/nostr/challenge.h"
#include "ballotbox/nostr/endpoints.h"
#include "ballotbox/nostr/link.h"
#include "ballotbox/testing/wait_for.h"
#include "http/client.h"
#include "http/testing.h"
#include "tests/system.h"

namespace {

namespace bhttp = boost::beast::http;

class BodyReadTest : public testing::Test {
 protected:
  void SetUp() override {
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    system_.startFeed();
    system_.startBallot();
    ASSERT_TRUE(system_.waitForMember("movies", "Ana"));
  }
  const ballotbox::Room& room() { return *system_.room("movies"); }
  int64_t voteCount() {
    return ballotbox::waitFor(*room().DB, [](sql::Connection& conn) -> int64_t {
      auto stmt = conn.prepare("SELECT COUNT(*) FROM votes");
      return stmt && stmt->step().value_or(false) ? stmt->integer(0).value_or(-1) : -1;
    });
  }

  e2e::System system_{"body_read"};
  web::Client httpClient_{web::ClientOptions{}};
};

TEST_F(BodyReadTest, AFailedReadIsAnsweredBeforeTheBodyIsDecoded) {
  const std::string session = *matrix::generateSessionToken();
  ASSERT_TRUE(ballotbox::waitFor(matrix::storeSession, *room().DB, session, "@ana:x", "Ana",
                                 system_.clock().now()));
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  const std::string hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  using Call = std::function<web::Response(const web::Request&)>;
  // A Deferred handler, its answer waited for: it may come from the vote
  // database's queue.
  const auto waited =
      [&](void (*handler)(const ballotbox::Room&, const web::Request&, web::Reply)) {
        return Call([this, handler](const web::Request& req) {
          std::promise<web::Response> answer;
          auto answered = answer.get_future();
          handler(room(), req,
                  web::Reply([&answer](web::Response res) { answer.set_value(std::move(res)); }));
          return answered.get();
        });
      };
  struct Case {
    std::string path;
    Call handler;
    std::string body;    // a body that the endpoint takes when it arrives whole
    std::string whole;   // the answer to that body when it arrived whole
    std::string logged;  // the log line of the failed read, "" for none
  };
  const std::string recorded = "Vote recorded successfully";
  const std::vector<Case> cases = {
      {"/movies/getVotes", waited(ballotbox::getVotes),
       R"({"voter_display_name":"Ana","selected_submission":"Moon"})", recorded,
       "Error reading request body: unexpected end of body"},
      {"/movies/decode_npub", nostr::decodeNpubEndpoint, "{\"npub\":\"" + npub + "\"}",
       "{\"hex\":\"" + hex + "\"}\n", ""},
      {"/movies/encode_npub", nostr::encodeNpubEndpoint, "{\"hex\":\"" + hex + "\"}",
       "{\"npub\":\"" + npub + "\"}\n", ""},
      {"/movies/linkNpub", waited(nostr::linkNpub), "{}", "Display name is required\n", ""},
      {"/movies/challenge", waited(nostr::challenge), "{}",
       "Invalid npub: invalid pubkey: expected 64 hex characters, got 0\n", ""},
      {"/movies/verifyVote", waited(nostr::verifyVote), "{}", "Selected submission is required\n",
       ""},
      {"/movies/matrixAuth",
       [this](const web::Request& req) {
         // Both answers come before any exchange, so the reply is called at once.
         web::Response answer;
         matrix::matrixAuth(room(), httpClient_, req,
                            web::Reply([&answer](web::Response res) { answer = std::move(res); }));
         return answer;
       },
       "{}", "access_token and homeserver are required\n", ""},
      {"/movies/matrixVerify",
       [this](const web::Request& req) {
         // The answer may come from the vote database's queue: wait for it.
         std::promise<web::Response> answer;
         auto answered = answer.get_future();
         matrix::matrixVerify(room(), req, web::Reply([&answer](web::Response res) {
                                answer.set_value(std::move(res));
                              }));
         return answered.get();
       },
       "{\"session_token\":\"" + session + "\"}", "{\"display_name\":\"Ana\"}\n", ""},
      {"/movies/matrixVote", waited(matrix::matrixVote),
       "{\"session_token\":\"" + session + "\",\"selected_submission\":\"Moon\"}", recorded, ""},
  };
  for (const auto& c : cases) {
    web::Request req{bhttp::verb::post, c.path, 11};
    req.body() = c.body;
    req.bodyError = "unexpected end of body";
    {
      e2e::LogCapture log;
      web::Response failed = c.handler(req);
      EXPECT_EQ(failed.result_int(), 400u) << c.path;
      EXPECT_EQ(failed.body(), "Failed to read request\n") << c.path;
      EXPECT_EQ(failed[bhttp::field::content_type], "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(failed["X-Content-Type-Options"], "nosniff") << c.path;
      std::vector<std::string> lines;  // the handler's, without the mirrors' reads and fetches
      for (const auto& line : log.lines()) {
        if (!line.starts_with("Fetched ") && !line.starts_with("Loaded ")) lines.push_back(line);
      }
      EXPECT_EQ(lines,
                c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
          << c.path;
    }
    EXPECT_EQ(voteCount(), 0) << c.path;

    // The same body, read whole, goes on to the endpoint's later steps.
    req.bodyError.reset();
    EXPECT_EQ(c.handler(req).body(), c.whole) << c.path;
    ballotbox::waitFor(*room().DB,
                       [](sql::Connection& conn) { return conn.exec("DELETE FROM votes"); });
  }
}

TEST_F(BodyReadTest, OverHttpABrokenBodyGetsItsAnswerAfterTheMethodCheck) {
  // The chunked framing breaks after three bytes: the server hands the handler
  // what arrived and the failure. The route's method is checked first.
  const std::string broken = "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\nzz\r\n";
  e2e::LogCapture log;
  for (const char* path :
       {"/movies/getVotes", "/movies/decode_npub", "/movies/encode_npub", "/movies/linkNpub",
        "/movies/challenge", "/movies/verifyVote", "/movies/matrixAuth", "/movies/matrixVerify",
        "/movies/matrixVote", "/getVotes", "/matrixVote"}) {
    for (const std::string method : {"POST", "GET"}) {
      const std::string answer = web::testing::rawExchange(
          system_.ballotPort(), method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + broken);
      const bool post = method == "POST";
      EXPECT_TRUE(answer.starts_with(post ? "HTTP/1.1 400 " : "HTTP/1.1 405 "))
          << method << " " << path << ": " << answer.substr(0, 40);
      EXPECT_TRUE(answer.ends_with(post ? "\r\n\r\nFailed to read request\n"
                                        : "\r\n\r\nMethod not allowed\n"))
          << method << " " << path << ": " << answer;
    }
  }
  // Only the display-name vote logs the failure, once per request.
  EXPECT_EQ(log.countPrefix("Error reading request body: "), 2u);
  EXPECT_EQ(log.count("Error reading request body: malformed chunked request body: bad chunk"), 2u);
  EXPECT_EQ(voteCount(), 0);
}

}  // namespace
