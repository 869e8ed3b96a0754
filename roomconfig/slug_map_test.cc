// Tests of reading room_slugs.json.
#include "roomconfig/slug_map.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace roomconfig {
namespace {

// Checks that loadRoomSlugs yields either the complete map or none, never the part read before a
// fault. Each table case supplies the file's exact text, which the parameterised test writes to a
// temporary directory and loads back. Separate tests cover what the table cannot express: a path
// with no readable file, and very long strings.
struct MapCase {
  std::string name;
  std::string json;
  std::optional<SlugMap> want;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class LoadRoomSlugs : public ::testing::TestWithParam<MapCase> {};

TEST_P(LoadRoomSlugs, ReadsAllOrNothing) {
  const MapCase& c = GetParam();
  testutil::TempDir dir;
  dir.write("room_slugs.json", c.json);
  // Comparing optionals keeps two outcomes apart: "{}" must give a present but empty map, while a
  // rejected file must give no map.
  EXPECT_EQ(loadRoomSlugs(dir.path()), c.want);
}

// The rejected cases fail at different stages: the byte FF at the UTF-8 check, a trailing comma in
// the parser, "null" at the object check, and a number in the member loop. In NumberHiddenByRepeat
// the loop meets 5 first and returns before the later "x" could replace it.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadRoomSlugs,
    ::testing::Values(MapCase{"OneMember", R"({"!AbC_12:server": "movies"})",
                              SlugMap{{"!AbC_12:server", "movies"}}},
                      MapCase{"Several", " {\"a\":\"x\",\n\"b\":\"Y/Z\", \"c\":\"\"}\n",
                              SlugMap{{"a", "x"}, {"b", "Y/Z"}, {"c", ""}}},
                      MapCase{"EmptyObject", "{}", SlugMap{}},
                      MapCase{"EscapesDecoded", R"({"caf\u00e9": "a\"b\\c\n"})",
                              SlugMap{{"café", "a\"b\\c\n"}}},
                      MapCase{"RepeatLastWins", R"({"a": "1", "a": "2"})", SlugMap{{"a", "2"}}},
                      MapCase{"NumberValue", R"({"a": "x", "b": 5})", std::nullopt},
                      MapCase{"NumberHiddenByRepeat", R"({"a": 5, "a": "x"})", std::nullopt},
                      MapCase{"NullValue", R"({"a": null})", std::nullopt},
                      MapCase{"BoolValue", R"({"a": true})", std::nullopt},
                      MapCase{"ObjectValue", R"({"a": {"b": "c"}})", std::nullopt},
                      MapCase{"ArrayValue", R"({"a": ["x"]})", std::nullopt},
                      MapCase{"Null", "null", std::nullopt},
                      MapCase{"Array", R"([{"a": "x"}])", std::nullopt},
                      MapCase{"String", R"("a")", std::nullopt}, MapCase{"Empty", "", std::nullopt},
                      MapCase{"Invalid", R"({"a": "x")", std::nullopt},
                      MapCase{"TrailingComma", R"({"a": "x",})", std::nullopt},
                      MapCase{"Comment", "{\"a\": \"x\"} // note", std::nullopt},
                      MapCase{"TextAfterObject", R"({"a": "x"} {"b": "y"})", std::nullopt},
                      MapCase{"InvalidUTF8", "{\"a\": \"\xFF\"}", std::nullopt}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(LoadRoomSlugsFile, MissingOrUnreadableGivesNone) {
  testutil::TempDir dir;
  EXPECT_EQ(loadRoomSlugs(dir.path()), std::nullopt);
  // A directory takes the file's name, so the path now exists but still cannot be read as a file.
  std::filesystem::create_directories(dir.path() / "room_slugs.json");
  EXPECT_EQ(loadRoomSlugs(dir.path()), std::nullopt);
}

TEST(LoadRoomSlugsFile, LongValuesArriveWhole) {
  testutil::TempDir dir;
  // 70000 bytes is more than a 16-bit length can count (65535), so a reader that cut or wrapped
  // long strings would fail here, for the name as well as the value.
  const std::string key(70000, 'k');
  const std::string value(70000, 'v');
  dir.write("room_slugs.json", "{\"" + key + "\":\"" + value + "\"}");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(loadRoomSlugs(dir.path()), (SlugMap{{key, value}}));
}

}  // namespace
}  // namespace roomconfig
