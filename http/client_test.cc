// Tests of the outgoing HTTP client against real servers on loopback ports.
#include "http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "ballotbox/matrix/testing/test_tls.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using matrix::testkit::FakeHomeserver;
using matrix::testkit::jsonReply;
using matrix::testkit::redirectReply;
using matrix::testkit::Reply;
using matrix::testkit::SeenRequest;

Reply textReply(std::string body) { return Reply{200, {}, std::move(body)}; }

ClientOptions quickOptions() {
  ClientOptions options;
  options.timeout = 5s;
  return options;
}

// Maps each name to 127.0.0.1 at the server's port.
std::vector<std::string> resolveToLoopback(const FakeHomeserver& server,
                                           const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  for (const auto& name : names)
    entries.push_back(name + ":" + std::to_string(server.port()) + ":127.0.0.1");
  return entries;
}

std::string hostUrl(const std::string& host, const FakeHomeserver& server, std::string_view path) {
  return "http://" + host + ":" + std::to_string(server.port()) + std::string(path);
}

// The requests the server saw for path.
std::vector<SeenRequest> requestsFor(const FakeHomeserver& server, const std::string& path) {
  std::vector<SeenRequest> out;
  for (auto& request : server.requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

// A loopback port that nothing listens on.
unsigned short closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(ClientTest, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  FakeHomeserver server;
  for (int status : {200, 201, 401, 404, 500}) {
    server.route("/doc", [status](const SeenRequest&) {
      return Reply{status, {{"X-Answer", "yes"}}, "body " + std::to_string(status)};
    });
    Client client(quickOptions());
    auto response = client.get(server.url("/doc?q=1"), {{"X-Asked", "v"}});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->header("x-answer"), "yes");
    EXPECT_EQ(response->body, "body " + std::to_string(status));
    EXPECT_FALSE(response->bodyCapped);
    EXPECT_FALSE(response->bodyError);
  }
  auto seen = requestsFor(server, "/doc");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().target, "/doc?q=1");
  EXPECT_EQ(seen.back().header("X-Asked"), "v");
}

// Empty values, tabs and a long value (an access token can be long; the
// test server reads at most 64 KiB of header) arrive as given, on the first
// hop and on a redirect's.
TEST(ClientTest, HeaderValuesArriveAsGivenOnEveryHop) {
  FakeHomeserver server;
  server.route("/start", [&](const SeenRequest&) { return redirectReply(server.url("/doc")); });
  server.route("/doc", [](const SeenRequest&) { return textReply("ok"); });
  Client client(quickOptions());
  const std::string large(60 * 1000, 't');
  ASSERT_TRUE(client.get(
      server.url("/start"),
      {{"X-Empty", ""}, {"X-Tab", "a\tb"}, {"Authorization", "Bearer " + large}, {"X-Last", "z"}}));
  for (const std::string path : {"/start", "/doc"}) {
    auto seen = requestsFor(server, path);
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].header("X-Empty"), "") << path;
    EXPECT_EQ(seen[0].header("X-Tab"), "a\tb") << path;
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + large) << path;
    EXPECT_EQ(seen[0].header("X-Last"), "z") << path;
  }
}

TEST(ClientTest, HeaderWithControlCharactersFailsWithoutSending) {
  FakeHomeserver server;
  const Headers refused[] = {
      {{"Authorization", "Bearer abc\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer abc\ndef"}},
      {{"Authorization", "Bearer abc\rdef"}},
      {{"Authorization", std::string("Bearer abc\0def", 14)}},
      {{"Authorization", "Bearer \x7f"}},
      {{"", "x"}},
      {{"Bad Name", "x"}},
      {{"X:Y", "x"}},
  };
  Client client(quickOptions());
  for (const auto& headers : refused) {
    auto response = client.get(server.url("/doc"), headers);
    ASSERT_FALSE(response.has_value()) << headers[0].name;
    EXPECT_NE(response.error().message().find("invalid header field"), std::string::npos);
    EXPECT_EQ(response.error().message().find("Bearer"), std::string::npos) << "value leaked";
  }
  EXPECT_EQ(server.connections(), 0);
}

// Serves /hop/<n>, which redirects to /hop/<n-1>; /hop/0 answers "end".
void addHops(FakeHomeserver& server, int count, std::chrono::milliseconds delay = 0ms) {
  for (int n = 0; n <= count; ++n) {
    server.route("/hop/" + std::to_string(n), [n, delay](const SeenRequest&) {
      Reply reply = n == 0 ? textReply("end") : redirectReply("/hop/" + std::to_string(n - 1));
      reply.delay = delay;
      return reply;
    });
  }
}

TEST(ClientTest, FollowsAtMostTenRedirects) {
  FakeHomeserver server;
  addHops(server, 12);
  Client client(quickOptions());
  for (int hops : {0, 1, 10}) {
    auto response = client.get(server.url("/hop/" + std::to_string(hops)));
    ASSERT_TRUE(response.has_value()) << hops << ": " << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "end");
  }
  auto response = client.get(server.url("/hop/11"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("stopped after 10 redirects"), std::string::npos);
}

TEST(ClientTest, FollowsRedirectStatusesAndResolvesRelativeLocations) {
  struct Case {
    int status;
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {301, "/final", true},  {302, "/final?x=1", true}, {303, "../final", true},
      {307, "/final", true},  {308, "/final", true},     {300, "/final", false},
      {304, "/final", false}, {302, "", false},
  };
  FakeHomeserver server;
  server.route("/final", [](const SeenRequest&) { return textReply("final"); });
  Client client(quickOptions());
  for (const auto& c : cases) {
    server.route("/dir/start", [c](const SeenRequest&) {
      Reply reply{c.status, {}, ""};
      if (!c.location.empty()) reply.headers.emplace_back("Location", c.location);
      return reply;
    });
    auto response = client.get(server.url("/dir/start"));
    ASSERT_TRUE(response.has_value()) << c.status << ": " << response.error().message();
    if (c.followed) {
      EXPECT_EQ(response->status, 200) << c.status;
      EXPECT_EQ(response->body, "final") << c.status;
    } else {
      EXPECT_EQ(response->status, c.status);
    }
  }
  // The relative "final?x=1" resolved against /dir/start.
  server.route("/dir/final", [](const SeenRequest& r) { return textReply(r.target); });
  server.route("/dir/start", [](const SeenRequest&) { return redirectReply("final?x=1"); });
  auto response = client.get(server.url("/dir/start"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "/dir/final?x=1");
}

TEST(ClientTest, RedirectIsTheAnswerWhenNotFollowing) {
  FakeHomeserver server;
  server.route("/start", [](const SeenRequest&) { return redirectReply("/final"); });
  ClientOptions options = quickOptions();
  options.followRedirects = false;
  Client client(options);
  auto response = client.get(server.url("/start"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), "/final");
  EXPECT_TRUE(requestsFor(server, "/final").empty());
}

TEST(ClientTest, AuthorizationGoesOnlyToTheSameHostOrItsSubdomains) {
  FakeHomeserver server;
  FakeHomeserver otherPort;
  struct Case {
    std::string target;  // where hs.test redirects to
    bool keepsAuthorization;
  };
  const Case cases[] = {
      {"http://hs.test:" + std::to_string(server.port()) + "/final", true},
      {"http://HS.test:" + std::to_string(server.port()) + "/final", true},
      {"http://hs.test:" + std::to_string(otherPort.port()) + "/final", true},
      {"http://sub.hs.test:" + std::to_string(server.port()) + "/final", true},
      {"http://deep.sub.hs.test:" + std::to_string(server.port()) + "/final", true},
      {"http://test:" + std::to_string(server.port()) + "/final", false},
      {"http://other.test:" + std::to_string(server.port()) + "/final", false},
      {"http://evilhs.test:" + std::to_string(server.port()) + "/final", false},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/final", false},
  };
  const std::vector<std::string> names = {"hs.test", "sub.hs.test", "deep.sub.hs.test",
                                          "test",    "other.test",  "evilhs.test"};
  ClientOptions options = quickOptions();
  options.resolve = resolveToLoopback(server, names);
  for (auto& entry : resolveToLoopback(otherPort, {"hs.test"})) options.resolve.push_back(entry);
  Client client(options);
  for (FakeHomeserver* s : {&server, &otherPort}) {
    s->route("/final", [](const SeenRequest&) { return textReply("final"); });
  }
  const Headers headers = {
      {"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
  for (const auto& c : cases) {
    server.route("/start", [c](const SeenRequest&) { return redirectReply(c.target); });
    auto response = client.get(hostUrl("hs.test", server, "/start"), headers);
    ASSERT_TRUE(response.has_value()) << c.target << ": " << response.error().message();
    FakeHomeserver& landed =
        c.target.find(std::to_string(otherPort.port())) != std::string::npos ? otherPort : server;
    auto finals = requestsFor(landed, "/final");
    ASSERT_FALSE(finals.empty());
    const SeenRequest& last = finals.back();
    EXPECT_EQ(last.header("Authorization").has_value(), c.keepsAuthorization) << c.target;
    EXPECT_EQ(last.header("Cookie").has_value(), c.keepsAuthorization) << c.target;
    EXPECT_EQ(last.header("X-Other"), "kept") << c.target;
  }
  EXPECT_EQ(requestsFor(server, "/start").back().header("Authorization"), "Bearer secret");
}

TEST(ClientTest, DroppedAuthorizationStaysDroppedOnTheWayBack) {
  FakeHomeserver server;
  ClientOptions options = quickOptions();
  options.resolve = resolveToLoopback(server, {"hs.test", "other.test"});
  Client client(options);
  server.route("/start", [&](const SeenRequest&) {
    return redirectReply(hostUrl("other.test", server, "/away"));
  });
  server.route("/away", [&](const SeenRequest&) {
    return redirectReply(hostUrl("hs.test", server, "/final"));
  });
  server.route("/final", [](const SeenRequest&) { return textReply("final"); });
  auto response =
      client.get(hostUrl("hs.test", server, "/start"), {{"Authorization", "Bearer secret"}});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_FALSE(requestsFor(server, "/away").back().header("Authorization"));
  EXPECT_FALSE(requestsFor(server, "/final").back().header("Authorization"));
}

TEST(ClientTest, RedirectOutsideHttpIsRefused) {
  FakeHomeserver server;
  Client client(quickOptions());
  for (std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/",
                             "dict://127.0.0.1:11211/stat", "javascript:alert(1)"}) {
    server.route("/start", [target](const SeenRequest&) { return redirectReply(target); });
    auto response = client.get(server.url("/start"));
    ASSERT_FALSE(response.has_value()) << target;
    EXPECT_NE(response.error().message().find("redirect"), std::string::npos)
        << response.error().message();
  }
}

TEST(ClientTest, FailsWhenNoAnswerArrives) {
  std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/",
      "not a url",
      "127.0.0.1/path",
      "ftp://127.0.0.1/",
      "file:///etc/passwd",
      "http://",
      "http://name.invalid./",
  };
  Client client(quickOptions());
  for (const auto& url : urls) {
    auto response = client.get(url);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_TRUE(response.error().message().starts_with("GET ")) << response.error().message();
  }
}

TEST(ClientTest, ErrorTextHidesThePassword) {
  Client client(quickOptions());
  auto response = client.get("http://user:hunter2@127.0.0.1:" + std::to_string(closedPort()) + "/");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message().find("hunter2"), std::string::npos)
      << response.error().message();
}

TEST(ClientTest, TimeLimitCoversWaitingForTheAnswer) {
  FakeHomeserver server;
  server.route("/slow", [](const SeenRequest&) {
    Reply reply = textReply("late");
    reply.delay = 10s;
    return reply;
  });
  ClientOptions options = quickOptions();
  options.timeout = 200ms;
  Client client(options);
  auto response = client.get(server.url("/slow"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("imed out"), std::string::npos)
      << response.error().message();
}

TEST(ClientTest, TimeLimitCoversTheWholeRedirectChain) {
  FakeHomeserver server;
  addHops(server, 4, 150ms);  // five answers, each 150 ms late
  ClientOptions options = quickOptions();
  options.timeout = 500ms;
  EXPECT_FALSE(Client(options).get(server.url("/hop/4")).has_value());
  options.timeout = 5s;
  EXPECT_TRUE(Client(options).get(server.url("/hop/4")).has_value());
}

TEST(ClientTest, StalledBodyIsAnAnswerWithWhatArrived) {
  FakeHomeserver server;
  server.route("/stall", [](const SeenRequest&) {
    Reply reply = jsonReply(200, "{\"user_id\":");
    reply.stallBody = true;
    return reply;
  });
  ClientOptions options = quickOptions();
  options.timeout = 1s;
  Client client(options);
  auto response = client.get(server.url("/stall"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"user_id\":");
  ASSERT_TRUE(response->bodyError.has_value());
  EXPECT_FALSE(response->bodyCapped);
}

TEST(ClientTest, BodyIsCutAtTheCap) {
  struct Case {
    size_t cap;
    size_t length;
    bool capped;
  };
  const Case cases[] = {{5, 5, false},
                        {4, 5, true},
                        {0, 5, true},
                        {0, 0, false},
                        {1 << 20, 3 << 20, true},
                        {1 << 20, 1 << 20, false}};
  FakeHomeserver server;
  for (const auto& c : cases) {
    std::string body(c.length, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    server.route("/big", [body](const SeenRequest&) { return textReply(body); });
    ClientOptions options = quickOptions();
    options.bodyCap = c.cap;
    auto response = Client(options).get(server.url("/big"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, body.substr(0, c.cap)) << c.cap << "/" << c.length;
    EXPECT_EQ(response->bodyCapped, c.capped) << c.cap << "/" << c.length;
    EXPECT_FALSE(response->bodyError);
  }
}

TEST(ClientTest, ConnectCheckSeesTheRequestHostAndTheAddress) {
  FakeHomeserver server;
  server.route("/x", [](const SeenRequest&) { return textReply("x"); });
  std::vector<std::tuple<std::string, std::string, unsigned short>> attempts;
  std::atomic<bool> allow = false;
  ClientOptions options = quickOptions();
  options.resolve = resolveToLoopback(server, {"hs.example"});
  options.allowConnect = [&](const ConnectAttempt& attempt) {
    attempts.emplace_back(std::string(attempt.requestHost), attempt.address.to_string(),
                          attempt.port);
    return allow.load();
  };
  Client client(options);
  auto response = client.get(hostUrl("hs.example", server, "/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("refused: address not allowed"), std::string::npos)
      << response.error().message();
  EXPECT_EQ(server.connections(), 0) << "refused before connecting";
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts[0],
            std::make_tuple(std::string("hs.example"), std::string("127.0.0.1"), server.port()));

  allow = true;
  ASSERT_TRUE(client.get(hostUrl("hs.example", server, "/x")).has_value());
  // The connection just made is kept; using it again is checked again.
  allow = false;
  response = client.get(hostUrl("hs.example", server, "/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(requestsFor(server, "/x").size(), 1u);
}

TEST(ClientTest, ConnectCheckCoversRedirectTargets) {
  FakeHomeserver first;
  FakeHomeserver second;
  second.route("/x", [](const SeenRequest&) { return textReply("x"); });
  first.route("/start", [&](const SeenRequest&) { return redirectReply(second.url("/x")); });
  std::vector<std::string> hosts;
  ClientOptions options = quickOptions();
  options.allowConnect = [&](const ConnectAttempt& attempt) {
    hosts.emplace_back(attempt.requestHost);
    return attempt.port != second.port();
  };
  auto response = Client(options).get(first.url("/start"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(second.connections(), 0);
  // Every hop is judged with the host first asked.
  for (const auto& host : hosts) EXPECT_EQ(host, "127.0.0.1");
}

TEST(ClientTest, NoCookiesAreKept) {
  FakeHomeserver server;
  server.route("/set", [](const SeenRequest&) {
    Reply reply = redirectReply("/final");
    reply.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    return reply;
  });
  server.route("/final", [](const SeenRequest&) { return textReply("final"); });
  Client client(quickOptions());
  ASSERT_TRUE(client.get(server.url("/set")));
  ASSERT_TRUE(client.get(server.url("/final")));
  for (const auto& request : requestsFor(server, "/final")) EXPECT_FALSE(request.header("Cookie"));
}

TEST(ClientTest, ProxiesInTheEnvironmentAreIgnored) {
  FakeHomeserver server;
  server.route("/x", [](const SeenRequest&) { return textReply("direct"); });
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(name, dead.c_str(), 1);
  auto response = Client(quickOptions()).get(server.url("/x"));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "direct");
}

TEST(ClientTest, HttpsVerifiesAgainstTheGivenCa) {
  testutil::TempDir temp("client_test");
  auto certs =
      matrix::testkit::makeTestCertificates(temp.path(), {"localhost", "hs.test"}, {"127.0.0.1"});
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  FakeHomeserver server({.tls = certs->server});
  server.route("/x", [](const SeenRequest&) { return textReply("secure"); });

  ClientOptions trusting = quickOptions();
  trusting.caBundle = certs->caFile.string();
  trusting.resolve = resolveToLoopback(server, {"hs.test", "wrong.test"});
  Client client(trusting);
  for (const std::string& url :
       {server.url("/x"), "https://hs.test:" + std::to_string(server.port()) + "/x"}) {
    auto response = client.get(url);
    ASSERT_TRUE(response.has_value()) << url << ": " << response.error().message();
    EXPECT_EQ(response->body, "secure");
  }
  // A name the certificate does not carry, and a client without the CA.
  EXPECT_FALSE(
      client.get("https://wrong.test:" + std::to_string(server.port()) + "/x").has_value());
  EXPECT_FALSE(Client(quickOptions()).get(server.url("/x")).has_value());
}

TEST(ClientTest, OneClientServesManyThreads) {
  FakeHomeserver server;
  for (int i = 0; i < 8; ++i) {
    server.route("/t" + std::to_string(i),
                 [i](const SeenRequest&) { return textReply("thread " + std::to_string(i)); });
  }
  Client client(quickOptions());
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) {
        auto response = client.get(server.url("/t" + std::to_string(i)));
        if (response && response->body == "thread " + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 8 * 25);
}

// An exchange's callback result and when it came.
struct Outcome {
  std::optional<Result<ClientResponse>> result;
  std::chrono::steady_clock::time_point at;
};

// Starts exchanges and collects their outcomes, in the order started.
class Outcomes {
 public:
  void start(const Client& client, const std::string& url, std::string_view lane = {}) {
    std::lock_guard lock(mtx_);
    const size_t index = outcomes_.size();
    outcomes_.emplace_back();
    client.startGet(
        url, {},
        [this, index](Result<ClientResponse> result) {
          std::lock_guard held(mtx_);
          outcomes_[index] = {std::move(result), std::chrono::steady_clock::now()};
        },
        lane);
  }
  size_t size() {
    std::lock_guard lock(mtx_);
    return outcomes_.size();
  }
  std::optional<Outcome> at(size_t index) {
    std::lock_guard lock(mtx_);
    if (!outcomes_[index].result) return std::nullopt;
    return outcomes_[index];
  }
  // Waits up to `limit` until every exchange has its outcome.
  bool allDone(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mtx_);
        if (std::all_of(outcomes_.begin(), outcomes_.end(), [](auto& o) { return o.result; }))
          return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mtx_;
  std::deque<Outcome> outcomes_;
};

std::string errorOf(const std::optional<Outcome>& outcome) {
  if (!outcome || !outcome->result || outcome->result->has_value()) return "";
  return outcome->result->error().message();
}

TEST(ClientTest, RunningAndWaitingExchangesAreBoundedPerHostAndInAll) {
  FakeHomeserver server;
  server.route("/stall", [](const SeenRequest&) { return Reply{200, {}, "late", 60s}; });
  server.route("/fast", [](const SeenRequest&) { return textReply("fast"); });
  ClientOptions options = quickOptions();
  options.timeout = 1s;
  options.maxRunningPerHost = 2;
  options.maxRunning = 3;
  options.maxWaitingPerHost = 1;
  options.maxWaiting = 2;
  options.resolve = resolveToLoopback(server, {"a.test", "b.test"});
  Client client(options);
  Outcomes outcomes;
  const std::string a = hostUrl("a.test", server, "/stall");
  const std::string b = hostUrl("B.test", server, "/stall");  // the host counts in any case
  outcomes.start(client, a);                                  // 0 runs
  outcomes.start(client, a);                                  // 1 runs
  outcomes.start(client, a);                                  // 2 waits: a.test runs two
  outcomes.start(client, a);                                  // 3 fails: a.test has one waiting
  outcomes.start(client, b);                                  // 4 runs
  outcomes.start(client, b);                                  // 5 waits: three run in all
  outcomes.start(client, b);                                  // 6 fails: b.test has one waiting
  std::this_thread::sleep_for(300ms);
  for (size_t refused : {3u, 6u}) {
    EXPECT_NE(errorOf(outcomes.at(refused)).find("too many exchanges under way"), std::string::npos)
        << refused << ": " << errorOf(outcomes.at(refused));
  }
  for (size_t held : {0u, 1u, 2u, 4u, 5u}) EXPECT_FALSE(outcomes.at(held)) << held;
  EXPECT_EQ(server.connections(), 3);
  ASSERT_TRUE(outcomes.allDone(5s));
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_FALSE(outcomes.at(i)->result->has_value()) << i;
  }
  // Every slot is free again: two run, one waits.
  Outcomes after;
  for (int i = 0; i < 3; ++i) after.start(client, hostUrl("a.test", server, "/fast"));
  ASSERT_TRUE(after.allDone(5s));
  for (size_t i = 0; i < 3; ++i) {
    auto outcome = after.at(i);
    ASSERT_TRUE(outcome->result->has_value()) << errorOf(outcome);
    EXPECT_EQ((*outcome->result)->body, "fast");
  }
}

TEST(ClientTest, TimeLimitRunsFromTheCallWhileWaitingForASlot) {
  FakeHomeserver server;
  server.route("/stall", [](const SeenRequest&) { return Reply{200, {}, "late", 60s}; });
  ClientOptions options = quickOptions();
  options.timeout = 1s;
  options.maxRunningPerHost = 1;
  Client client(options);
  Outcomes outcomes;
  const auto started = std::chrono::steady_clock::now();
  outcomes.start(client, server.url("/stall"));  // runs until the limit
  outcomes.start(client, server.url("/stall"));  // waits for the slot, then has no time left
  ASSERT_TRUE(outcomes.allDone(5s));
  auto waited = outcomes.at(1);
  EXPECT_NE(errorOf(waited).find("time limit of 1000 ms reached"), std::string::npos)
      << errorOf(waited);
  // A limit from the start of the wait would end it at two seconds.
  EXPECT_LT(waited->at - started, 1800ms);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ClientTest, DestroyingTheClientAbandonsItsExchanges) {
  FakeHomeserver server;
  server.route("/stall", [](const SeenRequest&) { return Reply{200, {}, "late", 60s}; });
  std::atomic<int> called = 0;
  {
    ClientOptions options = quickOptions();
    options.maxRunningPerHost = 1;
    Client client(options);
    for (int i = 0; i < 3; ++i) {
      client.startGet(server.url("/stall"), {}, [&called](Result<ClientResponse>) { ++called; });
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(called.load(), 0);
}

TEST(ClientTest, PeerKeyIsTheIPv4AddressOrTheIPv6Slash64) {
  struct Case {
    std::string address;
    std::string key;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // mapped: the IPv4 address it stands for
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},  // same /64
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},                   // the next /64
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerKey(boost::asio::ip::make_address(c.address)), c.key) << c.address;
  }
}

// Two names of one address are one peer: they share its places, and the one
// that finds them taken waits without holding a connection, then runs. Another
// address is not held up.
TEST(ClientTest, NamesOfOneAddressShareThePeersPlaces) {
  FakeHomeserver server;
  server.route("/slow", [](const SeenRequest&) { return Reply{200, {}, "slow", 500ms}; });
  FakeHomeserver other({.address = "127.0.0.2"});
  other.route("/fast", [](const SeenRequest&) { return textReply("fast"); });
  ClientOptions options = quickOptions();
  options.maxRunningPerPeer = 2;
  options.maxWaitingPerPeer = 1;
  options.resolve = resolveToLoopback(server, {"a.test", "b.test"});
  Client client(options);
  Outcomes outcomes;
  outcomes.start(client, hostUrl("a.test", server, "/slow"));  // 0 runs
  outcomes.start(client, hostUrl("b.test", server, "/slow"));  // 1 runs: the same address
  outcomes.start(client, hostUrl("a.test", server, "/slow"));  // 2 waits for the address
  std::this_thread::sleep_for(100ms);
  outcomes.start(client, hostUrl("b.test", server, "/slow"));  // 3 fails: one waits already
  outcomes.start(client, other.url("/fast"));                  // 4 another address: runs
  ASSERT_TRUE(testutil::eventually([&] { return outcomes.at(3) && outcomes.at(4); }, 400ms));
  EXPECT_NE(errorOf(outcomes.at(3)).find("too many exchanges under way"), std::string::npos)
      << errorOf(outcomes.at(3));
  ASSERT_TRUE(outcomes.at(4)->result->has_value()) << errorOf(outcomes.at(4));
  EXPECT_FALSE(outcomes.at(2));
  EXPECT_EQ(server.connections(), 2);  // the waiting one holds no connection
  EXPECT_EQ(client.activity().waiting, 1u);
  EXPECT_EQ(client.activity().refused, 1u);
  ASSERT_TRUE(outcomes.allDone(5s));
  for (size_t answered : {0u, 1u, 2u}) {
    auto outcome = outcomes.at(answered);
    ASSERT_TRUE(outcome->result->has_value()) << answered << ": " << errorOf(outcome);
    EXPECT_EQ((*outcome->result)->body, "slow");
  }
  // The one that waited started when a place freed, half a second in.
  EXPECT_GE(outcomes.at(2)->at - outcomes.at(0)->at, 400ms);
}

// A peer whose exchanges keep reaching the time limit is refused at once,
// under any of its names, until its back-off ends; an answer between two
// time-outs starts the count again; other peers and lanes go on.
TEST(ClientTest, PeerThatKeepsTimingOutIsRefusedForItsBackOff) {
  FakeHomeserver server;
  server.route("/stall", [](const SeenRequest&) { return Reply{200, {}, "late", 60s}; });
  server.route("/fast", [](const SeenRequest&) { return textReply("fast"); });
  FakeHomeserver other({.address = "127.0.0.2"});
  other.route("/fast", [](const SeenRequest&) { return textReply("fast"); });
  ClientOptions options = quickOptions();
  options.timeout = 300ms;
  options.maxRunningPerPeer = 4;
  options.timeoutsBeforeBackOff = 2;
  options.peerBackOff = 1500ms;
  options.lanes = {{"own", 1, 1}};
  options.resolve = resolveToLoopback(server, {"a.test", "b.test"});
  Client client(options);
  auto run = [&](const std::string& url, std::string_view lane = {}) {
    Outcomes one;
    one.start(client, url, lane);
    EXPECT_TRUE(one.allDone(5s));
    return *one.at(0);
  };
  const std::string stall = hostUrl("a.test", server, "/stall");
  EXPECT_NE(errorOf(run(stall)).find("imed out"), std::string::npos);
  EXPECT_TRUE(run(hostUrl("a.test", server, "/fast")).result->has_value());  // count from 0
  EXPECT_NE(errorOf(run(stall)).find("imed out"), std::string::npos);
  EXPECT_EQ(client.activity().backedOff, 0u);
  EXPECT_NE(errorOf(run(stall)).find("imed out"), std::string::npos);  // two in a row
  const int connections = server.connections();

  const auto refusedAt = std::chrono::steady_clock::now();
  auto refused = run(hostUrl("b.test", server, "/fast"));
  EXPECT_LT(refused.at - refusedAt, 200ms);
  EXPECT_NE(errorOf(refused).find("127.0.0.1 refused for now"), std::string::npos)
      << errorOf(refused);
  EXPECT_EQ(server.connections(), connections);
  EXPECT_EQ(client.activity().backedOff, 1u);
  EXPECT_EQ(client.activity().refused, 0u);
  EXPECT_TRUE(run(other.url("/fast")).result->has_value());
  EXPECT_TRUE(run(server.url("/fast"), "own").result->has_value());

  std::this_thread::sleep_for(1600ms);
  auto after = run(hostUrl("b.test", server, "/fast"));
  ASSERT_TRUE(after.result->has_value()) << errorOf(after);
  EXPECT_EQ((*after.result)->body, "fast");
}

// A lane's places are its own: taken common places hold it up in no way, and
// its exchanges never take the common places.
TEST(ClientTest, LaneKeepsItsPlacesApart) {
  FakeHomeserver server;
  server.route("/stall", [](const SeenRequest&) { return Reply{200, {}, "late", 60s}; });
  server.route("/fast", [](const SeenRequest&) { return textReply("fast"); });
  ClientOptions options = quickOptions();
  options.timeout = 1s;
  options.maxRunning = 1;
  options.maxWaiting = 1;
  options.maxRunningPerPeer = 1;
  options.lanes = {{"own", 2, 1}};
  Client client(options);
  Outcomes common;
  common.start(client, server.url("/stall"));  // runs
  common.start(client, server.url("/stall"));  // waits
  common.start(client, server.url("/stall"));  // fails: one waits in all
  ASSERT_TRUE(testutil::eventually([&] { return common.at(2).has_value(); }, 500ms));
  Outcomes fast;
  fast.start(client, server.url("/fast"), "own");
  ASSERT_TRUE(fast.allDone(500ms));
  ASSERT_TRUE(fast.at(0)->result->has_value()) << errorOf(fast.at(0));
  Outcomes lane;
  lane.start(client, server.url("/stall"), "own");  // runs
  lane.start(client, server.url("/stall"), "own");  // runs: the peer's one place is no bound
  lane.start(client, server.url("/stall"), "own");  // waits
  lane.start(client, server.url("/fast"), "own");   // fails: the lane has one waiting
  ASSERT_TRUE(testutil::eventually([&] { return lane.at(3).has_value(); }, 500ms));
  EXPECT_NE(errorOf(lane.at(3)).find("too many exchanges under way"), std::string::npos);
  for (size_t held : {0u, 1u, 2u}) EXPECT_FALSE(lane.at(held)) << held;
  EXPECT_EQ(client.activity().running, 3u);
  EXPECT_EQ(client.activity().waiting, 2u);
  // A lane no one configured is the common places: full.
  Outcomes unknown;
  unknown.start(client, server.url("/fast"), "elsewhere");
  ASSERT_TRUE(unknown.allDone(1s));
  EXPECT_NE(errorOf(unknown.at(0)).find("too many exchanges under way"), std::string::npos);
  ASSERT_TRUE(common.allDone(5s));
  ASSERT_TRUE(lane.allDone(5s));
}

}  // namespace
}  // namespace web
