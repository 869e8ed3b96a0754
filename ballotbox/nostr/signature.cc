// BIP-340 verification through libsecp256k1, with the range checks done here
// so a malformed signature is told apart from one that does not verify.
#include "ballotbox/nostr/signature.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <secp256k1_schnorrsig.h>

namespace nostr {
namespace {

// The field prime p and the group order n, big-endian.
constexpr std::array<uint8_t, 32> kFieldPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Reports whether the 32 big-endian bytes stand for a number below `bound`.
bool below(std::span<const uint8_t> value, const std::array<uint8_t, 32>& bound) {
  return std::lexicographical_compare(value.begin(), value.end(), bound.begin(), bound.end());
}

// One context for the whole process. Verification only reads it, so threads
// may share it without a lock.
const secp256k1_context* verifyContext() {
  static const secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// Lifting takes a square root, a noticeable share of a whole event check,
// and the same few keys come back again and again (each voter's). Recent
// lifts are kept in a small table: a key maps to one set of four slots, and a
// set that is full replaces its slots in turn. Four ways keep a room's active
// voters apart where one slot per key let any two keys that share a slot push
// each other out on every vote. Keys are x coordinates of the signer's
// choosing, so a crafted collision costs speed, never correctness.
class LiftCache {
 public:
  bool find(std::span<const uint8_t> x, secp256k1_xonly_pubkey& out) {
    Set& set = setFor(x);
    std::lock_guard lock(set.Mtx);
    for (const Slot& slot : set.Slots) {
      if (slot.Used && std::equal(x.begin(), x.end(), slot.X.begin())) {
        out = slot.Key;
        return true;
      }
    }
    return false;
  }

  void store(std::span<const uint8_t> x, const secp256k1_xonly_pubkey& key) {
    Set& set = setFor(x);
    std::lock_guard lock(set.Mtx);
    Slot& slot = set.Slots[set.Next];
    set.Next = (set.Next + 1) % kWays;
    std::copy(x.begin(), x.end(), slot.X.begin());
    slot.Key = key;
    slot.Used = true;
  }

 private:
  static constexpr size_t kWays = 4;
  static constexpr size_t kSets = 256;
  struct Slot {
    bool Used = false;
    std::array<uint8_t, 32> X{};
    secp256k1_xonly_pubkey Key{};
  };
  struct Set {
    std::mutex Mtx;
    size_t Next = 0;                // guarded by Mtx: the slot replaced next
    std::array<Slot, kWays> Slots;  // guarded by Mtx
  };

  // Eight key bytes, mixed: every bit of them reaches the top eight bits,
  // which pick the set.
  static_assert(kSets == 256);
  Set& setFor(std::span<const uint8_t> x) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | x[i];
    return sets_[(v * 0x9E3779B97F4A7C15ULL) >> 56];
  }

  std::array<Set, kSets> sets_;
};

LiftCache& liftCache() {
  static LiftCache cache;
  return cache;
}

}  // namespace

Result<LiftedKey> liftPubkey(std::span<const uint8_t> x) {
  if (x.size() != 32) return fail(fmt::format("public key should be 32 bytes ({})", x.size()));
  if (!below(x, kFieldPrime)) return fail("x coordinate is not below the field prime");
  LiftedKey key;
  if (liftCache().find(x, key.Key)) return key;
  if (secp256k1_xonly_pubkey_parse(verifyContext(), &key.Key, x.data()) != 1) {
    return fail("no curve point has this x coordinate");
  }
  liftCache().store(x, key.Key);
  return key;
}

Result<SchnorrSig> parseSignature(std::span<const uint8_t> bytes) {
  if (bytes.size() < 64) {
    return fail(fmt::format("signature is too short ({} bytes, need 64)", bytes.size()));
  }
  if (bytes.size() > 64) {
    return fail(fmt::format("signature is too long ({} bytes, need 64)", bytes.size()));
  }
  if (!below(bytes.first(32), kFieldPrime)) return fail("r is not below the field prime");
  if (!below(bytes.subspan(32), kGroupOrder)) return fail("s is not below the group order");
  SchnorrSig sig;
  std::copy(bytes.begin(), bytes.end(), sig.Bytes.begin());
  return sig;
}

bool schnorrVerifies(const LiftedKey& key, const SchnorrSig& sig, std::span<const uint8_t> msg) {
  return secp256k1_schnorrsig_verify(verifyContext(), sig.Bytes.data(), msg.data(), msg.size(),
                                     &key.Key) == 1;
}

Status verifySchnorr(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig,
                     std::span<const uint8_t> msg) {
  auto key = liftPubkey(pubkey);
  if (!key) return fail(key.error(), "invalid public key");
  auto parsed = parseSignature(sig);
  if (!parsed) return fail(parsed.error(), "failed to parse signature");
  if (!schnorrVerifies(*key, *parsed, msg)) return fail("invalid signature");
  return {};
}

}  // namespace nostr
