// A Nostr signer for tests, standing in for a member's browser signer: keys
// from fixed seeds and BIP-340 signed events written as JSON.
#pragma once

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/pubkey.h"
#include "common/json_write.h"

namespace nostr::testing {

struct TestKey {
  secp256k1_keypair Pair;
  std::string Hex;   // the x-only public key, 64 lower-case digits
  std::string Npub;  // its npub form
};

inline const secp256k1_context* signContext() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// The key whose secret is the 32-byte big-endian number `seed` (1 and up).
inline TestKey makeKey(uint32_t seed) {
  std::array<uint8_t, 32> secret{};
  for (int i = 0; i < 4; ++i) secret[31 - i] = static_cast<uint8_t>(seed >> (8 * i));
  TestKey key{};
  secp256k1_xonly_pubkey pub;
  std::array<uint8_t, 32> x{};
  if (secp256k1_keypair_create(signContext(), &key.Pair, secret.data()) != 1 ||
      secp256k1_keypair_xonly_pub(signContext(), &pub, nullptr, &key.Pair) != 1 ||
      secp256k1_xonly_pubkey_serialize(signContext(), x.data(), &pub) != 1) {
    return key;  // no key: Hex stays empty
  }
  key.Hex = encodeHex(x);
  key.Npub = encodeNpub(key.Hex).value_or("");
  return key;
}

// The event with its id and its signature by `key` set.
inline Event signedEvent(const TestKey& key, std::string_view content,
                         int64_t createdAt = 1'700'000'000, int64_t kind = 1) {
  Event event;
  event.Pubkey = key.Hex;
  event.CreatedAt = createdAt;
  event.Kind = kind;
  event.Content = std::string(content);
  const std::array<uint8_t, 32> id = eventHash(event);
  event.ID = encodeHex(id);
  std::array<uint8_t, 64> sig{};
  if (secp256k1_schnorrsig_sign32(signContext(), sig.data(), id.data(), &key.Pair, nullptr) != 1)
    sig.fill(0);
  event.Sig = encodeHex(sig);
  return event;
}

// The event as a signer hands it over: one JSON object.
inline std::string eventJson(const Event& event) {
  json::Writer out;
  out.beginObject();
  out.key("id");
  out.string(event.ID);
  out.key("pubkey");
  out.string(event.Pubkey);
  out.key("created_at");
  out.integer(event.CreatedAt);
  out.key("kind");
  out.integer(event.Kind);
  out.key("tags");
  out.beginArray();
  for (const auto& tag : event.Tags) {
    out.beginArray();
    for (const auto& item : tag) out.string(item);
    out.endArray();
  }
  out.endArray();
  out.key("content");
  out.string(event.Content);
  out.key("sig");
  out.string(event.Sig);
  out.endObject();
  return out.take();
}

// A signed event of `content` by `key`, as JSON.
inline std::string sign(const TestKey& key, std::string_view content) {
  return eventJson(signedEvent(key, content));
}

}  // namespace nostr::testing
