// Tests of slugify, safeDBName and isPlainSlug.
#include "roomconfig/slug.h"

#include <string>

#include <gtest/gtest.h>

namespace roomconfig {
namespace {

struct NameCase {
  std::string roomID;
  std::string slug;
  std::string voteDB;
};

class RoomNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RoomNames, SlugAndVoteDatabase) {
  const NameCase& c = GetParam();
  EXPECT_EQ(slugify(c.roomID), c.slug);
  EXPECT_EQ(safeDBName(c.roomID, "votes"), c.voteDB);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoomNames,
    ::testing::Values(NameCase{"!AbC_12:server", "abc-12-server", "votes__AbC_12_server.db"},
                      NameCase{"Movie Night #3", "movie-night-3", "votes_Movie_Night__3.db"},
                      NameCase{"Café Club", "caf-club", "votes_Caf__Club.db"},
                      NameCase{"--Hello World--", "hello-world", "votes_--Hello_World--.db"},
                      NameCase{"!!!", "", "votes____.db"}, NameCase{"", "", "votes_.db"},
                      // U+212A KELVIN SIGN lower-cases to ASCII k; safeDBName counts it once.
                      NameCase{"\u212Aelvin", "kelvin", "votes__elvin.db"},
                      // U+0130 has the simple lower case i (its full mapping adds U+0307).
                      NameCase{"\u0130stanbul", "istanbul", "votes__stanbul.db"},
                      // A four-byte character counts once.
                      NameCase{"a\U0001F3ACb", "a-b", "votes_a_b.db"},
                      NameCase{"\U0001F3AC\U0001F3AC", "", "votes___.db"},
                      NameCase{"ÄÖÜ", "", "votes____.db"},
                      // Each byte that is not valid UTF-8 is one character: a stray
                      // continuation byte, a truncated sequence, an overlong "/", a surrogate.
                      NameCase{"a\x80z", "a-z", "votes_a_z.db"},
                      NameCase{"a\xE2\x82z", "a-z", "votes_a__z.db"},
                      NameCase{"a\xC0\xAFz", "a-z", "votes_a__z.db"},
                      NameCase{"a\xED\xA0\x80z", "a-z", "votes_a___z.db"},
                      NameCase{"a\xF4\x90\x80\x80z", "a-z", "votes_a____z.db"},
                      NameCase{"\xFF", "", "votes__.db"},
                      // Underscores and runs of others collapse into one dash; dashes, case
                      // and digits survive in the safe id.
                      NameCase{"snake_case__name", "snake-case-name", "votes_snake_case__name.db"},
                      NameCase{"a - _ . b", "a-b", "votes_a_-_____b.db"},
                      NameCase{"ROOM42", "room42", "votes_ROOM42.db"},
                      NameCase{"a/../b", "a-b", "votes_a____b.db"}));

TEST(SafeDBName, PrefixIsPutInFront) {
  EXPECT_EQ(safeDBName("!a:b", "suggestions"), "suggestions__a_b.db");
  EXPECT_EQ(safeDBName("!a:b", "users"), "users__a_b.db");
}

TEST(SafeDBName, IdsDifferingOnlyOutsideTheKeptSetShareAName) {
  EXPECT_EQ(safeDBName("!a:b", "votes"), safeDBName("!a_b", "votes"));
}

struct PlainCase {
  std::string slug;
  bool plain;
};

class PlainSlugs : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainSlugs, Classify) {
  EXPECT_EQ(isPlainSlug(GetParam().slug), GetParam().plain) << GetParam().slug;
}

INSTANTIATE_TEST_SUITE_P(Table, PlainSlugs,
                         ::testing::Values(PlainCase{"movies", true}, PlainCase{"Movies", true},
                                           PlainCase{"a-b_c.d~e", true}, PlainCase{"...", true},
                                           PlainCase{".hidden", true}, PlainCase{"0", true},
                                           PlainCase{"", false}, PlainCase{".", false},
                                           PlainCase{"..", false}, PlainCase{"a/b", false},
                                           PlainCase{"a b", false}, PlainCase{"{id}", false},
                                           PlainCase{"a%20b", false}, PlainCase{"a?b", false},
                                           PlainCase{"a#b", false}, PlainCase{"caf\xC3\xA9", false},
                                           PlainCase{"a\nb", false},
                                           PlainCase{std::string("a\0b", 3), false}));

}  // namespace
}  // namespace roomconfig
