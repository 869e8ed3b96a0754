// Tests of the homeserver address check, the connection rule, and the
// homeserver client's options against the fake homeserver.
#include "ballotbox/matrix/homeserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "ballotbox/matrix/testing/test_tls.h"
#include "common/testing/temp_dir.h"

namespace matrix {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

struct UrlCase {
  std::string raw;
  std::optional<std::string_view> error;  // nullopt: accepted
};

TEST(ValidateHomeserverURLTest, TableOfAddresses) {
  const UrlCase cases[] = {
      // Web addresses with a public host, any scheme case, port and path.
      {"https://matrix.org", std::nullopt},
      {"https://matrix.org:8448", std::nullopt},
      {"https://matrix.org:8448/_matrix/prefix/", std::nullopt},
      {"http://matrix.example.com/path?q=1#f", std::nullopt},
      {"HTTPS://matrix.org", std::nullopt},
      {"HtTp://Matrix.Org:80/", std::nullopt},
      {"https://user:pass@matrix.org", std::nullopt},
      {"https://8.8.8.8", std::nullopt},
      {"https://172.32.0.1", std::nullopt},
      {"https://172.15.255.255", std::nullopt},
      {"https://192.169.0.1", std::nullopt},
      {"https://224.0.1.1", std::nullopt},
      {"https://[2001:db8::1]:8448", std::nullopt},
      {"https://[ff05::1]", std::nullopt},
      {"https://[fec0::1]", std::nullopt},
      {"http://0.0.0.0", std::nullopt},  // not a refused range; the connection rule stops it
      {"https://[::]", std::nullopt},
      // The three local exceptions, with any port.
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:8008/", std::nullopt},
      {"http://[::1]", std::nullopt},
      {"http://[::1]:8448/x", std::nullopt},
      {"http://localhost", std::nullopt},
      {"https://localhost:8448", std::nullopt},
      // A host is an IPv4 address only when all of it is a dotted quad: these
      // are names, which the connection rule checks where they resolve.
      {"http://10.0.0.1.nip.io", std::nullopt},
      {"https://1.2.3.4.example.org", std::nullopt},
      {"https://10.0.0.1.nip.io:8448/_matrix/", std::nullopt},
      {"https://u@192.168.1.1.nip.io?q#f", std::nullopt},
      {"http://1.2.3.4.example.", std::nullopt},
      {"http://1.2.3.4..", std::nullopt},  // ends in an empty label, not in a number
      {"http://0x7f.example", std::nullopt},
      {"http://1.2.3.4x", std::nullopt},
      {"http://0xg.1.2.3.example.org", std::nullopt},
      {"http://1.2.3.4.x@y/", std::nullopt},  // user information "1.2.3.4.x", host y
      // No http or https scheme.
      {"matrix.org", kSchemeNotHTTP},
      {"matrix.org/path", kSchemeNotHTTP},
      {"localhost:8008", kSchemeNotHTTP},
      {"//matrix.org/x", kSchemeNotHTTP},
      {"", kSchemeNotHTTP},
      {"ftp://matrix.org", kSchemeNotHTTP},
      {"ws://matrix.org", kSchemeNotHTTP},
      {"httpx://matrix.org", kSchemeNotHTTP},
      // No host part.
      {"https://", kNoHost},
      {"http:", kNoHost},
      {"https:matrix.org", kNoHost},
      {"http:/path", kNoHost},
      {"http:///path", kNoHost},
      {"https://user@/x", kNoHost},
      // Not a URL at all.
      {"https://matrix.org:abc", kInvalidURL},
      {"https://matrix.org:8448x", kInvalidURL},
      {"https://[::1", kInvalidURL},
      {"https://[::1:8448/", kInvalidURL},
      {" https://matrix.org", kInvalidURL},
      {"https://matrix.org ", kInvalidURL},
      {"https://matrix.org\n", kInvalidURL},
      {"https://mat rix.org", kInvalidURL},
      {"http://exa\x01mple.org", kInvalidURL},
      {"https://[zz::1]", kInvalidURL},
      {"http://10.0.0.1.nip.io:abc", kInvalidURL},
      {"http://10.0.0.1.nip.io:80x/", kInvalidURL},
      {"http://10.0.0.1.nip.io:80:80", kInvalidURL},
      {"http://10.0.0.1:80x", kInvalidURL},
      {"http://10.0.0.1.%zz", kInvalidURL},
      {"http://10.0.0.1.n[p.io", kInvalidURL},
      {"http://a@1.2.3.4.x@y/", kInvalidURL},
      // IP hosts in refused ranges.
      {"http://127.0.0.2", kInternalAddress},
      {"http://127.0.0.2:8008", kInternalAddress},
      {"http://127.255.255.255", kInternalAddress},
      {"http://[::ffff:127.0.0.1]", kInternalAddress},
      {"http://[0:0:0:0:0:0:0:1]", kInternalAddress},
      {"http://10.1.2.3", kInternalAddress},
      {"http://172.20.0.1", kInternalAddress},
      {"http://172.16.0.0", kInternalAddress},
      {"http://172.31.255.255", kInternalAddress},
      {"http://192.168.1.10", kInternalAddress},
      {"http://169.254.169.254/latest/meta-data", kInternalAddress},
      {"http://224.0.0.1", kInternalAddress},
      {"http://[fe80::1]", kInternalAddress},
      {"http://[fd00::1]", kInternalAddress},
      {"http://[fc00::1]:8448", kInternalAddress},
      {"http://[ff02::1]", kInternalAddress},
      {"http://[ff12::1]", kInternalAddress},
      {"http://[::ffff:10.0.0.1]", kInternalAddress},
      {"http://[::ffff:192.168.0.1]", kInternalAddress},
      {"http://[::ffff:169.254.169.254]", kInternalAddress},
      {"https://user@10.0.0.1:443/", kInternalAddress},
      // An escaped address is judged as the address it spells.
      {"http://%31%30.0.0.1", kInternalAddress},
      {"http://10.0.0.%31", kInternalAddress},
      {"http://10.0.0.1%30", kInternalAddress},  // 10.0.0.10
      {"http://127.0.0.1%30:8008/x", kInternalAddress},
      // Other forms of IPv4 that libcurl, inet_aton or a browser read as an
      // address: hexadecimal (0x), octal (0-prefixed), fewer than four
      // numbers (the last fills the bytes left), one number, a trailing dot,
      // and mixed. Those that read as a refused address say so; the others
      // are refused for their form, as are numbers beyond their bytes and
      // digits out of their base.
      {"http://10.1.2.0x00000004", kInternalAddress},  // 10.1.2.4
      {"http://10.1.2.0X4:8008/", kInternalAddress},
      {"http://0x7f.0.0.1", kInternalAddress},
      {"http://0x7f000001", kInternalAddress},
      {"http://0x7f.1", kInternalAddress},           // 127.0.0.1
      {"http://0177.0.0.1", kInternalAddress},       // octal 127
      {"http://012.1.2.3", kInternalAddress},        // octal 10
      {"http://10.1", kInternalAddress},             // 10.0.0.1
      {"http://10.1.260", kInternalAddress},         // 10.1.1.4
      {"http://167837700", kInternalAddress},        // 10.1.0.4
      {"http://2130706433:8008", kInternalAddress},  // 127.0.0.1
      {"http://127.0.0.1.", kInternalAddress},
      {"http://127.0.0.1.:8008/", kInternalAddress},
      {"http://10.0.0.1%2e", kInternalAddress},
      {"http://0xa.0.010.1", kInternalAddress},  // mixed: 10.0.8.1
      {"http://192.0xa8.1.1", kInternalAddress},
      {"http://0xA9.0376.0xa9fe", kInternalAddress},  // 169.254.169.254
      {"http://8.8.8.010", kNumericHost},             // 8.8.8.8, yet not written plainly
      {"http://0x08080808", kNumericHost},
      {"http://134744072", kNumericHost},
      {"http://8.8.8.8.", kNumericHost},
      {"http://1.2.3.4.5", kNumericHost},
      {"http://1.2.3.4.5.6", kNumericHost},
      {"http://1..2", kNumericHost},
      {"http://a.b.c.1", kNumericHost},
      {"http://matrix.0x10", kNumericHost},
      {"http://0x", kNumericHost},
      {"http://1.2.3.08", kNumericHost},    // 8 is no octal digit
      {"http://1.2.3.256", kNumericHost},   // beyond its byte
      {"http://4294967296", kNumericHost},  // beyond 32 bits
      {"http://1.16777216", kNumericHost},  // beyond its three bytes
      {"http://99999999999999999999999", kNumericHost},
  };
  for (const auto& c : cases) {
    auto status = validateHomeserverURL(c.raw);
    if (!c.error) {
      EXPECT_TRUE(status.has_value()) << "\"" << c.raw << "\": " << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value()) << "\"" << c.raw << "\" was accepted";
      EXPECT_EQ(status.error().message(), *c.error) << "\"" << c.raw << "\"";
    }
  }
}

TEST(IsRefusedAddressTest, RangeBoundaries) {
  // clang-format off
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0", true},         {"10.255.255.255", true},   {"9.255.255.255", false},
      {"11.0.0.0", false},        {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.15.255.255", false},  {"172.32.0.0", false},      {"192.168.0.0", true},
      {"192.168.255.255", true},  {"192.167.255.255", false}, {"192.169.0.0", false},
      {"127.0.0.0", true},        {"127.0.0.1", true},        {"127.255.255.255", true},
      {"128.0.0.0", false},       {"169.254.0.0", true},      {"169.254.255.255", true},
      {"169.253.255.255", false}, {"169.255.0.0", false},     {"224.0.0.0", true},
      {"224.0.0.255", true},      {"224.0.1.0", false},       {"0.0.0.0", false},
      {"255.255.255.255", false}, {"8.8.8.8", false},         {"100.64.0.1", false},
      {"fc00::", true},           {"fdff:ffff::1", true},     {"fbff::1", false},
      {"fe00::1", false},         {"fe80::", true},           {"febf:ffff::1", true},
      {"fec0::1", false},         {"::1", true},              {"::", false},
      {"::2", false},             {"ff02::1", true},          {"ff32::1", true},
      {"fff2::1", true},          {"ff01::1", false},         {"ff05::1", false},
      {"ff0e::1", false},         {"2001:db8::1", false},     {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:224.0.0.5", true}, {"::ffff:8.8.8.8", false},
      {"::ffff:172.32.0.1", false},
  };
  // clang-format on
  for (const auto& [text, refused] : cases) {
    EXPECT_EQ(isRefusedAddress(ip::make_address(text)), refused) << text;
  }
}

TEST(AllowHomeserverConnectTest, LoopbackOnlyForTheLocalNames) {
  struct Case {
    std::string requestHost;
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"matrix.org", "8.8.8.8", true},
      {"matrix.org", "2001:db8::1", true},
      {"matrix.org", "127.0.0.1", false},
      {"matrix.org", "::1", false},
      {"matrix.org", "::ffff:127.0.0.1", false},
      {"matrix.org", "10.0.0.1", false},
      {"matrix.org", "::ffff:10.0.0.1", false},
      {"matrix.org", "169.254.169.254", false},
      {"matrix.org", "0.0.0.0", false},
      {"matrix.org", "::", false},
      {"matrix.org", "::ffff:0.0.0.0", false},
      {"localhost", "127.0.0.1", true},
      {"localhost", "::1", true},
      {"localhost", "127.0.0.5", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::1", "::1", true},
      {"localhost", "10.0.0.1", false},
      {"localhost", "0.0.0.0", false},
      {"127.0.0.1", "192.168.0.1", false},
      {"localhost", "8.8.8.8", true},
      {"LOCALHOST", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.2", false},
      {"localhost.", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    web::ConnectAttempt attempt{c.requestHost, ip::make_address(c.address), 443};
    EXPECT_EQ(allowHomeserverConnect(attempt), c.allowed) << c.requestHost << " -> " << c.address;
  }
}

TEST(HomeserverClientOptionsTest, Limits) {
  auto options = homeserverClientOptions("/tmp/ca.pem");
  EXPECT_EQ(options.timeout, 10s);
  EXPECT_TRUE(options.followRedirects);
  EXPECT_EQ(options.maxRedirects, 10);
  EXPECT_EQ(options.bodyCap, 1u << 20);
  EXPECT_EQ(options.caBundle, "/tmp/ca.pem");
  EXPECT_TRUE(options.allowConnect);
}

// Each room's homeserver gets one lane, however the rooms write it; every
// other homeserver is bound per address and backs off.
TEST(HomeserverClientOptionsTest, LanesForTheRoomsHomeservers) {
  auto options = homeserverClientOptions(
      std::nullopt, {"https://matrix.example/", "https://matrix.example", "https://other.example"});
  ASSERT_EQ(options.lanes.size(), 2u);
  EXPECT_EQ(options.lanes[0].name, "https://matrix.example");
  EXPECT_EQ(options.lanes[1].name, "https://other.example");
  for (const auto& lane : options.lanes) {
    EXPECT_EQ(lane.maxRunning, kLaneRunning);
    EXPECT_EQ(lane.maxWaiting, kLaneWaiting);
  }
  EXPECT_EQ(homeserverLane("https://matrix.example//"), "https://matrix.example");
  EXPECT_EQ(options.maxRunningPerPeer, kRunningPerPeer);
  EXPECT_EQ(options.maxWaitingPerPeer, kWaitingPerPeer);
  EXPECT_EQ(options.timeoutsBeforeBackOff, kTimeoutsBeforeBackOff);
  EXPECT_EQ(options.peerBackOff, kPeerBackOff);
  EXPECT_TRUE(homeserverClientOptions().lanes.empty());
}

std::string whoamiUrl(const std::string& base) { return base + std::string(testkit::kWhoamiPath); }

TEST(HomeserverClientTest, LocalNamesReachTheLoopbackHomeserver) {
  testkit::FakeHomeserver server;
  server.addUser("good", "@alice:example.org");
  web::Client client(homeserverClientOptions());
  for (const std::string& base :
       {server.baseUrl(), "http://localhost:" + std::to_string(server.port())}) {
    auto response = client.get(whoamiUrl(base), {{"Authorization", "Bearer good"}});
    ASSERT_TRUE(response.has_value()) << base << ": " << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"user_id":"@alice:example.org"})");
  }
}

TEST(HomeserverClientTest, Ipv6LoopbackHomeserver) {
  std::optional<testkit::FakeHomeserver> server;
  try {
    server.emplace(testkit::FakeHomeserverOptions{.address = "::1"});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  server->addUser("good", "@alice:example.org");
  auto response = web::Client(homeserverClientOptions())
                      .get(whoamiUrl(server->baseUrl()), {{"Authorization", "Bearer good"}});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
}

TEST(HomeserverClientTest, PublicNamesPointingInsideAreRefused) {
  testkit::FakeHomeserver server;
  server.addUser("good", "@alice:example.org");
  const std::string port = std::to_string(server.port());
  for (std::string name : {"hs.example", "127.0.0.1.nip.io", "127.0.0.1.example.org"}) {
    for (std::string address : {"127.0.0.1", "0.0.0.0"}) {
      const std::string base = "http://" + name + ":" + port;
      ASSERT_TRUE(validateHomeserverURL(base)) << base;
      auto options = homeserverClientOptions();
      options.resolve = {name + ":" + port + ":" + address};
      auto response = web::Client(options).get(whoamiUrl(base), {{"Authorization", "Bearer good"}});
      ASSERT_FALSE(response.has_value()) << base << " at " << address;
      EXPECT_NE(response.error().message().find("address not allowed"), std::string::npos)
          << response.error().message();
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(HomeserverClientTest, RedirectIntoAPrivateRangeIsRefused) {
  testkit::FakeHomeserver server;
  server.setWhoamiReply(
      "good", testkit::redirectReply("http://10.0.0.1:8008/_matrix/client/v3/account/whoami"));
  auto response = web::Client(homeserverClientOptions())
                      .get(whoamiUrl(server.baseUrl()), {{"Authorization", "Bearer good"}});
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("connection to 10.0.0.1 port 8008 refused"),
            std::string::npos)
      << response.error().message();
}

TEST(HomeserverClientTest, AccessTokenFollowsRedirectsOnlyBelowTheHostAsked) {
  // "localhost" is a local exception, so loopback stays open for the whole
  // chain; sub.localhost is below it, 127.0.0.1 is another host.
  testkit::FakeHomeserver server;
  const std::string port = std::to_string(server.port());
  server.route("/final", [](const testkit::SeenRequest&) { return testkit::jsonReply(200, "{}"); });
  web::Client client(homeserverClientOptions());
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:" + port + "/final", true},
      {"http://sub.localhost:" + port + "/final", true},
      {"http://127.0.0.1:" + port + "/final", false},
  };
  for (const auto& [target, keeps] : cases) {
    server.route("/start",
                 [target](const testkit::SeenRequest&) { return testkit::redirectReply(target); });
    auto response =
        client.get("http://localhost:" + port + "/start", {{"Authorization", "Bearer tok"}});
    ASSERT_TRUE(response.has_value()) << target << ": " << response.error().message();
    EXPECT_EQ(response->status, 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.back().path, "/final");
    EXPECT_EQ(seen.back().header("Authorization").has_value(), keeps) << target;
  }
}

TEST(HomeserverClientTest, WhoamiAnswersOfTheFakeHomeserver) {
  testkit::FakeHomeserver server({.pathPrefix = "/prefix"});
  server.addUser("good", "@alice:example.org");
  server.setWhoamiReply("broken", testkit::jsonReply(500, R"({"errcode":"M_UNKNOWN"})"));
  server.setWhoamiReply("number", testkit::jsonReply(200, R"({"user_id":42})"));
  server.setWhoamiReply("trailing", testkit::jsonReply(200, R"({"user_id":"@bob:x"} and more)"));
  server.setDiscovery("https://hs.example.org");
  web::Client client(homeserverClientOptions());
  struct Case {
    std::optional<std::string> token;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"good", 200, R"({"user_id":"@alice:example.org"})"},
      {"broken", 500, R"({"errcode":"M_UNKNOWN"})"},
      {"number", 200, R"({"user_id":42})"},
      {"trailing", 200, R"({"user_id":"@bob:x"} and more)"},
      {"unknown", 401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unrecognised access token"})"},
      {std::nullopt, 401, R"({"errcode":"M_MISSING_TOKEN","error":"Missing access token"})"},
  };
  for (const auto& c : cases) {
    web::Headers headers;
    if (c.token) headers.push_back({"Authorization", "Bearer " + *c.token});
    auto response = client.get(whoamiUrl(server.baseUrl()), headers);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, c.status) << c.token.value_or("(none)");
    EXPECT_EQ(response->body, c.body);
  }
  auto discovery = client.get(server.url(testkit::kDiscoveryPath));
  ASSERT_TRUE(discovery.has_value());
  EXPECT_EQ(discovery->body, R"({"m.homeserver":{"base_url":"https://hs.example.org"}})");
  EXPECT_EQ(discovery->header("Content-Type"), "application/json");
}

TEST(HomeserverClientTest, LongAndStalledBodies) {
  testkit::FakeHomeserver server;
  server.setWhoamiReply("long", testkit::jsonReply(200, std::string(3 << 20, ' ')));
  testkit::Reply stalled = testkit::jsonReply(200, R"({"user_id":"@al)");
  stalled.stallBody = true;
  server.setWhoamiReply("stalled", stalled);
  auto response = web::Client(homeserverClientOptions())
                      .get(whoamiUrl(server.baseUrl()), {{"Authorization", "Bearer long"}});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body.size(), 1u << 20);
  EXPECT_TRUE(response->bodyCapped);

  // The limit is made short here; the whole exchange is held to it.
  auto options = homeserverClientOptions();
  options.timeout = 1s;
  response =
      web::Client(options).get(whoamiUrl(server.baseUrl()), {{"Authorization", "Bearer stalled"}});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->bodyError.has_value());
  EXPECT_EQ(response->body, R"({"user_id":"@al)");
}

TEST(HomeserverClientTest, HttpsHomeserverTrustedThroughTheCaBundle) {
  testutil::TempDir temp("homeserver_test");
  auto certs = testkit::makeTestCertificates(temp.path(), {"localhost"}, {"127.0.0.1", "::1"});
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  testkit::FakeHomeserver server({.tls = certs->server});
  server.setDiscovery(server.baseUrl());
  auto response = web::Client(homeserverClientOptions(certs->caFile.string()))
                      .get(server.url(testkit::kDiscoveryPath));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(web::Client(homeserverClientOptions()).get(server.url(testkit::kDiscoveryPath)));
}

}  // namespace
}  // namespace matrix
