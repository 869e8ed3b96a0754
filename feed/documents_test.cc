// Tests of the feed documents' exact text and of reading them back.
#include "feed/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using feed::Submission;
using feed::User;

TEST(FeedDocumentsTest, SubsDocumentBytes) {
  EXPECT_EQ(feed::encodeSubs(nullptr), "{\"Submissions\":null,\"Mtx\":{}}\n");
  std::vector<Submission> empty;
  EXPECT_EQ(feed::encodeSubs(&empty), "{\"Submissions\":[],\"Mtx\":{}}\n");
  std::vector<Submission> two = {{"Ana", 1700000000, "Tom & Jerry <3"}, {"B\"o\\b", -5, "line\nbreak"}};
  EXPECT_EQ(feed::encodeSubs(&two),
            "{\"Submissions\":[{\"submitter\":\"Ana\",\"submission_time\":1700000000,"
            "\"submission\":\"Tom \\u0026 Jerry \\u003c3\"},{\"submitter\":\"B\\\"o\\\\b\","
            "\"submission_time\":-5,\"submission\":\"line\\nbreak\"}],\"Mtx\":{}}\n");
}

TEST(FeedDocumentsTest, UsersDocumentBytesInKeyOrder) {
  // Rows arrive most posts first; the document lists them by user id bytes.
  auto users = feed::makeUserMap({
      {"@zed:x", {"@zed:x", "Zed", 3, 10, 4}},
      {"@Ana:x", {"@Ana:x", "Ana", 1, 5, 2}},
      {"@\xc3\xa9mile:x", {"@\xc3\xa9mile:x", "\xc3\x89mile", 0, 1, 0}},
  });
  EXPECT_EQ(feed::encodeUsers(&users, 99),
            "{\"users\":{\"@Ana:x\":{\"user_name\":\"@Ana:x\",\"display_name\":\"Ana\",\"last_active\":1,"
            "\"number_of_posts\":5,\"last_seen\":2},\"@zed:x\":{\"user_name\":\"@zed:x\",\"display_name\":"
            "\"Zed\",\"last_active\":3,\"number_of_posts\":10,\"last_seen\":4},\"@\xc3\xa9mile:x\":{"
            "\"user_name\":\"@\xc3\xa9mile:x\",\"display_name\":\"\xc3\x89mile\",\"last_active\":0,"
            "\"number_of_posts\":1,\"last_seen\":0}},\"most_recent_post\":99}\n");
  feed::UserMap none;
  EXPECT_EQ(feed::encodeUsers(&none, 0), "{\"users\":{},\"most_recent_post\":0}\n");
  EXPECT_EQ(feed::encodeUsers(nullptr, -1), "{\"users\":{},\"most_recent_post\":-1}\n");
}

TEST(FeedDocumentsTest, RepeatedIdKeepsTheLaterRow) {
  auto users = feed::makeUserMap({
      {"@a:x", {"@a:x", "First", 0, 9, 0}},
      {"@b:x", {"@b:x", "B", 0, 5, 0}},
      {"@a:x", {"@a:x", "Second", 0, 1, 0}},
  });
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].second.DisplayName, "Second");
}

TEST(FeedDocumentsTest, SubsRoundTrip) {
  std::vector<Submission> list = {{"Ana", 3, "Arrival"}, {"Bo", 2, "Moon \xe2\x80\xa8"}};
  auto back = feed::decodeSubs(feed::encodeSubs(&list));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_NE(*back, nullptr);
  ASSERT_EQ((*back)->size(), 2u);
  EXPECT_EQ((**back)[1].Submission, "Moon \xe2\x80\xa8");
  EXPECT_EQ((**back)[0].SubmissionTime, 3);
}

TEST(FeedDocumentsTest, DecodeSubsCases) {
  struct Case {
    std::string body;
    bool ok;
    int size;  // -1: null list
  };
  const std::vector<Case> cases = {
      {"{\"Submissions\":null,\"Mtx\":{}}\n", true, -1},
      {"{\"Submissions\":[],\"Mtx\":{}}", true, 0},
      {"{}", true, -1},
      {"{\"submissions\":[{\"SUBMITTER\":\"a\"}]}", true, 1},        // keys without regard to case
      {"{\"Submissions\":[],\"Mtx\":null}", true, 0},
      {"{\"Submissions\":[]} trailing text", true, 0},              // only the first value is read
      {"{\"Submissions\":[],\"Mtx\":{\"x\":1}}", true, 0},
      {"roomfeed running. Rooms: movies\n", false, 0},
      {"", false, 0},
      {"{\"Submissions\":{}}", false, 0},
      {"{\"Submissions\":[{\"submission_time\":\"5\"}]}", false, 0},
      {"{\"Submissions\":[{\"submission_time\":1.5}]}", false, 0},
      {"{\"Submissions\":[{\"submission_time\":1e3}]}", false, 0},
      {"{\"Submissions\":[{\"submission_time\":9223372036854775808}]}", false, 0},
      {"{\"Submissions\":[],\"Mtx\":[]}", false, 0},
  };
  for (const auto& c : cases) {
    auto r = feed::decodeSubs(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) continue;
    if (c.size < 0) {
      EXPECT_EQ(*r, nullptr) << c.body;
    } else {
      ASSERT_NE(*r, nullptr) << c.body;
      EXPECT_EQ(static_cast<int>((*r)->size()), c.size) << c.body;
    }
  }
}

TEST(FeedDocumentsTest, DecodeUsersCases) {
  auto r = feed::decodeUsers(
      "{\"users\":{\"key-differs\":{\"user_name\":\"@a:x\",\"display_name\":\"Ana\",\"last_active\":1,"
      "\"number_of_posts\":2,\"last_seen\":3}},\"most_recent_post\":42}\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_NE(r->Users, nullptr);
  ASSERT_EQ(r->Users->size(), 1u);
  EXPECT_EQ((*r->Users)[0].first, "key-differs");
  EXPECT_EQ((*r->Users)[0].second.UserName, "@a:x");
  EXPECT_EQ(r->MostRecentPost, 42);

  auto nullUsers = feed::decodeUsers("{\"users\":null,\"most_recent_post\":7}");
  ASSERT_TRUE(nullUsers);
  EXPECT_EQ(nullUsers->Users, nullptr);
  EXPECT_EQ(nullUsers->MostRecentPost, 7);

  for (std::string bad : {"", "[]", "{\"users\":[]}", "{\"most_recent_post\":\"1\"}",
                          "{\"users\":{\"a\":{\"last_seen\":0.5}}}", "{\"users\":{\"a\":[]}}"}) {
    EXPECT_FALSE(feed::decodeUsers(bad)) << bad;
  }
}

}  // namespace
