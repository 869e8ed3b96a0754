// Tests of the path router's decisions and the request target helpers.
#include "http/router.h"

#include <gtest/gtest.h>

namespace web {
namespace {

namespace bhttp = boost::beast::http;

// Checks the router through tables of paths and targets, then the helpers that clean, split and
// escape paths and build the common answers. Most router tests register handlers made by this
// function and compare the chosen route's pattern; the handlers themselves are never run. The
// parameterized tests share one sample router, while tests that need a missing catch-all, method
// limits or bad registrations build their own. choose is tested on decoded paths, and decide on
// raw targets, so the second group also covers decoding and the error answers.
Handler named(std::string name) {
  return [name](const Request&) { return textResponse(200, "text/plain", name); };
}

// The routes of one room "movies" with its root aliases, plus nested subtrees.
Router sampleRouter() {
  Router router;
  // The last pattern, "/", is a subtree that contains every clean path, so this router never gives
  // a 404. The others use the default of any method, so it never gives a 405 either.
  for (std::string pattern : {"/movies/", "/movies/css.css", "/movies/getVotes", "/getVotes",
                              "/exact", "/tree/", "/tree/deep/", "/mo vies/", "/"}) {
    router.handle(pattern, named(pattern));
  }
  return router;
}

// At least one of route and location is empty in each row, since a redirect carries no route.
struct ChoiceCase {
  std::string path;  // percent-decoded
  std::string query;
  std::string route;     // the pattern expected to answer, or "" for none
  std::string location;  // the expected 301 Location, or ""
};

class RouterChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RouterChoice, ChoosesRouteOrRedirect) {
  // Built once, on the first case, and shared by the later ones; choose is const, so no case can
  // change the table for another.
  static const Router router = sampleRouter();
  const ChoiceCase& c = GetParam();
  RouteChoice choice = router.choose(c.path, c.query);
  EXPECT_EQ(choice.location, c.location);
  // A null route is compared as "", so a redirect that also carried a route would fail here.
  EXPECT_EQ(choice.route ? choice.route->pattern : "", c.route);
}

// Paths are given already decoded, as choose expects them. Two results are easy to misread.
// "/exact/" falls to "/" because an exact route does not answer its path with a slash added, and
// no redirect takes the slash away. "/a/./" redirects to "/a/" although no route has that pattern:
// an unclean path is redirected whatever would answer the cleaned one.
INSTANTIATE_TEST_SUITE_P(
    Rules, RouterChoice,
    ::testing::Values(
        // Exact routes and the catch-all.
        ChoiceCase{"/", "", "/", ""}, ChoiceCase{"/getVotes", "", "/getVotes", ""},
        ChoiceCase{"/exact", "", "/exact", ""}, ChoiceCase{"/css.css", "", "/", ""},
        ChoiceCase{"/exact/", "", "/", ""}, ChoiceCase{"/getVotes/", "", "/", ""},
        ChoiceCase{"/GETVOTES", "", "/", ""},
        // Subtrees: own path and below, the longest match winning.
        ChoiceCase{"/movies/", "", "/movies/", ""},
        ChoiceCase{"/movies/anything", "", "/movies/", ""},
        ChoiceCase{"/movies/a/b/c", "", "/movies/", ""},
        ChoiceCase{"/movies/css.css", "", "/movies/css.css", ""},
        ChoiceCase{"/movies/css.css/", "", "/movies/", ""},
        ChoiceCase{"/movies/css.cssx", "", "/movies/", ""},
        ChoiceCase{"/tree/deeper", "", "/tree/", ""},
        ChoiceCase{"/tree/deep/x", "", "/tree/deep/", ""}, ChoiceCase{"/moviesx", "", "/", ""},
        // A subtree's path without its slash.
        ChoiceCase{"/movies", "", "", "/movies/"},
        ChoiceCase{"/movies", "a=1&b=%20", "", "/movies/?a=1&b=%20"},
        ChoiceCase{"/tree/deep", "", "", "/tree/deep/"},
        ChoiceCase{"/mo vies", "", "", "/mo%20vies/"},
        // Unclean paths, query kept, trailing slash kept.
        ChoiceCase{"/movies/./css.css", "", "", "/movies/css.css"},
        ChoiceCase{"/movies/../getVotes", "q", "", "/getVotes?q"},
        ChoiceCase{"//movies/", "", "", "/movies/"}, ChoiceCase{"/movies//x", "", "", "/movies/x"},
        ChoiceCase{"/movies/x/./", "", "", "/movies/x/"}, ChoiceCase{"/..", "", "", "/"},
        ChoiceCase{"/../../etc/passwd", "", "", "/etc/passwd"},
        ChoiceCase{"/movies/..", "", "", "/"}, ChoiceCase{"/movies/.", "", "", "/movies/"},
        ChoiceCase{"/movies/x/..", "x", "", "/movies/?x"}, ChoiceCase{"/a/./", "", "", "/a/"},
        ChoiceCase{"", "", "", "/"}, ChoiceCase{"movies", "", "", "/movies/"},
        ChoiceCase{"exact", "", "", "/exact"},
        // Dots that are part of a name are no segments of their own.
        ChoiceCase{"/movies/..x", "", "/movies/", ""},
        ChoiceCase{"/movies/.hidden", "", "/movies/", ""},
        ChoiceCase{"/movies/x..", "", "/movies/", ""},
        // A decoded line break never reaches the Location header raw.
        ChoiceCase{"/a\r\nSet-Cookie: x/./", "", "", "/a%0D%0ASet-Cookie:%20x/"},
        ChoiceCase{"/\xc3\xa9/../movies", "", "", "/movies/"}));

// With neither a matching subtree nor a redirect, choose returns a default RouteChoice; both
// fields must be checked to tell this from a redirect.
TEST(Router, NoRouteWithoutCatchAll) {
  Router router;
  router.handle("/only", named("/only"));
  RouteChoice choice = router.choose("/other", "");
  EXPECT_EQ(choice.route, nullptr);
  EXPECT_EQ(choice.location, "");
}

// The redirect to the slash form is tried after the exact lookup fails, so registering both forms
// lets each answer its own path.
TEST(Router, ExactPathWinsOverSlashRedirect) {
  Router router;
  router.handle("/movies", named("/movies"));
  router.handle("/movies/", named("/movies/"));
  EXPECT_EQ(router.choose("/movies", "").route->pattern, "/movies");
  EXPECT_EQ(router.choose("/movies/", "").route->pattern, "/movies/");
}

// The path is answered from the subtree list, whose raw pointers must still be valid after the
// move. They are, because the routes live on the heap and the move passes on their ownership
// without relocating them.
TEST(Router, MovedRouterKeepsRoutes) {
  Router router = sampleRouter();
  Router moved = std::move(router);
  EXPECT_EQ(moved.choose("/tree/deep/x", "").route->pattern, "/tree/deep/");
}

struct DecideCase {
  std::string target;
  unsigned status;       // 0: a route answers
  std::string expected;  // the route's pattern, or the Location / error body
};

class RouterDecide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(RouterDecide, ReadsTheTarget) {
  static const Router router = sampleRouter();
  const DecideCase& c = GetParam();
  // 11 is Beast's number for HTTP/1.1.
  Request req{bhttp::verb::get, c.target, 11};
  Router::Decision d = router.decide(req);
  if (c.status == 0) {
    // An ASSERT, because the next line dereferences the route.
    ASSERT_NE(d.route, nullptr);
    EXPECT_EQ(d.route->pattern, c.expected);
    return;
  }
  ASSERT_EQ(d.route, nullptr);
  EXPECT_EQ(d.answer.result_int(), c.status);
  if (c.status == 301) {
    EXPECT_EQ(d.answer[bhttp::field::location], c.expected);
  } else {
    // plainError adds a line feed to its message, so the error rows in the table end in "\n".
    EXPECT_EQ(d.answer.body(), c.expected);
  }
}

// The path is decoded before routing: "%2e%2e" acts as ".." and is redirected, and "/movies%2F" is
// already "/movies/", so it needs no redirect. The query is not decoded, so "%zz" is kept there
// but gives 400 in the path. An absolute target without a path yields "", which cleans to "/" and
// so redirects.
INSTANTIATE_TEST_SUITE_P(
    Targets, RouterDecide,
    ::testing::Values(DecideCase{"/movies/css.css?v=2", 0, "/movies/css.css"},
                      DecideCase{"/movies/css%2Ecss", 0, "/movies/css.css"},
                      DecideCase{"/mo%20vies/", 0, "/mo vies/"},
                      DecideCase{"/movies/%2e%2e/getVotes", 301, "/getVotes"},
                      DecideCase{"/movies%2F", 0, "/movies/"},
                      DecideCase{"/movies?x=%zz", 301, "/movies/?x=%zz"},
                      DecideCase{"http://example.org/movies/css.css", 0, "/movies/css.css"},
                      DecideCase{"HTTP://example.org", 301, "/"},
                      DecideCase{"http://example.org?q", 301, "/?q"},
                      DecideCase{"/movies/%zz", 400, "400 Bad Request\n"},
                      DecideCase{"/movies/%4", 400, "400 Bad Request\n"},
                      DecideCase{"*", 400, "400 Bad Request\n"},
                      DecideCase{"example.org:443", 400, "400 Bad Request\n"}));

// The sample router cannot reach this answer because of its "/" route, hence a table with a single
// exact route.
TEST(Router, DecideAnswers404WithoutRoute) {
  Router router;
  router.handle("/only", named("/only"));
  Router::Decision d = router.decide(Request{bhttp::verb::get, "/nothing", 11});
  EXPECT_EQ(d.route, nullptr);
  EXPECT_EQ(d.answer.result_int(), 404u);
  EXPECT_EQ(d.answer.body(), "404 page not found\n");
}

TEST(Router, ARouteThatNamesItsMethodTakesThatOneAlone) {
  Router router;
  router.handle("/vote", named("/vote"), Dispatch::Blocking, bhttp::verb::post);
  router.handle("/config", named("/config"), Dispatch::Inline, bhttp::verb::get);
  router.handle("/tree/", named("/tree/"), Dispatch::Inline, bhttp::verb::post);
  // An empty body is enough: decide picks the route without running its handler, so no Reply is
  // created.
  router.handleDeferred(
      "/later", [](const Request&, Reply) {}, bhttp::verb::post);
  router.handle("/open", named("/open"));
  router.handle("/", named("/"));
  struct Case {
    bhttp::verb method;
    std::string target;
    unsigned status;       // 0: a route answers
    std::string expected;  // the route's pattern, or the Location
  };
  // A method mismatch does not make the router look further: GET "/tree/a/b" gets 405 from
  // "/tree/", the longest match, although "/" takes every method. PATCH "/nothing" matches nothing
  // but "/" and so is accepted.
  const Case cases[] = {
      {bhttp::verb::post, "/vote", 0, "/vote"},
      {bhttp::verb::get, "/vote", 405, ""},
      {bhttp::verb::head, "/vote", 405, ""},
      {bhttp::verb::put, "/vote?x=1", 405, ""},
      {bhttp::verb::options, "/vote", 405, ""},
      {bhttp::verb::get, "/config", 0, "/config"},
      {bhttp::verb::head, "/config", 405, ""},  // HEAD is not GET
      {bhttp::verb::post, "/config", 405, ""},
      {bhttp::verb::post, "/tree/a/b", 0, "/tree/"},
      {bhttp::verb::get, "/tree/a/b", 405, ""},
      {bhttp::verb::post, "/later", 0, "/later"},
      {bhttp::verb::get, "/later", 405, ""},
      // Every method reaches a route that names none.
      {bhttp::verb::get, "/open", 0, "/open"},
      {bhttp::verb::head, "/open", 0, "/open"},
      {bhttp::verb::delete_, "/open", 0, "/open"},
      {bhttp::verb::patch, "/nothing", 0, "/"},
      // The redirects come first: they name another path, whose route decides.
      {bhttp::verb::get, "/tree", 301, "/tree/"},
      {bhttp::verb::get, "/a/../vote", 301, "/vote"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, for example "GET /vote".
    const std::string what = std::string(bhttp::to_string(c.method)) + " " + c.target;
    Router::Decision d = router.decide(Request{c.method, c.target, 11});
    if (c.status == 0) {
      // Stops the whole test on a null route, since the pattern is read through it next.
      ASSERT_NE(d.route, nullptr) << what;
      EXPECT_EQ(d.route->pattern, c.expected) << what;
      continue;
    }
    EXPECT_EQ(d.route, nullptr) << what;
    EXPECT_EQ(d.answer.result_int(), c.status) << what;
    if (c.status == 301) {
      EXPECT_EQ(d.answer[bhttp::field::location], c.expected) << what;
    } else {
      // The rows that are neither a route nor a 301 are all 405, so the body is fixed here and
      // their expected field stays unused.
      EXPECT_EQ(d.answer.body(), "Method not allowed\n") << what;
      EXPECT_EQ(d.answer[bhttp::field::content_type], "text/plain; charset=utf-8") << what;
      EXPECT_EQ(d.answer["X-Content-Type-Options"], "nosniff") << what;
    }
  }
}

TEST(RouterDeathTest, BadRegistrationsEndTheProcess) {
  // This style runs the test binary anew for the child process instead of continuing straight
  // after a fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each statement runs in a child process that must die, with the given text in its standard
  // error; that text comes from badRoute. The parent's state is untouched.
  EXPECT_DEATH(
      {
        Router router;
        router.handle("/x", named("a"));
        router.handle("/x", named("b"));
      },
      "registered twice");
  EXPECT_DEATH({ Router().handle("x", named("a")); }, "must start with");
  // An empty pattern gets the same message as one without a leading slash, because add tests both
  // in one condition.
  EXPECT_DEATH({ Router().handle("", named("a")); }, "must start with");
  // The pattern is valid here, so the empty std::function alone causes the exit; handle rejects it
  // before add runs.
  EXPECT_DEATH({ Router().handle("/x", Handler()); }, "no handler");
}

TEST(CleanPath, MatchesPathCleanWithTrailingSlash) {
  // "/a/b/c/../../d/" shrinks from "/a/b/c" to "/a/b" to "/a", grows to "/a/d" and gets its slash
  // back. "/a/b/.." ends in a dot, not a slash, so it gives "/a" without one. Three dots form an
  // ordinary name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a/b/", "/a/b/"},
      {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/./", "/"},
      {"/...", "/..."},
      {"/a/.../b", "/a/.../b"},
      {"/.a/b.", "/.a/b."},
      {"/a/b/c/../../d/", "/a/d/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(Target, SplitsAndDecodes) {
  auto t = parseTarget("/a%20b%2Fc?x=%20&y");
  ASSERT_TRUE(t);
  // An encoded slash becomes a real one, so after decoding it separates segments like any other.
  EXPECT_EQ(t->path, "/a b/c");
  EXPECT_EQ(t->rawQuery, "x=%20&y");
  t = parseTarget("/p?");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/p");
  // A bare "?" leaves the same empty query as no "?" at all, so locationOf would not write it
  // back.
  EXPECT_EQ(t->rawQuery, "");
  t = parseTarget("/%00%ff");
  ASSERT_TRUE(t);
  // The length is given because the text holds a zero byte; without it the string would end there
  // and be just "/".
  EXPECT_EQ(t->path, std::string("/\0\xff", 3));
  t = parseTarget("https://h:8/x/y?z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/x/y");
  EXPECT_EQ(t->rawQuery, "z");
  for (std::string_view bad : {"", "*", "%", "/%", "/%g0", "ftp://h/x", "h/x"}) {
    EXPECT_FALSE(parseTarget(bad)) << bad;
  }
}

TEST(Target, EscapePathKeepsPathCharacters) {
  EXPECT_EQ(escapePath("/a-b_c.d~e!$&'()*+,;=:@/"), "/a-b_c.d~e!$&'()*+,;=:@/");
  // "?" and "#" would otherwise start a query or fragment, and a bare "%" would be read as the
  // start of an escape.
  EXPECT_EQ(escapePath("/a b?c#d%e\"<>\\^`{|}"), "/a%20b%3Fc%23d%25e%22%3C%3E%5C%5E%60%7B%7C%7D");
  // Escaping works byte by byte, so the two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(escapePath("/\xc3\xa9\r\n"), "/%C3%A9%0D%0A");
  EXPECT_EQ(locationOf("/a b/", "q=1"), "/a%20b/?q=1");
  EXPECT_EQ(locationOf("/a", ""), "/a");
}

TEST(Messages, CommonAnswers) {
  Response e = plainError(405, "Method not allowed");
  EXPECT_EQ(e.result_int(), 405u);
  EXPECT_EQ(e[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(e["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(e.body(), "Method not allowed\n");
  // The answer carries no length yet, because the server sets Content-Length over all the parts it
  // sends.
  EXPECT_EQ(e.count(bhttp::field::content_length), 0u);

  // The literal converts to std::string, so this calls the overload that fills the body, not the
  // one taking a shared document.
  Response j = jsonResponse("{}\n");
  EXPECT_EQ(j.result_int(), 200u);
  EXPECT_EQ(j[bhttp::field::content_type], "application/json");
  EXPECT_EQ(j.body(), "{}\n");

  Response r = redirect(302, "/movies/?a=\"<x>\"");
  EXPECT_EQ(r.result_int(), 302u);
  EXPECT_EQ(r[bhttp::field::location], "/movies/?a=\"<x>\"");
  // The header keeps the location as given, while the body escapes it for HTML so that its quotes
  // cannot end the href attribute. "Found" is the standard reason phrase of 302.
  EXPECT_EQ(r.body(), "<a href=\"/movies/?a=&#34;&lt;x&gt;&#34;\">Found</a>.\n\n");
}

}  // namespace
}  // namespace web
