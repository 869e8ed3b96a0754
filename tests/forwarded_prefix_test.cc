// The proxy's path prefix (X-Forwarded-Prefix) over real HTTP to ballotbox in
// this process: every redirect and the room list's links carry a prefix that
// is a plain absolute path, any other value is ignored (so the header cannot
// send a browser to another site), and without the header every answer is
// as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/forwarded_prefix.h"
#include "http/testing.h"
#include "tests/system.h"

namespace {

// Values and the prefix they give; "" means the value is ignored.
struct PrefixCase {
  const char* value;
  const char* prefix;
};

const PrefixCase kPrefixes[] = {
    {"/vote", "/vote"},
    {"/vote/", "/vote"},
    {"/sites/club-1/v_2.a~b", "/sites/club-1/v_2.a~b"},
    {"/", ""},
    {"", ""},
    {"vote", ""},
    {"//evil.example", ""},
    {"//evil.example/", ""},
    {"///evil.example", ""},
    {"/vote//x", ""},
    {"/vote//", ""},
    {"https://evil.example", ""},
    {"/\\evil.example", ""},
    {"/vote/../x", ""},
    {"/./vote", ""},
    {"/vo%2Fte", ""},
    {"/vote?x=1", ""},
    {"/vote#x", ""},
    {"/vo te", ""},
    {"/vote;x", ""},
    {"/vöte", ""},
};

TEST(ForwardedPrefixTest, OnlyAPlainAbsolutePathIsAPrefix) {
  for (const PrefixCase& c : kPrefixes) {
    SCOPED_TRACE(c.value);
    const std::string value = c.value;
    EXPECT_EQ(web::isPlainPathPrefix(value), *c.prefix != '\0' || value == "/");
    web::Request req;
    req.set("X-Forwarded-Prefix", value);
    auto prefix = web::forwardedPrefix(req);
    EXPECT_EQ(prefix.value_or(""), std::string_view(c.prefix));
  }
  web::Request twice;
  twice.insert("X-Forwarded-Prefix", "/vote");
  twice.insert("X-Forwarded-Prefix", "/other");
  EXPECT_FALSE(web::forwardedPrefix(twice)) << "two values: neither is taken";
}

// A request and the Location it is answered with without a prefix.
struct Redirect {
  const char* target;
  unsigned status;
  const char* location;
};

void expectRedirects(uint16_t port, const std::vector<Redirect>& redirects) {
  for (const Redirect& r : redirects) {
    SCOPED_TRACE(r.target);
    const web::testing::Reply plain = web::testing::get(port, r.target);
    EXPECT_EQ(plain.status, r.status);
    EXPECT_EQ(plain.header("Location"), r.location);
    for (const PrefixCase& c : kPrefixes) {
      SCOPED_TRACE(c.value);
      const web::testing::Reply reply =
          web::testing::get(port, r.target, {{"X-Forwarded-Prefix", c.value}});
      EXPECT_EQ(reply.status, r.status);
      const std::string want = std::string(c.prefix) + r.location;
      EXPECT_EQ(reply.header("Location"), want);
      EXPECT_NE(reply.body.find("<a href=\"" + want + "\">"), std::string::npos) << reply.body;
      if (*c.prefix == '\0') EXPECT_EQ(reply.body, plain.body);
    }
  }
}

TEST(ForwardedPrefixTest, RedirectsOfOneRoomCarryIt) {
  e2e::System system("forwarded_prefix_one");
  system.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  system.startBallot();
  expectRedirects(system.ballotPort(),
                  {
                      {"/", 302, "/movies/"},                    // the index, one room
                      {"/movies", 301, "/movies/"},              // the router: a subtree's slash
                      {"/movies/./link", 301, "/movies/link"},   // the router: a clean path
                      {"/movies//x?a=1", 301, "/movies/x?a=1"},  // ... with its query
                      {"/movies/index.html", 301, "/movies/"},   // the static-file responder
                  });
  // Other answers are as they were.
  const auto page = web::testing::get(system.ballotPort(), "/movies/");
  const auto behind =
      web::testing::get(system.ballotPort(), "/movies/", {{"X-Forwarded-Prefix", "/vote"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(behind.status, 200);
  EXPECT_EQ(behind.body, page.body);
}

TEST(ForwardedPrefixTest, RoomListLinksCarryIt) {
  e2e::System system("forwarded_prefix_two");
  system.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  system.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n");
  system.startBallot();
  const uint16_t port = system.ballotPort();
  auto list = [](const std::string& prefix) {
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Pick a Title!</title></head>"
           "<body>\n<h1>Pick a Title!</h1>\n<ul>\n<li><a href='" +
           prefix + "/books/'>books</a></li>\n<li><a href='" + prefix +
           "/movies/'>movies</a></li>\n</ul></body></html>\n";
  };
  EXPECT_EQ(web::testing::get(port, "/").body, list(""));
  for (const PrefixCase& c : kPrefixes) {
    SCOPED_TRACE(c.value);
    const auto reply = web::testing::get(port, "/", {{"X-Forwarded-Prefix", c.value}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, list(c.prefix));
  }
  expectRedirects(port, {{"/books", 301, "/books/"}});
}

}  // namespace
