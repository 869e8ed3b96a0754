// Tests of reading JSON into records: case folding, lenient object decoding
// and request bodies.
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

// The rows cover both paths of equalFold. Pure ASCII pairs stay in the bytewise loop, while a
// non-ASCII byte on either side sends the pair through foldKey. "@" and "`" are 0x40 and 0x60, the
// same distance apart as "A" and "a", so a comparison that merely ignored bit 0x20 would wrongly
// match them. The final sigma in "σας" matches because it folds to the ordinary small sigma.
// Identical strings, such as the two "\xff", return at the first equality test and never reach
// foldKey.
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
    // The swapped call checks symmetry, since each side is decoded with its own index and either
    // one may hold the longer encoding.
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// A record like the request bodies the handlers decode.
struct Request {
  // The starting values differ from what the bodies store, so a field that was left alone can be
  // told from one that was written. SignedEvent starts empty, which a raw null, stored as the text
  // "null", cannot be confused with.
  std::string DisplayName = "unset";
  int64_t CreatedAt = -1;
  std::string SignedEvent;
};

// The name becomes part of the test's name, so it must be unique in the suite and use only
// letters, digits and underscores. When ok is false, want is not looked at.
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
  // Every body in the table has to parse, including those expected to fail, so that a refusal
  // below comes from decodeObject and not from the parser.
  ASSERT_TRUE(v.has_value()) << v.error().message();
  Request r;
  // The fields refer to members of r, which outlives the call, and their names are views of string
  // literals.
  auto s = decodeObject(
      *v, {textField("display_name", r.DisplayName), intField("created_at", r.CreatedAt),
           rawField("signed_event", r.SignedEvent)});
  if (!c.ok) {
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    // After a failure the record is not compared, because members before the bad one may already
    // have been stored.
    return;
  }
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // All three fields are compared each time, so a case that sets one of them also proves that the
  // others kept their starting values.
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
  // Only the two rows whose body is a bare null, with or without white space around it, differ
  // between the rules. A null member inside an object decodes under both, because the rule looks
  // at the top-level value alone. "null null" fails under both as well, since parsing comes before
  // the null check.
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
      // A fresh name for each rule keeps a value stored under the first from passing for a result
      // of the second.
      std::string name = "unset";
      Status s = decodeBody(c.body, rule, {textField("display_name", name)});
      if (want.empty()) {
        // The message after << is built only when the expectation fails, so error() is not called
        // on a successful status.
        EXPECT_TRUE(s.has_value()) << c.body << ": " << s.error().message();
        EXPECT_EQ(name, c.name) << c.body;
      } else {
        // This has to be an ASSERT: the next line reads the error, which a successful status does
        // not have.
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
    // Both outputs are cleared so that nothing from the previous body can satisfy the checks after
    // the next one.
    lower = upper = "";
    auto v = parse(body, Trailing::Reject);
    // ASSERT_TRUE cannot be used here, because it returns without a value and this lambda returns
    // a Status.
    EXPECT_TRUE(v.has_value());
    return decodeObject(*v, {textField("name", lower), textField("NAME", upper)});
  };
  // "NAME" matches the second field exactly. "Name" matches neither exactly, so it goes to "name",
  // the first in the list that folds alike. With a folded search alone, both members would land in
  // lower and upper would stay empty.
  ASSERT_TRUE(decode(R"({"NAME":"x","Name":"y"})"));
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(lower, "y");
  // Here lower is written twice, first with "y" through folding and then with "z" through the
  // exact name, so document order decides and an exact match has no lasting priority over a folded
  // one.
  ASSERT_TRUE(decode(R"({"Name":"y","NAME":"x","name":"z"})"));
  EXPECT_EQ(upper, "x");
  EXPECT_EQ(lower, "z");
}

TEST(DecodeObjectTest, CustomFieldSeesNullOnlyWhenItAsks) {
  int calls = 0;
  // The order of members matters. The first "a" is null and is skipped, "b" then fails, and the
  // last "a" holds a list that its field would accept if the walk went on.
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
                                     // This field asks for null and then refuses it, which shows
                                     // that the null reached assign and that an error from a
                                     // custom field is passed on unchanged.
                                     if (x.isNull())
                                       return std::unexpected(typeError(x, "b", "list"));
                                     return {};
                                   },
                                   true}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal null into field b of type list");
  // A count of 1 would mean that the null "a" was delivered or that the walk continued past the
  // error to the second "a".
  EXPECT_EQ(calls, 0);  // stopped at "b", and the null "a" never reached its field
}

}  // namespace
}  // namespace json
