// Tests of the operator port's screen over real HTTP: the Host values it
// answers and those it refuses 421, and the POSTs that a web page could send
// it, refused 403, beside those of the operator's own tools.
#include "ops/loopback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing.h"
#include "ops/side_server.h"

namespace ops {
namespace {

namespace bhttp = boost::beast::http;
using web::testing::Fields;
using web::testing::Reply;

// Starts a real server on a free loopback port and judges the screen by the replies that come back
// over HTTP. The LoopbackTest fixture runs these routes with the operator's options, and each
// send() opens a connection of its own. Requests that need an exact version or an absent or
// repeated Host go out as raw bytes instead. SideServerTest serves the same routes with the other
// options, so a different outcome there comes from the options and not from the routes.
web::Router routes() {
  web::Router router;
  router.handle(
      "/do", [](const web::Request&) { return web::textResponse(200, "text/plain", "done"); },
      web::Dispatch::Inline, bhttp::verb::post);
  router.handle("/", operatorIndex("operator port\n"));
  return router;
}

// A new fixture is made for each test, so each has its own server, which goes away with server_.
class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which port() then reports, so parallel runs do not
    // collide.
    auto started = SideServer::start(operatorServerOptions("127.0.0.1", 0), routes());
    // A fatal failure in SetUp makes the framework skip the test body, so no test uses an empty
    // server_.
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  // The connection lasts for one request, so whatever a refusal does to it cannot affect the next
  // case.
  Reply send(bhttp::verb method, const std::string& target, const Fields& fields) {
    web::testing::Connection connection(server_->port());
    return connection.request(method, target, "", fields);
  }
  std::unique_ptr<SideServer> server_;
};

// Every route, a redirect and a 404 included, answers a loopback Host alone.
TEST_F(LoopbackTest, AnswersOnlyALoopbackHost) {
  struct Case {
    std::string host;
    bool answered;
  };
  // The port in a Host need not be the one the server listens on: 9082 is accepted though the
  // system chose the real port. Many refused values look close to accepted ones, such as a
  // trailing dot, an extra domain after a loopback name, or shortened, octal and hexadecimal
  // spellings of the address.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:9082", true},
      {"localhost", true},
      {"localhost:9083", true},
      {"LOCALHOST:9082", true},
      {"LocalHost", true},
      {"[::1]", true},
      {"[::1]:9082", true},
      {"[0:0:0:0:0:0:0:1]:9082", true},
      {"[::ffff:127.0.0.1]", true},
      {"127.1.2.3:80", true},
      {"attacker.example", false},
      {"attacker.example:9082", false},
      {"127.0.0.1.attacker.example", false},
      {"127.0.0.1.attacker.example:9082", false},
      {"localhost.attacker.example", false},
      {"attacker.localhost", false},
      {"localhost.", false},
      {"localhost.:9082", false},
      {"127.0.0.1.", false},
      {"", false},
      {":9082", false},
      {"localhost:", false},
      {"localhost:99999", false},
      {"localhost:9082:9082", false},
      {"localhost:+80", false},
      {"user@localhost", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]:9082", false},
      {"[::1%25lo]", false},
      {"[::ffff:10.0.0.1]", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"127.1", false},
      {"0177.0.0.1", false},
      {"10.0.0.1:9082", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host: '" + c.host + "'");
    // Covers a page, a missing path, a path that is answered with a redirect, a POST and a HEAD. A
    // refused Host must get 421 for all five, which shows that the screen answers before routing
    // can give its 404 or 301.
    for (const auto& [method, target, status] :
         {std::tuple{bhttp::verb::get, "/", 200u}, std::tuple{bhttp::verb::get, "/missing", 404u},
          std::tuple{bhttp::verb::get, "/a/../", 301u}, std::tuple{bhttp::verb::post, "/do", 200u},
          std::tuple{bhttp::verb::head, "/", 200u}}) {
      SCOPED_TRACE(target);
      Reply reply = send(method, target, {{"Host", c.host}});
      if (c.answered) {
        EXPECT_EQ(reply.status, status) << reply.body;
      } else {
        EXPECT_EQ(reply.status, 421u) << reply.body;
        // An answer to HEAD carries no body to compare.
        if (method != bhttp::verb::head) {
          EXPECT_EQ(reply.body, "Misdirected Request\n");
        }
      }
    }
  }
}

// HTTP/1.1 without a Host is refused as before; HTTP/1.0 without one reached
// the loopback address and is answered; two Host fields are not.
TEST_F(LoopbackTest, RequestsWithoutOneHost) {
  struct Case {
    std::string bytes;
    std::string statusLine;
  };
  // The third and fourth cases are HTTP/1.0, where a missing Host is allowed, so their 421 comes
  // from the Host fields sent. The HTTP/1.1 request without one gets 400 instead, before the
  // screen sees it. It also asks for the connection to close, as HTTP/1.1 keeps it open by
  // default.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.0\r\nHost: localhost\r\nHost: attacker.example\r\n\r\n",
       "HTTP/1.0 421 Misdirected Request\r\n"},
      {"GET / HTTP/1.0\r\nHost: attacker.example\r\n\r\n", "HTTP/1.0 421 Misdirected Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string answer = web::testing::rawExchange(server_->port(), c.bytes);
    // Only the start is compared, as the headers and body that follow do not matter here.
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << answer;
  }
}

// A POST that a page of another site could make is refused; the operator's
// curl, which sends no Origin, Sec-Fetch-Site or Content-Type, is answered,
// and so is a page of the port itself. A GET is governed by the Host alone.
TEST_F(LoopbackTest, RefusesWhatAWebPageCouldPost) {
  // The two texts differ, so the body tells whether a 403 came from the Origin and Sec-Fetch-Site
  // checks or from the Content-Type check.
  const std::string crossSite = "Forbidden: a request from a web page of another site\n";
  const std::string form =
      "Forbidden: a web form's Content-Type; send the request without a Content-Type\n";
  struct Case {
    Fields fields;
    unsigned status;
    std::string body;
  };
  // Most cases vary a single field. The pairs show that one good field does not make up for a bad
  // one: a loopback Origin beside "cross-site", a second Origin from elsewhere, or a form type
  // sent from the port's own page are all refused. An empty Origin is refused as well, unlike an
  // absent one.
  const std::vector<Case> cases = {
      {{}, 200, "done"},
      {{{"Origin", "http://127.0.0.1:9082"}}, 200, "done"},
      {{{"Origin", "http://localhost"}}, 200, "done"},
      {{{"Origin", "HTTP://LOCALHOST:8000"}}, 200, "done"},
      {{{"Origin", "http://[::1]:9082"}}, 200, "done"},
      {{{"Origin", "https://attacker.example"}}, 403, crossSite},
      {{{"Origin", "http://attacker.example:9082"}}, 403, crossSite},
      {{{"Origin", "https://127.0.0.1:9082"}}, 403, crossSite},
      {{{"Origin", "http://127.0.0.1.attacker.example"}}, 403, crossSite},
      {{{"Origin", "http://localhost.attacker.example:9082"}}, 403, crossSite},
      {{{"Origin", "http://127.0.0.1:9082/"}}, 403, crossSite},
      {{{"Origin", "null"}}, 403, crossSite},
      {{{"Origin", ""}}, 403, crossSite},
      {{{"Origin", "http://127.0.0.1"}, {"Origin", "http://attacker.example"}}, 403, crossSite},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, crossSite},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, 403, crossSite},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200, "done"},
      {{{"Sec-Fetch-Site", "none"}}, 200, "done"},
      {{{"Origin", "http://127.0.0.1:9082"}, {"Sec-Fetch-Site", "cross-site"}}, 403, crossSite},
      {{{"Content-Type", "text/plain"}}, 403, form},
      {{{"Content-Type", "text/plain;charset=UTF-8"}}, 403, form},
      {{{"Content-Type", " TEXT/PLAIN ; charset=utf-8"}}, 403, form},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 403, form},
      {{{"Content-Type", "multipart/form-data; boundary=----x"}}, 403, form},
      {{{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, 403, form},
      {{{"Content-Type", "application/json"}}, 200, "done"},
      {{{"Content-Type", "application/json"}, {"Origin", "http://localhost:9082"}}, 200, "done"},
      {{{"Content-Type", "text/plain"}, {"Origin", "http://127.0.0.1:9082"}}, 403, form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields));
    Reply reply = send(bhttp::verb::post, "/do", c.fields);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Each of these fields alone gets a POST refused above. The GET goes to "/" because "/do" is
  // registered for POST.
  for (const Fields& fields :
       {Fields{{"Origin", "https://attacker.example"}}, Fields{{"Sec-Fetch-Site", "cross-site"}},
        Fields{{"Content-Type", "text/plain"}}}) {
    EXPECT_EQ(send(bhttp::verb::get, "/", fields).status, 200u);
  }
}

// A side server that is not an operator's port (roomfeed's second listener)
// keeps answering any Host.
TEST(SideServerTest, OnlyTheOperatorsPortScreens) {
  auto started = SideServer::start(sideServerOptions("127.0.0.1", 0, "side "), routes());
  // Has to stop the test here, since the next line dereferences the result.
  ASSERT_TRUE(started);
  web::testing::Connection connection((*started)->port());
  // On an operator's port this Host would be answered 421, and the Content-Type alone 403, so a
  // 200 shows that neither check runs here.
  Reply reply = connection.request(bhttp::verb::post, "/do", "",
                                   {{"Host", "attacker.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(reply.status, 200u);
}

}  // namespace
}  // namespace ops
