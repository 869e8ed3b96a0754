// Tests of reading configuration files and of finding them in the data
// directory, with real files in a temporary directory.
#include "roomconfig/config.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace roomconfig {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;

// Writes YAML text into a temporary directory, runs loadConfig on one file or loadConfigs on a
// whole data directory, and compares the records, error texts and log lines that come back. Tables
// drive most of the single-file tests: a row holds the text and the expected outcome, and a
// parameterized test runs once per row. The directory tests go through Discovery, which keeps the
// directory and the captured log together; files must be written before load is called, because
// the search happens inside that call. The same text can give two results, since the ballot
// program fills in defaults while the feed program takes only room_id and vote_path. Tests make
// their own directories, so the one thing they could disturb for each other is the process's
// working directory, which one test changes and puts back.
struct LoadCase {
  std::string name;
  std::string yaml;
  Program program;
  Config want;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// The rows run under the suite name Table/LoadConfig, so the plain TEST(LoadConfig, ...) cases
// further down can use the same name without this fixture.
class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, ReadsTheRecord) {
  const LoadCase& c = GetParam();
  TempDir dir;
  auto got = loadConfig(dir.write("room.yaml", c.yaml), c.program);
  // Must be an ASSERT: the lines below read through got, which holds no record when loading
  // failed.
  ASSERT_THAT(got, testutil::IsOk());
  // Fields are compared one at a time, so a failure shows which one differs. The vote settings of
  // Config are not compared here; the VoteSettings suite does that.
  EXPECT_EQ(got->RoomID, c.want.RoomID);
  EXPECT_EQ(got->VoteActivityHours, c.want.VoteActivityHours);
  EXPECT_EQ(got->VoteHost, c.want.VoteHost);
  EXPECT_EQ(got->VotePath, c.want.VotePath);
  EXPECT_EQ(got->Homeserver, c.want.Homeserver);
}

constexpr Program kBallot = Program::Ballotbox;
constexpr Program kFeed = Program::Roomfeed;
// The default texts come from the loader's constants, so the rows follow when a default changes.
// The default of 72 hours is written as a number in the rows and has to be changed by hand.
const std::string kHost(kDefaultVoteHost);
const std::string kHS(kDefaultHomeserver);

// The braces fill Config in the order RoomID, VoteActivityHours, VoteHost, VotePath, Homeserver.
// For the ballot program an absent, null or empty value gives the default, and so does 0 hours,
// which becomes 72; -5 is kept as -5, and 9223372036854775807 is still accepted as the largest
// int64_t. For the feed program hours stay 0 and both hosts stay empty whatever the file says, so
// "vote_activity_hours: soon" does no harm there. A quoted '~' is text, while a bare ~ is null.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfig,
    ::testing::Values(
        LoadCase{"AllKeys",
                 "room_id: '!r:server'\nvote_activity_hours: 24\nvote_host: votes.example.org\n"
                 "vote_path: Movies\nhomeserver: https://hs.example.org\n",
                 kBallot,
                 {"!r:server", 24, "votes.example.org", "Movies", "https://hs.example.org"}},
        LoadCase{"EmptyFileGetsDefaults", "", kBallot, {"", 72, kHost, "", kHS}},
        LoadCase{"CommentsOnly", "# nothing here\n", kBallot, {"", 72, kHost, "", kHS}},
        LoadCase{
            "ZeroHoursIsDefault", "vote_activity_hours: 0\n", kBallot, {"", 72, kHost, "", kHS}},
        LoadCase{
            "NegativeHoursStay", "vote_activity_hours: -5\n", kBallot, {"", -5, kHost, "", kHS}},
        LoadCase{"EmptyTextsGetDefaults",
                 "vote_host: ''\nhomeserver: ''\n",
                 kBallot,
                 {"", 72, kHost, "", kHS}},
        LoadCase{"NullIsAbsent",
                 "room_id: ~\nvote_activity_hours: null\nvote_host:\n",
                 kBallot,
                 {"", 72, kHost, "", kHS}},
        LoadCase{"QuotedNullIsText", "room_id: '~'\n", kBallot, {"~", 72, kHost, "", kHS}},
        LoadCase{"UnknownKeysIgnored",
                 "room_id: a\nextra: [1, 2]\nnested: {x: y}\n",
                 kBallot,
                 {"a", 72, kHost, "", kHS}},
        LoadCase{"KeysAreCaseSensitive",
                 "Room_ID: a\nVOTE_PATH: b\n",
                 kBallot,
                 {"", 72, kHost, "", kHS}},
        LoadCase{"ScalarReadAsText",
                 "room_id: 12345\nvote_path: true\n",
                 kBallot,
                 {"12345", 72, kHost, "true", kHS}},
        LoadCase{"LargestHours",
                 "vote_activity_hours: 9223372036854775807\n",
                 kBallot,
                 {"", INT64_MAX, kHost, "", kHS}},
        LoadCase{"TextKeptAsWritten",
                 "room_id: \"  Caf\\u00e9 #1 \"\nvote_path: ' a/b '\n",
                 kBallot,
                 {"  Café #1 ", 72, kHost, " a/b ", kHS}},
        LoadCase{"FeedReadsTwoKeysNoDefaults",
                 "room_id: r\nvote_path: p\nvote_activity_hours: 5\nvote_host: h\nhomeserver: s\n",
                 kFeed,
                 {"r", 0, "", "p", ""}},
        LoadCase{"FeedIgnoresBadValuesOfOtherKeys",
                 "room_id: r\nvote_activity_hours: soon\nhomeserver: [a, b]\nvote_host: {a: b}\n",
                 kFeed,
                 {"r", 0, "", "", ""}},
        LoadCase{"FeedEmptyFile", "", kFeed, {"", 0, "", "", ""}},
        // Forms of YAML that the stream check must let through unchanged.
        LoadCase{"AnchorAndAlias",
                 "base: &id '!r:s'\nroom_id: *id\nvote_path: &p p\n",
                 kFeed,
                 {"!r:s", 0, "", "p", ""}},
        LoadCase{"FlowMapping",
                 "{room_id: a, vote_activity_hours: 5, vote_path: \"b c\"}\n",
                 kBallot,
                 {"a", 5, kHost, "b c", kHS}},
        LoadCase{"FlowMappingOverLines",
                 "{\n  room_id: a,\n  vote_path: b\n}\n",
                 kFeed,
                 {"a", 0, "", "b", ""}},
        LoadCase{"BlockScalars",
                 "room_id: |\n  one\n  two\nvote_path: >-\n  folded\n  text\n"
                 "vote_host: |+\n  kept\n\nhomeserver: |2\n   indented\n",
                 kBallot,
                 {"one\ntwo\n", 72, "kept\n\n", "folded text", " indented\n"}},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBFroom_id: bom\n", kFeed, {"bom", 0, "", "", ""}},
        LoadCase{"TaggedScalars",
                 "room_id: !!str 12\nvote_activity_hours: !!int 7\nvote_path: !local x\n",
                 kBallot,
                 {"12", 7, kHost, "x", kHS}},
        LoadCase{"TildeAndNullForms",
                 "room_id: ~\nvote_path: Null\nvote_host: NULL\n",
                 kBallot,
                 {"", 72, kHost, "", kHS}},
        LoadCase{"UnknownKeysOfAnyShape",
                 "room_id: a\nlist:\n  - 1\n  - {x: [y]}\n<<: {b: c}\n? [complex]\n: key\n",
                 kFeed,
                 {"a", 0, "", "", ""}},
        LoadCase{"CarriageReturnLineFeed",
                 "room_id: a\r\nvote_path: b\r\n",
                 kFeed,
                 {"a", 0, "", "b", ""}},
        LoadCase{"TabsAsSeparators",
                 "room_id:\ta\t# note\nvote_path: \"x\ty\"\n",
                 kFeed,
                 {"a", 0, "", "x\ty", ""}},
        LoadCase{"QuotedScalarsOverLines",
                 "room_id: \"multi\n  line\"\nvote_path: 'one\n\n  two'\n",
                 kFeed,
                 {"multi line", 0, "", "one\ntwo", ""}},
        LoadCase{"EscapesForControlCharacters",
                 "room_id: \"\\x01\\e\\t\\x7F\\u00e9\\U0001F600\"\n",
                 kFeed,
                 {"\x01\x1B\t\x7F\xC3\xA9\xF0\x9F\x98\x80", 0, "", "", ""}},
        LoadCase{"MultiByteUTF8",
                 "room_id: Caf\xC3\xA9 \xF0\x9F\x8E\xAC\n# \xE2\x82\xAC note\n",
                 kFeed,
                 {"Caf\xC3\xA9 \xF0\x9F\x8E\xAC", 0, "", "", ""}},
        LoadCase{"DirectiveAndMarkers",
                 "%YAML 1.1\n---\nroom_id: a\n...\n",
                 kFeed,
                 {"a", 0, "", "", ""}},
        LoadCase{"FirstOfSeveralDocuments",
                 "room_id: a\n---\nroom_id: b\n",
                 kFeed,
                 {"a", 0, "", "", ""}},
        LoadCase{"ExplicitAndQuotedKeys",
                 "? room_id\n: a\n\"vote_path\": b\n",
                 kFeed,
                 {"a", 0, "", "b", ""}}),
    [](const auto& testCase) { return testCase.param.name; });

// Holds no expected message, because part of the wording comes from the YAML library; the test
// checks only the common prefix and that a cause follows it.
struct FailCase {
  std::string name;
  std::string yaml;
  Program program;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class LoadConfigFails : public ::testing::TestWithParam<FailCase> {};

// Covers a value that cannot be converted, a value of the wrong shape, a top level that is not a
// mapping, and text with broken syntax.
TEST_P(LoadConfigFails, WithAParseError) {
  const FailCase& c = GetParam();
  TempDir dir;
  auto got = loadConfig(dir.write("room.yaml", c.yaml), c.program);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to parse config: "));
  // The message must be longer than the bare prefix, so an error with an empty cause does not
  // pass.
  EXPECT_GT(got.error().message().size(), std::string("failed to parse config: ").size());
}

// 9223372036854775808 is one more than int64_t can hold. A repeated key fails the file even when
// the program ignores that key, unlike a bad value under an ignored key, which the feed program
// accepts. The texts with a NUL need an explicit length, since a std::string made from a plain
// literal would end at the NUL: "room_id: a" is 10 bytes, and the NUL, the b and the line feed
// make 13. The 100000 open brackets must come back as an error and not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigFails,
    ::testing::Values(FailCase{"WordForHours", "vote_activity_hours: soon\n", kBallot},
                      FailCase{"FractionForHours", "vote_activity_hours: 1.5\n", kBallot},
                      FailCase{"HoursOutOfRange", "vote_activity_hours: 9223372036854775808\n",
                               kBallot},
                      FailCase{"SequenceForRoomID", "room_id: [a, b]\n", kBallot},
                      FailCase{"MappingForRoomID", "room_id: {a: b}\n", kFeed},
                      FailCase{"SequenceForVotePathInFeed", "vote_path:\n  - a\n", kFeed},
                      FailCase{"MappingForHomeserver", "homeserver: {a: b}\n", kBallot},
                      FailCase{"TopLevelSequence", "- room_id: a\n", kBallot},
                      FailCase{"TopLevelScalar", "just words\n", kFeed},
                      FailCase{"RepeatedKey", "room_id: a\nroom_id: b\n", kBallot},
                      FailCase{"RepeatedIgnoredKey", "room_id: a\nextra: 1\nextra: 2\n", kFeed},
                      FailCase{"Syntax", "room_id: [a\n", kBallot},
                      FailCase{"BadIndent", "room_id: a\n  vote_path: b\n", kBallot},
                      FailCase{"UnknownAlias", "room_id: *nowhere\n", kBallot},
                      FailCase{"NulInPlainScalar", std::string("room_id: a\0b\n", 13), kFeed},
                      FailCase{"NulInQuotedScalar", std::string("room_id: 'a\0b'\n", 15), kFeed},
                      FailCase{"DeepNesting", std::string(100000, '['), kBallot}),
    [](const auto& testCase) { return testCase.param.name; });

// Text that is not YAML, though yaml-cpp alone would read a value from it,
// fails in both programs with the place and the reason.
struct RefusalCase {
  std::string name;
  std::string yaml;
  // Compared in full, including line and column, so a change in the wording or in how places are
  // counted shows up here.
  std::string want;  // the cause after "failed to parse config: "
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LoadConfigRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoadConfigRefuses, TextThatIsNotYAML) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  // The check of the text does not depend on which keys a program reads, so both programs must
  // give the same message, even when the fault sits in a key the feed program ignores.
  for (Program program : {kFeed, kBallot}) {
    auto got = loadConfig(dir.write("room.yaml", c.yaml), program);
    // The streamed text is evaluated only when the assertion fails, which is when got does hold a
    // record, so reading RoomID here is valid.
    ASSERT_FALSE(got) << "read room_id " << got->RoomID;
    EXPECT_EQ(got.error().message(), "failed to parse config: " + c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigRefuses,
    ::testing::Values(
        RefusalCase{"DoubleQuoteCutOffAfterLineFeed", "room_id: \"!dq:x\n",
                    "line 2, column 1: found unexpected end of stream while scanning a quoted "
                    "scalar"},
        RefusalCase{"SingleQuoteCutOffAfterLineFeed", "room_id: '!sq:x\n",
                    "line 2, column 1: found unexpected end of stream while scanning a quoted "
                    "scalar"},
        RefusalCase{"QuoteRunsOverTheNextKeys", "vote_path: p\nroom_id: 'a\nvote_host: b\n\n",
                    "line 5, column 1: found unexpected end of stream while scanning a quoted "
                    "scalar"},
        RefusalCase{"StartOfHeading",
                    "room_id: a\x01"
                    "b\n",
                    "line 1, column 11: control characters are not allowed (#x01)"},
        RefusalCase{"UnitSeparatorInQuotes", "room_id: 'a\x1F'\n",
                    "line 1, column 12: control characters are not allowed (#x1F)"},
        RefusalCase{"EscapeInDoubleQuotes", "room_id: \"\x1B[31m\"\n",
                    "line 1, column 11: control characters are not allowed (#x1B)"},
        RefusalCase{"FormFeedOnItsOwnLine", "room_id: a\n\x0C\n",
                    "line 2, column 1: control characters are not allowed (#x0C)"},
        RefusalCase{"VerticalTabInComment", "room_id: a # b\x0B\n",
                    "line 1, column 15: control characters are not allowed (#x0B)"},
        RefusalCase{"Delete", "room_id: a\x7F\n",
                    "line 1, column 11: control characters are not allowed (#x7F)"},
        RefusalCase{"C1ControlInQuotes", "room_id: \"a\xC2\x9B\"\n",
                    "line 1, column 12: control characters are not allowed (#x9B)"},
        RefusalCase{"NonCharacter", "room_id: a\xEF\xBF\xBF\n",
                    "line 1, column 11: control characters are not allowed (#xFFFF)"},
        RefusalCase{"Latin1BeforeLineFeed", "room_id: Caf\xE9\n",
                    "line 1, column 13: incomplete UTF-8 octet sequence"},
        RefusalCase{"Latin1AtTheEnd", "room_id: Caf\xE9",
                    "line 1, column 13: incomplete UTF-8 octet sequence"},
        RefusalCase{"Latin1BeforeALetter", "room_id: \xE9t\xE9\n",
                    "line 1, column 11: invalid trailing UTF-8 octet (#x74)"},
        RefusalCase{"Latin1InAnIgnoredKey", "room_id: a\nnot\xE9: b\n",
                    "line 2, column 5: invalid trailing UTF-8 octet (#x3A)"},
        RefusalCase{"LoneContinuationByte", "room_id: a\x80\n",
                    "line 1, column 11: invalid leading UTF-8 octet (#x80)"},
        RefusalCase{"OverlongSlash", "room_id: \xC0\xAF\n",
                    "line 1, column 10: invalid length of a UTF-8 sequence"},
        RefusalCase{"Surrogate", "room_id: \xED\xA0\x80\n",
                    "line 1, column 10: invalid Unicode character (#xD800)"},
        RefusalCase{"BeyondUnicode", "room_id: \xF4\x90\x80\x80\n",
                    "line 1, column 10: invalid Unicode character (#x110000)"},
        RefusalCase{"BrokenSecondDocument", "room_id: a\n---\n[\n",
                    "line 4, column 1: did not find expected node content while parsing a flow "
                    "node"}),
    [](const auto& testCase) { return testCase.param.name; });

// "vote_activity_hours: " takes 21 characters, so the value starts at column 22, and it is the
// value's place that is reported, not the key's.
TEST(LoadConfig, WordForHoursNamesThePlace) {
  TempDir dir;
  auto got = loadConfig(dir.write("room.yaml", "room_id: a\nvote_activity_hours: soon\n"), kBallot);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to parse config: yaml-cpp: error at line 2, column 22: bad conversion");
}

// These causes are pinned more closely than in the LoadConfigFails table, which accepts any text
// after the prefix.
TEST(LoadConfig, ParseErrorsOfOurOwnSayWhere) {
  TempDir dir;
  struct Case {
    std::string yaml;
    std::string want;
  };
  for (const Case& c : {
           Case{"room_id: a\nroom_id: b\n",
                "line 2, column 1: mapping key \"room_id\" already defined"},
           Case{std::string("room_id: x\nvote_path: a\0b\n", 24),
                "line 2, column 13: NUL character is not allowed"},
           Case{"a: " + std::string(5000, '['), "yaml-cpp: error at line 1, column"},
           Case{"just words\n", "the top level is a scalar, not a mapping"},
       }) {
    auto got = loadConfig(dir.write("room.yaml", c.yaml), kBallot);
    ASSERT_FALSE(got);
    // StartsWith instead of equality, because the nesting row gives only the beginning of its
    // message.
    EXPECT_THAT(got.error().message(), StartsWith("failed to parse config: " + c.want));
  }
  // The same depth without a key in front, to check the reason given and not the place.
  auto deep = loadConfig(dir.write("room.yaml", std::string(5000, '[')), kBallot);
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().message(), HasSubstr("nesting is too deep"));
}

TEST(LoadConfig, ReadErrors) {
  TempDir dir;
  // Only the path is built and nothing is written there, so opening it fails. The message must
  // hold the full path and the system's reason.
  const auto missing = dir.path() / "missing.yaml";
  auto got = loadConfig(missing, kBallot);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to read config file: " + missing.string() + ": No such file or directory");

  // A directory with the name of a config file exists but cannot be read as one, which has to end
  // in a read error and not in an empty record full of defaults.
  std::filesystem::create_directories(dir.path() / "dir.yaml");
  got = loadConfig(dir.path() / "dir.yaml", kFeed);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to read config file: "));
  EXPECT_THAT(got.error().message(), HasSubstr("Is a directory"));
}

// loadConfigs with a captured log.
struct Discovery {
  TempDir dir;
  std::vector<std::string> log;

  // Files have to be in place before this call. Lines are appended to log, so a second call on the
  // same object would add to the first one's lines.
  Result<std::vector<Config>> load(Program program = kBallot) {
    return loadConfigs(dir.path(), program,
                       [this](std::string_view line) { log.emplace_back(line); });
  }
  // Keeps the order of the list, so ElementsAre on the result checks the order of loading as well
  // as the set of rooms.
  std::vector<std::string> roomIDs(const std::vector<Config>& configs) {
    std::vector<std::string> ids;
    for (const Config& c : configs) ids.push_back(c.RoomID);
    return ids;
  }
  // Builds the path the way it appears in log lines, under the configs directory; config.yaml lies
  // one level higher and cannot be named with this.
  std::string path(std::string_view name) { return (dir.path() / "configs" / name).string(); }
};

TEST(LoadConfigs, ByteOrderAndExampleSkip) {
  Discovery d;
  d.dir.write("configs/b.yaml", "room_id: b\n");
  d.dir.write("configs/a.yaml", "room_id: a\n");
  d.dir.write("configs/a-example.yaml", "room_id: example\n");
  d.dir.write("configs/examples.yaml", "room_id: examples\n");
  d.dir.write("configs/room.example.yaml", "room_id: room.example\n");
  d.dir.write("configs/Example.yaml", "room_id: Example\n");
  d.dir.write("configs/B.yaml", "room_id: B\n");
  d.dir.write("configs/\xC3\xA9.yaml", "room_id: e-acute\n");  // bytes above 0x7F sort last
  d.dir.write("config.yaml", "room_id: fallback\n");
  auto got = d.load();
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_THAT(d.roomIDs(*got), ElementsAre("B", "Example", "a", "b", "e-acute"));
  EXPECT_THAT(d.log, ElementsAre());
}

// The suffix is matched with its case and at the end of the name, and subdirectories are not
// searched: of the five files only configs/room.yaml gives a room.
TEST(LoadConfigs, OnlyTheExactSuffixMatches) {
  Discovery d;
  d.dir.write("configs/room.yml", "room_id: yml\n");
  d.dir.write("configs/room.YAML", "room_id: upper\n");
  d.dir.write("configs/room.yaml.bak", "room_id: bak\n");
  d.dir.write("configs/room.yaml", "room_id: yaml\n");
  d.dir.write("configs/sub/deep.yaml", "room_id: deep\n");
  auto got = d.load();
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_THAT(d.roomIDs(*got), ElementsAre("yaml"));
}

// Three kinds of failure, in name order: broken syntax, a value that does not convert, and a
// directory named like a file. Each gives one log line, and config.yaml is used because no file in
// configs loaded.
TEST(LoadConfigs, FailingFilesAreLoggedThenConfigYaml) {
  Discovery d;
  d.dir.write("configs/a.yaml", "room_id: [a\n");
  d.dir.write("configs/b.yaml", "vote_activity_hours: soon\n");
  std::filesystem::create_directories(d.dir.path() / "configs" / "c.yaml");
  d.dir.write("config.yaml", "room_id: fallback\n");
  auto got = d.load();
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_THAT(d.roomIDs(*got), ElementsAre("fallback"));
  // Must be an ASSERT, as the checks below index the log up to 2.
  ASSERT_EQ(d.log.size(), 3u);
  EXPECT_THAT(d.log[0], StartsWith("Error loading config " + d.path("a.yaml") +
                                   ": failed to parse config: "));
  EXPECT_EQ(d.log[1],
            "Error loading config " + d.path("b.yaml") +
                ": failed to parse config: yaml-cpp: error at line 1, column 22: bad conversion");
  // The path appears twice, once from the log prefix of loadConfigs and once from the read error
  // itself.
  EXPECT_EQ(d.log[2], "Error loading config " + d.path("c.yaml") +
                          ": failed to read config file: " + d.path("c.yaml") + ": Is a directory");
}

TEST(LoadConfigs, FilesThatAreNotYAMLGiveWayToConfigYaml) {
  for (Program program : {kFeed, kBallot}) {
    // Made anew for each program, so the second round starts with an empty log and an empty
    // directory.
    Discovery d;
    // One file for each kind of refusal: an unclosed quote, a byte that is not UTF-8 and a control
    // character. yaml-cpp alone would read a room_id from such text, and then the fallback would
    // not be reached.
    d.dir.write("configs/a.yaml", "room_id: \"!dq:x\n");
    d.dir.write("configs/b.yaml", "room_id: Caf\xE9\n");
    d.dir.write("configs/c.yaml", "room_id: !c\x07:x\n");
    d.dir.write("config.yaml", "room_id: fallback\n");
    auto got = d.load(program);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(d.roomIDs(*got), ElementsAre("fallback"));
    EXPECT_THAT(d.log,
                ElementsAre("Error loading config " + d.path("a.yaml") +
                                ": failed to parse config: line 2, column 1: found unexpected "
                                "end of stream while scanning a quoted scalar",
                            "Error loading config " + d.path("b.yaml") +
                                ": failed to parse config: line 1, column 13: incomplete UTF-8 "
                                "octet sequence",
                            "Error loading config " + d.path("c.yaml") +
                                ": failed to parse config: line 1, column 12: control characters "
                                "are not allowed (#x07)"));
  }
}

// The failing file sits between two good ones by name, so c loads only if the search goes on after
// an error. There is no config.yaml: one loaded file is enough for the call to succeed.
TEST(LoadConfigs, AFailingFileDoesNotStopTheOthers) {
  Discovery d;
  d.dir.write("configs/a.yaml", "room_id: a\n");
  d.dir.write("configs/b.yaml", "- not a mapping\n");
  d.dir.write("configs/c.yaml", "room_id: c\n");
  auto got = d.load();
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_THAT(d.roomIDs(*got), ElementsAre("a", "c"));
  EXPECT_THAT(d.log,
              ElementsAre("Error loading config " + d.path("b.yaml") +
                          ": failed to parse config: the top level is a sequence, not a mapping"));
}

// Skipped files count as if they were not there, so the fallback is used without a message. The
// fallback gets the same defaults as other files: its 0 hours become 72.
TEST(LoadConfigs, AllSkippedFallsBackWithoutALogLine) {
  Discovery d;
  d.dir.write("configs/example.yaml", "room_id: skipped\n");
  d.dir.write("config.yaml", "room_id: fallback\nvote_activity_hours: 0\n");
  auto got = d.load();
  ASSERT_THAT(got, testutil::IsOk());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].RoomID, "fallback");
  EXPECT_EQ((*got)[0].VoteActivityHours, 72);
  EXPECT_THAT(d.log, ElementsAre());
}

// A missing configs directory is neither logged nor an error of its own; the result carries the
// failure of the last place tried, config.yaml.
TEST(LoadConfigs, NothingAtAllGivesTheReadErrorOfConfigYaml) {
  Discovery d;
  auto got = d.load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to read config file: " + (d.dir.path() / "config.yaml").string() +
                ": No such file or directory");
  EXPECT_THAT(d.log, ElementsAre());
}

// The fallback's error comes back as loadConfig words it, without the "Error loading config"
// prefix that files in configs get in the log.
TEST(LoadConfigs, FallbackParseErrorIsReturnedUnchanged) {
  Discovery d;
  d.dir.write("configs/a.yaml", "room_id: {\n");
  d.dir.write("config.yaml", "vote_activity_hours: soon\n");
  auto got = d.load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to parse config: yaml-cpp: error at line 1, column 22: bad conversion");
  EXPECT_EQ(d.log.size(), 1u);  // only a.yaml's line; the fallback's error is the result
}

// A plain file in the place of the configs directory must not end the search with an error; it is
// passed over and config.yaml is read.
TEST(LoadConfigs, ConfigsAsAFileCountsAsMissing) {
  Discovery d;
  d.dir.write("configs", "room_id: not a directory\n");
  d.dir.write("config.yaml", "room_id: fallback\n");
  auto got = d.load();
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_THAT(d.roomIDs(*got), ElementsAre("fallback"));
}

// Does without Discovery, which passes an absolute path. The data directory is given as "..", and
// the log must show the path joined from that text, not one made absolute.
TEST(LoadConfigs, RelativeDataDirShowsInThePath) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "ballotbox");
  dir.write("configs/a.yaml", "room_id: [\n");
  dir.write("config.yaml", "room_id: fallback\n");
  // The working directory belongs to the whole process, so it is saved here to be put back for the
  // tests that follow.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "ballotbox");
  std::vector<std::string> log;
  auto got = loadConfigs("..", kFeed, [&](std::string_view line) { log.emplace_back(line); });
  // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and the
  // process would stay inside the temporary directory.
  std::filesystem::current_path(previous);
  ASSERT_THAT(got, testutil::IsOk());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0],
              StartsWith("Error loading config ../configs/a.yaml: failed to parse config: "));
}

}  // namespace
}  // namespace roomconfig

namespace roomconfig {
namespace {

// The ballot server's vote settings: their forms, their defaults, and the
// refusal of a value of the wrong form, which names the key and the value.
struct SettingCase {
  std::string name;
  // Only the lines under test; the test itself puts a room_id line in front.
  std::string yaml;
  std::optional<std::string> title;
  std::optional<int64_t> closesAt;
  // Not optional, unlike its neighbours: a file that says nothing about results gets AfterClose,
  // while a missing title, closing time or proof stays unset.
  ResultsShown results;
  std::optional<ProofNeeded> proof;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class VoteSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(VoteSettings, AreRead) {
  const SettingCase& c = GetParam();
  TempDir dir;
  // The room id is quoted because a bare leading ! would start a YAML tag.
  auto got = loadConfig(dir.write("room.yaml", "room_id: '!r:s'\n" + c.yaml), Program::Ballotbox);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->Title, c.title);
  EXPECT_EQ(got->VotingClosesAt, c.closesAt);
  EXPECT_EQ(got->Results, c.results);
  EXPECT_EQ(got->Proof, c.proof);
}

constexpr auto kAfter = ResultsShown::AfterClose;

INSTANTIATE_TEST_SUITE_P(
    Table, VoteSettings,
    ::testing::Values(
        SettingCase{"NoneSet", "", std::nullopt, std::nullopt, kAfter, std::nullopt},
        SettingCase{"AllSet",
                    "title: Next movie night\nvoting_closes_at: 2027-01-15T20:00:00Z\n"
                    "results: open\nproof: signed\n",
                    "Next movie night", 1800043200, ResultsShown::Open, ProofNeeded::Signed},
        SettingCase{"QuotedTimeWithOffsetAndFraction",
                    "voting_closes_at: '2027-01-15T21:00:00.75+01:00'\n", std::nullopt, 1800043200,
                    kAfter, std::nullopt},
        SettingCase{"EmptyTitleIsNone", "title: ''\n", std::nullopt, std::nullopt, kAfter,
                    std::nullopt},
        SettingCase{"NullsAreAbsent", "title:\nvoting_closes_at: ~\nresults: null\nproof:\n",
                    std::nullopt, std::nullopt, kAfter, std::nullopt},
        SettingCase{"HiddenAndAny", "results: hidden\nproof: any\n", std::nullopt, std::nullopt,
                    ResultsShown::Hidden, ProofNeeded::Any},
        SettingCase{"Kept", "proof: kept\n", std::nullopt, std::nullopt, kAfter, ProofNeeded::Kept},
        SettingCase{"AfterCloseSaidOutright", "results: after_close\n", std::nullopt, std::nullopt,
                    kAfter, std::nullopt}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(VoteSettings, ValueOfTheWrongFormFailsTheFileNamingKeyAndValue) {
  // Pairs of file text and complete message. A time needs seconds and an offset and must be a real
  // date, so 2027-02-29 fails because 2027 is not a leap year. Words are matched with their case,
  // so Open is refused. Quotes inside a value are shown with a backslash, and the number 1 is
  // treated as the text "1".
  const std::pair<std::string, std::string> cases[] = {
      {"voting_closes_at: tomorrow\n",
       "failed to parse config: voting_closes_at: \"tomorrow\" is not an RFC 3339 time with "
       "seconds and an offset"},
      {"voting_closes_at: 2027-01-15T20:00Z\n",
       "failed to parse config: voting_closes_at: \"2027-01-15T20:00Z\" is not an RFC 3339 time "
       "with seconds and an offset"},
      {"voting_closes_at: 2027-01-15T20:00:00\n",
       "failed to parse config: voting_closes_at: \"2027-01-15T20:00:00\" is not an RFC 3339 "
       "time with seconds and an offset"},
      {"voting_closes_at: 2027-02-29T20:00:00Z\n",
       "failed to parse config: voting_closes_at: \"2027-02-29T20:00:00Z\" is not an RFC 3339 "
       "time with seconds and an offset"},
      {"results: Open\n",
       "failed to parse config: results: \"Open\" is not one of open, after_close, hidden"},
      {"results: \"say \\\"never\\\"\"\n",
       "failed to parse config: results: \"say \\\"never\\\"\" is not one of open, after_close, "
       "hidden"},
      {"proof: nostr\n",
       "failed to parse config: proof: \"nostr\" is not one of any, signed, kept"},
      {"proof: 1\n", "failed to parse config: proof: \"1\" is not one of any, signed, kept"},
  };
  for (const auto& [yaml, want] : cases) {
    TempDir dir;
    auto got = loadConfig(dir.write("room.yaml", yaml), Program::Ballotbox);
    ASSERT_FALSE(got) << yaml;
    EXPECT_EQ(got.error().message(), want);
  }
  TempDir dir;
  // A sequence where text is expected fails while the value is being read, so only the common
  // prefix is checked here.
  auto sequence = loadConfig(dir.write("room.yaml", "title: [a, b]\n"), Program::Ballotbox);
  ASSERT_FALSE(sequence);
  EXPECT_THAT(sequence.error().message(), StartsWith("failed to parse config: "));
}

// The values are wrong in form or even in shape, such as a mapping for title, yet the feed program
// must load the file, so that a mistake in a ballot setting does not take the room out of the
// feed.
TEST(VoteSettings, FeedServerIgnoresThem) {
  TempDir dir;
  auto got = loadConfig(dir.write("room.yaml",
                                  "room_id: a\nvoting_closes_at: someday\nresults: maybe\n"
                                  "proof: [x]\ntitle: {a: b}\n"),
                        Program::Roomfeed);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->RoomID, "a");
  EXPECT_FALSE(got->VotingClosesAt);
  EXPECT_FALSE(got->Title);
}

}  // namespace
}  // namespace roomconfig
