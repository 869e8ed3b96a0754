// Tests of the ASCII helpers.
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Ascii, LowerTouchesOnlyAsciiCapitals) {
  // The two bytes of É lie outside A to Z, so they must come back unchanged while the capitals
  // around them change.
  EXPECT_EQ(ascii::lower("Content-LENGTH: 5 \xC3\x89"), "content-length: 5 \xC3\x89");
  EXPECT_TRUE(ascii::equalsIgnoreCase("Chunked", "chunKED"));
  EXPECT_FALSE(ascii::equalsIgnoreCase("chunked", "chunked "));
  EXPECT_FALSE(ascii::equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
}

TEST(Ascii, HexDigit) {
  // The refused characters are mostly the ASCII neighbours of the three accepted ranges: '/' and
  // ':' around the digits, '@' and 'G' around the capitals, '`' and 'g' around the small letters.
  // A comparison off by one fails here.
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1},  {'/', -1},
               {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'\0', -1}, {'\xFF', -1}};
  for (const auto& c : cases) EXPECT_EQ(ascii::hexDigit(c.c), c.value) << c.c;
}

TEST(Ascii, EncodeHex) {
  EXPECT_EQ(ascii::encodeHex(std::vector<uint8_t>{}), "");
  // 0x09 and 0x0a cross from digit to letter.
  EXPECT_EQ(ascii::encodeHex(std::vector<uint8_t>{0x00, 0x09, 0x0a, 0x7f, 0x80, 0xff}),
            "00090a7f80ff");
}

TEST(Ascii, Trim) {
  EXPECT_EQ(ascii::trim(" \t bytes=0-1 \t"), "bytes=0-1");
  // Nothing but trimmed bytes takes the early return.
  EXPECT_EQ(ascii::trim(" \t "), "");
  EXPECT_EQ(ascii::trim(""), "");
  EXPECT_EQ(ascii::trim("a b"), "a b");
  EXPECT_EQ(ascii::trim("\r\n x\r\n", " \t\r\n"), "x");
  EXPECT_EQ(ascii::trim("\r\nx"), "\r\nx");  // only the given bytes
}

}  // namespace
