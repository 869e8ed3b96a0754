// Tests of the key forms: hex codec, trimming, decodeNpub, parsePubkey and
// encodeNpub.
#include "ballotbox/nostr/pubkey.h"

#include <cctype>

#include <gtest/gtest.h>

#include "ballotbox/nostr/bech32.h"
#include "common/testing/status_matchers.h"

namespace nostr {
namespace {

// The first NIP-19 example key, in both forms.
const std::string kNpub = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
const std::string kHex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
// The same key in capitals: parsePubkey must hand it back unchanged, while encodeNpub must give
// the same npub as for the lower-case form.
const std::string kHexUpper = "3BF0C63FCB93463407AF97A5E5EE64FA883D107EF9E558472C4EB9AAAEFA459D";
// A well-formed text of another kind and, like an npub, 63 characters long. It reaches the prefix
// check in decodeNpub but fails the length check in parsePubkey.
const std::string kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
const std::string kNprofile =
    "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mh"
    "xue69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p";

// One table row. An empty error means the call must succeed, so a row that expects failure has to
// carry its full message.
struct Case {
  std::string input;
  std::string hex;  // expected result, when error is empty
  std::string error;
};

// Takes a function pointer, so the three conversions, which share one signature, can run through
// the same loop. Each message prints the input in brackets to make stray white space visible.
void expectCases(Result<std::string> (*fn)(std::string_view), std::span<const Case> cases) {
  for (const auto& c : cases) {
    auto got = fn(c.input);
    if (c.error.empty()) {
      // The assertion returns from this helper on failure, so the dereference below never meets an
      // error. The price is that the table's later rows are then skipped.
      ASSERT_THAT(got, testutil::IsOk()) << "[" << c.input << "]";
      EXPECT_EQ(*got, c.hex) << "[" << c.input << "]";
    } else {
      ASSERT_FALSE(got) << "[" << c.input << "]";
      EXPECT_EQ(got.error().message(), c.error) << "[" << c.input << "]";
    }
  }
}

TEST(DecodeHex, EitherCaseAndTheFirstOffendingByte) {
  EXPECT_EQ(decodeHex("00ffAb"), (std::vector<uint8_t>{0x00, 0xff, 0xab}));
  EXPECT_EQ(decodeHex(""), std::vector<uint8_t>{});
  EXPECT_EQ(decodeHex("abc").error().message(), "odd length hex string");
  // This input has two faults, an odd length and a bad digit, and the bad digit must win.
  EXPECT_EQ(decodeHex("0g1").error().message(), "invalid byte: U+0067 'g'");
  EXPECT_EQ(decodeHex("00 1").error().message(), "invalid byte: U+0020 ' '");
  // An accented letter of two bytes: the message names the first byte, 0xC3, not the code point
  // U+00E9, because decoding works on bytes.
  EXPECT_EQ(decodeHex("0\xc3\xa9").error().message(), "invalid byte: U+00C3");
  EXPECT_EQ(encodeHex(std::vector<uint8_t>{0x00, 0xff, 0xab}), "00ffab");
}

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\rx\r\n"), "x");
  // Two-byte and three-byte spaces on either side of the x show that the trimming steps over whole
  // encodings from both ends.
  EXPECT_EQ(trimSpace("\xc2\x85\xc2\xa0x\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"), "x");
  EXPECT_EQ(trimSpace("\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80x\xe3\x80\x80"),
            "x");
  EXPECT_EQ(trimSpace("a b"), "a b");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx\xef\xbb\xbf"), "\xe2\x80\x8bx\xef\xbb\xbf");
  // A lone continuation byte is not part of any space.
  EXPECT_EQ(trimSpace("x\xa0"), "x\xa0");
  // Nothing but white space: the leading pass removes all of it, and the trailing pass has to cope
  // with an empty text.
  EXPECT_EQ(trimSpace(" \xe3\x80\x80 "), "");
}

TEST(DecodeNpub, Table) {
  std::string mixed = kNpub;
  // Index 7 is the 'c' after "npub180". The three characters before it are digits, which toupper
  // would leave alone, so the text would not become mixed case.
  mixed[7] = static_cast<char>(std::toupper(mixed[7]));
  std::string upper = kNpub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bytes = decodeHex(kHex).value();
  // The same key bytes under the other checksum variant. The table expects decodeNpub to accept
  // it, although encodeNpub writes only the Bech32 one.
  std::string bech32m = encodeBech32("npub", regroup8to5(bytes), Bech32Variant::Bech32m);

  // Unlike parsePubkey, decodeNpub does not trim, so a space or line feed around a good npub is an
  // error. The row ending in "7" changes only the last checksum character. The last row has a
  // valid checksum but a key of one byte, so it gets past the checksum and fails on the length.
  const Case cases[] = {
      {kNpub, kHex, ""},
      {upper, kHex, ""},
      {bech32m, kHex, ""},
      {mixed, "", "failed to decode npub: string not all lowercase or all uppercase"},
      {" " + kNpub, "", "failed to decode npub: invalid character in string: ' '"},
      {kNpub + "\n", "", "failed to decode npub: invalid character in string: '\n'"},
      {"", "", "failed to decode npub: invalid bech32 string length 0"},
      {kNsec, "", "expected npub prefix, got nsec"},
      {kNprofile, "", "expected npub prefix, got nprofile"},
      {"npub1", "", "failed to decode npub: invalid bech32 string length 5"},
      {"a12uel5l", "", "failed to decode npub: unknown tag a"},
      {kNpub.substr(0, kNpub.size() - 1) + "7", "",
       "failed to decode npub: invalid checksum (expected (bech32=yjh6w6, bech32m=3w8ktc), got "
       "yjh6w7)"},
      {encodeNpub("00").value(), "", "failed to decode npub: data should be 32 bytes (1)"},
  };
  expectCases(decodeNpub, cases);
}

TEST(ParsePubkey, Table) {
  std::string badHex = kHex;
  // Two bad digits in a text that is still 64 long, so it passes the length check and the error
  // must name the first one, 'g'.
  badHex[10] = 'g';
  badHex[20] = 'z';
  // 62 digits and one two-byte letter make 64 bytes but only 63 characters. The length check
  // counts bytes and lets it through, and the hex decoder then stops at 0xC3.
  std::string nonAscii = kHex.substr(0, 62) + "\xc3\xa9";
  std::string upperNpub = kNpub;
  for (char& c : upperNpub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Several rows rest on lengths. A second "0x", or a capital "0X", stays in place and gives 2 +
  // 64 = 66. The zero-width space is three bytes that trimming leaves alone, so the text does not
  // start with "npub1" and counts 3 + 63 = 66. In the last row the space stands before an x, out
  // of reach of trimming, and goes on to decodeNpub.
  const Case cases[] = {
      {kNpub, kHex, ""},
      {"  " + kNpub + " \t\r\n", kHex, ""},
      {"\xe3\x80\x80" + kNpub + "\xc2\xa0\xe2\x80\xa8", kHex, ""},
      {kHex, kHex, ""},
      {kHexUpper, kHexUpper, ""},
      {"0x" + kHexUpper, kHexUpper, ""},
      {" 0x" + kHex + " ", kHex, ""},
      {"0x0x" + kHex, "", "invalid pubkey: expected 64 hex characters, got 66"},
      {"0X" + kHex, "", "invalid pubkey: expected 64 hex characters, got 66"},
      {kHex.substr(1), "", "invalid pubkey: expected 64 hex characters, got 63"},
      {kHex + "0", "", "invalid pubkey: expected 64 hex characters, got 65"},
      {kNsec, "", "invalid pubkey: expected 64 hex characters, got 63"},
      {upperNpub, "", "invalid pubkey: expected 64 hex characters, got 63"},
      {"", "", "invalid pubkey: expected 64 hex characters, got 0"},
      {" \n\xe3\x80\x80", "", "invalid pubkey: expected 64 hex characters, got 0"},
      {"\xe2\x80\x8b" + kNpub, "", "invalid pubkey: expected 64 hex characters, got 66"},
      {badHex, "", "invalid hex pubkey: invalid byte: U+0067 'g'"},
      {nonAscii, "", "invalid hex pubkey: invalid byte: U+00C3"},
      {"npub1bqqqqqqq", "", "failed to decode npub: invalid character not part of charset: 98"},
      {kNpub.substr(0, 9) + "Q" + kNpub.substr(10), "",
       "failed to decode npub: string not all lowercase or all uppercase"},
      {kNpub + " x", "", "failed to decode npub: invalid character in string: ' '"},
  };
  expectCases(parsePubkey, cases);
}

TEST(EncodeNpub, Table) {
  // encodeNpub neither trims nor removes "0x". With that prefix the '0' passes as a digit and the
  // 'x' is the first bad byte.
  const Case cases[] = {
      {kHex, kNpub, ""},
      {kHexUpper, kNpub, ""},
      {"7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e",
       "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", ""},
      {"abc", "", "failed to decode public key hex: odd length hex string"},
      {"0x" + kHex, "", "failed to decode public key hex: invalid byte: U+0078 'x'"},
      {" " + kHex, "", "failed to decode public key hex: invalid byte: U+0020 ' '"},
  };
  expectCases(encodeNpub, cases);
}

TEST(EncodeNpub, EmptyHexGivesTheNpubOfNoBytes) {
  // No key bytes leave just "npub", the separator "1" and six checksum characters, 11 in all.
  auto got = encodeNpub("");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "npub106246s");
  // decodeBech32 is called directly because it accepts empty data, whereas decodeNpub insists on
  // 32 bytes, as the last check here shows.
  auto back = decodeBech32(*got);
  ASSERT_THAT(back, testutil::IsOk());
  EXPECT_EQ(back->Hrp, "npub");
  EXPECT_TRUE(back->Data.empty());
  EXPECT_EQ(back->Variant, Bech32Variant::Bech32);
  EXPECT_EQ(decodeNpub(*got).error().message(),
            "failed to decode npub: data should be 32 bytes (0)");
}

TEST(EncodeNpub, RoundTripGivesLowerCaseHex) {
  // The 64 F digits stand for a number above the field prime, which liftPubkey would refuse. They
  // pass here because these conversions check the written form, not whether a curve point exists.
  const std::string keys[] = {
      std::string(64, '0'),
      std::string(64, 'F'),
      "7E7E9C42A91BFEF19FA929E5FDA1B72E0EBC1A4C1141673E2794234D86ADDF4E",
      "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0102",
  };
  for (const auto& key : keys) {
    auto npub = encodeNpub(key);
    ASSERT_TRUE(npub) << key;
    // "npub" and "1" take 5 characters, 256 key bits in groups of five take 52, and the checksum
    // takes 6, which makes 63.
    EXPECT_EQ(npub->size(), 63u);
    // An npub carries bytes and not text, so the case of the original digits is lost and lower
    // case has to come back.
    std::string lowered = key;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(decodeNpub(*npub), lowered);
    EXPECT_EQ(parsePubkey(*npub), lowered);
  }
}

}  // namespace
}  // namespace nostr
