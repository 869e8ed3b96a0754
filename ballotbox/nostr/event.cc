// Reading, serializing and verifying signed Nostr events.
#include "ballotbox/nostr/event.h"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/nostr/signature.h"
#include "common/json_read.h"

namespace nostr {
namespace {

// The phrases carry their own article so they fit after "is" in the type messages and after "got"
// in readEvent's.
std::string_view kindText(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "a boolean";
    case json::Kind::Number:
      return "a number";
    case json::Kind::String:
      return "a string";
    case json::Kind::Array:
      return "an array";
    case json::Kind::Object:
      return "an object";
  }
  // The switch has no default, so this is reached only by a kind outside the listed ones.
  return "a value";
}

// A number given for id reads: member "id" is a number, expected a string.
Error typeError(std::string_view name, const json::Value& v, std::string_view expected) {
  return Error(fmt::format("member \"{}\" is {}, expected {}", name, kindText(v.kind), expected));
}

// The readers take the parsed value's texts: the tree is thrown away after.
Result<std::string> readString(std::string_view name, json::Value& v) {
  if (v.kind != json::Kind::String) return std::unexpected(typeError(name, v, "a string"));
  // The text is moved out, so a member's value can be read only once.
  return std::move(v.string);
}

Result<int64_t> readInt(std::string_view name, const json::Value& v) {
  if (v.kind != json::Kind::Number) return std::unexpected(typeError(name, v, "an integer"));
  auto n = json::toInt64(v);
  // A number that toInt64 refuses keeps its reason, with the member's name put in front as
  // context.
  if (!n) return fail(n.error(), fmt::format("member \"{}\"", name));
  return n;
}

Result<std::vector<std::vector<std::string>>> readTags(json::Value& v) {
  if (v.kind != json::Kind::Array) return std::unexpected(typeError("tags", v, "an array"));
  std::vector<std::vector<std::string>> tags;
  tags.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    json::Value& tag = v.items[i];
    // The entry is added before the tag is looked at, so a null tag stays in the list as an empty
    // one. Dropping it would shift the tags after it and change the serialization and its digest.
    auto& out = tags.emplace_back();
    if (tag.isNull()) continue;
    if (tag.kind != json::Kind::Array) {
      return fail(fmt::format("tag {} is {}, expected an array of strings", i, kindText(tag.kind)));
    }
    out.reserve(tag.items.size());
    for (size_t j = 0; j < tag.items.size(); ++j) {
      json::Value& item = tag.items[j];
      // Null is accepted in place of a whole tag but not as an item: ["e",null] as the first tag
      // fails with "tag 0 item 1 is null, expected a string".
      if (item.kind != json::Kind::String) {
        return fail(
            fmt::format("tag {} item {} is {}, expected a string", i, j, kindText(item.kind)));
      }
      out.push_back(std::move(item.string));
    }
  }
  return tags;
}

// Stores a member's value in its field, or fails for an unknown name or a
// value of the wrong type.
Status readMember(json::Member& m, Event& event) {
  const std::string_view name = m.rawName;
  // One generic lambda serves the text, integer and tag readers. On failure it returns the
  // reader's error before the field is assigned.
  auto store = [](auto result, auto& field) -> Status {
    ASSIGN_OR_RETURN(field, std::move(result));
    return {};
  };
  if (name == "id") return store(readString(name, m.value), event.ID);
  if (name == "pubkey") return store(readString(name, m.value), event.Pubkey);
  if (name == "created_at") return store(readInt(name, m.value), event.CreatedAt);
  if (name == "kind") return store(readInt(name, m.value), event.Kind);
  if (name == "tags") return store(readTags(m.value), event.Tags);
  if (name == "content") return store(readString(name, m.value), event.Content);
  if (name == "sig") return store(readString(name, m.value), event.Sig);
  return fail(fmt::format("unknown member \"{}\"", name));
}

// What each byte is written as: empty for a byte written as itself.
constexpr std::array<std::string_view, 256> kEscapes = [] {
  // Value-initialized, so a byte not set below has an empty entry. The test in appendEscaped must
  // stop at exactly the bytes set here: one stopped there with an empty entry would vanish from
  // the output.
  std::array<std::string_view, 256> t{};
  constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int i = 0; i < 32; ++i) t[i] = kControls[i];
  t['"'] = "\\\"";
  t['\\'] = "\\\\";
  return t;
}();

// Copies runs of plain bytes in one piece and breaks them only at an escape. For a"b the loop
// stops at i = 1, writes a and then \", and sets plain to 2; the append after the loop writes b.
void appendEscaped(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative, pass for a control byte and
    // index outside the table.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.data() + plain, i - plain);
    out += kEscapes[b];
    plain = i + 1;
  }
  // Writes what follows the last escape, which is the whole text when nothing was escaped.
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// The SHA-256 implementation, looked up once: a lookup per digest would cost
// as much as hashing a short event.
const EVP_MD* sha256() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls fetch
  // once. The fetched object is kept for the life of the process, and EVP_sha256 stands in if the
  // fetch gives null.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Result<Event> readEvent(std::string_view rawJson) {
  ASSIGN_OR_RETURN(auto value, json::parse(rawJson, json::Trailing::Reject));
  Event event;
  if (value.isNull()) return event;
  if (value.kind != json::Kind::Object) {
    return fail(fmt::format("expected an object, got {}", kindText(value.kind)));
  }
  for (json::Member& m : value.members) {
    // Tested before the name, so an unknown member holding null passes. A null also never clears
    // an earlier value: {"kind":1,"kind":null} leaves Kind at 1.
    if (m.value.isNull()) continue;
    RETURN_IF_ERROR(readMember(m, event));
  }
  return event;
}

// The signature covers a digest of these exact bytes, so any change in spacing, field order or
// escaping makes verifySignedEvent refuse events that were signed correctly.
std::string serializeEvent(const Event& event) {
  // Only an estimate to save reallocations. The 64 covers the fixed punctuation and two integers
  // of up to 20 characters; each item adds two quotes and a comma, each tag two brackets and a
  // comma. Escapes can exceed it, and the string then grows.
  size_t size = event.Pubkey.size() + event.Content.size() + 64;
  for (const auto& tag : event.Tags) {
    for (const auto& item : tag) size += item.size() + 3;
    size += 3;
  }
  std::string out;
  out.reserve(size);
  out += "[0,";
  appendEscaped(out, event.Pubkey);
  out += fmt::format(",{},{},[", event.CreatedAt, event.Kind);
  for (size_t i = 0; i < event.Tags.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    for (size_t j = 0; j < event.Tags[i].size(); ++j) {
      if (j > 0) out += ',';
      appendEscaped(out, event.Tags[i][j]);
    }
    out += ']';
  }
  out += "],";
  appendEscaped(out, event.Content);
  out += ']';
  return out;
}

std::array<uint8_t, 32> eventHash(const Event& event) {
  const std::string text = serializeEvent(event);
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  // SHA-256 of memory cannot fail short of the library being unusable.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, sha256(), nullptr);
  return digest;
}

Result<Event> verifySignedEvent(std::string_view rawJson, std::string_view expectedHex) {
  auto event = readEvent(rawJson);
  if (!event) return fail(event.error(), "failed to parse signed event");
  // Compared as text before any decoding, so the case of the hex digits counts. A JSON null event
  // arrives here with an empty Pubkey and fails against any non-empty key.
  if (event->Pubkey != expectedHex) {
    return fail(
        fmt::format("event pubkey {} does not match expected {}", event->Pubkey, expectedHex));
  }
  // The outer prefix for failures to decode the key or the signature. Each failure wraps its own
  // detail first, so the message runs from this context to the detail to the reason.
  constexpr std::string_view kContext = "signature verification error";

  auto keyBytes = decodeHex(event->Pubkey);
  if (!keyBytes) {
    return fail(keyBytes.error().wrap(fmt::format("event has invalid pubkey '{}'", event->Pubkey)),
                kContext);
  }
  // Valid hex need not be a valid key. Both failures use the same wording and differ only in the
  // reason at the end.
  auto key = liftPubkey(*keyBytes);
  if (!key) {
    return fail(key.error().wrap(fmt::format("event has invalid pubkey '{}'", event->Pubkey)),
                kContext);
  }
  auto sigBytes = decodeHex(event->Sig);
  if (!sigBytes) {
    return fail(sigBytes.error().wrap(fmt::format("signature '{}' is invalid hex", event->Sig)),
                kContext);
  }
  auto sig = parseSignature(*sigBytes);
  if (!sig) return fail(sig.error().wrap("failed to parse signature"), kContext);

  // Computed from the fields as read, so altering the key, time, kind, tags or content after
  // signing changes the digest and the signature no longer fits.
  const std::array<uint8_t, 32> id = eventHash(*event);
  if (!schnorrVerifies(*key, *sig, id)) return fail("invalid signature");
  return event;
}

}  // namespace nostr
