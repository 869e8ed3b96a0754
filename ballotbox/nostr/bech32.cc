// Bech32 decoding and encoding, and the NIP-19 dispatch on the prefix.
#include "ballotbox/nostr/bech32.h"

#include <array>

#include <fmt/format.h>

#include "ballotbox/nostr/pubkey.h"
#include "common/ascii.h"

namespace nostr {
namespace {

// Turns bech32 text into 5-bit values and back, and reads the key, event and address entities
// carried in such text. Decoding lowers the text, splits it at the last '1', maps characters to
// values, checks the checksum and strips it. decodeNip19 then regroups the values into bytes and
// picks a reader by prefix: a bare 32-byte value or a list of type-length-value entries. Encoding
// shares the alphabet and the checksum code with decoding, so both sides must change together. No
// state is kept between calls, and faults come back as error results.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// Maps a lower-case character to its 5-bit value, or -1.
constexpr std::array<int8_t, 128> kCharsetRev = [] {
  // Inverts the alphabet: 'q' gives 0 and 'l' gives 31. Upper-case letters and '1', 'b', 'i' and
  // 'o' keep -1, so callers must lower the text before looking it up.
  std::array<int8_t, 128> rev{};
  rev.fill(-1);
  for (size_t i = 0; i < kCharset.size(); ++i) {
    rev[static_cast<unsigned char>(kCharset[i])] = static_cast<int8_t>(i);
  }
  return rev;
}();

// Runs the BCH checksum over 5-bit values, holding a 30-bit remainder. Its result for a full
// sequence, checksum included, equals the constant of the variant that wrote it.
uint32_t polymod(std::span<const uint8_t> values) {
  constexpr std::array<uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // The top five of the 30 bits are about to be shifted out; each one that is set folds its
    // generator back in below.
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (size_t i = 0; i < kGen.size(); ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The checksum input: the expanded human-readable part followed by the data.
std::vector<uint8_t> checksumInput(std::string_view hrp, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // The extra six leave room for the zeros that checksumText appends, which avoids a reallocation.
  out.reserve(hrp.size() * 2 + 1 + data.size() + 6);
  // High bits come first, then a zero, then the low five bits: "npub" becomes 3 3 3 3 0 14 16 21
  // 2. Case changes the high bits, so hrp must already be lower case.
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The six checksum characters for hrp and data under the given constant.
std::string checksumText(std::string_view hrp, std::span<const uint8_t> data, uint32_t constant) {
  std::vector<uint8_t> input = checksumInput(hrp, data);
  // Six zeros stand where the checksum will go. The remainder XORed with the constant is then what
  // must replace them for the whole sequence to yield that constant.
  input.insert(input.end(), 6, 0);
  uint32_t mod = polymod(input) ^ constant;
  std::string out;
  // Takes the most significant group first: the shifts run 25, 20, down to 0.
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

// The character for a byte in a message: printable ASCII as itself, other
// byte values as the character with that code, so the text stays UTF-8.
std::string byteAsChar(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  std::string out;
  // Two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9.
  out += static_cast<char>(0xC0 | (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
  return out;
}

}  // namespace

Result<Bech32Text> decodeBech32(std::string_view text) {
  // Eight is the shortest possible form: one prefix character, the '1' and six checksum
  // characters.
  if (text.size() < 8) return fail(fmt::format("invalid bech32 string length {}", text.size()));
  bool hasLower = false;
  bool hasUpper = false;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 33 || b > 126) {
      return fail(fmt::format("invalid character in string: '{}'", byteAsChar(b)));
    }
    hasLower = hasLower || (b >= 'a' && b <= 'z');
    hasUpper = hasUpper || (b >= 'A' && b <= 'Z');
    if (hasLower && hasUpper) return fail("string not all lowercase or all uppercase");
  }
  std::string lowered(text);
  if (hasUpper) {
    lowered = ascii::lower(lowered);
  }

  // The prefix may itself contain '1' but the data alphabet does not, so the last one is the
  // separator.
  size_t one = lowered.rfind('1');
  // At least six characters must follow the separator. With 8 characters, index 1 passes (1 + 7 =
  // 8) and index 2 fails.
  if (one == std::string::npos || one < 1 || one + 7 > lowered.size()) {
    long index = one == std::string::npos ? -1 : static_cast<long>(one);
    return fail(fmt::format("invalid separator index {}", index));
  }
  std::string_view hrp = std::string_view(lowered).substr(0, one);
  std::string_view rest = std::string_view(lowered).substr(one + 1);
  std::vector<uint8_t> values;
  values.reserve(rest.size());
  for (char c : rest) {
    int8_t v = kCharsetRev[static_cast<unsigned char>(c) & 0x7F];
    if (v < 0) {
      return fail(fmt::format("invalid character not part of charset: {}",
                              static_cast<int>(static_cast<unsigned char>(c))));
    }
    values.push_back(static_cast<uint8_t>(v));
  }

  uint32_t mod = polymod(checksumInput(hrp, values));
  // The separator test guarantees six values here, so the subtraction cannot wrap; the data may be
  // empty.
  std::span<const uint8_t> data(values.data(), values.size() - 6);
  Bech32Text out;
  if (mod == kBech32Const) {
    out.Variant = Bech32Variant::Bech32;
  } else if (mod == kBech32mConst) {
    out.Variant = Bech32Variant::Bech32m;
  } else {
    return fail(fmt::format("invalid checksum (expected (bech32={}, bech32m={}), got {})",
                            checksumText(hrp, data, kBech32Const),
                            checksumText(hrp, data, kBech32mConst), rest.substr(rest.size() - 6)));
  }
  // hrp views the local lowered string, so it has to be copied before returning.
  out.Hrp = std::string(hrp);
  out.Data.assign(data.begin(), data.end());
  return out;
}

// Shifts values into an accumulator and emits a byte whenever eight bits are ready. 52 values hold
// 260 bits: 32 bytes and four padding bits.
Result<std::vector<uint8_t>> regroup5to8(std::span<const uint8_t> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : values) {
    // At most seven bits wait from earlier rounds, so twelve bits hold them and the new five.
    acc = ((acc << 5) | v) & 0xFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // What is left is padding: fewer than five bits, and all of them zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return fail("invalid incomplete group");
  return out;
}

// Opposite of regroup5to8: 32 bytes become 52 values. The single byte 0xFF gives 31, then its last
// three bits padded to 28.
std::vector<uint8_t> regroup8to5(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = ((acc << 8) | b) & 0xFFF;
    bits += 8;
    // With four bits waiting, a byte makes twelve and yields two values.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

std::string encodeBech32(std::string_view hrp, std::span<const uint8_t> values,
                         Bech32Variant variant) {
  std::string out(hrp);
  out += '1';
  for (uint8_t v : values) out += kCharset[v & 31];
  out += checksumText(hrp, values, variant == Bech32Variant::Bech32 ? kBech32Const : kBech32mConst);
  return out;
}

namespace {

// Value is a view into the payload, so an entry must not outlive the bytes it was read from.
struct TlvEntry {
  uint8_t Type = 0;
  std::span<const uint8_t> Value;
};

// Splits a NIP-19 payload into type-length-value entries; an entry cut short
// or running past the end fails.
Result<std::vector<TlvEntry>> readTlv(std::span<const uint8_t> bytes) {
  std::vector<TlvEntry> entries;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Comparing what remains, rather than adding to pos, cannot overflow, since pos never passes
    // the size.
    if (bytes.size() - pos < 2) {
      return fail(fmt::format("TLV entry at byte {} has no length", pos));
    }
    uint8_t type = bytes[pos];
    size_t length = bytes[pos + 1];
    if (bytes.size() - pos - 2 < length) {
      return fail(
          fmt::format("TLV entry of type {} at byte {} runs past the end ({} bytes, {} left)", type,
                      pos, length, bytes.size() - pos - 2));
    }
    entries.push_back({type, bytes.subspan(pos + 2, length)});
    pos += 2 + length;
  }
  return entries;
}

// Reads the entries of nprofile, nevent and naddr. Entries of types the
// prefix does not use are ignored; of a repeated single-valued entry the
// first counts.
Status readTlvEntity(std::span<const uint8_t> bytes, Nip19Entity& out) {
  ASSIGN_OR_RETURN(auto entries, readTlv(bytes));
  const bool profile = out.Prefix == "nprofile";
  const bool address = out.Prefix == "naddr";
  bool haveSpecial = false;
  bool haveAuthor = false;
  for (const TlvEntry& e : entries) {
    switch (e.Type) {
      case 0:
        if (address) {
          if (!haveSpecial) out.Identifier.assign(e.Value.begin(), e.Value.end());
        } else {
          // The length is tested before the first-one-counts rule, so a repeated entry of wrong
          // size still fails the whole text.
          if (e.Value.size() != 32) {
            return fail(fmt::format("{} TLV should be 32 bytes ({})",
                                    profile ? "pubkey" : "event id", e.Value.size()));
          }
          if (!haveSpecial) out.Hex = encodeHex(e.Value);
        }
        haveSpecial = true;
        break;
      case 1:
        out.Relays.emplace_back(e.Value.begin(), e.Value.end());
        break;
      case 2:
        // For a profile this type has no meaning and is skipped before its length is looked at.
        if (profile) break;
        if (e.Value.size() != 32) {
          return fail(fmt::format("author TLV should be 32 bytes ({})", e.Value.size()));
        }
        if (!haveAuthor) out.Author = encodeHex(e.Value);
        haveAuthor = true;
        break;
      case 3:
        if (profile) break;
        if (e.Value.size() != 4) {
          return fail(fmt::format("kind TLV should be 4 bytes ({})", e.Value.size()));
        }
        if (!out.Kind) {
          // Big-endian: bytes 00 00 75 37 give 30007. Widening first keeps the shift by 24 out of
          // signed int.
          out.Kind = (uint32_t{e.Value[0]} << 24) | (uint32_t{e.Value[1]} << 16) |
                     (uint32_t{e.Value[2]} << 8) | uint32_t{e.Value[3]};
        }
        break;
      default:
        break;
    }
  }
  // A flag is needed because an empty naddr identifier is valid, so an empty field does not mean
  // the entry was absent.
  if (!haveSpecial) {
    return fail(fmt::format("no {} found in {}",
                            profile   ? "pubkey"
                            : address ? "identifier"
                                      : "event id",
                            out.Prefix));
  }
  if (address && !haveAuthor) return fail("no author found in naddr");
  if (address && !out.Kind) return fail("no kind found in naddr");
  return {};
}

}  // namespace

Result<Nip19Entity> decodeNip19(std::string_view text) {
  ASSIGN_OR_RETURN(auto decoded, decodeBech32(text));
  auto bytes = regroup5to8(decoded.Data);
  if (!bytes) return fail(bytes.error(), "failed to translate data into 8 bits");

  Nip19Entity out;
  // readTlvEntity chooses its rules from Prefix, so it must be set before that call.
  out.Prefix = decoded.Hrp;
  if (out.Prefix == "npub" || out.Prefix == "nsec" || out.Prefix == "note") {
    if (bytes->size() != 32) {
      return fail(fmt::format("data should be 32 bytes ({})", bytes->size()));
    }
    out.Hex = encodeHex(*bytes);
    return out;
  }
  if (out.Prefix == "nprofile" || out.Prefix == "nevent" || out.Prefix == "naddr") {
    RETURN_IF_ERROR(readTlvEntity(*bytes, out));
    return out;
  }
  return fail(fmt::format("unknown tag {}", out.Prefix));
}

}  // namespace nostr
