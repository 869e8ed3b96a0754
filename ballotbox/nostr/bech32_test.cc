// Tests of the bech32 codec and the NIP-19 dispatch, against the public
// BIP-173, BIP-350 and NIP-19 vectors and the decoding steps' messages.
#include "ballotbox/nostr/bech32.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "ballotbox/nostr/pubkey.h"
#include "common/testing/status_matchers.h"

namespace nostr {
namespace {

// The non-comment lines of a test data file, split at tabs.
std::vector<std::vector<std::string>> readVectors(const std::string& name) {
  // A file that can't be opened is reported with EXPECT, since gtest's ASSERT macros need a
  // function returning void. The caller then gets no rows, so its loop checks nothing while the
  // test is still marked failed.
  std::ifstream in(std::string(NOSTR_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    // A data line starting with '#' would be lost here too. Skipping empty lines also ensures that
    // a returned row has at least one field, which lets callers read row[0] without a size test.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// Turns each four-character "\xNN" back into its byte.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Four characters must be left for an escape, so a cut-off one at the end of the text is
    // copied as it stands. Two characters after the "\x" that don't start with a hex digit would
    // make std::stoi throw.
    if (text.substr(i, 2) == "\\x" && i + 4 <= text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      // Together with the loop's own increment this steps over all four characters of the escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a byte
  // above 127 gives where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct StepCase {
  std::string input;
  std::string error;  // empty: decodes
};

TEST(DecodeBech32, StepsInOrderWithTheirMessages) {
  // Traced by separator: "a12uel5l" has its "1" at index 1 with exactly six characters after it,
  // while "li1dgmt3" has five after index 2 and fails. Byte 0xff is reported as the character
  // U+00FF, hence two UTF-8 bytes in the message. Charset faults give the byte in decimal after
  // lowering, so 'b' and 'B' both read 98. The literal "a\x01" is split from "B12uel5l" because a
  // hex escape would otherwise take in the following hex digits.
  const StepCase cases[] = {
      {"", "invalid bech32 string length 0"},
      {"a12uel5", "invalid bech32 string length 7"},
      {"a12uel5l", ""},
      {" a12uel5l", "invalid character in string: ' '"},
      {"a12uel5l\x7f", "invalid character in string: '\x7f'"},
      {"a12uel5l\xff", "invalid character in string: '\xc3\xbf'"},
      // Range and case are tested in one pass: the first fault wins.
      {"aB12uel5l\x01", "string not all lowercase or all uppercase"},
      {"a\x01"
       "B12uel5l",
       "invalid character in string: '\x01'"},
      {"A12UEL5L", ""},
      {"A12uEL5L", "string not all lowercase or all uppercase"},
      {"pzry9x0s0muk", "invalid separator index -1"},
      {"1pzry9x0s0muk", "invalid separator index 0"},
      {"li1dgmt3", "invalid separator index 2"},
      {"a1b2uel5l", "invalid character not part of charset: 98"},
      {"A1B2UEL5L", "invalid character not part of charset: 98"},
      {"a1qqqqqq", "invalid checksum (expected (bech32=2uel5l, bech32m=lqfn3a), got qqqqqq)"},
      {"A1G7SGD8", "invalid checksum (expected (bech32=2uel5l, bech32m=lqfn3a), got g7sgd8)"},
      {"a1lqfn3a", ""},
  };
  for (const auto& c : cases) {
    auto got = decodeBech32(c.input);
    if (c.error.empty()) {
      EXPECT_THAT(got, testutil::IsOk()) << c.input;
    } else {
      // ASSERT leaves the test at once, so error() is not called on a result that holds a value.
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
}

TEST(DecodeBech32, ValidVectorsDecodeAndReencode) {
  const std::pair<const char*, Bech32Variant> files[] = {
      {"bech32-valid.txt", Bech32Variant::Bech32},
      {"bech32m-valid.txt", Bech32Variant::Bech32m},
  };
  for (const auto& [file, variant] : files) {
    auto rows = readVectors(file);
    // The exact count catches a vector file that was cut short or not found, which the loop below
    // would accept silently.
    EXPECT_EQ(rows.size(), 7u) << file;
    for (const auto& row : rows) {
      auto got = decodeBech32(row[0]);
      ASSERT_THAT(got, testutil::IsOk()) << row[0];
      EXPECT_EQ(got->Variant, variant) << row[0];
      // Re-encoding is compared with the lowered input because decoding drops the original case
      // and encoding writes lower case. A match shows that Hrp and Data together lose nothing
      // else.
      EXPECT_EQ(encodeBech32(got->Hrp, got->Data, variant), lower(row[0]));
    }
  }
}

TEST(DecodeBech32, InvalidVectorsFailForTheirReason) {
  // Reason in the file -> the start of our message. BIP-173's 90-character
  // limit is for segwit addresses and is not applied here, so the
  // over-long vectors, whose checksums hold, decode.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"HRP character out of range", {"invalid character in string: '"}},
      {"overall max length exceeded", {}},
      {"No separator character", {"invalid separator index -1"}},
      {"Empty HRP", {"invalid separator index 0"}},
      // Some are seven characters long, which the length test refuses first.
      {"empty HRP", {"invalid separator index 0", "invalid bech32 string length 7"}},
      {"Invalid data character", {"invalid character not part of charset: "}},
      {"Too short checksum", {"invalid separator index "}},
      {"Invalid character in checksum",
       {"invalid character in string: '", "invalid character not part of charset: "}},
      {"checksum calculated with uppercase form of HRP", {"invalid checksum (expected (bech32="}},
  };
  for (const char* file : {"bech32-invalid.txt", "bech32m-invalid.txt"}) {
    auto rows = readVectors(file);
    EXPECT_GE(rows.size(), 12u) << file;
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 2u);
      // The invalid files spell unprintable bytes as escapes, and the decoder must see the real
      // bytes to fail on their range.
      std::string input = unescape(row[0]);
      auto it = expected.find(row[1]);
      // A reason missing from the table stops the test, so a vector added to the files can't pass
      // without a stated outcome.
      ASSERT_NE(it, expected.end()) << "reason not in the table: " << row[1];
      auto got = decodeBech32(input);
      // An empty list of messages marks a vector that has to decode.
      if (it->second.empty()) {
        EXPECT_TRUE(got) << row[0];
        continue;
      }
      ASSERT_FALSE(got) << row[0];
      bool matched = false;
      // Prefixes are compared because the messages end in details of the input, such as an index
      // or a checksum. One matching prefix is enough where a reason covers several faults.
      for (const auto& prefix : it->second) matched |= got.error().message().starts_with(prefix);
      EXPECT_TRUE(matched) << row[0] << ": " << got.error().message();
    }
  }
}

TEST(DecodeBech32, EachVariantRefusesTheOthersChecksumOnlyWhenNeither) {
  // A valid bech32m text with its last character changed matches neither
  // constant; the message shows both checksums, the first being the bech32
  // checksum of the same data.
  auto got = decodeBech32("a1lqfn3q");
  ASSERT_FALSE(got);
  // Both expected checksums belong to the part "a" with no data values, which is why the step
  // table shows the same pair for "a1qqqqqq" and "A1G7SGD8".
  EXPECT_EQ(got.error().message(),
            "invalid checksum (expected (bech32=2uel5l, bech32m=lqfn3a), got lqfn3q)");
}

TEST(Regroup, SegwitProgramsRegroupToTheirBytes) {
  for (const auto& row : readVectors("segwit-addresses-valid.txt")) {
    auto text = decodeBech32(row[0]);
    ASSERT_TRUE(text) << row[0];
    // Reading Data[0] and taking subspan(1) are both undefined on an empty vector, so this has to
    // stop the test first.
    ASSERT_FALSE(text->Data.empty());
    // A segwit address is a version value followed by the regrouped program.
    uint8_t version = text->Data[0];
    auto program = regroup5to8(std::span(text->Data).subspan(1));
    ASSERT_THAT(program, testutil::IsOk()) << row[0];
    // The expected column is the output script: a version opcode, the program's length, then the
    // program. Version 0 is opcode 0 and version 1 is 0x51, hence the offset of 0x50 for versions
    // other than 0.
    std::vector<uint8_t> script = {static_cast<uint8_t>(version == 0 ? 0 : 0x50 + version),
                                   static_cast<uint8_t>(program->size())};
    script.insert(script.end(), program->begin(), program->end());
    EXPECT_EQ(encodeHex(script), row[1]) << row[0];
    // The way back gives identical values because accepted padding is all zero, as regroup8to5
    // writes it. A 32-byte program is 256 bits, so it takes 52 values with four padding bits.
    EXPECT_EQ(regroup8to5(*program),
              std::vector<uint8_t>(text->Data.begin() + 1, text->Data.end()));
  }
}

TEST(Regroup, PaddingOfMoreThanFourBitsOrNonZeroFails) {
  std::map<std::string, std::string> reasons;
  // The map is keyed by reason, so when several addresses share one, the last in the file is used.
  for (const auto& row : readVectors("segwit-addresses-invalid.txt")) reasons[row[1]] = row[0];
  for (const char* reason :
       {"zero padding of more than 4 bits", "Non-zero padding in 8-to-5 conversion"}) {
    // This comes before operator[], which would insert an empty address for an unknown reason.
    ASSERT_TRUE(reasons.contains(reason)) << reason;
    auto text = decodeBech32(reasons[reason]);
    // These addresses have a checksum that holds, so the failure below comes from the regrouping
    // alone.
    ASSERT_TRUE(text) << reason;
    auto program = regroup5to8(std::span(text->Data).subspan(1));
    ASSERT_FALSE(program) << reason;
    EXPECT_EQ(program.error().message(), "invalid incomplete group");
  }

  struct Case {
    std::vector<uint8_t> values;
    bool ok;
    size_t bytes;
  };
  // In bits, {31, 28} is 11111 11100: the byte 0xff and the remainder 00. With 29 the remainder is
  // 01 and is refused. {31, 31, 31, 16} is fifteen ones, then 10000: two bytes of 0xff and the
  // remainder 0000.
  const Case cases[] = {
      {{}, true, 0},
      {{0}, false, 0},               // five zero bits: more than four
      {{31, 28}, true, 1},           // 10 bits: one byte and two zero bits
      {{31, 29}, false, 0},          // the two left-over bits are not zero
      {{31, 31, 31, 31}, false, 0},  // 20 bits: two bytes and four non-zero bits
      {{31, 31, 31, 16}, true, 2},   // 20 bits: two bytes and four zero bits
  };
  for (const auto& c : cases) {
    auto got = regroup5to8(c.values);
    EXPECT_EQ(got.has_value(), c.ok) << c.values.size();
    if (got) {
      EXPECT_EQ(got->size(), c.bytes);
    }
  }
}

// Splits "key=value; key=value" into its items, in order.
std::vector<std::pair<std::string, std::string>> items(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ';')) {
    while (item.starts_with(" ")) item.erase(0, 1);
    // The split is at the first '=', so a value may contain further ones. An item without any,
    // such as "no relays", becomes a key with an empty value.
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(item, "");
    } else {
      out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  return out;
}

TEST(DecodeNip19, PublishedExamples) {
  auto rows = readVectors("nip19-examples.txt");
  EXPECT_EQ(rows.size(), 11u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const std::string& kind = row[0];
    const std::string& text = row[1];
    auto got = decodeNip19(text);
    // Here an INVALID row just has to fail; PublishedFailuresFailForTheirReason checks the
    // message.
    if (row[2].starts_with("INVALID")) {
      EXPECT_FALSE(got) << text;
      continue;
    }
    ASSERT_THAT(got, testutil::IsOk()) << text;
    EXPECT_EQ(got->Prefix, kind);
    if (kind == "npub" || kind == "nsec") {
      EXPECT_EQ(got->Hex, row[2]);
      continue;
    }
    // Relays are gathered in file order and compared as a whole after the loop, so a missing,
    // extra or reordered one fails. For "no relays" the list stays empty and the entity's must be
    // empty too.
    std::vector<std::string> relays;
    for (const auto& [key, value] : items(row[2])) {
      if (key == "pubkey" || key == "id") {
        EXPECT_EQ(got->Hex, value) << text;
      } else if (key == "relay") {
        relays.push_back(value);
      } else if (key == "author") {
        EXPECT_EQ(got->Author, value) << text;
      } else if (key == "kind") {
        // Kind is an optional, and an empty one compares unequal to a number, so an absent kind
        // fails here without being dereferenced.
        EXPECT_EQ(got->Kind, std::stoul(value)) << text;
      } else if (key == "identifier") {
        EXPECT_EQ(got->Identifier, value) << text;
      } else if (key == "tlv_hex") {
        // The dereference holds because decodeNip19 has already decoded this text. The temporary
        // result lives until the end of the statement, long enough for the span, and regroup5to8
        // returns a vector of its own.
        auto payload = regroup5to8(decodeBech32(text)->Data);
        ASSERT_TRUE(payload);
        EXPECT_EQ(encodeHex(*payload), value);
      } else {
        EXPECT_EQ(key, "no relays") << text;
      }
    }
    EXPECT_EQ(got->Relays, relays) << text;
  }
}

TEST(DecodeNip19, PublishedFailuresFailForTheirReason) {
  for (const auto& row : readVectors("nip19-examples.txt")) {
    if (!row[2].starts_with("INVALID")) continue;
    auto got = decodeNip19(row[1]);
    ASSERT_FALSE(got);
    if (row[0] == "nevent") {
      // This row passes the checksum and fails later, in its TLV entries; the rows of other kinds
      // stop at the checksum, before their prefix matters.
      EXPECT_EQ(got.error().message(), "author TLV should be 32 bytes (64)");
    } else {
      EXPECT_TRUE(got.error().message().starts_with("invalid checksum (expected (bech32="))
          << got.error().message();
    }
  }
}

std::string nip19Text(std::string_view hrp, const std::vector<uint8_t>& bytes,
                      Bech32Variant variant = Bech32Variant::Bech32) {
  // The checksum is computed for whatever bytes are given, so a faulty payload gets past
  // decodeBech32 and reaches the checks under test.
  return encodeBech32(hrp, regroup8to5(bytes), variant);
}

// A braced part such as {0, 32} becomes two bytes, a type and a length, because vectors prefer
// their initializer-list constructor. In parentheses, (31, 1) means 31 bytes of value 1.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DecodeNip19, PayloadChecksByPrefix) {
  const std::vector<uint8_t> key(32, 0xab);
  // This entry is 34 bytes long, type and length included, which is why a stray byte after it is
  // reported at byte 34.
  const std::vector<uint8_t> keyTlv = concat({{0, 32}, key});
  const std::vector<uint8_t> authorTlv = concat({{2, 32}, key});
  // The four value bytes are a big-endian number: 0x7547 is 30023.
  const std::vector<uint8_t> kindTlv = {3, 4, 0, 0, 0x75, 0x47};
  // 52 values are 260 bits: 32 bytes and four bits over. The 54 zeros used in the table are 270
  // bits, 33 bytes and six bits over, which fails although all are zero.
  std::vector<uint8_t> padded(52, 0);
  padded.back() = 1;  // the four padding bits are not all zero

  // "a12uel5l" is a sound bech32 text without data, so it gets as far as the prefix test. The
  // entry {9, 1, 7} shows that an unknown type is skipped. For naddr, an identifier of length 0
  // counts as present, while leaving the entry out fails; the last three cases each drop one
  // required entry.
  const StepCase cases[] = {
      {nip19Text("npub", key), ""},
      {nip19Text("npub", key, Bech32Variant::Bech32m), ""},
      {nip19Text("nsec", key), ""},
      {nip19Text("note", key), ""},
      {nip19Text("npub", std::vector<uint8_t>(31, 1)), "data should be 32 bytes (31)"},
      {nip19Text("note", std::vector<uint8_t>(33, 1)), "data should be 32 bytes (33)"},
      {nip19Text("nsec", {}), "data should be 32 bytes (0)"},
      {encodeBech32("npub", padded, Bech32Variant::Bech32),
       "failed to translate data into 8 bits: invalid incomplete group"},
      {encodeBech32("npub", std::vector<uint8_t>(54, 0), Bech32Variant::Bech32),
       "failed to translate data into 8 bits: invalid incomplete group"},
      {"a12uel5l", "unknown tag a"},
      {nip19Text("nprofilex", keyTlv), "unknown tag nprofilex"},
      {nip19Text("nprofile", concat({keyTlv, {1, 3, 'a', 'b', 'c'}, {9, 1, 7}})), ""},
      {nip19Text("nprofile", concat({{0, 31}, std::vector<uint8_t>(31, 1)})),
       "pubkey TLV should be 32 bytes (31)"},
      {nip19Text("nprofile", {1, 3, 'a', 'b', 'c'}), "no pubkey found in nprofile"},
      {nip19Text("nprofile", {}), "no pubkey found in nprofile"},
      {nip19Text("nprofile", concat({{0, 32}, std::vector<uint8_t>(10, 1)})),
       "TLV entry of type 0 at byte 0 runs past the end (32 bytes, 10 left)"},
      {nip19Text("nprofile", concat({keyTlv, {1}})), "TLV entry at byte 34 has no length"},
      {nip19Text("nevent", keyTlv), ""},
      {nip19Text("nevent", concat({keyTlv, authorTlv, kindTlv})), ""},
      {nip19Text("nevent", concat({keyTlv, {3, 3, 0, 0, 1}})), "kind TLV should be 4 bytes (3)"},
      {nip19Text("nevent", concat({keyTlv, {2, 33}, std::vector<uint8_t>(33, 1)})),
       "author TLV should be 32 bytes (33)"},
      {nip19Text("nevent", authorTlv), "no event id found in nevent"},
      {nip19Text("naddr", concat({{0, 0}, authorTlv, kindTlv})), ""},
      {nip19Text("naddr", concat({authorTlv, kindTlv})), "no identifier found in naddr"},
      {nip19Text("naddr", concat({{0, 1, 'x'}, kindTlv})), "no author found in naddr"},
      {nip19Text("naddr", concat({{0, 1, 'x'}, authorTlv})), "no kind found in naddr"},
  };
  for (const auto& c : cases) {
    auto got = decodeNip19(c.input);
    if (c.error.empty()) {
      EXPECT_THAT(got, testutil::IsOk()) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
}

TEST(DecodeNip19, NoUpperLengthLimit) {
  std::vector<uint8_t> payload = {0, 32};
  payload.insert(payload.end(), 32, 0x11);
  // A TLV length is one byte, so an entry holds at most 255 bytes and a long text needs many.
  // Thirty relays of 252 bytes plus the 34-byte key entry make 7594 bytes, or 12151 values, which
  // exceeds the 12000 characters tested below.
  for (int i = 0; i < 30; ++i) {
    payload.push_back(1);
    payload.push_back(250);
    payload.insert(payload.end(), 250, 'r');
  }
  std::string text = nip19Text("nprofile", payload);
  EXPECT_GT(text.size(), 12000u);
  auto got = decodeNip19(text);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->Relays.size(), 30u);
  // The byte 0x11 is written "11", so 32 of them give 64 ones.
  EXPECT_EQ(got->Hex, std::string(64, '1'));
}

TEST(DecodeNip19, UpperCaseTextDecodesToLowerCaseHex) {
  auto got = decodeNip19("NPUB180CVV07TJDRRGPA0J7J7TMNYL2YR6YR7L8J4S3EVF6U64TH6GKWSYJH6W6");
  ASSERT_THAT(got, testutil::IsOk());
  // The prefix is lower case as well, since the text is lowered before the entity is chosen by
  // prefix; an upper-case prefix would otherwise be an unknown tag.
  EXPECT_EQ(got->Prefix, "npub");
  EXPECT_EQ(got->Hex, "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
}

}  // namespace
}  // namespace nostr
