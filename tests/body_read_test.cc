// Tests of how every body-reading endpoint of ballotbox answers a request whose
// body the server could not read (the client broke off, the chunked framing
// was wrong, the body's time ran out): each route of the room's route table
// that reads its body is called with the request as the server hands it over,
// on a room of both servers running in this process.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <map>
#include <variant>

#include "ballotbox/ballot_server.h"
#include "ballotbox/matrix/session.h"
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

  // The room's routes that read their body.
  std::vector<ballotbox::RoomRoute> bodyRoutes() {
    std::vector<ballotbox::RoomRoute> routes;
    for (auto& route : system_.ballot().roomRoutes(room())) {
      if (route.body != ballotbox::RouteBody::Unread) routes.push_back(std::move(route));
    }
    return routes;
  }

  e2e::System system_{"body_read"};
};

// Calls the route's handler as it is served and waits for its answer: a
// Deferred one may answer from the vote database's queue.
web::Response call(const ballotbox::RoomRoute& route, const web::Request& req) {
  web::RouteHandler served = ballotbox::servedHandler(route.body, route.handler);
  return std::visit(
      [&req](const auto& h) -> web::Response {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, web::Deferred>) {
          std::promise<web::Response> answer;
          auto answered = answer.get_future();
          h.run(req,
                web::Reply([&answer](web::Response res) { answer.set_value(std::move(res)); }));
          return answered.get();
        } else {
          return h.run(req);
        }
      },
      served);
}

TEST_F(BodyReadTest, AFailedReadIsAnsweredBeforeTheBodyIsDecoded) {
  const std::string session = *matrix::generateSessionToken();
  ASSERT_TRUE(ballotbox::waitFor(matrix::storeSession, *room().DB, session, "@ana:x", "Ana",
                                 system_.clock().now()));
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  const std::string hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  struct Case {
    std::string body;    // a body that the endpoint takes when it arrives whole
    std::string whole;   // the answer to that body when it arrived whole
    std::string logged;  // the log line of the failed read, "" for none
  };
  const std::string recorded = "Vote recorded successfully";
  const std::string sessionBody = "{\"session_token\":\"" + session + "\"}";
  // By the path below the room's prefix: every route of the table that reads
  // its body has one.
  const std::map<std::string, Case> cases = {
      {"/getVotes",
       {R"({"voter_display_name":"Ana","selected_submission":"Moon"})", recorded,
        "Error reading request body: unexpected end of body"}},
      {"/decode_npub", {"{\"npub\":\"" + npub + "\"}", "{\"hex\":\"" + hex + "\"}\n", ""}},
      {"/encode_npub", {"{\"hex\":\"" + hex + "\"}", "{\"npub\":\"" + npub + "\"}\n", ""}},
      {"/linkNpub", {"{}", "Display name is required\n", ""}},
      {"/challenge",
       {"{}", "Invalid npub: invalid pubkey: expected 64 hex characters, got 0\n", ""}},
      {"/verifyVote", {"{}", "Selected submission is required\n", ""}},
      // Both answers come before any exchange with a homeserver.
      {"/matrixAuth", {"{}", "access_token and homeserver are required\n", ""}},
      {"/matrixVerify", {sessionBody, "{\"display_name\":\"Ana\"}\n", ""}},
      {"/matrixVote",
       {"{\"session_token\":\"" + session + "\",\"selected_submission\":\"Moon\"}", recorded, ""}},
      {"/matrixMyVote", {sessionBody, "null\n", ""}},
      {"/matrixWithdraw", {sessionBody, "Vote withdrawn", ""}},
  };
  const std::vector<ballotbox::RoomRoute> routes = bodyRoutes();
  EXPECT_EQ(routes.size(), cases.size());
  for (const auto& route : routes) {
    const auto found = cases.find(route.path);
    ASSERT_NE(found, cases.end()) << route.path << " reads its body but has no case here";
    const Case& c = found->second;
    const std::string path = "/movies" + route.path;
    web::Request req{bhttp::verb::post, path, 11};
    req.body() = c.body;
    req.bodyError = "unexpected end of body";
    {
      e2e::LogCapture log;
      web::Response failed = call(route, req);
      EXPECT_EQ(failed.result_int(), 400u) << path;
      EXPECT_EQ(failed.body(), "Failed to read request\n") << path;
      EXPECT_EQ(failed[bhttp::field::content_type], "text/plain; charset=utf-8") << path;
      EXPECT_EQ(failed["X-Content-Type-Options"], "nosniff") << path;
      std::vector<std::string> lines;  // the handler's, without the mirrors' reads and fetches
      for (const auto& line : log.lines()) {
        if (!line.starts_with("Fetched ") && !line.starts_with("Loaded ")) lines.push_back(line);
      }
      EXPECT_EQ(lines,
                c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
          << path;
    }
    EXPECT_EQ(voteCount(), 0) << path;

    // The same body, read whole, goes on to the endpoint's later steps.
    req.bodyError.reset();
    EXPECT_EQ(call(route, req).body(), c.whole) << path;
    ballotbox::waitFor(*room().DB,
                       [](sql::Connection& conn) { return conn.exec("DELETE FROM votes"); });
  }
}

TEST_F(BodyReadTest, OverHttpABrokenBodyGetsItsAnswerAfterTheMethodCheck) {
  // The chunked framing breaks after three bytes: the server hands the handler
  // what arrived and the failure. The route's method is checked first.
  const std::string broken = "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\nzz\r\n";
  e2e::LogCapture log;
  // Each body-reading route under the room's prefix and, the one room being
  // served, under the root.
  std::vector<std::string> paths;
  for (const auto& route : bodyRoutes()) {
    paths.push_back("/movies" + route.path);
    if (route.rootAlias) paths.push_back(route.path);
  }
  for (const std::string& path : paths) {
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
