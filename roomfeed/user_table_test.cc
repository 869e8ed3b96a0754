// Tests of the member table roomfeed serves from: its order, its winners among
// repeated ids and its users document, whole and in pieces, against the
// document of the same members in a feed::UserMap.
#include "roomfeed/user_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "feed/documents.h"

namespace {

using feed::User;

// The table roomfeed serves from, filled in row order.
roomfeed::UserTable tableOf(const std::vector<std::pair<std::string, User>>& rows) {
  roomfeed::UserTable table;
  for (const auto& [key, u] : rows) {
    table.add({key, u.DisplayName, u.LastActive, u.NumberOfPosts, u.LastSeen});
  }
  table.sortByUserName();
  return table;
}

// The table of the members gives the map's document byte for byte: the same
// order, the same winner among repeated ids, the same escapes and figures.
TEST(UserTableTest, DocumentIsTheMapDocument) {
  std::mt19937 random(777);
  const std::vector<std::string> names = {
      "Ana", "Tom & Jerry", "Zoë", "<b>\n", "\xff\xfe", "", "\u2028", std::string(300, 'x')};
  const std::vector<int64_t> figures = {0,
                                        -1,
                                        9,
                                        1767000000,
                                        std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max()};
  std::vector<std::pair<std::string, User>> rows;
  for (int i = 0; i < 5000; ++i) {
    std::string id = "@m" + std::to_string(random() % 4000) + (i % 7 == 0 ? "&<" : ":x");
    if (i % 500 == 0) id = "";  // an empty id is a key like any other
    rows.push_back({id,
                    {id, names[random() % names.size()], figures[random() % figures.size()],
                     figures[random() % figures.size()], figures[random() % figures.size()]}});
  }
  const feed::UserMap map = feed::makeUserMap(rows);
  const roomfeed::UserTable table = tableOf(rows);
  ASSERT_EQ(table.size(), map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    ASSERT_EQ(table[i].UserName, map[i].first) << i;
    ASSERT_EQ(table[i].DisplayName, map[i].second.DisplayName) << i;
    ASSERT_EQ(table[i].LastSeen, map[i].second.LastSeen) << i;
  }
  EXPECT_EQ(roomfeed::encodeUsers(table, -7), feed::encodeUsers(&map, -7));

  // Without escapes the table's plain size is the document's size (less the
  // fixed frame and the comma that the last member does not have).
  // Figures of every length, on both sides of each power of ten.
  std::vector<std::pair<std::string, User>> plain = {{"@b:x", {"@b:x", "Bo", 1, -20, 300}},
                                                     {"@a:x", {"@a:x", "Ana", 0, 5, 7}}};
  int64_t power = 1;
  for (int digits = 1; digits <= 18; ++digits, power *= 10) {
    const std::string id = "@p" + std::to_string(digits);
    plain.push_back({id, {id, "P", power, power - 1, -power}});
    plain.push_back({id + "n", {id + "n", "N", -(power - 1), power * 10 - 1, power * 9}});
  }
  plain.push_back({"@max",
                   {"@max", "M", std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min(), -1}});
  const roomfeed::UserTable small = tableOf(plain);
  for (int64_t figure : {int64_t{0}, int64_t{12}, std::numeric_limits<int64_t>::min()}) {
    const std::string doc = roomfeed::encodeUsers(small, figure);
    EXPECT_EQ(doc.size(), small.documentBytes(figure)) << figure;
    // Written into the room made for it at the start, never grown and copied.
    EXPECT_LT(doc.capacity(), doc.size() + 100) << figure;
    EXPECT_EQ(roomfeed::encodeUsers(table, figure).size(), table.documentBytes(figure)) << figure;
  }
}

// A table's document written in pieces: joined, the pieces are the document
// of the whole table, whatever the pieces' sizes, the texts' escapes and the
// repeated ids, and size() tells their length beforehand; the last piece
// closes the document, and nothing comes after it.
TEST(UserTableTest, DocumentInPieces) {
  std::mt19937 random(4242);
  const std::vector<std::string> names = {"Ana",  "Tom & Jerry", "Zo\xc3\xab", "<<<<>>>>&&&&\n\x01",
                                          "\xff", "Plain Name"};
  for (int members : {0, 1, 16383, 16384, 40001}) {
    std::vector<std::pair<std::string, User>> rows;
    for (int i = 0; i < members; ++i) {
      // A quarter of the ids repeat, and one in nine needs escapes.
      std::string id = "@m" + std::to_string(random() % (members - members / 4 + 1)) +
                       (random() % 9 == 0 ? "<&>" : ":x");
      rows.push_back({id, {id, names[random() % names.size()], i, -i, 1767000000 + i}});
    }
    const roomfeed::UserTable table = tableOf(rows);
    const std::string whole = roomfeed::encodeUsers(table, 99);
    const feed::UserMap map = feed::makeUserMap(rows);
    EXPECT_EQ(whole, feed::encodeUsers(&map, 99)) << members;
    EXPECT_EQ(whole.size(), table.documentBytes(99)) << members;
    for (size_t bytes : {size_t{1}, size_t{4096}, size_t{256 * 1024}}) {
      roomfeed::UsersDocumentPieces pieces(table, 99);
      EXPECT_EQ(pieces.size(), whole.size()) << members;
      std::string joined;
      size_t count = 0;
      while (!pieces.done()) {
        std::string piece;
        pieces.next(piece, bytes);
        ASSERT_FALSE(piece.empty()) << members << " " << bytes;
        joined += piece;
        ++count;
      }
      EXPECT_EQ(joined, whole) << members << " " << bytes;
      if (bytes == 1) {
        // The opening, then one member a piece, the last one with the closing.
        EXPECT_EQ(count, table.empty() ? 1 : table.size() + 1) << members;
      }
      std::string after;
      pieces.next(after, bytes);
      EXPECT_EQ(after, "") << members;
    }
  }
}

TEST(UserTableTest, Edges) {
  roomfeed::UserTable none;
  none.sortByUserName();
  EXPECT_EQ(roomfeed::encodeUsers(none, 0), "{\"users\":{},\"most_recent_post\":0}\n");
  // Repeats of one id, the last one added winning, and ids that are
  // prefixes of one another or differ only after their 16th byte.
  const roomfeed::UserTable table = tableOf({
      {"@same-sixteen-bytes:b", {"", "B", 0, 0, 0}},
      {"@a", {"", "first", 0, 0, 0}},
      {"@same-sixteen-bytes:a", {"", "A", 0, 0, 0}},
      {"@a", {"", "second", 0, 0, 0}},
      {"@", {"", "short", 0, 0, 0}},
      {"@a", {"", "third", 1, 2, 3}},
  });
  std::vector<std::string> order;
  for (size_t i = 0; i < table.size(); ++i) {
    order.push_back(std::string(table[i].UserName) + "=" + std::string(table[i].DisplayName));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"@=short", "@a=third", "@same-sixteen-bytes:a=A",
                                             "@same-sixteen-bytes:b=B"}));
  EXPECT_EQ(table[1].NumberOfPosts, 2);
}

}  // namespace
