// Tests of the JSON writer: escaping, UTF-8 repair, integers, commas.
#include "common/json_write.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace json {
namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;  // without the surrounding quotes
};

class AppendStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(AppendStringTest, Escapes) {
  const auto& c = GetParam();
  std::string out = "x";  // appends, never replaces
  appendString(out, c.in);
  EXPECT_EQ(out, "x\"" + c.want + "\"");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Strings, AppendStringTest,
    ::testing::Values(EscapeCase{"empty", "", ""},
                      EscapeCase{"plain", "Hello, world! 123 ~/'`", "Hello, world! 123 ~/'`"},
                      EscapeCase{"quote_backslash", R"(a"b\c)", R"(a\"b\\c)"},
                      EscapeCase{"short_escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
                      EscapeCase{"other_controls", "\x01\x1f\x0b\x1b"s,
                                 R"(\u0001\u001f\u000b\u001b)"},
                      EscapeCase{"nul", "a\0b"s, R"(a\u0000b)"},
                      EscapeCase{"del_unescaped", "\x7f", "\x7f"},
                      EscapeCase{"solidus_unescaped", "a/b", "a/b"},
                      EscapeCase{"html", "<script>&amp;</script>",
                                 R"(\u003cscript\u003e\u0026amp;\u003c/script\u003e)"},
                      EscapeCase{"line_separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
                      EscapeCase{"near_line_separators", "\u2027\u202a", "\u2027\u202a"},
                      EscapeCase{"non_ascii_kept", "Grüße, Ελλάδα, 日本", "Grüße, Ελλάδα, 日本"},
                      EscapeCase{"emoji_kept", "vote 🗳️ 😀", "vote 🗳️ 😀"},
                      EscapeCase{"max_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                      EscapeCase{"lone_continuation", "a\x80z", R"(a\ufffdz)"},
                      EscapeCase{"truncated_three_byte", "a\xe2\x82z", R"(a\ufffd\ufffdz)"},
                      EscapeCase{"truncated_at_end", "a\xe2\x82", R"(a\ufffd\ufffd)"},
                      EscapeCase{"overlong", "\xc0\xaf", R"(\ufffd\ufffd)"},
                      EscapeCase{"overlong_three_byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
                      EscapeCase{"above_max", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
                      EscapeCase{"ff_byte", "\xff", R"(\ufffd)"},
                      EscapeCase{"bad_then_good", "\xff\xc3\xa9<", R"(\ufffdé\u003c)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Long plain runs are copied eight bytes at a time: a byte that needs care
// must be caught at every position of such a run, and come out the same as
// when it stands alone.
TEST(AppendStringTest, EveryByteAtEveryPositionOfALongRun) {
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    appendString(alone, std::string(1, static_cast<char>(b)));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at < 24; ++at) {
      std::string in(24, 'a');
      in[at] = static_cast<char>(b);
      std::string out;
      appendString(out, in);
      ASSERT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(23 - at, 'a') + "\"")
          << "byte " << b << " at " << at;
    }
  }
  // Multi-byte characters across the eight-byte boundaries.
  const std::string text =
      "1234567é12345670\u2028abcdefg😀xyz\xff"
      "abcdefgh<";
  std::string out;
  appendString(out, text);
  EXPECT_EQ(out, "\"1234567é12345670\\u2028abcdefg😀xyz\\ufffdabcdefgh\\u003c\"");
}

// Plain ASCII is recognized eight bytes at a time, the last eight of a text
// overlapping the words before them: every byte at every position of texts
// of every length up to three words is judged as appendString treats it.
TEST(IsPlainAsciiTest, EveryByteAtEveryPositionOfEveryLength) {
  EXPECT_TRUE(isPlainAscii(""));
  for (size_t length = 1; length <= 24; ++length) {
    EXPECT_TRUE(isPlainAscii(std::string(length, '~'))) << length;
    for (size_t at = 0; at < length; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string in(length, 'a');
        in[at] = static_cast<char>(b);
        std::string out;
        appendString(out, in);
        const bool kept = b < 0x80 && out == "\"" + in + "\"";
        ASSERT_EQ(isPlainAscii(in), kept) << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
}

// The writing rules applied one character at a time, the plain way: what the
// bulk writer must produce for any input.
std::string escapedByRule(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const Rune r = decodeRune(p, end);
    const char32_t c = r.code;
    if (!r.valid) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      out += '\\';
      out += "btnfr"[std::string_view("\b\t\n\f\r").find(static_cast<char>(c))];
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(r.length));
    }
    p += r.length;
  }
  return out;
}

// Long texts: runs of plain bytes and of multi-byte characters of every
// length between the bytes that need an escape, at the start, the end and
// back to back, so each run is cut exactly where it ends.
TEST(AppendStringTest, LongRunsBetweenEscapes) {
  const std::string kilobyte(1024, 'x');
  const std::string wide = "é日😀";  // two, three and four bytes
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"plain_kilobyte", kilobyte},
      {"escape_first_and_last", "<" + kilobyte + ">"},
      {"escapes_back_to_back", kilobyte + "\"\\\n\x01<>&\u2028\u2029\xff" + kilobyte},
      {"wide_run", wide + wide + wide + kilobyte + wide},
      {"wide_then_escape", wide + "&" + wide + "\xc3" + wide},
      {"separator_inside_wide_run", wide + "\u2028" + wide + "\u2029"},
      {"every_ninth_byte",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += std::string(8, 'a' + i % 26) + "\"<\t\x7f"[i % 4];
         return s;
       }()},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    appendString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + escapedByRule(c.in) + "\"") << c.name;
  }
}

// Random texts drawn from bytes that stress the scanner: every escaped byte,
// lead and continuation bytes (so both valid and broken UTF-8), plain ASCII.
TEST(AppendStringTest, RandomTextsFollowTheRules) {
  const std::string alphabet =
      "ab \"\\<>&\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\xe2\x80\xa8\xa9\xf0\x9f\x98\x80\xed\xa0\xc0\xff"s;
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 80, '\0');
    for (char& ch : in) ch = alphabet[rng() % alphabet.size()];
    std::string out;
    appendString(out, in);
    ASSERT_EQ(out, "\"" + escapedByRule(in) + "\"") << ::testing::PrintToString(in);
  }
}

TEST(AppendIntegerTest, Extremes) {
  for (auto [n, want] : {std::pair<int64_t, const char*>{0, "0"},
                         {-1, "-1"},
                         {1700000000, "1700000000"},
                         {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
                         {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}}) {
    std::string out;
    appendInteger(out, n);
    EXPECT_EQ(out, want);
  }
}

// An integer goes straight into the string, which keeps exactly its digits:
// after text already there, at the very end of a reserved capacity, and one
// after another.
TEST(AppendIntegerTest, AppendsOnlyTheDigits) {
  std::string out = "n=";
  appendInteger(out, -42);
  EXPECT_EQ(out, "n=-42");
  std::string tight;
  tight.reserve(3);
  tight = "ab";
  appendInteger(tight, 7);
  EXPECT_EQ(tight, "ab7");
  std::string many;
  for (int64_t n : {int64_t{1}, int64_t{-10}, std::numeric_limits<int64_t>::min(), int64_t{0}}) {
    appendInteger(many, n);
    many += ',';
  }
  EXPECT_EQ(many, "1,-10,-9223372036854775808,0,");
}

TEST(WriterTest, NestingAndCommas) {
  Writer w;
  w.beginObject();
  w.key("Submissions");
  w.beginArray();
  for (int i = 0; i < 2; ++i) {
    w.beginObject();
    w.key("submitter");
    w.string("al<i>ce");
    w.key("submission_time");
    w.integer(-i);
    w.endObject();
  }
  w.beginArray();
  w.endArray();
  w.null();
  w.boolean(true);
  w.endArray();
  w.key("Mtx");
  w.beginObject();
  w.endObject();
  w.key("k\"ey");
  w.boolean(false);
  w.endObject();
  EXPECT_EQ(w.str(), R"({"Submissions":[{"submitter":"al\u003ci\u003ece","submission_time":0},)"
                     R"({"submitter":"al\u003ci\u003ece","submission_time":-1},[],null,true],)"
                     R"("Mtx":{},"k\"ey":false})");
}

TEST(WriterTest, TakeLeavesItReadyForANewDocument) {
  Writer w(64);
  w.beginArray();
  w.integer(1);
  w.integer(2);
  w.endArray();
  EXPECT_EQ(w.take(), "[1,2]");
  EXPECT_EQ(w.str(), "");
  w.integer(3);  // no comma carried over from the taken document
  EXPECT_EQ(w.take(), "3");
}

TEST(WriterTest, KeysAreEscapedLikeStrings) {
  Writer w;
  w.beginObject();
  w.key("@a&b:\xff");
  w.integer(1);
  w.key("\n");
  w.integer(2);
  w.endObject();
  EXPECT_EQ(w.str(), R"({"@a\u0026b:\ufffd":1,"\n":2})");
}

TEST(DecodeRuneTest, MatchesTheWellFormedRanges) {
  // Every two-byte prefix: a lead byte is valid exactly when some well-formed
  // sequence starts with it and its second byte is in range.
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0x80; b < 0xC0; ++b) {
      const unsigned char s[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  0x80, 0x80};
      const Rune r = decodeRune(s, s + 4);
      bool want = (a >= 0xC2 && a <= 0xDF) || (a == 0xE0 && b >= 0xA0) ||
                  (a >= 0xE1 && a <= 0xEC) || (a == 0xED && b <= 0x9F) ||
                  (a >= 0xEE && a <= 0xEF) || (a == 0xF0 && b >= 0x90) ||
                  (a >= 0xF1 && a <= 0xF3) || (a == 0xF4 && b <= 0x8F);
      ASSERT_EQ(r.valid, want) << std::hex << a << " " << b;
      if (!want) {
        EXPECT_EQ(r.length, 1);
        EXPECT_EQ(r.code, 0xFFFDu);
      }
    }
  }
  const unsigned char euro[] = {0xE2, 0x82, 0xAC};
  const Rune r = decodeRune(euro, euro + 3);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.length, 3);
  EXPECT_EQ(r.code, 0x20ACu);
}

}  // namespace
}  // namespace json

namespace {

TEST(TextObjectTest, WritesTheMembersInOrderEscapedWithALineFeed) {
  EXPECT_EQ(json::textObject({}), "{}\n");
  EXPECT_EQ(json::textObject({{"display_name", "Bo <3"}}), "{\"display_name\":\"Bo \\u003c3\"}\n");
  EXPECT_EQ(json::textObject({{"b", "x"}, {"a", "\"\n"}}), "{\"b\":\"x\",\"a\":\"\\\"\\n\"}\n");
}

}  // namespace
