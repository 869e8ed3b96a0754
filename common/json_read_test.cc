// Tests of the JSON reader: grammar, string decoding, source text, integers,
// case folding and lenient object decoding.
#include "common/json_read.h"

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

struct ParseCase {
  const char* name;
  std::string text;
  Trailing trailing;
  bool ok;
  std::string want;  // ok: the value's raw text; otherwise a part of the error
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto v = parse(c.text, c.trailing);
  if (c.ok) {
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->raw, c.want);
  } else {
    ASSERT_FALSE(v.has_value()) << "parsed as " << v->raw;
    EXPECT_THAT(v.error().message(), HasSubstr(c.want));
  }
}

constexpr auto R = Trailing::Reject;
constexpr auto I = Trailing::Ignore;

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

struct StringCase {
  const char* name;
  std::string literal;  // the JSON string literal, quotes included
  std::string want;     // the decoded text
};

class StringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTest, Decodes) {
  const auto& c = GetParam();
  auto v = parse(c.literal, Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->kind, Kind::String);
  EXPECT_EQ(v->string, c.want);
  EXPECT_EQ(v->raw, c.literal);
  // Member names are decoded the same way.
  const std::string object = "{" + c.literal + ":0}";  // views point into it
  auto o = parse(object, Trailing::Reject);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  ASSERT_EQ(o->members.size(), 1u);
  EXPECT_EQ(o->members[0].name, c.want);
  EXPECT_EQ(o->members[0].rawName, c.literal.substr(1, c.literal.size() - 2));
}

const std::string kFffd = "\xef\xbf\xbd";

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

TEST(ParserTest, KeepsSourceTextOfEveryValue) {
  const std::string text =
      " { \"a\" : [ 1 , {\"b\" : null} ] ,\n \"c\\u006fntent\":\"x\\u0041\", \"n\": 1.50E+2 } ";
  auto v = parse(text, Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->raw, text.substr(1, text.size() - 2));
  ASSERT_EQ(v->members.size(), 3u);
  const Member& a = v->members[0];
  EXPECT_EQ(a.value.raw, "[ 1 , {\"b\" : null} ]");
  ASSERT_EQ(a.value.items.size(), 2u);
  EXPECT_EQ(a.value.items[0].number, "1");
  EXPECT_EQ(a.value.items[1].raw, "{\"b\" : null}");
  EXPECT_TRUE(a.value.items[1].members[0].value.isNull());
  const Member& c = v->members[1];
  EXPECT_EQ(c.rawName, "c\\u006fntent");  // escapes not decoded
  EXPECT_EQ(c.name, "content");
  EXPECT_EQ(c.value.raw, "\"x\\u0041\"");
  EXPECT_EQ(c.value.string, "xA");
  EXPECT_EQ(v->members[2].value.number, "1.50E+2");
  EXPECT_EQ(v->members[2].value.raw, "1.50E+2");
}

TEST(ParserTest, KeepsRepeatedMembersInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":3})", Trailing::Reject);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "a");
  EXPECT_EQ(v->members[1].name, "b");
  EXPECT_EQ(v->members[2].value.number, "3");
}

std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParserTest, DepthIsBounded) {
  EXPECT_TRUE(parse(nested(512, "[", "]"), Trailing::Reject).has_value());
  EXPECT_TRUE(parse(nested(256, "{\"a\":[", "]}"), Trailing::Reject).has_value());
  for (const std::string& text : {nested(513, "[", "]"), nested(257, "{\"a\":[", "]}"),
                                  std::string(1000000, '['), nested(200000, "{\"a\":", "}")}) {
    auto v = parse(text, Trailing::Ignore);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().message(), HasSubstr("exceeded max depth"));
  }
}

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
    w.string("Ünïcödé <" + std::to_string(i) + ">\n\"\\\x01");
    w.key("tags");
    w.beginArray();
    for (int j = 0; j < i % 4; ++j) {
      w.beginArray();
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
  w.integer(std::numeric_limits<int64_t>::min());
  w.endObject();

  auto v = parse(w.str(), Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->members.size(), 2u);
  const Value& users = v->members[0].value;
  ASSERT_EQ(users.members.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const Member& m = users.members[static_cast<size_t>(i)];
    ASSERT_EQ(m.name, "@user" + std::to_string(i) + ":example.org");
    ASSERT_EQ(m.value.members.size(), 3u);
    EXPECT_EQ(m.value.members[0].value.string, "Ünïcödé <" + std::to_string(i) + ">\n\"\\\x01");
    const Value& tags = m.value.members[1].value;
    ASSERT_EQ(tags.items.size(), static_cast<size_t>(i % 4));
    for (int j = 0; j < i % 4; ++j) {
      ASSERT_EQ(tags.items[static_cast<size_t>(j)].items.size(), 1u);
      EXPECT_EQ(toInt64(tags.items[static_cast<size_t>(j)].items[0]), i * 10 + j);
    }
    EXPECT_EQ(toInt64(m.value.members[2].value), -i);
  }
  EXPECT_EQ(toInt64(v->members[1].value), std::numeric_limits<int64_t>::min());
}

TEST(ParserTest, InvalidUtf8ReadsLikeTheWriterRepairsIt) {
  for (const std::string& s : {"a\x80z"s, "\xe2\x82"s, "\xc0\xaf"s, "\xed\xa0\x80"s,
                               "\xf4\x90\x80\x80"s, "\xff\xfe"s, "ok 😀"s}) {
    std::string written;
    appendString(written, s);
    const std::string literal = "\"" + s + "\"";
    auto direct = parse(literal, Trailing::Reject);
    auto viaWriter = parse(written, Trailing::Reject);
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(viaWriter.has_value());
    EXPECT_EQ(direct->string, viaWriter->string);
  }
}

struct IntCase {
  const char* text;
  bool ok;
  int64_t want;
};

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
    if (c.ok && n) {
      EXPECT_EQ(*n, c.want) << c.text;
    }
  }
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"K", "k", true},
      {"K", "\u212a", true},  // KELVIN SIGN
      {"k", "\u212a", true},
      {"\u212aind", "KIND", true},
      {"s", "\u017f", true},  // LATIN SMALL LETTER LONG S
      {"display_name", "DISPLAY_NAME", true},
      {"Display_Name", "display_name", true},
      {"Ärger", "äRGER", true},
      {"ΣΑΣ", "σας", true},
      {"Straße", "STRASSE", false},  // full folding would match; simple does not
      {"display_name", "display-name", false},
      {"a", "ab", false},
      {"ab", "a", false},
      {"\xff", "\xff", true},
      {"\xff", "\xc3\xbf", false},  // a bad byte is not U+00FF
      {"\xc3", "\xc3\x83", false},
      {"\xe2\x84", "\xe2\x84\xaa", false},
      {"@", "`", false},  // ASCII neighbours of the letters
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// A record like the request bodies the handlers decode.
struct Request {
  std::string DisplayName = "unset";
  int64_t CreatedAt = -1;
  std::string SignedEvent;
};

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  std::string error;  // a part of the error when !ok
  Request want;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const auto& c = GetParam();
  auto v = parse(c.body, Trailing::Reject);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  Request r;
  auto s = decodeObject(
      *v, {textField("display_name", r.DisplayName), intField("created_at", r.CreatedAt),
           rawField("signed_event", r.SignedEvent)});
  if (!c.ok) {
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(r.DisplayName, c.want.DisplayName);
  EXPECT_EQ(r.CreatedAt, c.want.CreatedAt);
  EXPECT_EQ(r.SignedEvent, c.want.SignedEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTest,
    ::testing::Values(
        DecodeCase{"empty_object", "{}", true, "", {}},
        DecodeCase{"top_level_null", "null", true, "", {}},
        DecodeCase{"array", "[]", false, "json: cannot unmarshal array into an object", {}},
        DecodeCase{"string", R"("{}")", false, "cannot unmarshal string", {}},
        DecodeCase{"number", "1", false, "cannot unmarshal number", {}},
        DecodeCase{"all_fields",
                   R"({"display_name":"Ann","created_at":17,"signed_event":{"k":1}})",
                   true,
                   "",
                   {"Ann", 17, R"({"k":1})"}},
        DecodeCase{"unknown_keys_ignored",
                   R"({"x":[1,{"y":2}],"display_name":"A","z":null})",
                   true,
                   "",
                   {"A", -1, ""}},
        DecodeCase{"repeated_key_last_wins",
                   R"({"display_name":"a","display_name":"b"})",
                   true,
                   "",
                   {"b", -1, ""}},
        DecodeCase{
            "case_insensitive", R"({"DISPLAY_NAME":"a","Created_At":2})", true, "", {"a", 2, ""}},
        DecodeCase{"exact_then_folded_last_wins",
                   R"({"display_name":"a","Display_Name":"b"})",
                   true,
                   "",
                   {"b", -1, ""}},
        DecodeCase{"folded_then_exact_last_wins",
                   R"({"Display_Name":"b","display_name":"a"})",
                   true,
                   "",
                   {"a", -1, ""}},
        DecodeCase{"kelvin_sign",
                   "{\"display_name\":\"x\",\"\u212aey\":1,"
                   "\"cr\\u0065ated_at\":5}",
                   true,
                   "",
                   {"x", 5, ""}},
        DecodeCase{"null_leaves_field",
                   R"({"display_name":null,"created_at":null})",
                   true,
                   "",
                   {"unset", -1, ""}},
        DecodeCase{"null_after_value_leaves_it",
                   R"({"display_name":"a","display_name":null})",
                   true,
                   "",
                   {"a", -1, ""}},
        DecodeCase{"raw_null", R"({"signed_event":null})", true, "", {"unset", -1, "null"}},
        DecodeCase{"raw_keeps_white_space",
                   "{\"signed_event\": { \"a\" : [ 1 ,2 ] } }",
                   true,
                   "",
                   {"unset", -1, "{ \"a\" : [ 1 ,2 ] }"}},
        DecodeCase{"raw_string",
                   R"({"signed_event":"{\"id\":1}"})",
                   true,
                   "",
                   {"unset", -1, R"("{\"id\":1}")"}},
        DecodeCase{"int64_min",
                   R"({"created_at":-9223372036854775808})",
                   true,
                   "",
                   {"unset", std::numeric_limits<int64_t>::min(), ""}},
        DecodeCase{"invalid_utf8_text",
                   "{\"display_name\":\"a\xff\"}",
                   true,
                   "",
                   {"a\xef\xbf\xbd", -1, ""}},
        DecodeCase{"number_for_text",
                   R"({"display_name":1})",
                   false,
                   "json: cannot unmarshal number into field display_name of type string",
                   {}},
        DecodeCase{"object_for_text",
                   R"({"display_name":{}})",
                   false,
                   "json: cannot unmarshal object into field display_name of type string",
                   {}},
        DecodeCase{"string_for_int",
                   R"({"created_at":"1"})",
                   false,
                   "json: cannot unmarshal string into field created_at of type int64",
                   {}},
        DecodeCase{"bool_for_int",
                   R"({"CREATED_AT":true})",
                   false,
                   "json: cannot unmarshal bool into field created_at of type int64",
                   {}},
        DecodeCase{"fraction",
                   R"({"created_at":1.0})",
                   false,
                   "json: cannot unmarshal number 1.0 into field created_at of type int64",
                   {}},
        DecodeCase{"exponent", R"({"created_at":1e0})", false, "number 1e0", {}},
        DecodeCase{"too_big",
                   R"({"created_at":9223372036854775808})",
                   false,
                   "number 9223372036854775808",
                   {}},
        DecodeCase{"too_small",
                   R"({"created_at":-9223372036854775809})",
                   false,
                   "number -9223372036854775809",
                   {}},
        DecodeCase{"wrong_kind_after_good_fields",
                   R"({"display_name":"a","created_at":[]})",
                   false,
                   "cannot unmarshal array into field created_at",
                   {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A body's own rule decides null; every other refusal is the same under both.
TEST(DecodeBodyTest, NullFollowsTheEndpointsRule) {
  struct Case {
    std::string body;
    std::string invalid;    // the error under NullBody::Invalid, "" when it decodes
    std::string noMembers;  // the error under NullBody::NoMembers, "" when it decodes
    std::string name;       // the decoded display_name when it decodes
  };
  const Case cases[] = {
      {"null", "json: cannot unmarshal null into an object", "", "unset"},
      {" null\n", "json: cannot unmarshal null into an object", "", "unset"},
      {R"({"display_name":"Ann"})", "", "", "Ann"},
      {R"({"display_name":null})", "", "", "unset"},
      {"{}", "", "", "unset"},
      {"", "unexpected end of JSON input", "unexpected end of JSON input", ""},
      {" ", "unexpected end of JSON input", "unexpected end of JSON input", ""},
      {"null null", "after top-level value", "after top-level value", ""},
      {"{} x", "after top-level value", "after top-level value", ""},
      {"nul", "unexpected end of JSON input", "unexpected end of JSON input", ""},
      {"[]", "cannot unmarshal array into an object", "cannot unmarshal array into an object", ""},
      {R"("{}")", "cannot unmarshal string", "cannot unmarshal string", ""},
      {"0", "cannot unmarshal number", "cannot unmarshal number", ""},
      {R"({"display_name":1})", "into field display_name of type string",
       "into field display_name of type string", ""},
  };
  for (const auto& c : cases) {
    for (NullBody rule : {NullBody::Invalid, NullBody::NoMembers}) {
      const std::string& want = rule == NullBody::Invalid ? c.invalid : c.noMembers;
      std::string name = "unset";
      Status s = decodeBody(c.body, rule, {textField("display_name", name)});
      if (want.empty()) {
        EXPECT_TRUE(s.has_value()) << c.body << ": " << s.error().message();
        EXPECT_EQ(name, c.name) << c.body;
      } else {
        ASSERT_FALSE(s.has_value()) << c.body;
        EXPECT_THAT(s.error().message(), HasSubstr(want)) << c.body;
      }
    }
  }
}

TEST(DecodeObjectTest, ExactNamePreferredOverFoldedOne) {
  // Two fields that fold alike: an exact name goes to its own field, any other
  // spelling to the first field that folds alike.
  std::string lower, upper;
  auto decode = [&](std::string_view body) {
    lower = upper = "";
    auto v = parse(body, Trailing::Reject);
    EXPECT_TRUE(v.has_value());
    return decodeObject(*v, {textField("name", lower), textField("NAME", upper)});
  };
  ASSERT_TRUE(decode(R"({"NAME":"x","Name":"y"})"));
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(lower, "y");
  ASSERT_TRUE(decode(R"({"Name":"y","NAME":"x","name":"z"})"));
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(lower, "z");
}

TEST(DecodeObjectTest, CustomFieldSeesNullOnlyWhenItAsks) {
  int calls = 0;
  auto v = parse(R"({"a":null,"b":null,"a":[1]})", Trailing::Reject);
  ASSERT_TRUE(v.has_value());
  std::vector<Kind> seen;
  auto s = decodeObject(*v, {Field{"a",
                                   [&](const Value& x) -> Status {
                                     seen.push_back(x.kind);
                                     ++calls;
                                     return {};
                                   }},
                             Field{"b",
                                   [&](const Value& x) -> Status {
                                     if (x.isNull())
                                       return std::unexpected(typeError(x, "b", "list"));
                                     return {};
                                   },
                                   true}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal null into field b of type list");
  EXPECT_EQ(calls, 0);  // stopped at "b", and the null "a" never reached its field
}

}  // namespace
}  // namespace json
