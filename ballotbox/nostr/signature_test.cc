// Tests of the BIP-340 checks against the published test vectors and the
// range checks on keys and signatures.
#include "ballotbox/nostr/signature.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "ballotbox/nostr/pubkey.h"
#include "common/testing/status_matchers.h"

namespace nostr {
namespace {

struct Vector {
  int index = 0;
  std::vector<uint8_t> pubkey, message, sig;
  bool valid = false;
};

std::vector<uint8_t> bytesOf(std::string_view hex) {
  auto bytes = decodeHex(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes.value_or(std::vector<uint8_t>{});
}

std::vector<Vector> readBip340() {
  std::ifstream in(std::string(NOSTR_TESTDATA_DIR) + "/bip340-test-vectors.csv");
  EXPECT_TRUE(in);
  std::vector<Vector> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, ',')) cols.push_back(col);
    EXPECT_GE(cols.size(), 7u) << line;
    if (cols.size() < 7) continue;
    out.push_back({std::stoi(cols[0]), bytesOf(cols[2]), bytesOf(cols[4]), bytesOf(cols[5]),
                   cols[6] == "TRUE"});
  }
  return out;
}

TEST(VerifySchnorr, Bip340Vectors) {
  // Vectors that fail before the curve check, with our reasons; every other
  // invalid vector is a well-formed signature that does not verify.
  const std::map<int, std::string> reasons = {
      {5, "invalid public key: no curve point has this x coordinate"},
      {12, "failed to parse signature: r is not below the field prime"},
      {13, "failed to parse signature: s is not below the group order"},
      {14, "invalid public key: x coordinate is not below the field prime"},
  };
  auto vectors = readBip340();
  ASSERT_EQ(vectors.size(), 19u);
  for (const auto& v : vectors) {
    auto got = verifySchnorr(v.pubkey, v.sig, v.message);
    if (v.valid) {
      EXPECT_THAT(got, testutil::IsOk()) << "vector " << v.index;
      continue;
    }
    ASSERT_FALSE(got) << "vector " << v.index;
    auto it = reasons.find(v.index);
    EXPECT_EQ(got.error().message(), it == reasons.end() ? "invalid signature" : it->second)
        << "vector " << v.index;
  }
}

TEST(VerifySchnorr, ChangedSignatureOrMessageDoesNotVerify) {
  for (const auto& v : readBip340()) {
    if (!v.valid) continue;
    for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      auto sig = v.sig;
      sig[i] ^= 0x01;
      auto got = verifySchnorr(v.pubkey, sig, v.message);
      ASSERT_FALSE(got) << v.index << " byte " << i;
      // Flipping a bit may push r or s out of range; otherwise it is a
      // well-formed signature that fails.
      EXPECT_TRUE(got.error().message() == "invalid signature" ||
                  got.error().message().starts_with("failed to parse signature: "));
    }
    auto message = v.message;
    message.push_back(0);
    EXPECT_EQ(verifySchnorr(v.pubkey, v.sig, message).error().message(), "invalid signature");
  }
}

// The sum of two 32-byte big-endian numbers, or nothing when it overflows.
std::optional<std::vector<uint8_t>> add32(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(32);
  unsigned carry = 0;
  for (int i = 31; i >= 0; --i) {
    unsigned sum = unsigned{a[i]} + unsigned{b[i]} + carry;
    out[i] = static_cast<uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  if (carry) return std::nullopt;
  return out;
}

TEST(ParseSignature, RangeAndLength) {
  const auto order = bytesOf("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  const auto prime = bytesOf("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
  const auto one = bytesOf(std::string(63, '0') + "1");
  const auto vectors = readBip340();
  ASSERT_FALSE(vectors.empty());
  const auto& good = vectors[0];
  // The valid signature with its r or s (32 bytes each) replaced.
  auto withS = [&](const std::vector<uint8_t>& newS) {
    auto sig = good.sig;
    std::copy(newS.begin(), newS.end(), sig.begin() + 32);
    return sig;
  };
  auto withR = [&](const std::vector<uint8_t>& newR) {
    auto sig = good.sig;
    std::copy(newR.begin(), newR.end(), sig.begin());
    return sig;
  };

  struct Case {
    std::string name;
    std::vector<uint8_t> sig;
    std::string error;
  };
  const std::vector<uint8_t> orderMinusOne = [&] {
    auto v = order;
    v.back() -= 1;
    return v;
  }();
  const Case cases[] = {
      {"valid", good.sig, ""},
      {"empty", {}, "signature is too short (0 bytes, need 64)"},
      {"one byte short", std::vector<uint8_t>(good.sig.begin(), good.sig.end() - 1),
       "signature is too short (63 bytes, need 64)"},
      {"one byte long",
       [&] {
         auto v = good.sig;
         v.push_back(0);
         return v;
       }(),
       "signature is too long (65 bytes, need 64)"},
      {"s equal to n", withS(order), "s is not below the group order"},
      {"s equal to n+1", withS(*add32(order, one)), "s is not below the group order"},
      {"s all ones", withS(std::vector<uint8_t>(32, 0xFF)), "s is not below the group order"},
      {"s equal to n-1", withS(orderMinusOne), ""},
      {"r equal to p", withR(prime), "r is not below the field prime"},
      {"r all ones", withR(std::vector<uint8_t>(32, 0xFF)), "r is not below the field prime"},
  };
  for (const auto& c : cases) {
    auto got = parseSignature(c.sig);
    if (c.error.empty()) {
      EXPECT_THAT(got, testutil::IsOk()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(LiftPubkey, LengthAndRange) {
  EXPECT_EQ(liftPubkey(std::vector<uint8_t>(31, 1)).error().message(),
            "public key should be 32 bytes (31)");
  EXPECT_EQ(liftPubkey(std::vector<uint8_t>(32, 0xFF)).error().message(),
            "x coordinate is not below the field prime");
  // x = 5 has no point on secp256k1 (5^3 + 7 = 132 is not a square mod p);
  // x = 1 has one (1 + 7 = 8 is).
  EXPECT_EQ(liftPubkey(bytesOf(std::string(63, '0') + "5")).error().message(),
            "no curve point has this x coordinate");
  EXPECT_TRUE(liftPubkey(bytesOf(std::string(63, '0') + "1")));
}

TEST(LiftPubkey, KeysSharingACacheSlotStayApart) {
  // Keys that differ only after their first eight bytes land in the same set
  // of the lift cache, more of them than the set holds; each must still lift
  // to its own point, and one off the curve must fail even right after its
  // neighbour was lifted.
  auto ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  auto serialized = [&](const LiftedKey& key) {
    std::vector<uint8_t> x(32);
    EXPECT_EQ(secp256k1_xonly_pubkey_serialize(ctx, x.data(), &key.Key), 1);
    return x;
  };
  for (const auto& v : readBip340()) {
    if (!v.valid) continue;
    bool sawOn = false;
    bool sawOff = false;
    for (int d = 1; d < 64 && !(sawOn && sawOff); ++d) {
      auto other = v.pubkey;
      other[13] ^= static_cast<uint8_t>(d);
      other[31] ^= static_cast<uint8_t>(d);
      for (int round = 0; round < 2; ++round) {
        auto a = liftPubkey(v.pubkey);
        ASSERT_TRUE(a);
        EXPECT_EQ(serialized(*a), v.pubkey);
        auto b = liftPubkey(other);
        if (b) {
          sawOn = true;
          EXPECT_EQ(serialized(*b), other);
        } else {
          sawOff = true;
          EXPECT_TRUE(b.error().message() == "no curve point has this x coordinate" ||
                      b.error().message() == "x coordinate is not below the field prime");
        }
      }
      EXPECT_TRUE(verifySchnorr(v.pubkey, v.sig, v.message));
      EXPECT_FALSE(verifySchnorr(other, v.sig, v.message));
    }
    EXPECT_TRUE(sawOn && sawOff);
  }
  secp256k1_context_destroy(ctx);
}

}  // namespace
}  // namespace nostr
