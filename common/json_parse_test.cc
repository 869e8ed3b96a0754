// Tests of the JSON parser: grammar, string decoding, source text and
// integers.
#include "common/json_parse.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_write.h"

namespace json {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

// One row of the accept and refuse tables. The text is a std::string so that a row can hold a NUL
// byte, and the name becomes part of the test's name, where googletest wants letters, digits and
// underscores without repeats in a table.
struct ParseCase {
  const char* name;
  std::string text;
  Trailing trailing;
  bool ok;
  std::string want;  // ok: the value's raw text; otherwise a part of the error
};

// Holds no state; it ties both tables below to the one test body.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Runs one row. The ASSERT on success or failure comes first because reading the value of a failed
// result, or the error of a good one, is not allowed.
TEST_P(ParseTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto v = parse(c.text, c.trailing);
  if (c.ok) {
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // Comparing raw shows where the parser stopped, which a check of the kind alone would miss.
    EXPECT_EQ(v->raw, c.want);
  } else {
    ASSERT_FALSE(v.has_value()) << "parsed as " << v->raw;
    // A substring is enough, so a row may leave out the offset or the offending character where
    // they don't matter.
    EXPECT_THAT(v.error().message(), HasSubstr(c.want));
  }
}

constexpr auto R = Trailing::Reject;
constexpr auto I = Trailing::Ignore;

// With Reject, raw must come back without the surrounding white space. The Ignore rows pin down
// where a value ends: "123abc" gives 123 and "01" gives 0, though "01" is refused in the next
// table because there the 1 counts as trailing text.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseTest,
    ::testing::Values(
        ParseCase{"empty_object", "{}", R, true, "{}"},
        ParseCase{"surrounding_space", " \t\r\n{}\n ", R, true, "{}"},
        ParseCase{"null", "null", R, true, "null"}, ParseCase{"empty_array", "[]", R, true, "[]"},
        ParseCase{"literals", "[true,false,null]", R, true, "[true,false,null]"},
        ParseCase{"zero", "0", R, true, "0"}, ParseCase{"minus_zero", "-0", R, true, "-0"},
        ParseCase{"number_forms", "[-12.5e+3,0.0,1E-2,7e9]", R, true, "[-12.5e+3,0.0,1E-2,7e9]"},
        ParseCase{"string", R"("a\"b")", R, true, R"("a\"b")"},
        ParseCase{"text_after_ignored", "{} x", I, true, "{}"},
        ParseCase{"garbage_after_ignored", "{}garbage", I, true, "{}"},
        ParseCase{"second_value_ignored", "{} {}", I, true, "{}"},
        ParseCase{"broken_second_value_ignored", "[1]{\"a\":", I, true, "[1]"},
        ParseCase{"number_ends_at_letter", "123abc", I, true, "123"},
        ParseCase{"leading_zero_ends_number", "01", I, true, "0"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Rows come in groups: missing or surplus text, commas and colons, syntax that other notations
// allow, numbers, literals, strings, and bytes that look like white space but aren't JSON's. Two
// rows use Ignore to show that it forgives what follows a value, not a value that is absent or cut
// off. The last row needs the s suffix, as a plain literal would end at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Refused, ParseTest,
    ::testing::Values(
        ParseCase{"empty", "", R, false, "unexpected end of JSON input"},
        ParseCase{"empty_ignore", "", I, false, "unexpected end of JSON input"},
        ParseCase{"white_space_only", " \n\t\r ", R, false, "unexpected end of JSON input"},
        ParseCase{"text_after", "{} x", R, false,
                  "invalid character 'x' after top-level value at offset 3"},
        ParseCase{"two_values", "{}{}", R, false, "invalid character '{' after top-level value"},
        ParseCase{"leading_zero", "01", R, false, "invalid character '1' after top-level value"},
        ParseCase{"leading_zero_in_array", "[01]", R, false,
                  "invalid character '1' after array element"},
        ParseCase{"trailing_comma_array", "[1,]", R, false,
                  "invalid character ']' looking for beginning of value"},
        ParseCase{"trailing_comma_object", R"({"a":1,})", R, false,
                  "invalid character '}' looking for beginning of object key string"},
        ParseCase{"comma_only_object", "{,}", R, false,
                  "looking for beginning of object key string"},
        ParseCase{"single_quotes", "{'a':1}", R, false,
                  "invalid character '\\'' looking for beginning of object key string"},
        ParseCase{"missing_colon", R"({"a" 1})", R, false,
                  "invalid character '1' after object key"},
        ParseCase{"missing_comma", R"({"a":1 "b":2})", R, false, "after object key:value pair"},
        ParseCase{"missing_array_comma", "[1 2]", R, false, "after array element"},
        ParseCase{"unclosed_object", R"({"a":1)", R, false, "unexpected end of JSON input"},
        ParseCase{"unclosed_array", "[1,", I, false, "unexpected end of JSON input"},
        ParseCase{"unclosed_string", R"("abc)", R, false, "unexpected end of JSON input"},
        ParseCase{"line_comment", "// c\n{}", R, false, "invalid character '/'"},
        ParseCase{"block_comment", "{/* c */}", R, false, "invalid character '/'"},
        ParseCase{"nan", "NaN", R, false, "invalid character 'N' looking for beginning of value"},
        ParseCase{"infinity", "-Infinity", R, false, "invalid character 'I' in numeric literal"},
        ParseCase{"plus_sign", "+1", R, false, "invalid character '+'"},
        ParseCase{"bare_point", ".5", R, false, "invalid character '.'"},
        ParseCase{"minus_alone", "-", R, false, "unexpected end of JSON input"},
        ParseCase{"point_without_digits", "1.", R, false, "unexpected end of JSON input"},
        ParseCase{"point_then_exponent", "[1.e5]", R, false,
                  "invalid character 'e' after decimal point in numeric literal"},
        ParseCase{"exponent_without_digits", "[1e+]", R, false,
                  "invalid character ']' in exponent of numeric literal"},
        ParseCase{"hex_number", "0x10", R, false, "invalid character 'x' after top-level value"},
        ParseCase{"short_literal", "tru", R, false, "unexpected end of JSON input"},
        ParseCase{"wrong_literal", "trux", R, false,
                  "invalid character 'x' in literal true (expecting 'e')"},
        ParseCase{"capital_literal", "Null", R, false, "invalid character 'N'"},
        ParseCase{"control_in_string", "\"a\x01\"", R, false,
                  "invalid character '\\x01' in string literal at offset 2"},
        ParseCase{"newline_in_string", "\"a\nb\"", R, false, "in string literal"},
        ParseCase{"bad_escape", R"("\x")", R, false, "invalid character 'x' in string escape code"},
        ParseCase{"bad_unicode_escape", R"("\u12g4")", R, false,
                  "invalid character 'g' in \\u hexadecimal character escape"},
        ParseCase{"bad_second_surrogate_escape", R"("\ud83d\uzzzz")", R, false,
                  "invalid character 'z' in \\u hexadecimal character escape"},
        ParseCase{"byte_order_mark", "\xef\xbb\xbf{}", R, false,
                  "invalid character '\\xef' looking for beginning of value"},
        ParseCase{"vertical_tab", "\v{}", R, false, "invalid character '\\x0b'"},
        ParseCase{"form_feed", "{}\f", R, false, "after top-level value"},
        ParseCase{"nul_byte_after", "{}\0"s, R, false, "after top-level value"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// One string literal and the text it must decode to. `want` is a std::string because a decoded
// text may contain a NUL, as in the nul_escape row.
struct StringCase {
  const char* name;
  std::string literal;  // the JSON string literal, quotes included
  std::string want;     // the decoded text
};

// A separate fixture, since its rows carry a different parameter type.
class StringTest : public ::testing::TestWithParam<StringCase> {};

// Parses each literal twice, as a top-level value and as a member name, so both uses of the string
// reader are held to the same result.
TEST_P(StringTest, Decodes) {
  const auto& c = GetParam();
  auto v = parse(c.literal, Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->kind, Kind::String);
  EXPECT_EQ(v->string, c.want);
  // For a string value raw includes the quotes, so it equals the whole literal.
  EXPECT_EQ(v->raw, c.literal);
  // Member names are decoded the same way.
  const std::string object = "{" + c.literal + ":0}";  // views point into it
  auto o = parse(object, Trailing::Reject);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  ASSERT_EQ(o->members.size(), 1u);
  EXPECT_EQ(o->members[0].name, c.want);
  // A rawName has no quotes, unlike raw, so the first and last byte are cut off before comparing.
  EXPECT_EQ(o->members[0].rawName, c.literal.substr(1, c.literal.size() - 2));
}

// The UTF-8 bytes of U+FFFD, which stands in for whatever can't be decoded.
const std::string kFffd = "\xef\xbf\xbd";

// The surrogate rows cover halves that are alone, followed by other text, or followed by a pair
// that must still be joined. The rows with broken UTF-8 fix the number of replacements at one for
// each bad byte: a three-byte sequence cut to two bytes gives two, an encoded surrogate gives
// three, and a sequence above U+10FFFF gives four. A raw 0x7F passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Strings, StringTest,
    ::testing::Values(StringCase{"empty", R"("")", ""}, StringCase{"plain", R"("hello")", "hello"},
                      StringCase{"short_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                      StringCase{"unicode_escapes", R"("\u0041\u00e9\u20AC")", "Aé€"},
                      StringCase{"nul_escape", R"("a\u0000b")", "a\0b"s},
                      StringCase{"surrogate_pair", R"("\ud83d\ude00")", "😀"},
                      StringCase{"lone_high_surrogate", R"("\ud83d")", kFffd},
                      StringCase{"lone_low_surrogate", R"("\ude00x")", kFffd + "x"},
                      StringCase{"high_then_letter", R"("\ud83dx")", kFffd + "x"},
                      StringCase{"high_then_other_escape", R"("\ud83d\u0041")", kFffd + "A"},
                      StringCase{"high_high_low", R"("\ud83d\ud83d\ude00")", kFffd + "😀"},
                      StringCase{"raw_non_ascii", "\"Grüße 😀 \x7f\"", "Grüße 😀 \x7f"},
                      StringCase{"lone_continuation", "\"a\x80z\"", "a" + kFffd + "z"},
                      StringCase{"truncated_three_byte", "\"\xe2\x82\"", kFffd + kFffd},
                      StringCase{"overlong", "\"\xc0\xaf\"", kFffd + kFffd},
                      StringCase{"surrogate_bytes", "\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},
                      StringCase{"above_max", "\"\xf4\x90\x80\x80\"",
                                 kFffd + kFffd + kFffd + kFffd},
                      StringCase{"ff_byte", "\"\xff\"", kFffd},
                      StringCase{"bad_byte_and_escape", "\"\xff\\n\xc3\xa9\"", kFffd + "\né"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Uses uneven spacing, an escaped member name and an unusual number spelling, so any normalizing
// of the source text would show up as a difference.
TEST(ParserTest, KeepsSourceTextOfEveryValue) {
  const std::string text =
      " { \"a\" : [ 1 , {\"b\" : null} ] ,\n \"c\\u006fntent\":\"x\\u0041\", \"n\": 1.50E+2 } ";
  auto v = parse(text, Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The text has one space before the object and one after it; raw must drop just those two and
  // keep the spacing inside.
  EXPECT_EQ(v->raw, text.substr(1, text.size() - 2));
  ASSERT_EQ(v->members.size(), 3u);
  const Member& a = v->members[0];
  EXPECT_EQ(a.value.raw, "[ 1 , {\"b\" : null} ]");
  ASSERT_EQ(a.value.items.size(), 2u);
  // The space between the 1 and the comma is not part of the number.
  EXPECT_EQ(a.value.items[0].number, "1");
  EXPECT_EQ(a.value.items[1].raw, "{\"b\" : null}");
  EXPECT_TRUE(a.value.items[1].members[0].value.isNull());
  const Member& c = v->members[1];
  EXPECT_EQ(c.rawName, "c\\u006fntent");  // escapes not decoded
  EXPECT_EQ(c.name, "content");
  EXPECT_EQ(c.value.raw, "\"x\\u0041\"");
  EXPECT_EQ(c.value.string, "xA");
  // The trailing zero, the capital E and the plus sign survive because number is a view of the
  // source, not a converted value.
  EXPECT_EQ(v->members[2].value.number, "1.50E+2");
  EXPECT_EQ(v->members[2].value.raw, "1.50E+2");
}

// A repeated name neither replaces the earlier member nor is refused; choosing between the two is
// left to whoever reads the members.
TEST(ParserTest, KeepsRepeatedMembersInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":3})", Trailing::Reject);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "a");
  EXPECT_EQ(v->members[1].name, "b");
  EXPECT_EQ(v->members[2].value.number, "3");
}

// Builds `depth` openings around a 1 and closes them again: nested(2, "[", "]") is "[[1]]". One
// opening may hold several containers, and then each repeat adds that many levels.
std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Tests both sides of the limit of 512 open containers, where objects and arrays count alike.
TEST(ParserTest, DepthIsBounded) {
  EXPECT_TRUE(parse(nested(512, "[", "]"), Trailing::Reject).has_value());
  // Each repeat opens an object and an array, so 256 repeats make exactly 512 levels.
  EXPECT_TRUE(parse(nested(256, "{\"a\":[", "]}"), Trailing::Reject).has_value());
  // 257 repeats of the pair make 514 levels. The million brackets are never closed, yet the error
  // must be about depth, because parsing stops at bracket 513 and does not run on to the end of
  // the text.
  for (const std::string& text : {nested(513, "[", "]"), nested(257, "{\"a\":[", "]}"),
                                  std::string(1000000, '['), nested(200000, "{\"a\":", "}")}) {
    auto v = parse(text, Trailing::Ignore);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().message(), HasSubstr("exceeded max depth"));
  }
}

// Writes a large document, parses it and compares the parts. The parser reuses its lists between
// siblings, so an element left behind or put in the wrong list would change a size or a value
// here.
TEST(ParserTest, ReadsBackWhatTheWriterWrites) {
  // Many sibling objects and arrays at several levels: every element must land
  // in its own container.
  Writer w;
  w.beginObject();
  w.key("users");
  w.beginObject();
  for (int i = 0; i < 2000; ++i) {
    w.key("@user" + std::to_string(i) + ":example.org");
    w.beginObject();
    w.key("display_name");
    // Mixes non-ASCII text, a newline, a quote, a backslash and a control character, so the name
    // must pass through escaping and decoding unharmed.
    w.string("Ünïcödé <" + std::to_string(i) + ">\n\"\\\x01");
    w.key("tags");
    w.beginArray();
    // Gives 0 to 3 inner arrays in turn, so empty arrays alternate with filled ones at the same
    // depth.
    for (int j = 0; j < i % 4; ++j) {
      w.beginArray();
      // i * 10 + j differs for every inner array, so an element that ended up under another user
      // would be noticed.
      w.integer(i * 10 + j);
      w.endArray();
    }
    w.endArray();
    w.key("number_of_posts");
    w.integer(-i);
    w.endObject();
  }
  w.endObject();
  w.key("most_recent_post");
  // The smallest 64-bit integer has no positive counterpart, so it would break code that reads the
  // digits first and negates afterwards.
  w.integer(std::numeric_limits<int64_t>::min());
  w.endObject();

  auto v = parse(w.str(), Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->members.size(), 2u);
  const Value& users = v->members[0].value;
  ASSERT_EQ(users.members.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    // Finding user i at index i also proves that document order is kept.
    const Member& m = users.members[static_cast<size_t>(i)];
    ASSERT_EQ(m.name, "@user" + std::to_string(i) + ":example.org");
    ASSERT_EQ(m.value.members.size(), 3u);
    EXPECT_EQ(m.value.members[0].value.string, "Ünïcödé <" + std::to_string(i) + ">\n\"\\\x01");
    const Value& tags = m.value.members[1].value;
    ASSERT_EQ(tags.items.size(), static_cast<size_t>(i % 4));
    for (int j = 0; j < i % 4; ++j) {
      ASSERT_EQ(tags.items[static_cast<size_t>(j)].items.size(), 1u);
      // toInt64 returns a Result, which equals a plain number only when it holds a value; a failed
      // conversion therefore fails the check as well.
      EXPECT_EQ(toInt64(tags.items[static_cast<size_t>(j)].items[0]), i * 10 + j);
    }
    EXPECT_EQ(toInt64(m.value.members[2].value), -i);
  }
  EXPECT_EQ(toInt64(v->members[1].value), std::numeric_limits<int64_t>::min());
}

// Sends the same bytes down two ways, straight into the parser and through appendString first, and
// expects equal text. If the two sides repaired invalid UTF-8 differently, a text would change
// depending on which of them saw it first. The last sample is valid and must agree too.
TEST(ParserTest, InvalidUtf8ReadsLikeTheWriterRepairsIt) {
  for (const std::string& s : {"a\x80z"s, "\xe2\x82"s, "\xc0\xaf"s, "\xed\xa0\x80"s,
                               "\xf4\x90\x80\x80"s, "\xff\xfe"s, "ok 😀"s}) {
    std::string written;
    appendString(written, s);
    // Plain quotes suffice here, as none of the samples contains a quote, a backslash or a control
    // character.
    const std::string literal = "\"" + s + "\"";
    auto direct = parse(literal, Trailing::Reject);
    auto viaWriter = parse(written, Trailing::Reject);
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(viaWriter.has_value());
    EXPECT_EQ(direct->string, viaWriter->string);
  }
}

// `want` is compared only when `ok` is true; the refused rows hold a 0 there as filler.
struct IntCase {
  const char* text;
  bool ok;
  int64_t want;
};

// All rows are valid JSON, so parse() must succeed and a refusal has to come from toInt64. The
// rows take both ends of the signed 64-bit range and the first number beyond each. 1.0 and 1e0 are
// whole numbers in value but are refused for how they are written, and the string "1" is refused
// for its kind.
TEST(ToInt64Test, ExactRange) {
  const IntCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"100000000000000000000000", false, 0},
      {"1.0", false, 0},
      {"1e0", false, 0},
      {"1E2", false, 0},
      {"-5.5", false, 0},
      {"\"1\"", false, 0},
      {"null", false, 0},
      {"[1]", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, Trailing::Reject);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto n = toInt64(*v);
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    // The EXPECT above does not stop the loop, so n is checked again before it is read.
    if (c.ok && n) {
      EXPECT_EQ(*n, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace json
