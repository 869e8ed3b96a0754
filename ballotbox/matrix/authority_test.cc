// Tests of the authoritative-homeserver check: the configured homeserver, the
// user id's own host, and client discovery over TLS against a test CA.
#include "ballotbox/matrix/authority.h"
#include "ballotbox/testing/wait_for.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/testing/fake_homeserver.h"
#include "ballotbox/matrix/testing/test_tls.h"
#include "tests/process.h"

namespace matrix {
namespace {

using testkit::FakeHomeserver;
using testkit::jsonReply;
using testkit::Reply;
using testkit::SeenRequest;

TEST(AuthorityTest, TrailingSlashesAndServerNames) {
  EXPECT_EQ(withoutTrailingSlashes("https://hs.example///"), "https://hs.example");
  EXPECT_EQ(withoutTrailingSlashes("https://hs.example/x/"), "https://hs.example/x");
  EXPECT_EQ(withoutTrailingSlashes("///"), "");
  EXPECT_EQ(serverNameOf("@ana:example.org"), "example.org");
  EXPECT_EQ(serverNameOf("@ana:example.org:8448"), "example.org:8448");  // the first ":" only
  EXPECT_EQ(serverNameOf("@ana"), "");
  EXPECT_EQ(serverNameOf("@ana:"), "");
}

TEST(AuthorityTest, ServerNameForm) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"example.org", true},
      {"example.org:8448", true},
      {"Ex-1.org:1", true},
      {"1.2.3.4", true},
      {"1.2.3.4:80", true},
      {"[::1]", true},
      {"[2001:db8::1]:8448", true},
      {"localhost:99999", true},
      {"", false},
      {":8448", false},
      {"example.org:", false},
      {"example.org:123456", false},
      {"example.org:80a", false},
      {"example.org/x", false},
      {"example.org?x", false},
      {"example.org#x", false},
      {"user@example.org", false},
      {"exa mple.org", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[fe80::1%25eth0]", false},
      {"example.org:80:80", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServerName(c.name), c.valid) << c.name;
}

// A discovery server on https://localhost:<port> with a certificate from a
// test CA that the client trusts, and a plain homeserver that is asked.
class AuthorityDiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    auto certs =
        testkit::makeTestCertificates(dir_.path(), {"localhost", "sub.localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certs) << certs.error().message();
    discovery_ =
        std::make_unique<FakeHomeserver>(testkit::FakeHomeserverOptions{.tls = certs->server});
    web::ClientOptions options = homeserverClientOptions(certs->caFile.string());
    options.timeout = std::chrono::seconds(2);  // the stalled body ends here
    client_ = std::make_unique<web::Client>(options);
  }
  std::string discoveryName() const { return "localhost:" + std::to_string(discovery_->port()); }
  void answerDiscovery(Reply reply) {
    discovery_->route(std::string(kDiscoveryPath), [reply](const SeenRequest&) { return reply; });
  }
  size_t discoveryRequests() const { return discovery_->requests().size(); }

  testutil::TempDir dir_{"authority_test"};
  FakeHomeserver asked_;
  std::unique_ptr<FakeHomeserver> discovery_;
  std::unique_ptr<web::Client> client_;
};

TEST_F(AuthorityDiscoveryTest, ConfiguredHomeserverAndOwnHostNeedNoDiscovery) {
  struct Case {
    std::string asked;
    std::string configured;
    std::string userID;
    bool authoritative;
  };
  const std::string base = asked_.baseUrl();  // http://127.0.0.1:<port>
  const Case cases[] = {
      // (a) the room's configured homeserver, trailing slashes aside, for any user id.
      {base, base, "@ana:elsewhere.invalid", true},
      {base + "//", base + "/", "@ana:elsewhere.invalid", true},
      {"https://hs.invalid/prefix/", "https://hs.invalid/prefix", "@ana:x", true},
      // (b) the user id's server name is the asked host, with the port as written.
      {base, "https://matrix.org", "@ana:" + asked_.serverName(), true},
      {"https://hs.invalid:8448/p", "https://matrix.org", "@ana:hs.invalid:8448", true},
      {"https://u@hs.invalid", "https://matrix.org", "@ana:hs.invalid", true},
      {"http://[::1]:8448", "https://matrix.org", "@ana:[::1]:8448", true},
      {"https://1.2.3.4.hs.invalid:8448/", "https://matrix.org", "@ana:1.2.3.4.hs.invalid:8448",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ballotbox::waitFor(checkAuthority, *client_, c.asked, c.configured, c.userID),
              c.authoritative)
        << c.asked << " " << c.userID;
  }
  EXPECT_EQ(discoveryRequests(), 0u);
}

TEST_F(AuthorityDiscoveryTest, ForeignHomeserversAreRefused) {
  struct Case {
    std::string asked;
    std::string userID;
  };
  const Case cases[] = {
      {"https://hs.invalid:8448", "@ana:hs.invalid"},  // the port differs
      {"https://hs.invalid", "@ana:hs.invalid:8448"},  // the port differs the other way
      {"https://hs.invalid", "@ana:HS.invalid"},       // byte for byte
      {"HTTPS://hs.invalid", "@ana:other.invalid"},  // neither configured nor own, discovery fails
      {"https://hs.invalid", "@ana"},                // no server name at all
      {"https://hs.invalid", "@ana:"},
      {"https://hs.invalid", "@ana:10.0.0.1"},  // discovery address refused by the address check
      {"https://hs.invalid", "@ana:" + discoveryName() + "/x"},  // not a server name: not asked
      {"https://hs.invalid", "@ana:" + discoveryName() + "?"},
      // A host that begins with a dotted quad is a name, not that address.
      {"https://10.0.0.1.hs.invalid", "@ana:10.0.0.1"},
      {"https://10.0.0.1.hs.invalid:8448", "@ana:10.0.0.1"},
  };
  answerDiscovery(jsonReply(200, "{\"m.homeserver\":{\"base_url\":\"https://hs.invalid\"}}"));
  for (const auto& c : cases) {
    EXPECT_FALSE(
        ballotbox::waitFor(checkAuthority, *client_, c.asked, "https://matrix.org", c.userID))
        << c.asked << " " << c.userID;
  }
  EXPECT_EQ(discoveryRequests(), 0u);
}

TEST_F(AuthorityDiscoveryTest, DiscoveryDocumentDecides) {
  struct Case {
    Reply reply;
    bool authoritative;
  };
  const std::string base = asked_.baseUrl();
  const auto doc = [](const std::string& homeserver) {
    return "{\"m.homeserver\":{\"base_url\":\"" + homeserver + "\"}}";
  };
  const Case cases[] = {
      {jsonReply(200, doc(base)), true},
      {jsonReply(200, doc(base + "/")), true},
      {jsonReply(200, doc(base) + " and more"), true},  // the first value is read
      {jsonReply(200, "{\"M.Homeserver\":{\"Base_URL\":\"" + base + "\"}}"), true},
      {jsonReply(200, doc(base + "/prefix")), false},
      {jsonReply(200, doc("https://other.invalid")), false},
      {jsonReply(404, doc(base)), false},
      {jsonReply(500, doc(base)), false},
      {jsonReply(200, "{}"), false},
      {jsonReply(200, "{\"m.homeserver\":{}}"), false},
      {jsonReply(200, "{\"m.homeserver\":{\"base_url\":7}}"), false},
      {jsonReply(200, "{\"m.homeserver\":\"" + base + "\"}"), false},
      {jsonReply(200, "{\"m.homeserver\":{\"base_url\":\"" + base), false},    // cut short
      {Reply{200, {}, doc(base), std::chrono::milliseconds(0), true}, false},  // the body stalls
  };
  int index = 0;
  for (const auto& c : cases) {
    answerDiscovery(c.reply);
    // A stalled body ends at the client's limit, so it is kept to the last case.
    EXPECT_EQ(ballotbox::waitFor(checkAuthority, *client_, base, "https://matrix.org",
                                 "@ana:" + discoveryName()),
              c.authoritative)
        << "case " << index++ << ": " << c.reply.body;
  }
  auto seen = discovery_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kDiscoveryPath);
  EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST_F(AuthorityDiscoveryTest, DiscoveryGoesOnlyToCheckedHttpsConnections) {
  answerDiscovery(jsonReply(200, "{\"m.homeserver\":{\"base_url\":\"" + asked_.baseUrl() + "\"}}"));
  // A name below localhost resolves to the loopback host but is no local
  // exception: the connection is refused before anything is sent.
  EXPECT_FALSE(ballotbox::waitFor(checkAuthority, *client_, asked_.baseUrl(), "https://matrix.org",
                                  "@ana:sub.localhost:" + std::to_string(discovery_->port())));
  EXPECT_EQ(discovery_->connections(), 0);
  // Discovery is asked over https only, so a plain server cannot answer it.
  FakeHomeserver plain;
  plain.setDiscovery(asked_.baseUrl());
  EXPECT_FALSE(ballotbox::waitFor(checkAuthority, *client_, asked_.baseUrl(), "https://matrix.org",
                                  "@ana:" + plain.serverName()));
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace matrix
