// The written forms of a Nostr public key (npub and 64 hex digits) and the
// hexadecimal codec they rest on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/error.h"

namespace nostr {

// Lower-case hexadecimal text of the bytes (common/ascii.h).
using ascii::encodeHex;

// Decodes hexadecimal text of either case. Fails with "invalid byte: U+0067
// 'g'" naming the first byte that is not a hex digit, or, when all are digits
// but their number is odd, with "odd length hex string".
Result<std::vector<uint8_t>> decodeHex(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space
// property: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
std::string_view trimSpace(std::string_view text);

// The hex form (64 lower-case digits) of an npub text, used exactly as given.
// Fails with "failed to decode npub: <reason>" when the text is no valid
// NIP-19 text (reasons as decodeNip19 gives them), and with "expected npub
// prefix, got <prefix>" for a valid NIP-19 text of another kind.
Result<std::string> decodeNpub(std::string_view text);

// The hex form of a key given as an npub or as hex. The text is trimmed; one
// starting with "npub1" goes to decodeNpub (result unchanged); otherwise one
// "0x" is removed and the rest must be 64 hex digits, returned in the case
// given. Fails with "invalid pubkey: expected 64 hex characters, got %d" (the
// byte length) or "invalid hex pubkey: <hex decoder reason>".
Result<std::string> parsePubkey(std::string_view text);

// The npub of hexadecimal key text of either case and any even length (the
// empty text included), with the bech32 checksum. Fails with "failed to
// decode public key hex: <hex decoder reason>".
Result<std::string> encodeNpub(std::string_view hex);

}  // namespace nostr
