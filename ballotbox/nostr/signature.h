// BIP-340 Schnorr signature checks over secp256k1: key lifting, signature
// parsing with range checks, and verification.
#pragma once

#include <secp256k1_extrakeys.h>

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace nostr {

// A 32-byte x coordinate lifted to the curve point with even y.
struct LiftedKey {
  secp256k1_xonly_pubkey Key;
};

// A 64-byte signature (r, s) with r below the field prime and s below the
// group order.
struct SchnorrSig {
  std::array<uint8_t, 64> Bytes;
};

// Lifts an x coordinate as BIP-340 does. Fails with "public key should be 32
// bytes (%d)", "x coordinate is not below the field prime" or "no curve point
// has this x coordinate".
Result<LiftedKey> liftPubkey(std::span<const uint8_t> x);

// Checks the form of a signature. Fails with "signature is too short (%d
// bytes, need 64)", "signature is too long (%d bytes, need 64)", "r is not
// below the field prime" or "s is not below the group order".
Result<SchnorrSig> parseSignature(std::span<const uint8_t> bytes);

// Reports whether the signature of `msg` (any length) verifies under the key.
bool schnorrVerifies(const LiftedKey& key, const SchnorrSig& sig, std::span<const uint8_t> msg);

// The three steps together. Fails with "invalid public key: <lift reason>",
// "failed to parse signature: <parse reason>" or "invalid signature".
Status verifySchnorr(std::span<const uint8_t> pubkey, std::span<const uint8_t> sig,
                     std::span<const uint8_t> msg);

}  // namespace nostr
