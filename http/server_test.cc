// Tests of the HTTP server over real loopback connections.
#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/testing/eventually.h"
#include "http/session.h"
#include "http/testing.h"

namespace web {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testing::Connection;
using testing::ServerThread;

// The text every byte of a test body follows, so a handler can tell a cut
// body from a corrupted one.
char patternAt(size_t i) { return static_cast<char>('a' + i % 26); }

// 1 << 20 is 1048576, which is also the default of ServerOptions::bodyCap. The cases for the body
// cap are built around this value and testOptions() leaves the cap at its default, so a change of
// that default needs new sizes and answers there.
constexpr size_t kMiB = 1 << 20;
constexpr size_t kMiBytes = kMiB;

// The byte at position i depends on i alone: positions 25, 26 and 27 hold 'z', 'a' and 'b'. A
// shorter body is therefore a prefix of a longer one, and a body cut at its end still follows the
// pattern, while a lost or doubled byte shifts the rest and shows.
std::string patternBody(size_t size) {
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = patternAt(i);
  return body;
}

// What the body handler answers: the body's size, or "corrupt" when a byte
// does not follow the pattern.
Response bodyAnswer(const Request& req) {
  // An empty body skips the loop and gives "0 bytes". A body cut at the cap passes the loop too,
  // so the size in the answer is what tells it from a whole one.
  const std::string& body = req.body();
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != patternAt(i)) return textResponse(200, "text/plain", "corrupt");
  }
  return textResponse(200, "text/plain", fmt::format("{} bytes", body.size()));
}

// The routes that most tests share. A test that needs more adds them to the router returned here
// before start() moves it into the server.
Router sampleRouter() {
  Router router;
  router.handle("/hello",
                [](const Request&) { return textResponse(200, "text/plain", "hello world"); });
  // The slash at the end makes the route cover what lies below it: "/movies/anything" gets this
  // page, and "/movies?x=1" is redirected to "/movies/?x=1".
  router.handle("/movies/", [](const Request&) { return textResponse(200, "text/html", "page"); });
  router.handle("/echo",
                [](const Request& req) { return textResponse(200, "text/plain", req.body()); });
  router.handle("/body", bodyAnswer);
  // What the handler saw of the body: the read failure ("-" for none), then the body.
  router.handle("/inspect", [](const Request& req) {
    return textResponse(200, "text/plain",
                        fmt::format("{}|{}", req.bodyError.value_or("-"), req.body()));
  });
  // The return type is spelled out because the body has no return statement: it would be deduced
  // as void, and the lambda would not be a handler that gives a Response.
  router.handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  router.handle("/method", [](const Request& req) {
    return textResponse(200, "text/plain", std::string(req.method_string()));
  });
  return router;
}

// The port stays 0, so each server listens on a free one and does not collide with another. Four
// workers are what BlockingHandlersRunSideBySide needs: its four handlers wait for one another,
// and with fewer workers the last would not start in time.
ServerOptions testOptions() {
  ServerOptions options;
  options.address = "127.0.0.1";
  options.ioThreads = 2;
  options.workerThreads = 4;
  return options;
}

// A failed listen is recorded as a test failure and gives null. ASSERT_ macros return without a
// value, so they cannot be used in a function that returns one; hence ADD_FAILURE and the explicit
// null.
std::unique_ptr<ServerThread> start(Router router, ServerOptions options = testOptions()) {
  auto server = Server::listen(options, std::move(router));
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::make_unique<ServerThread>(std::move(*server)) : nullptr;
}

TEST(Server, DeferredHandlersAnswerFromAnotherThreadOrFiveHundredWhenDropped) {
  Router router;
  // The handlers refer to this vector and its mutex, so both are declared before the server and
  // outlive it. A jthread joins when destroyed, which keeps a worker from running past the test.
  std::vector<std::jthread> workers;
  std::mutex workersMutex;
  router.handleDeferred("/later", [&](const Request& req, Reply reply) {
    // The thread gets its own copy of the body, so it does not depend on how long the request
    // lives once the handler has returned.
    std::string body = req.body();
    std::lock_guard lock(workersMutex);
    workers.emplace_back([body, reply = std::move(reply)]() mutable {
      // The pause lets the handler return first, so the answer comes while the connection is
      // already waiting for it. "/racing" leaves the pause out to let the two meet in either
      // order.
      std::this_thread::sleep_for(20ms);
      reply(textResponse(200, "text/plain", "later " + body));
    });
  });
  // Answered from another thread at once, racing the connection's wait for it.
  router.handleDeferred("/racing", [&](const Request&, Reply reply) {
    std::lock_guard lock(workersMutex);
    workers.emplace_back(
        [reply = std::move(reply)]() mutable { reply(textResponse(200, "text/plain", "raced")); });
  });
  router.handleDeferred("/now", [](const Request& req, Reply reply) {
    reply(textResponse(200, "text/plain", "now " + req.body()));
  });
  // The first outcome counts: once the reply has been called, the exception that follows must not
  // turn the answer into a 500, nor add a second one to the connection.
  router.handleDeferred("/answeredThenThrows", [](const Request&, Reply reply) {
    reply(textResponse(200, "text/plain", "answered"));
    throw std::runtime_error("boom");
  });
  // The reply is destroyed without having been called. The connection must not wait for an answer
  // that cannot come any more, so a 500 is expected.
  router.handleDeferred("/dropped", [](const Request&, Reply) {});
  router.handleDeferred("/throws", [](const Request&, Reply) { throw std::runtime_error("boom"); });
  auto server = start(std::move(router));
  Connection connection(server->port());
  // Two types share a name here: testing::Reply is the answer as the client read it, while the
  // plain Reply taken by the handlers above is what they call to give their answer.
  testing::Reply later = connection.request(bhttp::verb::post, "/later", "x");
  EXPECT_EQ(later.status, 200u) << later.error;
  EXPECT_EQ(later.body, "later x");
  struct Case {
    const char* path;
    unsigned status;
    const char* body;
  };
  // Twenty rounds give the race in "/racing" many chances to fall either way. They run over one
  // connection, which shows that a dropped or throwing handler costs the request its answer but
  // not the client its connection.
  for (int round = 0; round < 20; ++round) {
    for (const Case& c :
         {Case{"/dropped", 500, nullptr}, Case{"/throws", 500, nullptr},
          Case{"/later", 200, "later "}, Case{"/now", 200, "now "}, Case{"/racing", 200, "raced"},
          Case{"/answeredThenThrows", 200, "answered"}}) {
      testing::Reply reply = connection.get(c.path);
      EXPECT_EQ(reply.status, c.status) << c.path;
      // A null body marks the two 500 cases, where the status alone is compared. get() sends no
      // body, so the echoing routes answer with their word and a space: "later " and "now ".
      if (c.body != nullptr) {
        EXPECT_EQ(reply.body, c.body) << c.path;
      }
    }
  }
  // Sent together, answered in order: one later, one at once.
  ASSERT_TRUE(
      connection.sendRaw("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
                         "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb"));
  // The second request could be answered at once, while the first takes 20 ms. HTTP/1.1 has
  // answers follow the order of the requests, so "now b" must wait behind "later a".
  EXPECT_EQ(connection.readReply().body, "later a");
  EXPECT_EQ(connection.readReply().body, "now b");
  // Clearing the vector joins the threads. The workers do not take this mutex themselves, so
  // joining them while it is held cannot deadlock.
  std::lock_guard lock(workersMutex);
  workers.clear();
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  for (int i = 0; i < 3; ++i) {
    testing::Reply reply = connection.get("/hello");
    ASSERT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.body, "hello world");
    // Versions are written as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    EXPECT_EQ(reply.version, 11u);
    EXPECT_EQ(reply.header("Content-Length"), "11");
    // In HTTP/1.1 a connection stays open unless one side says otherwise, so the server adds no
    // Connection field to an answer that keeps it.
    EXPECT_EQ(reply.header("Connection"), "");
    EXPECT_TRUE(reply.has("Date"));
  }
}

TEST(Server, ClientAskingToCloseIsAnsweredAndClosed) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  testing::Reply reply =
      connection.request(bhttp::verb::get, "/hello", {}, {{"Connection", "close"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Connection"), "close");
  // The two checks belong together: nothing may follow the answer, and it must be the server that
  // ended the connection.
  EXPECT_EQ(connection.readUntilClose(3s), "");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST(Server, Http10ClosesUnlessKeepAliveAsked) {
  auto server = start(sampleRouter());
  {
    Connection connection(server->port());
    // The last argument sends the request as HTTP/1.0, where the default is the reverse of 1.1:
    // without "Connection: keep-alive" the answer ends the connection.
    testing::Reply reply = connection.request(bhttp::verb::get, "/hello", {}, {}, 10);
    ASSERT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.version, 10u);
    EXPECT_EQ(reply.body, "hello world");
    EXPECT_EQ(connection.readUntilClose(3s), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  {
    Connection connection(server->port());
    // The second request shows that the connection was really kept, not merely said to be. Each
    // answer has to repeat "keep-alive", because a 1.0 client would otherwise expect the close.
    for (int i = 0; i < 2; ++i) {
      testing::Reply reply =
          connection.request(bhttp::verb::get, "/hello", {}, {{"Connection", "keep-alive"}}, 10);
      ASSERT_EQ(reply.status, 200u) << reply.error;
      EXPECT_EQ(reply.version, 10u);
      EXPECT_EQ(reply.header("Connection"), "keep-alive");
    }
  }
  // HTTP/1.0 needs no Host.
  std::string raw = testing::rawExchange(server->port(), "GET /hello HTTP/1.0\r\n\r\n");
  // The raw bytes show that the status line carries the version of the request and that the body
  // comes right after the blank line.
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nhello world")) << raw;
}

TEST(Server, HeadSendsHeadersWithTheLengthButNoBody) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  testing::Reply head = connection.request(bhttp::verb::head, "/hello");
  ASSERT_EQ(head.status, 200u) << head.error;
  // The length is the one a GET would get, the 11 bytes of "hello world", although no body
  // follows.
  EXPECT_EQ(head.header("Content-Length"), "11");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), "text/plain");
  // No stray body bytes: the next answer on the connection reads cleanly.
  testing::Reply get = connection.get("/hello");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "hello world");
}

TEST(Server, EveryMethodReachesTheHandler) {
  auto server = start(sampleRouter());
  // HEAD is left out because its answer has no body in which the handler could give the method
  // back.
  for (auto verb : {bhttp::verb::get, bhttp::verb::post, bhttp::verb::put, bhttp::verb::delete_,
                    bhttp::verb::options, bhttp::verb::patch}) {
    testing::Reply reply = testing::request(server->port(), verb, "/method");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, std::string(bhttp::to_string(verb)));
  }
}

TEST(Server, RouterAnswersRedirectsAndNotFound) {
  auto server = start(sampleRouter());
  testing::Reply moved = testing::get(server->port(), "/movies?x=1");
  // The path lacks the slash of the "/movies/" route, so the router sends the client there and
  // keeps the query.
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(moved.header("Location"), "/movies/?x=1");
  // Cleaning the path step by step: "a" is undone by the first "..", "movies" by the second, and
  // "/hello" is left. The client is redirected to the clean path instead of being served under the
  // unclean one.
  testing::Reply unclean = testing::get(server->port(), "/movies/a/../../hello");
  EXPECT_EQ(unclean.status, 301u);
  EXPECT_EQ(unclean.header("Location"), "/hello");
  testing::Reply page = testing::get(server->port(), "/movies/anything");
  EXPECT_EQ(page.body, "page");
  testing::Reply missing = testing::get(server->port(), "/nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");
}

TEST(Server, HandlerExceptionIsAnswered500AndServingGoesOn) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  testing::Reply reply = connection.get("/throw");
  EXPECT_EQ(reply.status, 500u);
  // The client gets the fixed text of the status; the exception's own "boom" stays out of the
  // answer. The request after it uses the same connection, so a throwing handler must leave it
  // usable.
  EXPECT_EQ(reply.body, "500 Internal Server Error\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(connection.get("/hello").body, "hello world");
}

// The answer's Date value replaced by "<date>" when it is the current time, so
// an answer can be compared byte for byte; a date set by the handler stays.
std::string withoutCurrentDate(std::string raw) {
  // The field is searched with the line break before it, so a name that merely ends in "Date", or
  // the word inside a line, does not match.
  constexpr std::string_view kField = "\r\nDate: ";
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The loop covers raw text that holds several answers, as the pipelined cases produce. A
  // replacement changes only bytes after the match, so going on from at + 1 stays right although
  // the text has changed its length.
  for (size_t at = raw.find(kField); at != std::string::npos; at = raw.find(kField, at + 1)) {
    size_t start = at + kField.size();
    size_t end = raw.find("\r\n", start);
    auto date = parseHttpDate(std::string_view(raw).substr(start, end - start));
    // A minute to either side allows for the time between the answer and this check. A date set by
    // a handler, such as the one of 1994, lies far outside and stays, and so does a value that
    // does not parse.
    if (date && *date >= now - 60 && *date <= now + 60) raw.replace(start, end - start, "<date>");
  }
  return raw;
}

struct WireCase {
  std::string name;
  std::string request;
  std::string answer;  // every byte the server sends, the current date as "<date>"
};
// GoogleTest finds this overload by the argument's type and prints the case's short name in its
// messages instead of the contents of the struct. The PrintTo functions of the other case types
// serve the same end.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class ServerWire : public ::testing::TestWithParam<WireCase> {};

// Every byte of an answer as it goes out: the status line, the handler's
// fields in its order, then Connection, Content-Length and Date as the server
// adds them, and the body.
TEST_P(ServerWire, AnswerBytesAreExactlyAsExpected) {
  Router router = sampleRouter();
  router.handle("/empty", [](const Request&) {
    // The handler gives a body and even its right length, 7 bytes. A 204 answer has no body, so
    // the expected bytes hold neither the body nor a Content-Length.
    Response res = textResponse(204, "text/plain", "dropped");
    res.set(bhttp::field::content_length, "7");
    return res;
  });
  router.handle("/unchanged", [](const Request&) {
    // A 304 answer loses its body and length in the same way, but keeps the handler's other
    // fields, here Last-Modified.
    Response res = textResponse(304, "text/html", "dropped");
    res.set(bhttp::field::last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
    return res;
  });
  router.handle("/dated", [](const Request&) {
    Response res = textResponse(200, "text/plain", "old");
    // A Date set by the handler is kept where it stands, before X-After, and the server adds no
    // second one after its Content-Length.
    res.set(bhttp::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
    res.set("X-After", "1");
    return res;
  });
  router.handle("/lengthy", [](const Request&) {
    Response res = textResponse(200, "text/plain", "four");
    // The 99 contradicts the four bytes of the body. The server's own count wins, and the field
    // then stands where the server adds it, after X-After, not where the handler had set it.
    res.set(bhttp::field::content_length, "99");
    res.set("X-After", "1");
    return res;
  });
  router.handle("/upgrade", [](const Request&) {
    Response res = textResponse(200, "text/plain", "up");
    // When the client also asks to close, the server must extend this field instead of replacing
    // it or adding another: "Connection: Upgrade, close" is expected.
    res.set(bhttp::field::connection, "Upgrade");
    return res;
  });
  // Answers that send bytes shared with other answers: alone, after a string
  // body, with the handler's Connection field, and on an answer without a body.
  auto document = std::make_shared<const std::string>("[1,2,3]\n");
  router.handle("/shared", [document](const Request&) { return jsonResponse(document); });
  router.handle("/joined", [document](const Request&) {
    Response res = jsonResponse(document);
    // An answer may have both a string body and shared bytes. The string goes out first and the
    // length counts both: 4 bytes of "lead" and 8 of the document make 12.
    res.body() = "lead";
    return res;
  });
  router.handle("/sharedUpgrade", [document](const Request&) {
    Response res = jsonResponse(document);
    res.set(bhttp::field::connection, "Upgrade");
    return res;
  });
  router.handle("/sharedEmpty", [document](const Request&) {
    Response res = jsonResponse(document);
    // The status is changed after the shared bytes were attached, so the server has to leave them
    // out by the status, just as it does with a string body.
    res.result(bhttp::status::no_content);
    return res;
  });
  auto server = start(std::move(router));
  // Both ways of sending use the same server but a new connection each, and must give the same
  // bytes: the answer may not depend on how the request was handed to the socket.
  for (testing::Sending how : testing::kBothWays) {
    SCOPED_TRACE(testing::sendingName(how));
    Connection connection(server->port());
    ASSERT_TRUE(connection.sendRaw(GetParam().request, how));
    // The client says no more; a kept-alive connection then ends after its answer.
    connection.shutdownSend();
    std::string raw = connection.readUntilClose(5s);
    EXPECT_TRUE(connection.closedByPeer());
    // The whole stream is compared, so a stray byte, a doubled field or a second answer fails the
    // test as surely as a missing one.
    EXPECT_EQ(withoutCurrentDate(raw), GetParam().answer);
  }
}

// The rest of an answer's header after the status line, down to the blank line; for a HEAD request
// that is already the end of the answer. It also fits the HTTP/1.0 answer that closes, since
// closing is the default there and no Connection field is sent.
const std::string kHello = "Content-Type: text/plain\r\nContent-Length: 11\r\nDate: <date>\r\n\r\n";
// The same for the shared document, whose text is 8 bytes: seven characters and the line feed.
const std::string kShared =
    "Content-Type: application/json\r\nContent-Length: 8\r\nDate: <date>\r\n\r\n";
// The lengths are counted by hand from the expected bodies: "404 page not found" with its line
// feed is 19 bytes, the redirect's link with two line feeds 47, "400 Bad Request" with its line
// feed 16. Changing such a text means changing its length here. The lambda at the end names each
// test after its case, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServerWire,
    ::testing::Values(
        WireCase{"Ok", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + kHello + "hello world"},
        WireCase{"Head", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + kHello},
        WireCase{"ClosingHttp11", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                 "Content-Length: 11\r\nDate: <date>\r\n\r\nhello world"},
        WireCase{"KeptAliveHttp10", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                 "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
                 "Content-Length: 11\r\nDate: <date>\r\n\r\nhello world"},
        WireCase{"ClosingHttp10", "GET /hello HTTP/1.0\r\n\r\n",
                 "HTTP/1.0 200 OK\r\n" + kHello + "hello world"},
        WireCase{"NoContent", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n"},
        WireCase{"NotModified", "GET /unchanged HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\n"
                 "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: <date>\r\n\r\n"},
        WireCase{"NotFound", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nDate: <date>\r\n\r\n"
                 "404 page not found\n"},
        WireCase{"Redirect", "GET /movies?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Location: /movies/?x=1\r\nContent-Length: 47\r\nDate: <date>\r\n\r\n"
                 "<a href=\"/movies/?x=1\">Moved Permanently</a>.\n\n"},
        WireCase{"HandlerDate", "GET /dated HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                 "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-After: 1\r\nContent-Length: 3\r\n\r\n"
                 "old"},
        WireCase{"HandlerLength", "GET /lengthy HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-After: 1\r\n"
                 "Content-Length: 4\r\nDate: <date>\r\n\r\nfour"},
        WireCase{"HandlerConnection",
                 "GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Upgrade, close\r\n"
                 "Content-Length: 2\r\nDate: <date>\r\n\r\nup"},
        WireCase{"Refused", "garbage\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 16\r\n"
                 "Date: <date>\r\n\r\n400 Bad Request\n"},
        WireCase{"Pipelined",
                 "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + kHello + "HTTP/1.1 200 OK\r\n" + kHello + "hello world"},
        WireCase{"Shared", "GET /shared HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + kShared + "[1,2,3]\n"},
        WireCase{"SharedHead", "HEAD /shared HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + kShared},
        WireCase{"SharedPipelined",
                 "HEAD /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /shared HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /shared HTTP/1.0\r\n\r\n",
                 "HTTP/1.1 200 OK\r\n" + kShared + "HTTP/1.1 200 OK\r\n" + kShared +
                     "[1,2,3]\nHTTP/1.0 200 OK\r\n" + kShared + "[1,2,3]\n"},
        WireCase{"SharedAfterStringBody", "GET /joined HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
                 "Date: <date>\r\n\r\nlead[1,2,3]\n"},
        WireCase{"SharedWithHandlerConnection",
                 "GET /sharedUpgrade HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Connection: Upgrade, close\r\nContent-Length: 8\r\nDate: <date>\r\n\r\n"
                 "[1,2,3]\n"},
        WireCase{"SharedHeadWithHandlerConnection",
                 "HEAD /sharedUpgrade HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Connection: Upgrade, close\r\nContent-Length: 8\r\nDate: <date>\r\n\r\n"},
        WireCase{"SharedOnNoContent", "GET /sharedEmpty HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n"
                 "Date: <date>\r\n\r\n"}),
    [](const auto& param) { return param.param.name; });

struct GarbageCase {
  std::string name;
  std::string bytes;
  std::string statusLine;
  std::string body;
};
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class ServerGarbage : public ::testing::TestWithParam<GarbageCase> {};

// The client neither asks for a close nor shuts its sending side, so the end of the connection is
// the server's own decision. After a request it cannot parse, it cannot know where the next one
// would begin.
TEST_P(ServerGarbage, IsAnsweredWithAnErrorAndClosed) {
  auto server = start(sampleRouter());
  for (testing::Sending how : testing::kBothWays) {
    SCOPED_TRACE(testing::sendingName(how));
    Connection connection(server->port());
    ASSERT_TRUE(connection.sendRaw(GetParam().bytes, how));
    std::string raw = connection.readUntilClose(5s);
    EXPECT_TRUE(connection.closedByPeer());
    // The line break is part of the comparison, so that the whole reason phrase is matched and not
    // just its beginning.
    EXPECT_TRUE(raw.starts_with(GetParam().statusLine + "\r\n")) << raw;
    // With the blank line in front, this pins the complete body. "400 Bad Request" alone would not
    // pass for the case that expects the added words about the Host header.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + GetParam().body)) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  }
}

// The TlsHello bytes contain zeros, so the string is built with its length of 11; without it the
// text would end at the first zero. A missing Host and a doubled one get the same text, and a
// header of over 70000 bytes is told apart from a malformed one by the status 431.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServerGarbage,
    ::testing::Values(
        GarbageCase{"NoRequestLine", "garbage\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    "400 Bad Request\n"},
        GarbageCase{"TlsHello",
                    std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        GarbageCase{"FieldWithoutColon", "GET /hello HTTP/1.1\r\nHost: x\r\nNo colon\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        GarbageCase{"BadContentLength",
                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        GarbageCase{
            "TwoContentLengths",
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        GarbageCase{"BadEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        GarbageCase{"AsteriskTarget", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        GarbageCase{"NoHost", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    "400 Bad Request: missing required Host header\n"},
        GarbageCase{"TwoHosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header\n"},
        GarbageCase{"Http2", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    "400 Bad Request\n"},
        GarbageCase{"Http09", "GET /hello\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    "400 Bad Request\n"},
        GarbageCase{"HugeHeader",
                    "GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large",
                    "431 Request Header Fields Too Large\n"}),
    [](const auto& param) { return param.param.name; });

struct BodyFailureCase {
  std::string name;
  std::string bytes;  // sent after the header of a POST to /inspect
  bool shutdown;      // the client then shuts its sending side
  std::string seen;   // what the handler saw: the failure's text, "|", the body
};
void PrintTo(const BodyFailureCase& c, std::ostream* os) { *os << c.name; }

class ServerBodyFailure : public ::testing::TestWithParam<BodyFailureCase> {};

// A body that cannot be read whole still reaches the handler, which decides
// the answer; the connection is closed after it.
TEST_P(ServerBodyFailure, ReachesTheHandlerAndClosesAfterTheAnswer) {
  const BodyFailureCase& c = GetParam();
  auto server = start(sampleRouter());
  for (testing::Sending how : testing::kBothWays) {
    SCOPED_TRACE(testing::sendingName(how));
    Connection connection(server->port());
    // The header is still open after the Host line. The case's bytes go on with the framing field,
    // the blank line that ends the header, and then the damaged body.
    ASSERT_TRUE(connection.sendRaw("POST /inspect HTTP/1.1\r\nHost: x\r\n" + c.bytes, how));
    // Where bytes are merely missing, the server would wait for them until the body time runs out,
    // 30 s by default. Shutting the sending side tells it at once that nothing more will come. A
    // malformed chunk needs no such hint.
    if (c.shutdown) connection.shutdownSend();
    testing::Reply reply = connection.readReply();
    // "/inspect" answers 200 whatever it got; the failure is visible in the body, as the text
    // before the "|".
    ASSERT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.body, c.seen);
    EXPECT_EQ(reply.header("Connection"), "close");
    // The end of the broken body is unknown, so what follows on the connection cannot be read as a
    // request. Closing is the way out, and nothing may be sent after the answer.
    EXPECT_EQ(connection.readUntilClose(7s), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
}

const std::string kClosedEarly = "connection closed before the end of the request body";
// In ChunkCutShort the second chunk announces hexadecimal a, ten bytes, of which "wor" arrives:
// the handler sees "hello" and "wor" joined. In NoLastChunk the data is complete, yet without the
// closing chunk of size 0 the body still counts as cut. In the last case an X stands where the
// chunk's line break belongs; the three bytes before it are kept.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerBodyFailure,
    ::testing::Values(
        BodyFailureCase{"LengthCutShort", "Content-Length: 100\r\n\r\n" + std::string(21, 'x'),
                        true, kClosedEarly + "|" + std::string(21, 'x')},
        BodyFailureCase{"LengthNothingSent", "Content-Length: 5\r\n\r\n", true, kClosedEarly + "|"},
        BodyFailureCase{"ChunkCutShort", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\na\r\nwor",
                        true, kClosedEarly + "|hellowor"},
        BodyFailureCase{"NoLastChunk", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true,
                        kClosedEarly + "|abc"},
        BodyFailureCase{"BadChunkSize", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
                        false, "malformed chunked request body: bad chunk|abc"},
        BodyFailureCase{"ChunkWithoutLineEnd",
                        "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false,
                        "malformed chunked request body: bad chunk|abc"}),
    [](const auto& param) { return param.param.name; });

struct FramingCase {
  std::string name;
  std::string header;  // the request's framing fields
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class ServerAmbiguousFraming : public ::testing::TestWithParam<FramingCase> {};

// A framing that a proxy in front could read otherwise is refused before the
// body is read, so the bytes in the body's place are never taken for a request.
TEST_P(ServerAmbiguousFraming, IsRefusedAndTheBodyNeverServed) {
  // The count is raised on a server thread and read by the test's thread, hence atomic.
  std::atomic<int> smuggled{0};
  Router router = sampleRouter();
  router.handle("/smuggled", [&](const Request&) {
    ++smuggled;
    return textResponse(200, "text/plain", "smuggled");
  });
  auto server = start(std::move(router));
  // This request stands where a body would be. It is valid by itself, so a server that misjudged
  // the body's extent would run it and raise the count.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The version depends on the case's name, so renaming "Http10" would turn it into a plain
  // chunked 1.1 request, which is not refused. Chunked coding belongs to 1.1; in a 1.0 request it
  // is ambiguous.
  std::string version = GetParam().name == "Http10" ? "HTTP/1.0" : "HTTP/1.1";
  // The same request wrapped as a proper chunk: its 35 bytes give the size "23" in hexadecimal,
  // and the chunk of size 0 ends the body.
  std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  for (testing::Sending how : testing::kBothWays) {
    SCOPED_TRACE(testing::sendingName(how));
    Connection connection(server->port());
    // The inner request follows the header bare, then inside a chunk, then bare again. A server
    // that took the body to be empty would run the first copy; one that found some other end might
    // come upon a later one.
    ASSERT_TRUE(connection.sendRaw("POST /echo " + version + "\r\nHost: x\r\n" + GetParam().header +
                                       "\r\n" + inner + chunk + inner,
                                   how));
    std::string raw = connection.readUntilClose(7s);
    EXPECT_TRUE(connection.closedByPeer());
    // The refusal goes out as HTTP/1.1 in the Http10 case too.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n400 Bad Request\n")) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    // The text and the count catch different mistakes: the text an answer that was sent, the count
    // a handler that ran although its answer did not reach the client.
    EXPECT_EQ(raw.find("smuggled"), std::string::npos) << raw;
    EXPECT_EQ(smuggled, 0);
  }
}

// Length and chunked coding are given in both orders, so the refusal cannot hang on which field is
// read first. Repeated codings are tried both inside one field and spread over two.
INSTANTIATE_TEST_SUITE_P(
    Headers, ServerAmbiguousFraming,
    ::testing::Values(
        FramingCase{"NotChunked", "Transfer-Encoding: xchunked\r\n"},
        FramingCase{"ChunkedNotLast", "Transfer-Encoding: chunked, identity\r\n"},
        FramingCase{"ChunkedTwice", "Transfer-Encoding: chunked, chunked\r\n"},
        FramingCase{"IdentityWithLength", "Transfer-Encoding: identity\r\nContent-Length: 38\r\n"},
        FramingCase{"LengthThenChunked", "Content-Length: 38\r\nTransfer-Encoding: chunked\r\n"},
        FramingCase{"ChunkedThenLength", "Transfer-Encoding: chunked\r\nContent-Length: 38\r\n"},
        FramingCase{"TwoFields", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"},
        FramingCase{"TwoChunkedFields",
                    "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        FramingCase{"Http10", "Transfer-Encoding: chunked\r\n"}),
    [](const auto& param) { return param.param.name; });

TEST(Server, PlainChunkedBodyIsServedAndTheConnectionKept) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  // The name of a coding is compared without regard to case. Both rounds and the request after
  // them share one connection, so the closing chunk must have been consumed to its last byte.
  for (std::string coding : {"chunked", "Chunked"}) {
    ASSERT_TRUE(connection.sendRaw("POST /inspect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                                   coding + "\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    testing::Reply reply = connection.readReply();
    // The "-" says that the handler saw no read failure; the two chunks "abc" and "de" arrive
    // joined, without their sizes and line breaks.
    EXPECT_EQ(reply.body, "-|abcde") << reply.error;
    EXPECT_EQ(reply.header("Connection"), "");
  }
  EXPECT_EQ(connection.get("/hello").body, "hello world");
}

struct BodyCase {
  std::string name;
  size_t size;
  bool chunked;
  std::string answer;  // what the handler saw
  bool closes;         // the body went past the cap
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ServerBodyCap : public ::testing::TestWithParam<BodyCase> {};

// A body whose length is announced is held in one block of that size (through
// the cap and the byte beyond it), not in one grown past it by the last read.
TEST_P(ServerBodyCap, HandlerSeesAtMostOneMebibyte) {
  const BodyCase& c = GetParam();
  std::atomic<size_t> held{0};
  Router router;
  router.handle("/body", [&held](const Request& req) {
    // The capacity is taken in the handler, from the very string that the server filled; it shows
    // how much memory was reserved, which the size would hide.
    held = req.body().capacity();
    return bodyAnswer(req);
  });
  router.handle("/hello",
                [](const Request&) { return textResponse(200, "text/plain", "hello world"); });
  auto server = start(std::move(router));
  Connection connection(server->port());
  std::string body = patternBody(c.size);
  std::string head = "POST /body HTTP/1.1\r\nHost: x\r\n";
  if (c.chunked) {
    std::string chunks;
    // The last piece is shorter, as substr() stops at the end of the text: 1048576 bytes make ten
    // chunks of 100000 and one of 48576. Chunk sizes are written in hexadecimal, so 100000 becomes
    // "186a0".
    for (size_t at = 0; at < body.size(); at += 100000) {
      std::string_view part = std::string_view(body).substr(at, 100000);
      chunks += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    ASSERT_TRUE(
        connection.sendRaw(head + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"));
  } else {
    ASSERT_TRUE(
        connection.sendRaw(head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body));
  }
  testing::Reply reply = connection.readReply();
  ASSERT_EQ(reply.status, 200u) << reply.error;
  EXPECT_EQ(reply.body, c.answer);
  if (!c.chunked) {
    // For 150000 bytes the bound is 150000, for 5 MiB it is 1048577. A very short or empty body
    // may still have the capacity that an empty std::string brings along, hence the max. Chunked
    // bodies announce no length to reserve for and are left out.
    EXPECT_LE(held, std::max(std::min(c.size, kMiB + 1), std::string().capacity()));
  }
  // Past the cap the rest of the body stays unread, so the connection cannot go on to another
  // request and the answer has to say so.
  if (c.closes) {
    EXPECT_EQ(reply.header("Connection"), "close");
  } else {
    // Nothing is left over: the connection serves the next request.
    EXPECT_EQ(connection.get("/hello").body, "hello world");
  }
}

// The sizes lie around the borders that matter: a body of exactly 1048576 bytes is whole and keeps
// the connection, while one more byte is cut to the same size but closes it. The handler's answer
// is equal in both, so the flag tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ServerBodyCap,
    ::testing::Values(BodyCase{"Empty", 0, false, "0 bytes", false},
                      BodyCase{"Small", 1000, false, "1000 bytes", false},
                      BodyCase{"SeveralReads", 150000, false, "150000 bytes", false},
                      BodyCase{"WholeReads", 3 * 65536, false, "196608 bytes", false},
                      BodyCase{"JustUnder", kMiB - 1, false, "1048575 bytes", false},
                      BodyCase{"Exactly", kMiB, false, "1048576 bytes", false},
                      BodyCase{"OneOver", kMiB + 1, false, "1048576 bytes", true},
                      BodyCase{"FiveMiB", 5 * kMiB, false, "1048576 bytes", true},
                      BodyCase{"ChunkedExactly", kMiB, true, "1048576 bytes", false},
                      BodyCase{"ChunkedOver", kMiB + 10, true, "1048576 bytes", true}),
    [](const auto& param) { return param.param.name; });

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  ASSERT_TRUE(connection.sendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client holds its five bytes back until this interim answer has come. A server that waited
  // for the body first would leave both sides waiting.
  testing::Reply interim = connection.readReply();
  EXPECT_EQ(interim.status, 100u) << interim.error;
  ASSERT_TRUE(connection.sendRaw("hello"));
  testing::Reply reply = connection.readReply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "hello");
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  auto server = start(sampleRouter());
  Connection connection(server->port());
  ASSERT_TRUE(
      connection.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
                         "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthree"));
  // The requests lie back to back in one send, with "GET" directly after "one". Taking a byte too
  // many or too few for the first body would spoil the request behind it.
  EXPECT_EQ(connection.readReply().body, "one");
  EXPECT_EQ(connection.readReply().body, "hello world");
  EXPECT_EQ(connection.readReply().body, "three");
}

// Answers larger than the socket takes at once arrive whole and in order,
// whether their body is a string, shared bytes after a string, or a streamed
// part made piece by piece while it goes out (whatever the pieces' sizes); a
// HEAD answer gives the length and makes no piece. A request whose header
// arrives in two parts is answered the same.
TEST(Server, AnswersTheSocketCannotTakeAtOnceArriveWholeAndInOrder) {
  Router router = sampleRouter();
  // The handlers capture the large bodies by reference, so these are declared before the server
  // and outlive it.
  const std::string big = patternBody(16 * kMiB);
  auto shared = std::make_shared<const std::string>(patternBody(12 * kMiB));
  router.handle("/big", [&big](const Request&) { return textResponse(200, "text/plain", big); });
  router.handle("/bigShared", [shared](const Request&) {
    Response res = jsonResponse(shared);
    res.body() = "lead";
    return res;
  });
  const std::string streamed = patternBody(10 * kMiB + 7);
  auto made = std::make_shared<std::atomic<int>>(0);  // pieces made, of all answers
  router.handle("/stream", [&streamed, made](const Request&) {
    Response res = textResponse(200, "text/plain", "lead");
    // The stream's callback captures the position and the piece size by value, so each answer has
    // its own and starts from the first byte.
    size_t at = 0;
    size_t size = 1;  // pieces of 1, 2, 4 ... bytes, then 256 KiB at the most
    res.stream = StreamedPart{static_cast<int64_t>(streamed.size()),
                              [&streamed, made, at, size](std::string& piece) mutable {
                                // The pieces grow from 1 to 131072 bytes, 18 pieces and 262143
                                // bytes in all; then 39 of 262144 bytes follow, and the last has
                                // the 8 bytes that remain of 10485767. The min keeps the sum equal
                                // to the length announced.
                                const size_t n = std::min(size, streamed.size() - at);
                                piece.append(streamed, at, n);
                                at += n;
                                size = std::min<size_t>(size * 2, 256 * 1024);
                                ++*made;
                              }};
    return res;
  });
  auto server = start(std::move(router));
  Connection connection(server->port());
  ASSERT_TRUE(
      connection.sendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /bigShared HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The server fills the socket and must wait for the reader.
  std::this_thread::sleep_for(300ms);
  testing::Reply first = connection.readReply();
  EXPECT_EQ(first.status, 200u) << first.error;
  // The bodies are compared inside EXPECT_TRUE so that a failure prints the size received and not
  // 16 MiB of text.
  EXPECT_TRUE(first.body == big) << first.body.size();
  EXPECT_EQ(connection.readReply().body, "hello world");
  // The argument marks this as the answer to a HEAD request, whose Content-Length is not followed
  // by a body.
  testing::Reply head = connection.readReply(true);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");
  testing::Reply joined = connection.readReply();
  EXPECT_TRUE(joined.body == "lead" + *shared) << joined.body.size();
  testing::Reply stream = connection.readReply();
  // The announced length covers the string body and the streamed part: 4 and 10485767 bytes make
  // 10485771. It has to be known before the first piece is made, which is why StreamedPart carries
  // its size.
  EXPECT_EQ(stream.header("Content-Length"), std::to_string(4 + streamed.size()));
  EXPECT_TRUE(stream.body == "lead" + streamed) << stream.error << stream.body.size();
  const int pieces = made->load();
  testing::Reply streamHead = connection.readReply(true);
  EXPECT_EQ(streamHead.header("Content-Length"), std::to_string(4 + streamed.size()));
  EXPECT_EQ(streamHead.body, "");
  // Besides showing that the connection is still in step, this request ends after the HEAD answer,
  // so the count of pieces is compared when that answer is over.
  EXPECT_EQ(connection.get("/hello").body, "hello world");
  EXPECT_EQ(made->load(), pieces);  // the HEAD answer made no piece

  // The header is split inside the name "Host", and the pause gives the first part time to be read
  // alone. The parser has to go on in the middle of a field.
  ASSERT_TRUE(connection.sendRaw("GET /stream HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(connection.sendRaw("st: x\r\n\r\n"));
  testing::Reply again = connection.readReply();
  EXPECT_TRUE(again.body == "lead" + streamed) << again.error << again.body.size();
  EXPECT_EQ(connection.get("/hello").body, "hello world");
}

// Pieces that fall short of the length announced, or run past it, cannot make
// the answer its header promised: the connection ends after the bytes that
// fit, and the server goes on serving others.
TEST(Server, StreamedPartThatMissesItsLengthEndsTheConnection) {
  Router router = sampleRouter();
  // Makes a handler whose stream hands out the given pieces in turn. Once they are used up, the
  // callback adds nothing to the piece, which is how a stream falls short of its announced size.
  auto streamOf = [](int64_t size, std::vector<std::string> pieces) {
    return [size, pieces](const Request&) {
      Response res = textResponse(200, "text/plain", "");
      size_t next = 0;
      res.stream = StreamedPart{size, [pieces, next](std::string& piece) mutable {
                                  if (next < pieces.size()) piece = pieces[next++];
                                }};
      return res;
    };
  };
  // Ten bytes are announced but the pieces give six, so the client gets "abcdef" and then the
  // close.
  router.handle("/short", streamOf(10, {"abc", "def"}));
  // Five bytes are announced. "abc" fits, but "defgh" would make eight; that piece is held back
  // whole instead of being cut to the two bytes still open.
  router.handle("/long", streamOf(5, {"abc", "defgh"}));
  router.handle("/throws", [](const Request&) {
    Response res = textResponse(200, "text/plain", "");
    // The exception comes when the header has promised five bytes, too late for a 500. Ending the
    // connection is the one sign left that the answer is incomplete.
    res.stream = StreamedPart{5, [](std::string&) { throw std::runtime_error("no more"); }};
    return res;
  });
  auto server = start(std::move(router));
  const std::pair<const char*, const char*> cases[] = {
      {"/short", "abcdef"}, {"/long", "abc"}, {"/throws", ""}};
  for (const auto& [path, sent] : cases) {
    // Each case needs a connection of its own, because the server ends it.
    Connection connection(server->port());
    ASSERT_TRUE(connection.sendRaw(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    const std::string got = connection.readUntilClose(5s);
    EXPECT_TRUE(connection.closedByPeer()) << path;
    // The part after the first blank line is the body as it arrived; the 4 skips the two line
    // breaks that end the header.
    EXPECT_EQ(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4)), sent) << path;
  }
  Connection other(server->port());
  EXPECT_EQ(other.get("/hello").body, "hello world");
}

// A request longer than the first read of an idle connection, sent whole or
// with a pause inside its header, is read on; so are bodies that arrive with
// their header, within the next read and beyond it.
TEST(Server, RequestLongerThanTheFirstReadIsReadOn) {
  auto server = start(sampleRouter());
  // The 600 bytes of this field make the header longer than the first read.
  const std::string fields = "Host: x\r\nUser-Agent: " + std::string(600, 'u') + "\r\n";
  Connection connection(server->port());
  ASSERT_TRUE(connection.sendRaw("GET /hello HTTP/1.1\r\n" + fields + "\r\n"));
  EXPECT_EQ(connection.readReply().body, "hello world");
  // The first 21 bytes are the Host line and the name of the second field, so the cut at 300 falls
  // inside the long value.
  ASSERT_TRUE(connection.sendRaw("GET /hello HTTP/1.1\r\n" + fields.substr(0, 300)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(connection.sendRaw(fields.substr(300) + "\r\n"));
  EXPECT_EQ(connection.readReply().body, "hello world");
  // The three sizes run over the same connection, so each body must be consumed exactly for the
  // next header to be found.
  for (size_t size : {size_t{50}, size_t{3000}, size_t{20000}}) {
    ASSERT_TRUE(connection.sendRaw(
        fmt::format("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", size,
                    patternBody(size))));
    EXPECT_EQ(connection.readReply().body, fmt::format("{} bytes", size));
  }
}

// A client that reads nothing of a large answer, whole or streamed, is cut
// off at the write limit.
TEST(Server, UnreadLargeAnswerEndsAtTheWriteLimit) {
  Router router = sampleRouter();
  const std::string big = patternBody(64 * kMiB);
  router.handle("/big", [&big](const Request&) { return textResponse(200, "text/plain", big); });
  router.handle("/bigStream", [&big](const Request&) {
    Response res = textResponse(200, "text/plain", "");
    size_t at = 0;
    res.stream =
        StreamedPart{static_cast<int64_t>(big.size()), [&big, at](std::string& piece) mutable {
                       // 64 MiB divide evenly into 64 pieces of this size, so the stream keeps its
                       // announced length: it is the client that fails here, not the stream.
                       piece.append(big, at, kMiB);
                       at += kMiB;
                     }};
    return res;
  });
  ServerOptions options = testOptions();
  options.ioTimeout = 300ms;
  auto server = start(std::move(router), options);
  for (const char* path : {"/big", "/bigStream"}) {
    Connection connection(server->port());
    ASSERT_TRUE(connection.sendRaw(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    // The client reads nothing for longer than the 300 ms given for writing, so the server gives
    // up while most of the answer is still unsent.
    std::this_thread::sleep_for(1s);
    std::string got = connection.readUntilClose(5s);
    EXPECT_TRUE(connection.closedByPeer()) << path;
    // What already lay in the socket's buffers may still arrive, so the test asks for less than
    // the whole answer and not for nothing.
    EXPECT_LT(got.size(), big.size()) << path;
  }
}

TEST(Server, BlockingHandlerDoesNotDelayInlineRequests) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Router router;
  router.handle(
      "/slow",
      [&](const Request&) {
        started = true;
        std::this_thread::sleep_for(2s);
        finished = true;
        return textResponse(200, "text/plain", "slow");
      },
      Dispatch::Blocking);
  router.handle("/fast", [](const Request&) { return textResponse(200, "text/plain", "fast"); });
  ServerOptions options = testOptions();
  options.ioThreads = 1;  // one I/O thread: a handler run there would stall everything
  auto server = start(std::move(router), options);

  testing::Reply slow;
  // The slow request needs its own thread because the client call returns with the answer, two
  // seconds later. The variable slow is read after the join, so the threads do not touch it at
  // once.
  std::thread client([&] { slow = testing::get(server->port(), "/slow"); });
  while (!started) std::this_thread::sleep_for(5ms);
  testing::Reply fast = testing::get(server->port(), "/fast");
  EXPECT_EQ(fast.body, "fast");
  // If the handler is still asleep when the fast answer has been checked, that answer cannot have
  // waited for it.
  EXPECT_FALSE(finished) << "the inline request waited for the blocking one";
  client.join();
  EXPECT_EQ(slow.body, "slow");
}

TEST(Server, BlockingHandlersRunSideBySide) {
  constexpr int kClients = 4;
  std::mutex mutex;
  std::condition_variable allThere;
  int waiting = 0;
  Router router;
  router.handle(
      "/meet",
      [&](const Request&) {
        std::unique_lock lock(mutex);
        ++waiting;
        allThere.notify_all();
        // Waiting releases the mutex, so the other handlers can get in and be counted. If they ran
        // one after another, the first would wait its 10 s in vain and answer "alone". The count
        // does not go down again, so a thread that wakes late still finds it at four.
        bool met = allThere.wait_for(lock, 10s, [&] { return waiting == kClients; });
        return textResponse(200, "text/plain", met ? "met" : "alone");
      },
      Dispatch::Blocking);
  auto server = start(std::move(router));
  // The vector has its full size before the threads start; each writes to its own element, which
  // needs no lock.
  std::vector<testing::Reply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { replies[static_cast<size_t>(i)] = testing::get(server->port(), "/meet"); });
  }
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) EXPECT_EQ(reply.body, "met");
}

TEST(Server, HeaderMustArriveWithinTheHeaderTimeout) {
  ServerOptions options = testOptions();
  options.headerTimeout = 300ms;
  auto server = start(sampleRouter(), options);
  {  // Nothing sent at all.
    Connection connection(server->port());
    EXPECT_EQ(connection.readUntilClose(5s), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  {  // Half a header.
    Connection connection(server->port());
    ASSERT_TRUE(connection.sendRaw("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(connection.readUntilClose(5s), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  {  // A header dripping in byte by byte does not extend the limit.
    Connection connection(server->port());
    std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaa\r\n\r\n";
    auto began = std::chrono::steady_clock::now();
    // The request has 55 bytes, so at 30 ms each it would take about 1.65 s, far past the limit of
    // 300 ms. The loop gives up after one second, or when a send fails, so the header is never
    // complete.
    for (char c : request) {
      if (!connection.sendRaw(std::string(1, c))) break;
      std::this_thread::sleep_for(30ms);
      if (std::chrono::steady_clock::now() - began > 1s) break;
    }
    std::string raw = connection.readUntilClose(5s);
    EXPECT_TRUE(connection.closedByPeer());
    // The test does not fix what the server sends at the timeout, only that the unfinished request
    // was not served.
    EXPECT_EQ(raw.find("200 OK"), std::string::npos) << raw;
  }
  // A prompt request is still served.
  EXPECT_EQ(testing::get(server->port(), "/hello").body, "hello world");
}

TEST(Server, HeaderTimeRunsFromTheFirstByteOfAKeptAliveRequest) {
  ServerOptions options = testOptions();
  options.headerTimeout = 300ms;
  // The idle time is far longer than the header time, so an end soon after the first byte can only
  // come from the header time.
  options.idleTimeout = 10s;
  auto server = start(sampleRouter(), options);
  Connection connection(server->port());
  ASSERT_EQ(connection.get("/hello").status, 200u);
  // Idle for longer than the header time, then half a header: the connection
  // ends at the header time from that byte, not at the end of the idle time.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(connection.sendRaw("GET /hello HTTP/1.1\r\n"));
  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.readUntilClose(5s), "");
  EXPECT_TRUE(connection.closedByPeer());
  // The bound of 3 s lies well between the 300 ms expected and the 10 s of the idle time, which
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
}

TEST(Server, StalledBodyReachesTheHandlerButASteadyOneGoesThrough) {
  ServerOptions options = testOptions();
  options.ioTimeout = 300ms;
  options.bodyTimeout = 300ms;
  auto server = start(sampleRouter(), options);
  // start() takes the options by value, so this change reaches the second server and not the one
  // already running. The limit for writing stays at 300 ms in both, to show that it does not bear
  // on reading a body.
  options.bodyTimeout = 10s;
  auto patient = start(sampleRouter(), options);
  {  // Three of ten bytes, then nothing: the handler sees the failure, then the connection ends.
    Connection connection(server->port());
    ASSERT_TRUE(
        connection.sendRaw("POST /inspect HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    testing::Reply reply = connection.readReply();
    // The text names the limit that ran out; after the "|" come the three bytes that arrived in
    // time.
    EXPECT_EQ(reply.body, "request body not complete within 300ms|abc") << reply.error;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(connection.readUntilClose(7s), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  {  // A byte every 100 ms, for longer than the I/O limit in all, within the body's time.
    Connection connection(patient->port());
    ASSERT_TRUE(connection.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
    // Eight bytes at 100 ms each take 800 ms, more than the 300 ms of ioTimeout and far less than
    // the 10 s of bodyTimeout.
    for (char c : std::string("abcdefgh")) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(connection.sendRaw(std::string(1, c)));
    }
    testing::Reply reply = connection.readReply();
    EXPECT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.body, "abcdefgh");
  }
}

TEST(Server, TricklingBodyEndsAtTheDeadlineNotResetByEachByte) {
  ServerOptions options = testOptions();
  options.bodyTimeout = 500ms;
  auto server = start(sampleRouter(), options);
  Connection connection(server->port());
  ASSERT_TRUE(connection.sendRaw(
      fmt::format("POST /inspect HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kMiBytes)));
  // A byte every 100 ms: each read makes progress, yet the body's time runs out.
  std::string sent;
  // The bytes go on for up to 1.5 s, three times the limit. A send that fails ends the loop, since
  // the server may already have closed the connection by then.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    sent += patternAt(sent.size());
    if (!connection.sendRaw(sent.substr(sent.size() - 1))) break;
  }
  testing::Reply reply = connection.readReply();
  ASSERT_EQ(reply.status, 200u) << reply.error;
  const std::string prefix = "request body not complete within 500ms|";
  ASSERT_TRUE(reply.body.starts_with(prefix)) << reply.body;
  std::string seen = reply.body.substr(prefix.size());
  // How many bytes fit into 500 ms depends on the machine, so the test asks for at least one and
  // fewer than the 15 sent. That they are the first ones, in order, is checked against the text
  // sent.
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LT(seen.size(), 15u);
  EXPECT_TRUE(sent.starts_with(seen)) << seen;
  EXPECT_EQ(reply.header("Connection"), "close");
}

struct ThrowCase {
  // The name serves as the route's path too, so it begins with a slash.
  std::string name;
  Dispatch dispatch;
};

TEST(Server, HandlerThatThrowsIsAnswered500AndLoggedOnce) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  // The sink runs on whichever thread logs, so the lines are guarded by a mutex. It refers to
  // local variables, which is why it is taken out again at the end of the test.
  logging::setSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  });
  Router router;
  const ThrowCase cases[] = {{"/inline", Dispatch::Inline}, {"/blocking", Dispatch::Blocking}};
  for (const auto& c : cases) {
    router.handle(
        c.name, [](const Request&) -> Response { throw std::runtime_error("boom"); }, c.dispatch);
  }
  router.handleDeferred("/deferred",
                        [](const Request&, Reply) { throw std::runtime_error("boom"); });
  auto server = start(std::move(router));
  Connection connection(server->port());
  for (std::string path : {"/inline", "/blocking", "/deferred"}) {
    {
      // The lock ends with this block, before the request is sent. Held any longer, it would block
      // the server's thread in the sink, and the answer would not come.
      std::lock_guard lock(linesMutex);
      lines.clear();
    }
    testing::Reply reply = connection.get(path + "?q=1");
    EXPECT_EQ(reply.status, 500u) << path;
    EXPECT_EQ(reply.body, "500 Internal Server Error\n") << path;
    std::lock_guard lock(linesMutex);
    // The count is checked as soon as the answer is there, so the line has to be logged before the
    // answer goes out.
    ASSERT_EQ(lines.size(), 1u) << path;
    // The log has what the client is not told: the exception's text and the full target with its
    // query.
    EXPECT_EQ(lines[0], "Handler for GET " + path + "?q=1 failed: boom");
  }
  logging::setSinkForTesting(nullptr);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options = testOptions();
  options.idleTimeout = 300ms;
  auto server = start(sampleRouter(), options);
  {  // Busy connections stay: each request starts the idle time afresh.
    Connection connection(server->port());
    // Eight requests 100 ms apart last 800 ms, well past the idle time of 300 ms. They succeed
    // because the time runs from the latest request and not from the accept.
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(connection.get("/hello").status, 200u) << i;
      std::this_thread::sleep_for(100ms);
    }
  }
  Connection connection(server->port());
  ASSERT_EQ(connection.get("/hello").status, 200u);
  EXPECT_EQ(connection.readUntilClose(5s), "");
  EXPECT_TRUE(connection.closedByPeer());
}

// A router whose "/held" is answered only when the test lets it.
class HeldAnswers {
 public:
  // The handler keeps a pointer to this object, so the object has to outlive the server; the tests
  // declare it first for that reason.
  Router router() {
    Router router = sampleRouter();
    router.handleDeferred("/held", [this](const Request&, Reply reply) {
      std::lock_guard lock(mtx_);
      held_.push_back(std::move(reply));
    });
    return router;
  }
  // Lets a test wait until a request has reached its handler, which is later than the moment the
  // client has sent it.
  size_t held() {
    std::lock_guard lock(mtx_);
    return held_.size();
  }
  void answerAll() {
    // The replies are taken out under the lock and called after it is released, so whatever a call
    // sets off may enter the handler above without a deadlock. A second call finds none of them
    // left.
    std::vector<Reply> replies;
    {
      std::lock_guard lock(mtx_);
      replies.swap(held_);
    }
    for (Reply& r : replies) r(textResponse(200, "text/plain", "held"));
  }

 private:
  // Guards held_, which the server's threads fill while the test's thread counts and empties it.
  std::mutex mtx_;
  std::vector<Reply> held_;
};

// A graceful stop: the listening socket closes, a kept-alive connection
// waiting for its next request is closed, and what was read or comes on a
// connection accepted before is answered with "Connection: close"; the wait
// ends once every connection has.
TEST(Server, GracefulStopAnswersWhatCameAndClosesTheRest) {
  HeldAnswers held;
  auto server = start(held.router());
  const uint16_t port = server->port();
  Connection underWay(port);
  ASSERT_TRUE(underWay.sendRaw("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  Connection idle(port);
  ASSERT_EQ(idle.get("/hello").status, 200u);
  // The server may not have accepted this connection when the stop begins. beginDrain() takes what
  // waits in the listening queue first, so it is served either way.
  Connection silent(port);  // accepted, no byte sent yet
  ASSERT_TRUE(silent.connected());
  // The request has to be with its handler before the stop begins, so that it counts as work under
  // way.
  ASSERT_TRUE(testutil::eventually([&] { return held.held() == 1; }));

  server->server().beginDrain();
  EXPECT_EQ(idle.readUntilClose(2s), "");
  EXPECT_TRUE(idle.closedByPeer());
  // The idle connection has ended by now, so the stop is in effect, and a new client can no longer
  // connect.
  EXPECT_FALSE(Connection(port, 1s).connected());
  // Within its moment for a first request.
  testing::Reply late = silent.get("/hello");
  EXPECT_EQ(late.status, 200u) << late.error;
  EXPECT_EQ(late.header("Connection"), "close");
  silent.shutdownSend();  // its client ends, as the answer asked
  // The idle and the silent connection have ended; the held request is the one still open, so the
  // wait runs to its deadline and returns 1.
  EXPECT_EQ(server->server().awaitDrained(std::chrono::steady_clock::now() + 200ms), 1u);

  held.answerAll();
  testing::Reply answer = underWay.readReply();
  EXPECT_EQ(answer.body, "held") << answer.error;
  EXPECT_EQ(answer.header("Connection"), "close");
  underWay.shutdownSend();
  EXPECT_EQ(server->server().awaitDrained(std::chrono::steady_clock::now() + 5s), 0u);
}

// A connection accepted before the stop that stays silent is closed after
// its moment; one whose request never gets its answer is left to the deadline.
TEST(Server, GracefulStopEndsSilentConnectionsAndGivesUpAtTheDeadline) {
  HeldAnswers held;
  auto server = start(held.router());
  Connection silent(server->port());
  Connection stuck(server->port());
  ASSERT_TRUE(stuck.sendRaw("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testutil::eventually([&] { return held.held() == 1; }));
  // Taken before the stop begins, so the time measured cannot come out shorter than the moment
  // that the server granted.
  const auto began = std::chrono::steady_clock::now();
  server->server().beginDrain();
  EXPECT_EQ(silent.readUntilClose(5s), "");
  EXPECT_TRUE(silent.closedByPeer());
  // A kept-alive connection is closed at once, but this one has not had a request yet. Half of the
  // granted second is enough to tell the two apart without depending on exact timing.
  EXPECT_GE(std::chrono::steady_clock::now() - began, internal::kFirstRequestWhileDraining / 2);
  // The unanswered request does not keep the wait beyond its deadline; its connection is reported
  // as the one still open.
  EXPECT_EQ(server->server().awaitDrained(std::chrono::steady_clock::now() + 300ms), 1u);
  held.answerAll();
}

// A listening socket made elsewhere (as systemd passes one) is served on its
// port; a descriptor that is no socket is refused with a text naming it.
TEST(Server, ServesAPassedListeningSocket) {
  // The address leaves the port at 0, so the kernel picks a free one, and getsockname() then
  // writes it back into addr for the comparison below.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  ServerOptions options = testOptions();
  options.port = 1;  // not bound: the passed socket is served
  // From here on the server owns the descriptor, so the test does not close it; the same goes for
  // the one of /dev/null, which is refused.
  options.socket = fd;
  auto server = start(sampleRouter(), options);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->port(), ntohs(addr.sin_port));
  EXPECT_EQ(testing::get(server->port(), "/hello").body, "hello world");

  // An open descriptor that is not a socket: asking for its address fails, and the message gives
  // the descriptor's number and the call that failed.
  options.socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto refused = Server::listen(options, sampleRouter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("listen on the passed socket {}: getsockname: socket operation on "
                        "non-socket",
                        options.socket));
}

TEST(Server, ManyIdleConnectionsDoNotBlockARequest) {
  // Both ends of each connection live in this process, so 200 of them take 400 descriptors. The
  // limit is raised before the server starts because the connection cap is chosen from it when
  // run() begins.
  raiseOpenFileLimit();
  auto server = start(sampleRouter());
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Connection>(server->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Half of them have sent part of a request, the rest nothing at all.
  for (size_t i = 0; i < idle.size(); i += 2) ASSERT_TRUE(idle[i]->sendRaw("GET /hel"));
  testing::Reply reply = testing::get(server->port(), "/hello");
  EXPECT_EQ(reply.status, 200u) << reply.error;
  // All of them are still being served.
  for (size_t i = 0; i < idle.size(); ++i) {
    // The even ones had sent "GET /hel" and now complete that line; the server must have kept the
    // first part all the while. The odd ones send their first request.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle[i]->sendRaw("lo HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(idle[i]->readReply().body, "hello world") << i;
    } else {
      EXPECT_EQ(idle[i]->get("/hello").body, "hello world") << i;
    }
  }
}

// The accept loop takes queued connections in batches; every one of a burst
// larger than a batch, waiting together in the listening queue, is served.
TEST(Server, EveryConnectionOfABurstIsServed) {
  raiseOpenFileLimit();
  auto server = start(sampleRouter());
  std::vector<std::unique_ptr<Connection>> burst;
  // The connections are made before any of them sends a request, so many can be waiting in the
  // queue together. With both ends in this process they take 1200 descriptors, hence the raised
  // limit.
  for (int i = 0; i < 600; ++i) {
    burst.push_back(std::make_unique<Connection>(server->port()));
    ASSERT_TRUE(burst.back()->connected()) << i;
  }
  for (auto& conn : burst) ASSERT_TRUE(conn->sendRaw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_EQ(burst[i]->readReply().body, "hello world") << i;
  }
}

TEST(Server, ListenErrorsNameTheAddress) {
  auto first = start(sampleRouter());
  uint16_t port = first->port();
  ServerOptions options = testOptions();
  // The first server still holds this port, so binding it again has to fail.
  options.port = port;
  auto taken = Server::listen(options, Router());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));

  // An empty address stands for all interfaces, which include the loopback address that is taken.
  // The message shows it as nothing before the colon.
  options.address = "";
  auto all = Server::listen(options, Router());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            fmt::format("listen tcp :{}: bind: address already in use", port));

  // This text is refused as an address before anything is bound, so the message names no system
  // call, although the port is taken as well.
  options.address = "not-an-address";
  auto bad = Server::listen(options, Router());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("listen tcp not-an-address:{}: invalid IP address", port));
}

TEST(Server, AllInterfacesAcceptLoopback) {
  ServerOptions options = testOptions();
  options.address = "";
  auto server = start(sampleRouter(), options);
  // The options asked for port 0; port() has to give the one that was really picked.
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(testing::get(server->port(), "/hello").body, "hello world");
}

TEST(Server, RaiseOpenFileLimitReachesTheHardLimit) {
  // The limit belongs to the whole process and stays raised for the tests that run after this one.
  raiseOpenFileLimit();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(Server, StopBeforeRunReturnsAtOnce) {
  // The server is used without ServerThread, so that stop() surely comes before run(), on the same
  // thread. If the early stop were forgotten, run() would not return and the test would hang.
  auto server = Server::listen(testOptions(), sampleRouter());
  ASSERT_TRUE(server);
  (*server)->stop();
  (*server)->run();
}

// A thread that ran a server and returned from it runs no I/O context any
// more: work handed to afterQueuedWork there runs at once, also after the
// server is gone.
TEST(Server, ThreadThatRanAServerRunsQueuedWorkAtOnceAfterwards) {
  auto server = Server::listen(testOptions(), sampleRouter());
  ASSERT_TRUE(server);
  (*server)->stop();
  (*server)->run();
  // The flag is read right after the call. Work put into the queue of a loop that no longer runs
  // would leave it false.
  bool ranWhileHeld = false;
  afterQueuedWork([&] { ranWhileHeld = true; });
  EXPECT_TRUE(ranWhileHeld);
  // Destroys the server itself while the Result around it remains. A thread that still remembered
  // the server's loop would now refer to something that is gone.
  server->reset();
  bool ranAfterwards = false;
  afterQueuedWork([&] { ranAfterwards = true; });
  EXPECT_TRUE(ranAfterwards);
}

}  // namespace
}  // namespace web
