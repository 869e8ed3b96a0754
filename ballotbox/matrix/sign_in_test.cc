// Tests of Matrix sign-in over HTTP: both servers in this process, fake
// homeservers answering whoami, and a discovery server over TLS with a test CA.
#include "ballotbox/matrix/sign_in.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ballotbox/matrix/authority.h"
#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/session.h"
#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "ballotbox/matrix/testing/test_tls.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"
#include "http/server.h"
#include "http/testing.h"
#include "tests/system.h"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHomeserver;
using testkit::jsonReply;
using testkit::redirectReply;
using testkit::Reply;

// Builds the body through the JSON writer, so a token with a line break in it is sent escaped and
// reaches the handler as real text. Bodies that must be malformed are written by hand and sent
// through auth().
std::string authBody(const std::string& accessToken, const std::string& homeserver) {
  json::Writer out;
  out.beginObject();
  out.key("access_token");
  out.string(accessToken);
  out.key("homeserver");
  out.string(homeserver);
  out.endObject();
  return out.take();
}

// The two members of a successful sign-in answer.
struct SignedIn {
  std::string displayName;
  std::string sessionToken;
};

// Strict on purpose: a 200 with another content type, a missing final newline, an extra member or
// the two members in the other order gives nullopt. An ASSERT_TRUE on the result therefore checks
// the whole form of the answer as well as its success.
std::optional<SignedIn> signedIn(const web::testing::Reply& reply) {
  if (reply.status != 200 || reply.header("Content-Type") != "application/json" ||
      !reply.body.ends_with("}\n")) {
    return std::nullopt;
  }
  auto value = json::parse(reply.body, json::Trailing::Reject);
  if (!value || value->members.size() != 2 || value->members[0].name != "display_name" ||
      value->members[1].name != "session_token") {
    return std::nullopt;
  }
  return SignedIn{value->members[0].value.string, value->members[1].value.string};
}

// Rooms "movies" and "books" whose configured homeserver is hs_. Besides the
// two members of every room, movies has Cy on hs_'s own host, Di on
// localhost at hs_'s port and Ed on the discovery server's host.
class SignInTest : public testing::Test {
 protected:
  // The order matters. The certificates must exist before discovery_ is built, discovery_ before
  // ed() is called, and the rooms, members and options before the servers start. An ASSERT that
  // fails here leaves SetUp, and gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    // The servers run in this process and log from their own threads, so each access to logs_
    // takes mtx_.
    logging::setSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mtx_);
      logs_.emplace_back(l);
    });
    std::filesystem::create_directories(system_.dataDir() / "tls");
    auto certs =
        testkit::makeTestCertificates(system_.dataDir() / "tls", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certs) << certs.error().message();
    discovery_ =
        std::make_unique<FakeHomeserver>(testkit::FakeHomeserverOptions{.tls = certs->server});

    // The configured address ends in "/" while the tests mostly sign in with the plain base URL,
    // so these sign-ins also need the two forms to count as one homeserver. Ana's id names the
    // server "x", which is not the host of hs_: her sign-ins are believed because hs_ is the
    // homeserver configured for the room.
    const std::string config = "homeserver: " + hs_.baseUrl() + "/\n";
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n" + config);
    system_.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n" + config);
    // The ids hold ports chosen at run time, so these rows can't be fixed text. All three go in
    // with one INSERT, so once the server sees Ed it can see Cy and Di too; the wait at the end of
    // SetUp relies on this.
    e2e::botWrite(system_.dataDir() / "users__movies_x.db",
                  "INSERT INTO users VALUES ('" + cy() + "', 'Cy', 1, 1, 1), ('" + di() +
                      "', 'Di', 1, 1, 1), ('" + ed() + "', 'Ed', 1, 1, 1);");

    hs_.addUser("tok-ana", "@ana:x");
    hs_.addUser("tok-cy", cy());
    hs_.addUser("tok-di", di());
    // @zed:x is a member of no room, yet hs_ may speak for "x": this token passes the authority
    // check and fails only at the member look-up.
    hs_.addUser("tok-stranger", "@zed:x");

    // The options must be set before startBallot(). The short mirror period keeps the waits for
    // new members brief, the 1 s limit lets the stalling cases end soon, and the CA bundle lets
    // the server accept the discovery server's test certificate.
    system_.ballotOptions().MirrorPeriod = 100ms;
    system_.ballotOptions().HomeserverTimeout = 1s;
    system_.ballotOptions().CABundle = certs->caFile.string();
    system_.startFeed();
    system_.startBallot();
    // Signing in before the member mirror has been filled would be answered "User not found in
    // this room", so no test starts until the members are visible.
    ASSERT_TRUE(system_.waitForMember("movies", "Ed"));
    ASSERT_TRUE(system_.waitForMember("books", "Ana"));
  }
  // The sink holds a pointer to this fixture. Members are destroyed in reverse order, logs_ and
  // mtx_ before system_, so a line logged while the servers stop would otherwise reach a destroyed
  // mutex.
  void TearDown() override { logging::setSinkForTesting(nullptr); }

  std::string cy() const { return "@cy:" + hs_.serverName(); }
  std::string di() const { return "@di:localhost:" + std::to_string(hs_.port()); }
  std::string ed() const { return "@ed:localhost:" + std::to_string(discovery_->port()); }

  web::testing::Reply auth(const std::string& body, const std::string& room = "movies") {
    return web::testing::post(system_.ballotPort(), "/" + room + "/matrixAuth", body);
  }
  web::testing::Reply signIn(const std::string& accessToken, const std::string& homeserver,
                             const std::string& room = "movies") {
    return auth(authBody(accessToken, homeserver), room);
  }
  // The token is placed between the quotes unescaped, so pass only text without quotes or
  // backslashes, as session tokens are.
  web::testing::Reply verify(const std::string& sessionToken, const std::string& room = "movies") {
    return web::testing::post(system_.ballotPort(), "/" + room + "/matrixVerify",
                              "{\"session_token\":\"" + sessionToken + "\"}");
  }
  // Reads the room's vote database over a connection of its own, past the server. The file name
  // joins "votes_" and the safe id, so "_movies_x" gives votes__movies_x.db with two underscores.
  // Rows come in id order, the order in which the tests' sessions were stored.
  std::vector<std::string> tokenColumn(const std::string& safeID = "_movies_x") {
    sql::Connection db((system_.dataDir() / ("votes_" + safeID + ".db")).string());
    auto stmt = db.prepare("SELECT token FROM matrix_sessions ORDER BY id");
    std::vector<std::string> out;
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or(""));
    return out;
  }
  // Matches a complete log line, so a change of wording in a message breaks the tests that name
  // it. To prove that some text is absent, use anyLogContains, which finds it anywhere in a line.
  bool logged(const std::string& line) {
    std::lock_guard lock(mtx_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  bool anyLogContains(const std::string& text) {
    std::lock_guard lock(mtx_);
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  // The whoami requests hs_ has seen so far.
  std::vector<testkit::SeenRequest> whoamiRequests(const FakeHomeserver& server) const {
    // Compares only the end of the path, so whoami calls below a path prefix count as well, the
    // first hop of a redirected one included. Other requests to the same server, such as
    // discovery, are left out.
    std::vector<testkit::SeenRequest> out;
    for (auto& request : server.requests()) {
      if (request.path.ends_with(kWhoamiPath)) out.push_back(request);
    }
    return out;
  }

  // system_ is declared after both homeservers and so is destroyed before them: the ballot server
  // goes away while the servers it may still be talking to exist.
  FakeHomeserver hs_;
  // A pointer because its TLS options need certificates that SetUp first has to write into the
  // data directory of system_.
  std::unique_ptr<FakeHomeserver> discovery_;
  e2e::System system_{"sign_in"};
  std::mutex mtx_;
  std::vector<std::string> logs_;
};

TEST_F(SignInTest, RefusalsInTheirOrder) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string base = hs_.baseUrl();
  const std::string port = std::to_string(hs_.port());
  // Both bodies name a real member, so the 401 shows that the status is judged before the body is
  // read.
  hs_.setWhoamiReply("tok-500", jsonReply(500, "{\"user_id\":\"@ana:x\"}"));
  hs_.setWhoamiReply("tok-429", jsonReply(429, "{\"user_id\":\"@ana:x\"}"));
  // An object without user_id and a plain null both decode without error and leave the id empty,
  // so they give the "empty user_id" answer. A number as the id or an array as the answer fails to
  // decode and gives the "parse" answer. In a request body, by contrast, null is refused as
  // invalid.
  hs_.setWhoamiReply("tok-empty", jsonReply(200, "{}"));
  hs_.setWhoamiReply("tok-null", jsonReply(200, "null"));
  hs_.setWhoamiReply("tok-blank", jsonReply(200, "{\"user_id\":\"\",\"device_id\":\"D\"}"));
  hs_.setWhoamiReply("tok-number", jsonReply(200, "{\"user_id\":5}"));
  hs_.setWhoamiReply("tok-array", jsonReply(200, "[\"@ana:x\"]"));
  hs_.setWhoamiReply("tok-html",
                     Reply{200, {{"Content-Type", "text/html"}}, "<html>@ana:x</html>"});
  // Here the HTTP answer is complete but its JSON breaks off. The next reply is the reverse: its
  // JSON is complete, but the body never ends, so it is refused for its body error although the id
  // has arrived.
  hs_.setWhoamiReply("tok-cut", jsonReply(200, "{\"user_id\":\"@ana:x"));
  // The answer's header arrives, its body never ends: cut at the limit.
  hs_.setWhoamiReply("tok-stall", Reply{200, {}, "{\"user_id\":\"@ana:x\"}", 0ms, true});
  // A good answer after the limit of 1 s (the real limit is 10 s).
  hs_.setWhoamiReply("tok-slow", Reply{200, {}, "{\"user_id\":\"@ana:x\"}", 3000ms});
  const std::string invalid = "Invalid homeserver URL: ";
  // Two cases are easy to misread. The padded body holds 1 << 20 = 1048576 x's besides its other
  // members, so it passes 1 MiB and is cut inside a string. For base + "/#" the slash is not the
  // last character and stays; the whoami path then lands behind the "#", the URL has a fragment,
  // and no request is made.
  const std::vector<Case> cases = {
      {"", 400, "Invalid request format\n"},
      {"{} x", 400, "Invalid request format\n"},
      {"[]", 400, "Invalid request format\n"},
      {"{\"access_token\":1,\"homeserver\":\"" + base + "\"}", 400, "Invalid request format\n"},
      {"{\"access_token\":\"tok-ana\",\"homeserver\":\"" + base + "\",\"pad\":\"" +
           std::string(1 << 20, 'x') + "\"}",
       400, "Invalid request format\n"},  // cut at 1 MiB
      {"{}", 400, "access_token and homeserver are required\n"},
      {"null", 400, "Invalid request format\n"},  // null is no request object
      {authBody("tok-ana", ""), 400, "access_token and homeserver are required\n"},
      {authBody("", base), 400, "access_token and homeserver are required\n"},
      {authBody("", "ftp://x"), 400, "access_token and homeserver are required\n"},
      {authBody("tok-ana", "ftp://hs.example"), 400,
       invalid + "URL must use https or http scheme\n"},
      {authBody("tok-ana", "localhost:" + port), 400,
       invalid + "URL must use https or http scheme\n"},
      {authBody("tok-ana", "127.0.0.1:" + port), 400, invalid + "invalid URL\n"},
      {authBody("tok-ana", "https://"), 400, invalid + "URL must have a host\n"},
      {authBody("tok-ana", "https://[::1"), 400, invalid + "invalid URL\n"},
      {authBody("tok-ana", " " + base), 400, invalid + "invalid URL\n"},
      {authBody("tok-ana", "http://10.1.2.3"), 400,
       invalid + "requests to private/internal addresses are not allowed\n"},
      {authBody("tok-ana", "http://[::ffff:127.0.0.1]:" + port), 400,
       invalid + "requests to private/internal addresses are not allowed\n"},
      // Other forms of IPv4 that libcurl reads as a refused address.
      {authBody("tok-ana", "http://127.0.0.1.:" + port), 400,
       invalid + "requests to private/internal addresses are not allowed\n"},
      {authBody("tok-ana", "http://10.1.2.0x00000004"), 400,
       invalid + "requests to private/internal addresses are not allowed\n"},
      {authBody("tok-ana", "http://0x7f.1:" + port), 400,
       invalid + "requests to private/internal addresses are not allowed\n"},
      {authBody("tok-ana", "http://134744072"), 400,
       invalid +
           "an IP address must be written as four decimal numbers, or in brackets for IPv6\n"},
      {authBody("tok-ana", base + "?x=1"), 500, "Failed to build whoami request\n"},
      {authBody("tok-ana", base + "/#"), 500, "Failed to build whoami request\n"},
      {authBody("tok-ana", "http://127.0.0.1:1"), 502, "Failed to reach homeserver\n"},
      // Names and addresses that reach the loopback host without being one
      // of its three exceptions: the connection is refused.
      {authBody("tok-ana", "http://sub.localhost:" + port), 502, "Failed to reach homeserver\n"},
      {authBody("tok-ana", "http://0.0.0.0:" + port), 502, "Failed to reach homeserver\n"},
      {authBody("tok\r\nX-Evil: 1", base), 502, "Failed to reach homeserver\n"},
      {authBody("tok-slow", base), 502, "Failed to reach homeserver\n"},
      {authBody("tok-unknown", base), 401, "Invalid access token\n"},
      {authBody("tok-500", base), 401, "Invalid access token\n"},
      {authBody("tok-429", base), 401, "Invalid access token\n"},
      {authBody("tok-number", base), 500, "Failed to parse whoami response\n"},
      {authBody("tok-array", base), 500, "Failed to parse whoami response\n"},
      {authBody("tok-html", base), 500, "Failed to parse whoami response\n"},
      {authBody("tok-cut", base), 500, "Failed to parse whoami response\n"},
      {authBody("tok-stall", base), 500, "Failed to parse whoami response\n"},
      {authBody("tok-empty", base), 500, "Whoami returned empty user_id\n"},
      {authBody("tok-null", base), 500, "Whoami returned empty user_id\n"},
      {authBody("tok-blank", base), 500, "Whoami returned empty user_id\n"},
      {authBody("tok-stranger", base), 403, "User not found in this room\n"},
  };
  for (const auto& c : cases) {
    auto reply = auth(c.body);
    // The message shows only the start of the body, or a failure of the padded case would print a
    // megabyte.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 100);
    EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 100);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/matrixAuth").status, 405);
  EXPECT_TRUE(tokenColumn().empty());  // no refusal leaves a session behind
  // Only the last case gets as far as the member look-up, and its refusal is logged with the user
  // id.
  EXPECT_TRUE(logged("Matrix auth rejected: user_id '@zed:x' not found in room"));
  EXPECT_FALSE(anyLogContains("tok-"));  // no access token in the log
}

// The second sign-in spells its member names in other letter case and adds an unknown member, and
// both must be accepted. It uses the same access token again and must open a second session beside
// the first.
TEST_F(SignInTest, SignInsOpenSessionsStoredOnlyAsDigests) {
  auto first = signedIn(signIn("tok-ana", hs_.baseUrl()));
  auto second = signedIn(
      auth("{\"ACCESS_TOKEN\":\"tok-ana\",\"HomeServer\":\"" + hs_.baseUrl() + "\",\"x\":1}"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->displayName, "Ana");  // the member mirror's name
  // 44 characters ending in one "=" is the Base64 length of 32 bytes: eleven groups of four, where
  // the last group carries two bytes and one pad.
  EXPECT_EQ(first->sessionToken.size(), 44u);
  EXPECT_TRUE(first->sessionToken.ends_with("="));
  EXPECT_NE(first->sessionToken, second->sessionToken);
  // Both tokens are verified after both sign-ins, so a new session must not end an earlier one of
  // the same member.
  for (const auto* s : {&*first, &*second}) {
    EXPECT_EQ(verify(s->sessionToken).body, "{\"display_name\":\"Ana\"}\n");
  }
  // The whoami call: GET of the whoami path with the access token as bearer.
  auto seen = whoamiRequests(hs_);
  // The two calls to matrixVerify above came before this count, so exactly two requests also shows
  // that verifying a session does not ask the homeserver again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kWhoamiPath);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-ana");

  // Neither the database nor the log holds a token in the clear.
  EXPECT_EQ(tokenColumn(), (std::vector<std::string>{*hashSessionToken(first->sessionToken),
                                                     *hashSessionToken(second->sessionToken)}));
  // Searching the raw bytes of the file finds a secret in whatever column or table it was written,
  // which a query on the token column would miss.
  std::ifstream file(system_.dataDir() / "votes__movies_x.db", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  for (const std::string& secret :
       {first->sessionToken, second->sessionToken, std::string("tok-ana")}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(anyLogContains(secret)) << secret;
  }
  EXPECT_TRUE(logged("Matrix auth: @ana:x (Ana) authenticated"));

  // The session lives in the vote database of its room only.
  EXPECT_EQ(verify(first->sessionToken, "books").body, "Invalid or expired session\n");
  // The reverse direction: Ana is a member of both rooms, and still a session opened in books is
  // refused in movies.
  auto books = signedIn(signIn("tok-ana", hs_.baseUrl(), "books"));
  ASSERT_TRUE(books);
  EXPECT_EQ(verify(books->sessionToken, "movies").status, 401);
  EXPECT_EQ(verify(books->sessionToken, "books").status, 200);
}

TEST_F(SignInTest, SessionRunsTwentyFourHoursFromSignIn) {
  auto in = signedIn(signIn("tok-ana", hs_.baseUrl()));
  ASSERT_TRUE(in);
  // Steps to one second before the end, where the session must still hold, then to the exact end,
  // where it must be gone. The verify in between must not prolong it, or the last check would
  // fail.
  system_.clock().advance(kSessionSeconds - 1);
  EXPECT_EQ(verify(in->sessionToken).status, 200);
  system_.clock().advance(1);
  EXPECT_EQ(verify(in->sessionToken).body, "Invalid or expired session\n");
}

TEST_F(SignInTest, TrailingSlashesAndPathPrefix) {
  ASSERT_TRUE(signedIn(signIn("tok-ana", hs_.baseUrl() + "///")));
  // A homeserver below a path prefix of its host: Cy's id names that host.
  FakeHomeserver prefixed({.pathPrefix = "/hs/base"});
  // The server name leaves out the path prefix, since a user id names a host and port only. This
  // member is added while the servers run, so the test must wait for the mirror before signing in.
  prefixed.addUser("tok-cy", "@cy:" + prefixed.serverName());
  e2e::botWrite(
      system_.dataDir() / "users__movies_x.db",
      "INSERT INTO users VALUES ('@cy:" + prefixed.serverName() + "', 'Cy Prefixed', 1, 1, 1);");
  ASSERT_TRUE(system_.waitForMember("movies", "Cy Prefixed"));
  // Both spellings must lead to the same whoami target, with the prefix kept and no doubled slash.
  for (const std::string& base : {prefixed.baseUrl(), prefixed.baseUrl() + "/"}) {
    auto in = signedIn(signIn("tok-cy", base));
    ASSERT_TRUE(in) << base;
    EXPECT_EQ(in->displayName, "Cy Prefixed");
  }
  // One entry comes from hs_, for the sign-in with "///", and two from the prefixed server. Each
  // must be exact, so a leftover slash would show here even if the fake server had answered.
  std::vector<std::string> targets;
  for (const auto& r : whoamiRequests(hs_)) targets.push_back(r.target);
  for (const auto& r : whoamiRequests(prefixed)) targets.push_back(r.target);
  const std::string prefixedPath = "/hs/base" + std::string(kWhoamiPath);
  EXPECT_EQ(targets,
            (std::vector<std::string>{std::string(kWhoamiPath), prefixedPath, prefixedPath}));
}

TEST_F(SignInTest, RedirectsKeepTheBearerOnlyOnTheSameHostOrBelowIt) {
  const std::string port = std::to_string(hs_.port());
  const std::string whoami(kWhoamiPath);
  hs_.route("/same" + whoami, [&](const auto&) { return redirectReply(hs_.url(whoami)); });
  hs_.route("/sub" + whoami,
            [&](const auto&) { return redirectReply("http://sub.localhost:" + port + whoami); });
  hs_.route("/away" + whoami, [&](const auto&) { return redirectReply(hs_.url(whoami)); });
  hs_.route("/private" + whoami,
            [&](const auto&) { return redirectReply("http://10.0.0.1" + whoami); });
  // On 127.0.0.1 throughout: Cy's host.
  auto same = signedIn(signIn("tok-cy", hs_.url("/same")));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->displayName, "Cy");
  // From localhost to a name below it: Di's host is localhost.
  auto sub = signedIn(signIn("tok-di", "http://localhost:" + port + "/sub"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->displayName, "Di");
  // From localhost to 127.0.0.1 is another host: the bearer is dropped.
  EXPECT_EQ(signIn("tok-di", "http://localhost:" + port + "/away").body, "Invalid access token\n");
  // A redirect to a private address is refused at its connection.
  EXPECT_EQ(signIn("tok-di", "http://localhost:" + port + "/private").body,
            "Failed to reach homeserver\n");

  // Comparing the full path leaves out the first hops below /same, /sub, /away and /private and
  // keeps only the requests that arrived after a redirect. Three are expected: the third, from
  // /away, has no Authorization header, which is why that sign-in was told its token is invalid.
  // The /private redirect never comes back to hs_.
  std::vector<std::optional<std::string>> bearers;
  for (const auto& r : whoamiRequests(hs_)) {
    if (r.path == whoami) bearers.push_back(r.header("Authorization"));
  }
  EXPECT_EQ(bearers, (std::vector<std::optional<std::string>>{"Bearer tok-cy", "Bearer tok-di",
                                                              std::nullopt}));
}

TEST_F(SignInTest, WhoamiBelievedOnlyFromAnAuthoritativeHomeserver) {
  // A homeserver the request chose, claiming a member of the room.
  FakeHomeserver foreign;
  foreign.addUser("tok-claim", "@ana:x");
  foreign.addUser("tok-ed", ed());
  // Ana is a member of the room and the whoami answer is well formed, so only the authority check
  // can refuse this. openSession makes that check before the member look-up.
  auto refused = signIn("tok-claim", foreign.baseUrl());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Homeserver is not authoritative for this user\n");
  EXPECT_TRUE(logged("Matrix auth rejected: homeserver " + foreign.baseUrl() +
                     " is not authoritative for user_id '@ana:x'"));

  // Ed's server name has no homeserver of its own: its discovery document
  // first names another homeserver, then the foreign one.
  discovery_->setDiscovery("https://matrix.example");
  // The foreign server's whoami answer for Ed is the same in both attempts; only the discovery
  // document changes between them, so it alone decides the outcome.
  EXPECT_EQ(signIn("tok-ed", foreign.baseUrl()).status, 403);
  EXPECT_TRUE(logged("Matrix auth rejected: homeserver " + foreign.baseUrl() +
                     " is not authoritative for user_id '" + ed() + "'"));
  // The document's address ends in "/" and the request's does not; they must still match.
  discovery_->setDiscovery(foreign.baseUrl() + "/");
  auto discovered = signedIn(signIn("tok-ed", foreign.baseUrl()));
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->displayName, "Ed");
  EXPECT_EQ(tokenColumn().size(), 1u);
  // One request for each of Ed's two sign-ins: the document is fetched again, not remembered from
  // the refused attempt, and the claim for @ana:x never asked this server.
  EXPECT_EQ(discovery_->requests().size(), 2u);
}

// A sign-in sent on a connection of its own, whose answer is read later.
class PendingRequest {
 public:
  // A constructor can't return a failure, so any failed step leaves sent_ false and the caller
  // must check sent(). If socket() fails, connect() on -1 fails too and ends here the same way.
  PendingRequest(uint16_t port, const std::string& body) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Without a limit, a server that never answers would hang the test in recv or send. 20 s is
    // well above the 6 s the test allows an answer.
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // "Connection: close" is needed because answer() reads until the server closes; on a
    // connection kept open it would wait for the 20 s limit.
    const std::string request =
        "POST /movies/matrixAuth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    sent_ = sendAll(request) && sendAll(body);
  }
  ~PendingRequest() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number twice.
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  bool sent() const { return sent_; }
  // Everything the server sent until it closed the connection.
  std::string answer() {
    std::string out;
    char buffer[4096];
    // The loop ends at 0, when the server has closed, and at -1, on an error or the time limit,
    // and returns whatever came before. What was read is consumed, so call this once.
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
      // turns a connection closed by the server into an error return; otherwise SIGPIPE would end
      // the whole test process.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }
  int fd_ = -1;
  bool sent_ = false;
};

// The blank line before the text pins the body to exactly this message, with nothing in front of
// it.
bool isFailedExchange(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 502 ") &&
         answer.ends_with("\r\n\r\nFailed to reach homeserver\n");
}

TEST_F(SignInTest, StallingHomeserverDelaysNoOtherSignIn) {
  // Both ends of the 1000 connections live in this process, which takes at least 2000 descriptors,
  // above the common soft limit of 1024.
  web::raiseOpenFileLimit();
  FakeHomeserver stalling;
  // The 60 s delay is far beyond the homeserver limit of 1 s, so none of these sign-ins can
  // succeed during the test.
  stalling.setWhoamiReply("tok-wait", Reply{200, {}, "{\"user_id\":\"@ana:x\"}", 60000ms});
  // Another host than the room's homeserver (127.0.0.1), on the loopback host.
  const std::string body =
      authBody("tok-wait", "http://localhost:" + std::to_string(stalling.port()));
  // The same sign-in on a quiet server, for comparison.
  auto quietStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(signedIn(signIn("tok-ana", hs_.baseUrl())));
  const auto quiet = std::chrono::steady_clock::now() - quietStart;
  std::vector<std::unique_ptr<PendingRequest>> pending;
  std::vector<std::chrono::steady_clock::time_point> sentAt;
  // Each sign-in is sent without reading its answer, so they pile up in the server. The objects
  // must stay in the vector, as destroying one closes its connection.
  for (int i = 0; i < 1000; ++i) {
    pending.push_back(std::make_unique<PendingRequest>(system_.ballotPort(), body));
    sentAt.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(pending.back()->sent()) << i;
  }
  const auto before = std::chrono::steady_clock::now();
  // This sign-in names the room's own homeserver and so runs in that homeserver's lane, which
  // matrixAuth does not give to the stalled ones on localhost.
  auto good = signedIn(signIn("tok-ana", hs_.baseUrl()));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(good);
  EXPECT_EQ(good->displayName, "Ana");
  // Queued behind the stalled ones it would wait many seconds; the bound is
  // generous, for a machine busy with other work.
  EXPECT_LT(took, quiet + 3s);
  // Each is answered as a failed exchange within the limit of 1 s from its
  // arrival (with room for a busy machine; queued behind 64 threads the last
  // would wait 16 s), and only a few ever reached the stalling homeserver.
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string answer = pending[i]->answer();
    EXPECT_TRUE(isFailedExchange(answer)) << i << ": " << answer.substr(0, 200);
    // Measured after the answer has been read, so the time spent reading the earlier ones counts
    // too. The 6 s are the 1 s limit and 5 s of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt[i], 6s) << i;
  }
  // Fewer than 100 connections for 1000 sign-ins means that most ran out of time while waiting for
  // a place: the wait counts against the limit, too.
  EXPECT_LT(stalling.connections(), 100);
}

}  // namespace
}  // namespace matrix
