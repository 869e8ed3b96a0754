// Tests of the room's slug and of the start-up slug rules.
#include "roomconfig/roomconfig.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace roomconfig {
namespace {

using ::testing::ElementsAre;

// Checks which rule picks a room's slug, and how one registry hands slugs out over a whole
// start-up. A table of cases calls roomSlug directly, with no registry involved. The later tests
// build a StartUp, whose constructor claims a slug for each configuration in list order and keeps
// both results and log lines for comparison. Order matters there, because an earlier claim decides
// what a later one may take.
Config room(std::string roomID, std::string votePath = "") {
  Config c;
  c.RoomID = std::move(roomID);
  c.VotePath = std::move(votePath);
  return c;
}

struct SlugCase {
  std::string name;
  Config config;
  std::optional<SlugMap> slugMap;
  std::string want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name for a
// parameter instead of its raw bytes.
void PrintTo(const SlugCase& c, std::ostream* os) { *os << c.name; }

class RoomSlug : public ::testing::TestWithParam<SlugCase> {};

TEST_P(RoomSlug, FirstRuleThatApplies) {
  EXPECT_EQ(roomSlug(GetParam().config, GetParam().slugMap), GetParam().want);
}

// One ordinary value, one empty value that must fall through to slugify, and one that slugify
// would have changed, so a verbatim return can be told apart.
const SlugMap kMap{
    {"!AbC_12:server", "films"}, {"!empty:server", ""}, {"!odd:server", " Odd/Slug "}};

INSTANTIATE_TEST_SUITE_P(
    Table, RoomSlug,
    ::testing::Values(
        SlugCase{"VotePathVerbatimOverMap", room("!AbC_12:server", "Movies"), kMap, "Movies"},
        SlugCase{"VotePathNotSlugified", room("x", " A b/c "), std::nullopt, " A b/c "},
        SlugCase{"MapEntry", room("!AbC_12:server"), kMap, "films"},
        SlugCase{"MapValueVerbatim", room("!odd:server"), kMap, " Odd/Slug "},
        SlugCase{"EmptyMapValueCountsAsAbsent", room("!empty:server"), kMap, "empty-server"},
        SlugCase{"NoMapEntry", room("!Other:server"), kMap, "other-server"},
        SlugCase{"MapKeysMatchByteForByte", room("!abc_12:server"), kMap, "abc-12-server"},
        SlugCase{"NoMap", room("!AbC_12:server"), std::nullopt, "abc-12-server"},
        SlugCase{"EmptyEverything", room(""), std::nullopt, ""}),
    [](const auto& testCase) { return testCase.param.name; });

// Runs the start-up loop over the configurations and returns the slugs given
// out (empty for a skipped room) and the log.
struct StartUp {
  std::vector<std::string> slugs;
  std::vector<std::string> log;

  StartUp(const std::vector<Config>& configs,
          const std::optional<SlugMap>& slugMap = std::nullopt) {
    SlugRegistry registry;
    for (const Config& c : configs) {
      // The line is copied into the log because the view refers to text formatted inside claim,
      // which is gone once the call returns.
      auto slug =
          registry.claim(c, slugMap, [this](std::string_view line) { log.emplace_back(line); });
      // An empty string can stand for a skipped room without ambiguity, since isPlainSlug refuses
      // an empty slug and claim therefore never returns one.
      slugs.push_back(slug.value_or(""));
    }
  }
};

TEST(SlugRegistry, FirstConfigWinsADuplicateSlug) {
  // Three ids meet at one slug: "!a:b" and "!a_b" both become "-a-b" and lose the leading dash,
  // while "A-B" is lower-cased to "a-b".
  StartUp s({room("!a:b"), room("!a_b"), room("!c:d"), room("A-B")});
  EXPECT_THAT(s.slugs, ElementsAre("a-b", "", "c-d", ""));
  EXPECT_THAT(s.log, ElementsAre("Skipping room !a_b: slug /a-b already in use by another config",
                                 "Skipping room A-B: slug /a-b already in use by another config"));
}

TEST(SlugRegistry, DuplicatesAreByteForByte) {
  // Vote paths bypass slugify, so their case survives and the set sees two different strings.
  StartUp s({room("x", "Movies"), room("y", "movies")});
  EXPECT_THAT(s.slugs, ElementsAre("Movies", "movies"));
  EXPECT_THAT(s.log, ElementsAre());
}

TEST(SlugRegistry, MapAndVotePathSlugsCollide) {
  // The first slug comes from the map and the second from a vote path, yet both go into the same
  // set.
  StartUp s({room("!r:s"), room("!t:u", "films")}, SlugMap{{"!r:s", "films"}});
  EXPECT_THAT(s.slugs, ElementsAre("films", ""));
  EXPECT_THAT(s.log,
              ElementsAre("Skipping room !t:u: slug /films already in use by another config"));
}

TEST(SlugRegistry, NonPlainSlugsAreSkippedAndTakeNothing) {
  // r6 repeats r1's slug but gets the "not a plain path segment" message, not the duplicate one,
  // because claim tests plainness before it inserts.
  StartUp s({room("r1", "a/b"), room("r2", ".."), room("!!!"), room("r4", "a b"), room("r5", "."),
             room("r6", "a/b")});
  EXPECT_THAT(s.slugs, ElementsAre("", "", "", "", "", ""));
  EXPECT_THAT(s.log, ElementsAre("Skipping room r1: slug 'a/b' is not a plain path segment",
                                 "Skipping room r2: slug '..' is not a plain path segment",
                                 "Skipping room !!!: slug '' is not a plain path segment",
                                 "Skipping room r4: slug 'a b' is not a plain path segment",
                                 "Skipping room r5: slug '.' is not a plain path segment",
                                 "Skipping room r6: slug 'a/b' is not a plain path segment"));
}

TEST(SlugRegistry, ANonPlainSlugLeavesItsPlainFormFree) {
  // The skipped room must not block a later room, even when their slugs are
  // alike apart from the characters that made the first one unusable.
  StartUp s({room("x", "a b"), room("!!!"), room("y", "a b"), room("a")}, SlugMap{{"a", "a"}});
  // The last room gets "a" from the map, although "a b" was refused twice before it.
  EXPECT_THAT(s.slugs, ElementsAre("", "", "", "a"));
  EXPECT_EQ(s.log.size(), 3u);
}

TEST(SlugRegistry, PlainSlugsWithDotsAndTildes) {
  // Only the exact slugs "." and ".." are refused, so three dots pass.
  StartUp s({room("x", "v1.2~beta"), room("y", "...")});
  EXPECT_THAT(s.slugs, ElementsAre("v1.2~beta", "..."));
  EXPECT_THAT(s.log, ElementsAre());
}

}  // namespace
}  // namespace roomconfig
