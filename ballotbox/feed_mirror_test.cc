// Tests of the feed mirror: member look-ups, and fetches from a real HTTP
// server standing in for roomfeed's answers.
#include "ballotbox/feed_mirror.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <string>
#include <vector>

#include "ballotbox/feed_client.h"
#include "common/log.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using ballotbox::MemberMirror;

// The body of an answer as it goes out: the string body, then the shared bytes.
std::string served(const web::Response& res) {
  // The shared bytes may be absent, so the pointer is tested before it is followed; without them
  // the string body is the whole answer.
  return res.body() + (res.shared ? *res.shared : std::string());
}

// The second entry's key differs from its user_name, which lets a test tell a search by key from
// one by user_name. Two entries share the display name Dup, so a repeated name is covered as well.
std::shared_ptr<const feed::UserMap> members() {
  return std::make_shared<const feed::UserMap>(feed::UserMap{
      {"@ana:x", {"@ana:x", "Ana", 0, 0, 0}},
      {"other-key", {"@bo:x", "Bo Smith", 0, 0, 0}},
      {"@cy:x", {"@cy:x", "Dup", 0, 0, 0}},
      {"@di:x", {"@di:x", "Dup", 0, 0, 0}},
  });
}

// Near misses of case, leading, trailing and doubled spaces must fail, because hasDisplayName
// compares with == and neither trims nor folds. The empty name fails because no member in the
// fixture has one.
TEST(MemberMirrorTest, LookupsAreByteForByte) {
  MemberMirror mirror;
  EXPECT_FALSE(mirror.hasDisplayName("Ana"));  // empty until the first fetch
  mirror.store(members(), 5);
  struct Case {
    std::string name;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"Ana", true},
                                         {"ana", false},
                                         {"Ana ", false},
                                         {" Ana", false},
                                         {"Bo Smith", true},
                                         {"Bo  Smith", false},
                                         {"Dup", true},
                                         {"", false}}) {
    EXPECT_EQ(mirror.hasDisplayName(c.name), c.found) << "'" << c.name << "'";
  }
  EXPECT_EQ(mirror.displayNameOf("@bo:x"), "Bo Smith");  // found through user_name, not the key
  EXPECT_EQ(mirror.displayNameOf("other-key"), std::nullopt);
  EXPECT_EQ(mirror.displayNameOf("@ANA:x"), std::nullopt);
  // Ana was found before this store, so the failures below show that the old map is gone and that
  // both look-ups test for null before walking the map.
  mirror.store(nullptr, 0);  // a users document with null: nobody matches
  EXPECT_FALSE(mirror.hasDisplayName("Ana"));
  EXPECT_EQ(mirror.displayNameOf("@ana:x"), std::nullopt);
}

// The table read from a document holds what the map read from it holds:
// members by key, the last of a repeated key, user_names that differ from
// their keys (the first in key order answers), texts with escapes; a
// repeated users key starts it over.
TEST(MemberMirrorTest, TableReadFromADocumentAnswersAsItsMap) {
  const std::string doc =
      "{\"users\":{\"gone\":{\"display_name\":\"Gone\"}},\"users\":{"
      "\"@z:x\":{\"user_name\":\"@same:x\",\"display_name\":\"Zed\"},"
      "\"@b:x\":{\"user_name\":\"@b:x\",\"display_name\":\"Old\"},"
      "\"@a:x\":{\"user_name\":\"@same:x\",\"display_name\":\"A\\u00efda\\n\"},"
      "\"@b:x\":{\"user_name\":\"@b:x\",\"display_name\":\"Bo\"},"
      "\"@c:x\":null}}";
  ballotbox::MemberTable table;
  auto outline = feed::readUsers(doc, table);
  ASSERT_TRUE(outline) << outline.error().message();
  table.sortByKey();
  auto map = feed::decodeUsers(doc);
  ASSERT_TRUE(map);
  ASSERT_EQ(table.size(), map->Users->size());
  EXPECT_EQ(table.size(), 4u);
  for (const auto& [key, u] : *map->Users) {
    EXPECT_TRUE(table.hasDisplayName(u.DisplayName)) << key;
    EXPECT_EQ(table.displayNameOf(u.UserName),
              ballotbox::MemberTable(*map->Users).displayNameOf(u.UserName));
  }
  EXPECT_EQ(table.displayNameOf("@same:x"),
            "A\xc3\xaf"
            "da\n");  // @a:x comes before @z:x
  EXPECT_EQ(table.displayNameOf("@b:x"), "Bo");
  EXPECT_FALSE(table.hasDisplayName("Old"));
  EXPECT_FALSE(table.hasDisplayName("Gone"));
  EXPECT_TRUE(table.hasDisplayName(""));  // @c:x, null: a member with no texts
  EXPECT_EQ(table.displayNameOf(""), "");
  EXPECT_EQ(table.displayNameOf("@z:x"), std::nullopt);  // keys play no part

  MemberMirror mirror;
  mirror.store(std::move(table), outline->MostRecentPost);
  EXPECT_EQ(mirror.size(), 4u);
  EXPECT_EQ(mirror.displayNameOf("@same:x"),
            "A\xc3\xaf"
            "da\n");
}

// The stored document is the subs document of the stored list, byte for byte,
// for every kind of list; one taken before a store is not changed by it.
TEST(SuggestionMirrorTest, ServesTheDocumentOfTheStoredList) {
  ballotbox::SuggestionMirror buffer;
  auto handler = ballotbox::serveSubmissions(buffer);
  EXPECT_EQ(served(handler(web::Request{})), "{\"Submissions\":null,\"Mtx\":{}}\n");
  EXPECT_EQ(handler(web::Request{})[boost::beast::http::field::content_type], "application/json");

  using List = std::vector<feed::Submission>;
  const std::vector<feed::SubmissionList> lists = {
      std::make_shared<const List>(),
      std::make_shared<const List>(List{{"Ana", -5, "A<B & \"C\"\n"}, {"Bo", 7, "\xff\xfe"}}),
      nullptr,
      std::make_shared<const List>(List{{"", 0, ""}}),
  };
  std::shared_ptr<const std::string> before = buffer.document();
  const std::string beforeText = *before;
  for (const auto& list : lists) {
    buffer.store(list);
    EXPECT_EQ(buffer.load(), list);
    EXPECT_EQ(served(handler(web::Request{})), feed::encodeSubs(list.get()));
    // The answer shares the stored bytes instead of copying them.
    EXPECT_EQ(handler(web::Request{}).shared, buffer.document());
  }
  EXPECT_EQ(*before, beforeText);
}

// A stand-in for roomfeed's answers: whatever status and body the test sets.
class FeedFetchTest : public testing::Test {
 protected:
  // The handler runs on the server's side while the test thread sets the next answer, hence the
  // lock around both values. The pattern "/" also receives the longer paths that the fetches ask
  // for, such as /movies/subs.
  void SetUp() override {
    logging::setSinkForTesting([this](std::string_view l) { logs_.emplace_back(l); });
    web::Router router;
    router.handle("/", [this](const web::Request&) {
      std::lock_guard lock(mtx_);
      return web::textResponse(status_, "application/json", body_);
    });
    web::ServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a free port; the base address is built from port() once the
    // server is listening.
    options.port = 0;
    auto server = web::Server::listen(options, std::move(router));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // run() blocks until stop(), so it gets a thread of its own.
    thread_ = std::thread([this] { server_->run(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    // Stopping has to come before the join, which would otherwise wait for a run() that does not
    // return. The sink captures this fixture, so it is removed before the fixture goes away.
    server_->stop();
    thread_.join();
    logging::setSinkForTesting(nullptr);
  }
  // Status and body change under one lock, so a request sees a matching pair.
  void answer(unsigned status, std::string body) {
    std::lock_guard lock(mtx_);
    status_ = status;
    body_ = std::move(body);
  }

  std::mutex mtx_;
  unsigned status_ = 200;
  std::string body_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  std::string base_;
  std::vector<std::string> logs_;
  ballotbox::FetchFn fetch_ = ballotbox::feedFetcher(std::chrono::seconds(5));
};

TEST_F(FeedFetchTest, SubmissionsKeepNullAndEmptyApartAndIgnoreStatus) {
  ballotbox::SuggestionMirror buffer;
  answer(200, "{\"Submissions\":[],\"Mtx\":{}}\n");
  ballotbox::fetchSubmissions(fetch_, base_, "movies", buffer);
  ASSERT_NE(buffer.load(), nullptr);
  EXPECT_EQ(served(ballotbox::serveSubmissions(buffer)(web::Request{})),
            "{\"Submissions\":[],\"Mtx\":{}}\n");

  answer(
      500,
      "{\"Submissions\":[{\"submitter\":\"Ana\",\"submission_time\":1,\"submission\":\"A<B\"}]}");
  ballotbox::fetchSubmissions(fetch_, base_, "movies", buffer);
  EXPECT_EQ(served(ballotbox::serveSubmissions(buffer)(web::Request{})),
            "{\"Submissions\":[{\"submitter\":\"Ana\",\"submission_time\":1,\"submission\":"
            "\"A\\u003cB\"}],"
            "\"Mtx\":{}}\n");

  answer(200, "roomfeed running. Rooms: books\n");  // a slug roomfeed does not serve
  ballotbox::fetchSubmissions(fetch_, base_, "movies", buffer);
  ASSERT_NE(buffer.load(), nullptr);
  EXPECT_EQ(buffer.load()->size(), 1u);  // unchanged

  answer(200, "{\"Submissions\":null,\"Mtx\":{}}\n");
  ballotbox::fetchSubmissions(fetch_, base_, "movies", buffer);
  EXPECT_EQ(buffer.load(), nullptr);

  ASSERT_EQ(logs_.size(), 4u);
  EXPECT_EQ(logs_[0], "Fetched 0 submissions");
  EXPECT_EQ(logs_[1], "Fetched 1 submissions");
  EXPECT_EQ(logs_[2].rfind("Error decoding submissions: ", 0), 0u) << logs_[2];
  EXPECT_EQ(logs_[3], "Fetched 0 submissions");
}

TEST_F(FeedFetchTest, UsersSwapMapAndFigureTogether) {
  MemberMirror mirror;
  answer(200,
         "{\"users\":{\"@a:x\":{\"user_name\":\"@a:x\",\"display_name\":\"Ana\",\"last_active\":0,"
         "\"number_of_posts\":3,\"last_seen\":0}},\"most_recent_post\":77}\n");
  ballotbox::fetchUserList(fetch_, base_, "movies", mirror);
  EXPECT_TRUE(mirror.hasDisplayName("Ana"));
  EXPECT_EQ(mirror.mostRecentPost(), 77);

  // The post count is a string here, which fails the decoding of the whole document, so
  // fetchUserList returns before it reaches store().
  answer(200, "{\"users\":{\"@a:x\":{\"number_of_posts\":\"3\"}}}");
  ballotbox::fetchUserList(fetch_, base_, "movies", mirror);
  EXPECT_TRUE(mirror.hasDisplayName("Ana"));  // a bad document changes nothing

  // A null users member does decode, so unlike the bad document above it replaces the map; the
  // count is logged as 0 beside the new figure 9.
  answer(200, "{\"users\":null,\"most_recent_post\":9}");
  ballotbox::fetchUserList(fetch_, base_, "movies", mirror);
  EXPECT_FALSE(mirror.hasDisplayName("Ana"));
  EXPECT_EQ(logs_.back(), "Fetched 0 users (most recent post: 9)");
}

TEST_F(FeedFetchTest, UnreachableFeedLeavesMirrorsAndLogs) {
  ballotbox::SuggestionMirror buffer;
  MemberMirror mirror;
  mirror.store(members(), 1);
  // A port that nothing listens on.
  ballotbox::fetchSubmissions(fetch_, "http://127.0.0.1:1", "movies", buffer);
  ballotbox::fetchUserList(fetch_, "http://127.0.0.1:1", "movies", mirror);
  EXPECT_EQ(buffer.load(), nullptr);
  EXPECT_TRUE(mirror.hasDisplayName("Ana"));
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0].rfind("Error fetching submissions: ", 0), 0u) << logs_[0];
  EXPECT_EQ(logs_[1].rfind("Error fetching users: ", 0), 0u) << logs_[1];
}

// A document past the size bound, and one whose body stalls until the time
// limit, fail the fetch with their cause; the mirror keeps its members.
TEST_F(FeedFetchTest, OversizedAndStalledDocumentsFailTheFetchAndKeepTheMirror) {
  MemberMirror mirror;
  mirror.store(members(), 1);
  const std::string big = "{\"users\":{\"@b:x\":{\"user_name\":\"@b:x\",\"display_name\":\"" +
                          std::string(2000, 'B') + "\"}},\"most_recent_post\":5}";
  answer(200, big);
  ballotbox::fetchUserList(ballotbox::feedFetcher(std::chrono::seconds(5), 1000), base_, "movies",
                           mirror);
  EXPECT_TRUE(mirror.hasDisplayName("Ana"));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0],
            "Error fetching users: " + base_ + "/movies/users: document larger than 1000 bytes");
  // Just at the bound it is taken.
  ballotbox::fetchUserList(ballotbox::feedFetcher(std::chrono::seconds(5), big.size()), base_,
                           "movies", mirror);
  EXPECT_EQ(logs_.back(), "Fetched 1 users (most recent post: 5)");

  // A feed that sends its header and part of the body, then nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread stall([fd] {
    int conn = ::accept(fd, nullptr, nullptr);
    char request[4096];
    (void)::read(conn, request, sizeof request);
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"users\":";
    (void)::write(conn, part.data(), part.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(conn);
  });
  mirror.store(members(), 1);
  ballotbox::fetchUserList(ballotbox::feedFetcher(std::chrono::milliseconds(300)),
                           "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "movies",
                           mirror);
  stall.join();
  ::close(fd);
  EXPECT_TRUE(mirror.hasDisplayName("Ana"));
  EXPECT_EQ(logs_.back().rfind("Error fetching users: ", 0), 0u) << logs_.back();
  EXPECT_NE(logs_.back().find("Operation timed out"), std::string::npos) << logs_.back();
}

}  // namespace
