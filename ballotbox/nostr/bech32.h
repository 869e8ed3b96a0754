// Bech32 texts (BIP-173 with the BIP-350 checksum also accepted) and the
// NIP-19 entities written in them (npub, nsec, note, nprofile, nevent, naddr).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nostr {

enum class Bech32Variant { Bech32, Bech32m };

// A bech32 text taken apart: the human-readable part in lower case and the
// 5-bit data values without the six checksum values.
struct Bech32Text {
  std::string Hrp;
  std::vector<uint8_t> Data;
  Bech32Variant Variant = Bech32Variant::Bech32;
};

// Decodes a bech32 text, testing in this order and failing with:
//   fewer than 8 bytes            "invalid bech32 string length %d"
//   a byte outside 33..126        "invalid character in string: '%c'"
//   lower and upper case mixed    "string not all lowercase or all uppercase"
//     (the two tests run in one pass, so the first fault from the left wins;
//      an all upper-case text is lowered and decoding goes on)
//   no "1", or the last "1" first or followed by fewer than six characters
//                                 "invalid separator index %d" (-1: no "1")
//   a data character outside the 32-character alphabet
//                                 "invalid character not part of charset: %d"
//   neither checksum holds        "invalid checksum (expected (bech32=%s,
//                                  bech32m=%s), got %s)"
// There is no upper length limit.
Result<Bech32Text> decodeBech32(std::string_view text);

// Regroups 5-bit values into bytes. A final incomplete group of at most four
// bits, all zero, is dropped; otherwise fails with "invalid incomplete group".
Result<std::vector<uint8_t>> regroup5to8(std::span<const uint8_t> values);

// Regroups bytes into 5-bit values, filling the last group with zero bits.
std::vector<uint8_t> regroup8to5(std::span<const uint8_t> bytes);

// Writes hrp, "1", the values in the alphabet and the six-character checksum
// of the variant. `hrp` must be lower case and `values` 5-bit values.
std::string encodeBech32(std::string_view hrp, std::span<const uint8_t> values,
                         Bech32Variant variant);

// A decoded NIP-19 entity. `Hex` is the 32-byte value of npub, nsec and note,
// the key of an nprofile and the event id of an nevent, in lower-case hex.
struct Nip19Entity {
  std::string Prefix;  // the human-readable part
  std::string Hex;
  std::vector<std::string> Relays;  // nprofile, nevent, naddr
  std::string Author;               // nevent (may be empty), naddr: lower-case hex
  std::optional<uint32_t> Kind;     // nevent (optional), naddr
  std::string Identifier;           // naddr (may be empty)
};

// Decodes a NIP-19 text: decodeBech32, then the regrouping ("failed to
// translate data into 8 bits: invalid incomplete group"), then by prefix:
// npub, nsec, note need exactly 32 bytes ("data should be 32 bytes (%d)");
// nprofile, nevent, naddr need a well-formed TLV payload with their required
// entries; any other prefix fails with "unknown tag %s".
Result<Nip19Entity> decodeNip19(std::string_view text);

}  // namespace nostr
