// Hex codec, white space trimming and the npub / hex key conversions.
#include "ballotbox/nostr/pubkey.h"

#include <array>

#include <fmt/format.h>

#include "ballotbox/nostr/bech32.h"
#include "common/ascii.h"

namespace nostr {
namespace {

// The value of each byte as a hex digit, or -1.

Error invalidByte(unsigned char b) {
  // Only printable ASCII is quoted after the number. A control byte or a lone byte from 0x80 up
  // would put a line break or broken UTF-8 into the message, so 0x0A gives just "U+000A".
  if (b >= 0x20 && b < 0x7F) {
    return Error(fmt::format("invalid byte: U+{:04X} '{}'", b, static_cast<char>(b)));
  }
  return Error(fmt::format("invalid byte: U+{:04X}", b));
}

// The UTF-8 encodings of the white space characters.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

size_t leadingSpace(std::string_view text) {
  for (std::string_view s : kSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

// Matches whole encodings, so a no-break space (C2 A0) goes as two bytes while "à" (C3 A0), which
// ends in the same byte, stays.
size_t trailingSpace(std::string_view text) {
  for (std::string_view s : kSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

}  // namespace

Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
  // Digits are checked before the length, so "abz" is reported for its 'z' and not as odd. The
  // loop below can then rely on hexDigit never giving -1.
  for (char c : text) {
    if (ascii::hexDigit(c) < 0) return std::unexpected(invalidByte(static_cast<unsigned char>(c)));
  }
  if (text.size() % 2 != 0) return fail("odd length hex string");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15, which is 0x4F.
    out[i] =
        static_cast<uint8_t>(ascii::hexDigit(text[2 * i]) << 4 | ascii::hexDigit(text[2 * i + 1]));
  }
  return out;
}

// The result is a view into the caller's text, which must outlive it. Each pass takes off one
// character, and empty text ends both loops at once.
std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

Result<std::string> decodeNpub(std::string_view text) {
  auto entity = decodeNip19(text);
  if (!entity) return fail(entity.error(), "failed to decode npub");
  if (entity->Prefix != "npub") {
    return fail(fmt::format("expected npub prefix, got {}", entity->Prefix));
  }
  return std::move(entity->Hex);
}

Result<std::string> parsePubkey(std::string_view text) {
  std::string_view key = trimSpace(text);
  if (key.starts_with("npub1")) return decodeNpub(key);
  if (key.starts_with("0x")) key.remove_prefix(2);
  if (key.size() != 64) {
    return fail(fmt::format("invalid pubkey: expected 64 hex characters, got {}", key.size()));
  }
  // The bytes are used only as a check of the digits. The length is already 64, so the odd length
  // error cannot arise here.
  if (auto bytes = decodeHex(key); !bytes) return fail(bytes.error(), "invalid hex pubkey");
  return std::string(key);
}

Result<std::string> encodeNpub(std::string_view hex) {
  auto bytes = decodeHex(hex);
  if (!bytes) return fail(bytes.error(), "failed to decode public key hex");
  return encodeBech32("npub", regroup8to5(*bytes), Bech32Variant::Bech32);
}

}  // namespace nostr
