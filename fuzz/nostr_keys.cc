// Bech32, NIP-19 and the key forms: decoding any text fails cleanly or gives
// values that encode back to the text, and every accepted key form reads as
// 64 hex digits that read again as themselves.
#include <cctype>
#include <cstdint>
#include <string>

#include "ballotbox/nostr/bech32.h"
#include "ballotbox/nostr/pubkey.h"
#include "fuzz/check.h"

namespace {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  if (auto decoded = nostr::decodeBech32(text)) {
    FUZZ_CHECK(nostr::encodeBech32(decoded->Hrp, decoded->Data, decoded->Variant) ==
               lowerASCII(text));
  }
  if (auto entity = nostr::decodeNip19(text)) {
    FUZZ_CHECK(entity->Hex.empty() || (entity->Hex.size() == 64 && isLowerHex(entity->Hex)));
  }
  if (auto hex = nostr::decodeNpub(text)) {
    FUZZ_CHECK(hex->size() == 64 && isLowerHex(*hex));
    auto npub = nostr::encodeNpub(*hex);
    FUZZ_CHECK(npub && nostr::decodeNpub(*npub) == *hex);
  }
  if (auto key = nostr::parsePubkey(text)) {
    FUZZ_CHECK(key->size() == 64);
    FUZZ_CHECK(nostr::parsePubkey(*key) == *key);
  }

  // The byte codecs, on the input taken as bytes.
  const std::span<const uint8_t> bytes(data, size);
  const std::string hex = nostr::encodeHex(bytes);
  auto back = nostr::decodeHex(hex);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  auto regrouped = nostr::regroup5to8(nostr::regroup8to5(bytes));
  FUZZ_CHECK(regrouped &&
             std::equal(regrouped->begin(), regrouped->end(), bytes.begin(), bytes.end()));
  if (auto npub = nostr::encodeNpub(hex); npub && size == 32) {
    FUZZ_CHECK(nostr::decodeNpub(*npub) == hex);
  }
  return 0;
}
