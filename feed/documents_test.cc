// Tests of the feed documents' exact text and of reading them back.
#include "feed/documents.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_write.h"
#include "common/testing/status_matchers.h"

namespace {

using feed::Submission;
using feed::User;

// Whole strings are compared, so member order, the absence of spaces and the closing line feed are
// all fixed. A null list leaves encodeSubs early with null, while an empty one runs the normal
// path with no passes through the loop, which leaves the brackets bare. Readers tell the two
// apart, so neither may turn into the other.
TEST(FeedDocumentsTest, SubsDocumentBytes) {
  EXPECT_EQ(feed::encodeSubs(nullptr), "{\"Submissions\":null,\"Mtx\":{}}\n");
  std::vector<Submission> empty;
  EXPECT_EQ(feed::encodeSubs(&empty), "{\"Submissions\":[],\"Mtx\":{}}\n");
  // Plain texts and texts with escapes, in either order.
  std::vector<Submission> four = {{"Ana", 1700000000, "Arrival"},
                                  {"B\"o\\b", -5, "line\nbreak"},
                                  {"Cy", 7, "Tom & Jerry <3"},
                                  {"Di", std::numeric_limits<int64_t>::min(), "Plain"}};
  EXPECT_EQ(feed::encodeSubs(&four),
            "{\"Submissions\":[{\"submitter\":\"Ana\",\"submission_time\":1700000000,"
            "\"submission\":\"Arrival\"},{\"submitter\":\"B\\\"o\\\\b\","
            "\"submission_time\":-5,\"submission\":\"line\\nbreak\"},{\"submitter\":\"Cy\","
            "\"submission_time\":7,\"submission\":\"Tom \\u0026 Jerry \\u003c3\"},"
            "{\"submitter\":\"Di\",\"submission_time\":-9223372036854775808,"
            "\"submission\":\"Plain\"}],\"Mtx\":{}}\n");
}

// After the shared '@' the next bytes are 'A' (0x41), 'z' (0x7a) and 0xc3, compared as unsigned
// values, so the accented name comes last. With signed bytes it would come first.
TEST(FeedDocumentsTest, UsersDocumentBytesInKeyOrder) {
  // Rows arrive most posts first; the document lists them by user id bytes.
  auto users = feed::makeUserMap({
      {"@zed:x", {"@zed:x", "Zed", 3, 10, 4}},
      {"@Ana:x", {"@Ana:x", "Ana", 1, 5, 2}},
      {"@\xc3\xa9mile:x", {"@\xc3\xa9mile:x", "\xc3\x89mile", 0, 1, 0}},
  });
  // encodeUsers walks the map as it stands, so this order is makeUserMap's work. The accented
  // names go out as their raw UTF-8 bytes, and the 99 is the argument passed in, not a figure
  // derived from the members.
  EXPECT_EQ(
      feed::encodeUsers(&users, 99),
      "{\"users\":{\"@Ana:x\":{\"user_name\":\"@Ana:x\",\"display_name\":\"Ana\",\"last_active\":1,"
      "\"number_of_posts\":5,\"last_seen\":2},\"@zed:x\":{\"user_name\":\"@zed:x\",\"display_"
      "name\":"
      "\"Zed\",\"last_active\":3,\"number_of_posts\":10,\"last_seen\":4},\"@\xc3\xa9mile:x\":{"
      "\"user_name\":\"@\xc3\xa9mile:x\",\"display_name\":\"\xc3\x89mile\",\"last_active\":0,"
      "\"number_of_posts\":1,\"last_seen\":0}},\"most_recent_post\":99}\n");
  feed::UserMap none;
  // Unlike the subs document, this one does not keep null and empty apart when written: an empty
  // map and a null pointer both give {}. Only a reader can meet a null here, from a document that
  // says so.
  EXPECT_EQ(feed::encodeUsers(&none, 0), "{\"users\":{},\"most_recent_post\":0}\n");
  EXPECT_EQ(feed::encodeUsers(nullptr, -1), "{\"users\":{},\"most_recent_post\":-1}\n");
}

// The surviving row is chosen by its place in the input and not by its figures: "Second" replaces
// "First" although it has 1 post against 9.
TEST(FeedDocumentsTest, RepeatedIdKeepsTheLaterRow) {
  auto users = feed::makeUserMap({
      {"@a:x", {"@a:x", "First", 0, 9, 0}},
      {"@b:x", {"@b:x", "B", 0, 5, 0}},
      {"@a:x", {"@a:x", "Second", 0, 1, 0}},
  });
  ASSERT_EQ(users.size(), 2u);
  // Index 0 is "@a:x" because the result is sorted; the size assertion before it keeps the
  // indexing within bounds.
  EXPECT_EQ(users[0].second.DisplayName, "Second");
}

// What makeUserMap must give: the entries by key in byte order, of equal keys
// the one that came last.
feed::UserMap byKeyLastWins(const std::vector<std::pair<std::string, User>>& entries) {
  // A plain std::map serves as the model: std::string compares its bytes as unsigned values, and
  // insert_or_assign overwrites the earlier user, where insert would keep the first one.
  std::map<std::string, User> m;
  for (const auto& [key, user] : entries) m.insert_or_assign(key, user);
  return {m.begin(), m.end()};
}

// Builds one entry per key, with the key as user name too. The display name "row i" records the
// input position, which is what lets a test tell which of several entries with equal keys was
// kept.
std::vector<std::pair<std::string, User>> entriesOf(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, User>> entries;
  for (size_t i = 0; i < keys.size(); ++i) {
    entries.push_back(
        {keys[i], {keys[i], "row " + std::to_string(i), 0, static_cast<int64_t>(i), 0}});
  }
  return entries;
}

TEST(FeedDocumentsTest, UserMapOrderAndRepeatedKeys) {
  const std::string sixteen = "@0123456789abcde";  // 16 bytes: keys past it differ only later
  // Keys holding a NUL need the constructor that takes a length, since one taking only a pointer
  // would stop at the NUL. In that case six keys give five entries, in the order empty, "\0", "a",
  // "ab", "ab\0", and the empty key keeps "row 5", its second appearance. In the run of three, "a"
  // sits at positions 1, 3 and 4, so "row 4" stays.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"@only:x"},
      {"b", "a", "c", "a", "a"},                               // a run of three: the last wins
      {sixteen + "z", sixteen + "a", sixteen, sixteen + "a"},  // equal first 16 bytes
      {"ab", std::string("ab\0", 3), "a", "", std::string("\0", 1),
       ""},                                            // prefixes, NUL bytes, empty keys
      {"\xc3\xa9mile", "zed", "\x7f", "\xff", "Zed"},  // bytes from 0x80 up sort after ASCII
      {"@telegram_1234567890123:t.me", "@telegram_1234567890124:t.me",
       "@telegram_1234567890123:t.me"},
  };
  for (const auto& keys : cases) {
    auto entries = entriesOf(keys);
    // makeUserMap takes its entries by value, so this call sorts a copy and the model below still
    // sees the rows in input order, on which its choice of the last one depends.
    auto got = feed::makeUserMap(entries);
    auto want = byKeyLastWins(entries);
    // The sizes must agree before the loop, which indexes both maps up to want.size(). A duplicate
    // left in, or a key dropped, shows here with the input keys printed.
    ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(keys);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << testing::PrintToString(keys);
      EXPECT_EQ(got[i].second.DisplayName, want[i].second.DisplayName)
          << testing::PrintToString(keys);
    }
  }
}

// 20000 keys drawn from 15000 possible ones must repeat at least 5000 times. The fixed seed and
// the plain remainder give the same keys on every run, as the standard fixes the output of
// std::mt19937.
TEST(FeedDocumentsTest, LargeShuffledUserMap) {
  // Many keys in scrambled order with repeats, so the reordering runs through
  // long and short cycles alike.
  std::mt19937 random(12345);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) {
    // The numbers carry no leading zeros, so byte order is not numeric order: "@member10:" sorts
    // before "@member1:" because '0' (0x30) is below ':' (0x3a), and both sort before "@member2:".
    keys.push_back("@member" + std::to_string(random() % 15000) + ":matrix.org");
  }
  auto entries = entriesOf(keys);
  auto got = feed::makeUserMap(entries);
  auto want = byKeyLastWins(entries);
  ASSERT_EQ(got.size(), want.size());
  // Assertions end the test at the first difference; one misplaced entry could otherwise be
  // reported again for thousands of indexes after it.
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].first, want[i].first) << i;
    ASSERT_EQ(got[i].second.DisplayName, want[i].second.DisplayName) << i;
  }
}

// The users document written member by member is the map's document byte for
// byte, the sizes it tells beforehand are its length, and no member grows the
// text by more than kUsersMemberRoom past what it writes.
TEST(FeedDocumentsTest, UsersDocumentMemberByMember) {
  // The cases cover both ways a member is written. The short ASCII names go through
  // appendPlainMember, while the three members of the last case hold characters to escape or bytes
  // outside ASCII and so fall back to appendMember. Every key equals its user name, which the
  // comparison with encodeUsers needs, since a UserView has no key of its own.
  const std::vector<std::vector<std::pair<std::string, User>>> cases = {
      {},
      {{"@a:x", {"@a:x", "Ana", 0, 0, 0}}},
      {{"", {"", "", 0, 0, 0}}, {"@a:x", {"@a:x", "", 1, 2, 3}}},
      {{"@a:x", {"@a:x", "Tom & Jerry <3>", -1, std::numeric_limits<int64_t>::max(), 7}},
       {"@b\"\n:x", {"@b\"\n:x", "\xff\xfe", std::numeric_limits<int64_t>::min(), 12, -12}},
       {"@c:x", {"@c:x", "Zo\xc3\xab", 1767000000, 99999, 100000}}},
  };
  // The figure's length is part of the frame: the fixed text is 33 bytes, so 0 gives 34, -5 gives
  // 35 and the largest int64_t, with 19 digits, gives 52.
  for (int64_t figure : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::max()}) {
    for (const auto& rows : cases) {
      const feed::UserMap map = feed::makeUserMap(rows);
      std::string out;
      size_t bytes = feed::usersFrameBytes(figure);
      feed::appendUsersOpening(out);
      for (size_t i = 0; i < map.size(); ++i) {
        const auto& [key, u] = map[i];
        const feed::UserView member{key, u.DisplayName, u.LastActive, u.NumberOfPosts, u.LastSeen};
        // usersMemberBytes leaves out the comma, so each member but the first adds one. For "@a:x"
        // and "Ana" with three zeros it is 78 bytes of fixed text, 6 twice for the quoted id, 5
        // for the quoted name and 3 digits, 98 in all.
        const size_t memberBytes = feed::usersMemberBytes(member) + (i > 0 ? 1 : 0);
        bytes += memberBytes;
        // Room for the member and kUsersMemberRoom more is enough: never grown.
        out.reserve(out.size() + memberBytes + feed::kUsersMemberRoom);
        // The capacity is taken after the reserve, which may itself change it, so that a
        // difference after the append can come only from the append.
        const size_t room = out.capacity();
        feed::appendUsersMember(out, i > 0, member);
        // appendPlainMember first makes room for the longest case: for the 98-byte member above
        // that is 1 + 79 + 12 + 5 + 60 = 157 bytes, 59 more than it writes and within the 64 of
        // kUsersMemberRoom. Longer fixed text leaves that gap alone, but another integer field
        // would widen it, and the constant would have to follow.
        EXPECT_EQ(out.capacity(), room) << key;
      }
      feed::appendUsersClosing(out, figure);
      EXPECT_EQ(out, feed::encodeUsers(&map, figure)) << map.size() << " " << figure;
      // The sum was built from the size functions alone, so equality means a writer can know a
      // document's length before writing it. The single-member case with figure 0 comes to 34 + 98
      // = 132 bytes.
      EXPECT_EQ(out.size(), bytes) << map.size() << " " << figure;
    }
  }
}

// A member read under an empty key, with no user name or display name, is
// written back with its empty texts, also from views that point nowhere (as
// the feed server's table gives an empty name): an empty name has no bytes to
// copy.
TEST(FeedDocumentsTest, MemberWithEmptyNamesWritesBack) {
  const std::string member =
      "\"\":{\"user_name\":\"\",\"display_name\":\"\",\"last_active\":0,"
      "\"number_of_posts\":0,\"last_seen\":0}";
  // "USERS" matches users without regard to case, while "U" and "entost" match no field and are
  // read over with their values. What remains is one member under the empty key with every field
  // at its default, and a most recent post of 0.
  auto read = feed::decodeUsers(R"({"USERS":{"":{"U":"u"}},"entost":[0]})");
  ASSERT_THAT(read, testutil::IsOk());
  ASSERT_NE(read->Users, nullptr);
  EXPECT_EQ(feed::encodeUsers(read->Users.get(), read->MostRecentPost),
            "{\"users\":{" + member + "},\"most_recent_post\":0}\n");

  const feed::UserView nowhere{std::string_view(), std::string_view(), 0, 0, 0};
  // Confirms the premise of the second half: a default string_view has a null data pointer, unlike
  // the empty strings read above, which point at real storage.
  ASSERT_EQ(nowhere.UserName.data(), nullptr);
  std::string out = "x";
  // The text already in the string must survive: the member is written from the old end onward,
  // after the comma, so "x" stays in front.
  feed::appendUsersMember(out, true, nowhere);
  EXPECT_EQ(out, "x," + member);
}

// The size estimate counts 300 ampersands as 302 bytes with their quotes, yet each is written as
// six, 1800 in all, so the buffer must grow beyond its reserve without harm to the text. The map
// is built by hand, already in key order, because encodeUsers does not sort.
TEST(FeedDocumentsTest, UsersDocumentWithKeysOtherThanUserNamesAndManyEscapes) {
  // A map read back from a document may key a member under another text than
  // its user_name; both are written as they are. Names made of nothing but
  // escaped characters make the document far longer than its texts.
  feed::UserMap users = {
      {"key<1>", {"@a:x", std::string(300, '&'), 1, 2, 3}},
      {"same", {"same", std::string(200, '<') + "\n" + std::string(200, '\x01'), -1, 0, 9}},
  };
  // The expected text uses json::appendString as well, so this comparison fixes the layout around
  // the values rather than the escapes themselves.
  std::string want = "{\"users\":{";
  for (size_t i = 0; i < users.size(); ++i) {
    const auto& [key, u] = users[i];
    if (i > 0) want += ',';
    json::appendString(want, key);
    want += ":{\"user_name\":";
    json::appendString(want, u.UserName);
    want += ",\"display_name\":";
    json::appendString(want, u.DisplayName);
    want += ",\"last_active\":" + std::to_string(u.LastActive) +
            ",\"number_of_posts\":" + std::to_string(u.NumberOfPosts) +
            ",\"last_seen\":" + std::to_string(u.LastSeen) + "}";
  }
  want += "},\"most_recent_post\":5}\n";
  // The two rows take the two branches of appendMember: "key<1>" differs from its user name, so
  // each is escaped by itself, while for "same" the key just written is copied from within the
  // output.
  EXPECT_EQ(feed::encodeUsers(&users, 5), want);
  // Spells out the escapes literally, independent of json::appendString, and shows the key and the
  // user name side by side with neither put in place of the other.
  EXPECT_NE(want.find("\"key\\u003c1\\u003e\":{\"user_name\":\"@a:x\""), std::string::npos);

  // The same growth for the subs document: 600 characters that are counted as 600 bytes but
  // written as 3600.
  std::vector<Submission> subs = {{std::string(100, '>'), 1, std::string(500, '&')}};
  std::string subsWant = "{\"Submissions\":[{\"submitter\":";
  json::appendString(subsWant, subs[0].Submitter);
  subsWant += ",\"submission_time\":1,\"submission\":";
  json::appendString(subsWant, subs[0].Submission);
  subsWant += "}],\"Mtx\":{}}\n";
  EXPECT_EQ(feed::encodeSubs(&subs), subsWant);
}

// The second title ends in the bytes e2 80 a8, which are U+2028, the line separator. However the
// writer puts it in the JSON text, the reader must give back the same three bytes.
TEST(FeedDocumentsTest, SubsRoundTrip) {
  std::vector<Submission> list = {{"Ana", 3, "Arrival"}, {"Bo", 2, "Moon \xe2\x80\xa8"}};
  auto back = feed::decodeSubs(feed::encodeSubs(&list));
  ASSERT_THAT(back, testutil::IsOk());
  // IsOk accepts a null list as well, so the pointer needs its own assertion before it is
  // followed.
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
  // A missing Submissions key leaves the list null, as an explicit null does, and a null Mtx is
  // read over. Integers must be written as plain digits: 1e3 is refused although it is a whole
  // number, and 9223372036854775808 is one more than an int64_t holds.
  const std::vector<Case> cases = {
      {"{\"Submissions\":null,\"Mtx\":{}}\n", true, -1},
      {"{\"Submissions\":[],\"Mtx\":{}}", true, 0},
      {"{}", true, -1},
      {"{\"submissions\":[{\"SUBMITTER\":\"a\"}]}", true, 1},  // keys without regard to case
      {"{\"Submissions\":[],\"Mtx\":null}", true, 0},
      {"{\"Submissions\":[]} trailing text", true, 0},  // only the first value is read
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
    // For refused bodies the size in the table means nothing and is not looked at.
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
      "{\"users\":{\"key-differs\":{\"user_name\":\"@a:x\",\"display_name\":\"Ana\",\"last_"
      "active\":1,"
      "\"number_of_posts\":2,\"last_seen\":3}},\"most_recent_post\":42}\n");
  ASSERT_THAT(r, testutil::IsOk());
  ASSERT_NE(r->Users, nullptr);
  ASSERT_EQ(r->Users->size(), 1u);
  // The map is keyed by the name in the document, not by user_name, so a member whose two texts
  // disagree keeps both.
  EXPECT_EQ((*r->Users)[0].first, "key-differs");
  EXPECT_EQ((*r->Users)[0].second.UserName, "@a:x");
  EXPECT_EQ(r->MostRecentPost, 42);

  // A null users value sets only the map to null; the figure after it is still read.
  auto nullUsers = feed::decodeUsers("{\"users\":null,\"most_recent_post\":7}");
  ASSERT_TRUE(nullUsers);
  EXPECT_EQ(nullUsers->Users, nullptr);
  EXPECT_EQ(nullUsers->MostRecentPost, 7);

  // A wrong type is refused at every level: the document, the users object, a member and a single
  // field. The empty body fails as a syntax error instead.
  for (std::string bad : {"", "[]", "{\"users\":[]}", "{\"most_recent_post\":\"1\"}",
                          "{\"users\":{\"a\":{\"last_seen\":0.5}}}", "{\"users\":{\"a\":[]}}"}) {
    EXPECT_FALSE(feed::decodeUsers(bad)) << bad;
  }
}

// A read document as the table below writes it: the error, or the records.
std::string renderUsers(std::string_view body) {
  // Turns the outcome into one string, so that a table row can hold either an error or the
  // records. A null map renders as "null" and an empty one as "{}", which keeps the two distinct
  // in the comparison.
  auto r = feed::decodeUsers(body);
  if (!r) return "error: " + r.error().message();
  std::string out = "most_recent_post " + std::to_string(r->MostRecentPost) + "; users ";
  if (r->Users == nullptr) return out + "null";
  out += "{";
  for (const auto& [key, u] : *r->Users) {
    out += key + "=" + u.UserName + "|" + u.DisplayName + "|" + std::to_string(u.LastActive) + "|" +
           std::to_string(u.NumberOfPosts) + "|" + std::to_string(u.LastSeen) + ";";
  }
  return out + "}";
}

// The subs counterpart of renderUsers: "null" for no list, "[]" for an empty one, otherwise each
// item's three fields in order.
std::string renderSubs(std::string_view body) {
  auto r = feed::decodeSubs(body);
  if (!r) return "error: " + r.error().message();
  if (*r == nullptr) return "null";
  std::string out = "[";
  for (const auto& s : **r)
    out += s.Submitter + "|" + std::to_string(s.SubmissionTime) + "|" + s.Submission + ";";
  return out + "]";
}

// An object whose member "x" holds arrays nested `depth` deep.
std::string deep(int depth) {
  // The object itself counts as one level. The brackets start at offset 5, so the error at 516 for
  // a depth of 513 falls on the 512th bracket, the 513th level; a depth of 511 makes 512 levels
  // and is still read.
  return "{\"x\":" + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

// The documents are read in one pass straight into their records; every
// answer is the one a parse of the whole text into a tree, then a decode of
// the tree, gives: the syntax error wherever it is before a value of the
// wrong type, the first wrong value, keys matched without regard to case,
// repeated keys, nulls, nesting up to the limit, text after the document.
TEST(FeedDocumentsTest, MalformedAndEdgeDocumentsReadAsUsersAndSubs) {
  // Each body goes through both decoders. A syntax error gives both the same text, while a value
  // of the wrong type matters only to the decoder that knows the field; the other reads over it.
  struct Case {
    std::string body;
    std::string users;  // renderUsers
    std::string subs;   // renderSubs
  };
  const std::vector<Case> cases = {
      {"", "error: unexpected end of JSON input", "error: unexpected end of JSON input"},
      {" \n", "error: unexpected end of JSON input", "error: unexpected end of JSON input"},
      {"null", "most_recent_post 0; users null", "null"},
      {"[]", "error: json: cannot unmarshal array into an object",
       "error: json: cannot unmarshal array into an object"},
      {"\"users\"", "error: json: cannot unmarshal string into an object",
       "error: json: cannot unmarshal string into an object"},
      {"5", "error: json: cannot unmarshal number into an object",
       "error: json: cannot unmarshal number into an object"},
      {"true", "error: json: cannot unmarshal bool into an object",
       "error: json: cannot unmarshal bool into an object"},
      {"{", "error: unexpected end of JSON input", "error: unexpected end of JSON input"},
      {"{\"users\":{}", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"{\"users\":[]}", "error: json: cannot unmarshal non-object into field users", "null"},
      {"{\"users\":\"a\"}", "error: json: cannot unmarshal non-object into field users", "null"},
      {"{\"users\":null,\"most_recent_post\":7}", "most_recent_post 7; users null", "null"},
      {"{\"USERS\":{\"a\":{}}}", "most_recent_post 0; users {a=||0|0|0;}", "null"},
      {"{\"u\\u0073ers\":{\"a\":{}}}", "most_recent_post 0; users {a=||0|0|0;}", "null"},
      {"{\"u\xc5\xbf"
       "ers\":{\"a\":{}}}",
       "most_recent_post 0; users {a=||0|0|0;}", "null"},
      {"{\"most_recent_post\":\"1\"}",
       "error: json: cannot unmarshal string into field most_recent_post of type int64", "null"},
      {"{\"most_recent_post\":1.0}",
       "error: json: cannot unmarshal number 1.0 into field most_recent_post of type int64",
       "null"},
      {"{\"most_recent_post\":1e5}",
       "error: json: cannot unmarshal number 1e5 into field most_recent_post of type int64",
       "null"},
      {"{\"most_recent_post\":9223372036854775808}",
       "error: json: cannot unmarshal number 9223372036854775808 into field most_recent_post of "
       "type int64",
       "null"},
      {"{\"most_recent_post\":-9223372036854775808}",
       "most_recent_post -9223372036854775808; users null", "null"},
      {"{\"most_recent_post\":null}", "most_recent_post 0; users null", "null"},
      {"{\"most_recent_post\":-}", "error: invalid character '}' in numeric literal at offset 21",
       "error: invalid character '}' in numeric literal at offset 21"},
      {"{\"most_recent_post\":01}",
       "error: invalid character '1' after object key:value pair at offset 21",
       "error: invalid character '1' after object key:value pair at offset 21"},
      {"{\"users\":{\"a\":{\"last_seen\":0.5}}}",
       "error: json: cannot unmarshal number 0.5 into field last_seen of type int64", "null"},
      {"{\"users\":{\"a\":[]}}", "error: json: cannot unmarshal array into an object", "null"},
      {"{\"users\":{\"a\":null}}", "most_recent_post 0; users {a=||0|0|0;}", "null"},
      {"{\"users\":{\"a\":{\"user_name\":5}}}",
       "error: json: cannot unmarshal number into field user_name of type string", "null"},
      {"{\"users\":{\"a\":{\"user_name\":null,\"display_name\":\"D\"}}}",
       "most_recent_post 0; users {a=|D|0|0|0;}", "null"},
      {"{\"users\":{\"a\":{\"DISPLAY_NAME\":\"x\",\"Display_Name\":\"y\"}}}",
       "most_recent_post 0; users {a=|y|0|0|0;}", "null"},
      {"{\"users\":{\"k\":{\"user_name\":\"@a:x\",\"display_name\":\"Ana\",\"last_active\":1,"
       "\"number_of_posts\":2,\"last_seen\":3,\"extra\":[1,{\"z\":null}]}},\"most_recent_post\":"
       "42}",
       "most_recent_post 42; users {k=@a:x|Ana|1|2|3;}", "null"},
      {"{\"users\":[],\"x\":tru}",
       "error: invalid character '}' in literal true (expecting 'e') at offset 19",
       "error: invalid character '}' in literal true (expecting 'e') at offset 19"},
      {"{\"users\":[]", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"{\"users\":{\"a\":{\"last_active\":\"x\"},\"b\":{}}}",
       "error: json: cannot unmarshal string into field last_active of type int64", "null"},
      {"{\"users\":{\"a\":{\"last_active\":\"x\"}},\"most_recent_post\":\"y\"}",
       "error: json: cannot unmarshal string into field last_active of type int64", "null"},
      {"{\"most_recent_post\":\"a\",\"users\":[]}",
       "error: json: cannot unmarshal string into field most_recent_post of type int64", "null"},
      {"{\"users\":{\"a\":{}},\"users\":{\"b\":{}}}", "most_recent_post 0; users {b=||0|0|0;}",
       "null"},
      {"{\"users\":{\"a\":{}},\"users\":null}", "most_recent_post 0; users null", "null"},
      {"{\"users\":null,\"users\":{}}", "most_recent_post 0; users {}", "null"},
      {"{\"users\":{\"a\":{\"display_name\":\"1\"},\"a\":{\"display_name\":\"2\"},\"\\u0061\":{"
       "\"display_name\":\"3\"}}}",
       "most_recent_post 0; users {a=|3|0|0|0;}", "null"},
      {"{\"users\":{\"b\":{},\"a\":{},\"\":{}}} garbage",
       "most_recent_post 0; users {=||0|0|0;a=||0|0|0;b=||0|0|0;}", "null"},
      {"{\"users\":{},}",
       "error: invalid character '}' looking for beginning of object key string at offset 12",
       "error: invalid character '}' looking for beginning of object key string at offset 12"},
      {"{\"users\":{\"a\":{},}}",
       "error: invalid character '}' looking for beginning of object key string at offset 17",
       "error: invalid character '}' looking for beginning of object key string at offset 17"},
      {deep(513), "error: exceeded max depth at offset 516",
       "error: exceeded max depth at offset 516"},
      {deep(511), "most_recent_post 0; users null", "null"},
      {"{\"users\":{\"a\":{\"display_name\":\"\xff\\ud800\\ud83d\\ude00\\u00e9\\n\"}}}",
       "most_recent_post 0; users {a=|\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80\xc3\xa9\n|0|0|0;}",
       "null"},
      {"{\"users\":{\"a\":{\"display_name\":\"\\x\"}}}",
       "error: invalid character 'x' in string escape code at offset 32",
       "error: invalid character 'x' in string escape code at offset 32"},
      {"{\"users\":{\"a\":{\"display_name\":\"\x01\"}}}",
       "error: invalid character '\\x01' in string literal at offset 31",
       "error: invalid character '\\x01' in string literal at offset 31"},
      {"{\"users\":{\"a\":{\"display_name\":\"\\u12\"}}}",
       "error: invalid character '\"' in \\u hexadecimal character escape at offset 35",
       "error: invalid character '\"' in \\u hexadecimal character escape at offset 35"},
      {"{\"users\":{\"a\":{\"display_name\":\"ab", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"{\"Submissions\":[null,{\"SUBMITTER\":\"a\",\"submission_time\":-3,\"submission\":\"T\"}],"
       "\"Mtx\":{\"x\":[1]}}",
       "most_recent_post 0; users null", "[|0|;a|-3|T;]"},
      {"{\"Submissions\":[1]}", "most_recent_post 0; users null",
       "error: json: cannot unmarshal number into an object"},
      {"{\"Submissions\":\"x\"}", "most_recent_post 0; users null",
       "error: json: cannot unmarshal non-array into field Submissions"},
      {"{\"Mtx\":5}", "most_recent_post 0; users null",
       "error: json: cannot unmarshal non-object into field Mtx"},
      {"{\"Mtx\":null}", "most_recent_post 0; users null", "null"},
      {"{\"Submissions\":[]} trailing", "most_recent_post 0; users null", "[]"},
      {"{\"submissions\":[{}],\"Submissions\":null}", "most_recent_post 0; users null", "null"},
      {"{\"Submissions\":[{\"submission_time\":\"5\"}],\"Mtx\":[}",
       "error: invalid character '}' looking for beginning of value at offset 48",
       "error: invalid character '}' looking for beginning of value at offset 48"},
      {"{\"Submissions\":[{\"submission_time\":1.5},{\"submitter\":2}]}",
       "most_recent_post 0; users null",
       "error: json: cannot unmarshal number 1.5 into field submission_time of type int64"},
      {"{\"Submissions\":[{}],\"Mtx\":[]}", "most_recent_post 0; users null",
       "error: json: cannot unmarshal non-object into field Mtx"},
      {"{\"Submissions\":[{},]}",
       "error: invalid character ']' looking for beginning of value at offset 19",
       "error: invalid character ']' looking for beginning of value at offset 19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderUsers(c.body), c.users) << c.body;
    EXPECT_EQ(renderSubs(c.body), c.subs) << c.body;
  }
}

// The members reach a sink one by one; a repeated users key starts over.
TEST(FeedDocumentsTest, UsersSinkTakesMembersInDocumentOrder) {
  // Records the calls as one string, so their order and the restarts between them are compared
  // together.
  struct Sink : feed::UsersSink {
    void restart() override { got += "restart;"; }
    void add(std::string_view key, const feed::UserView& u) override {
      // The views last only for the call, so the texts are copied into the log here.
      got += std::string(key) + "=" + std::string(u.UserName) + "|" + std::string(u.DisplayName) +
             "|" + std::to_string(u.LastSeen) + ";";
    }
    std::string got;
  } sink;
  auto r = feed::readUsers(
      "{\"users\":{\"b\":{\"user_name\":\"@b\"},\"a\":{\"display_name\":\"A\",\"last_seen\":4}},"
      "\"most_recent_post\":3,\"users\":{\"c\":null}}",
      sink);
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_TRUE(r->HasUsers);
  EXPECT_EQ(r->MostRecentPost, 3);
  // "b" comes before "a" because a sink sees document order; sorting belongs to makeUserMap. The
  // first object's members have already been delivered when the second restart arrives, so a sink
  // has to drop them itself. The null member "c" still arrives, with empty texts and zeros.
  EXPECT_EQ(sink.got, "restart;b=@b||0;a=|A|4;restart;c=||0;");
}

}  // namespace
