// Signed Nostr events: the reader, the serialization that gives the event id,
// and the check that an event was signed by an expected key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nostr {

// A Nostr event as read. Absent members leave their field empty.
struct Event {
  std::string ID, Pubkey;
  int64_t CreatedAt = 0, Kind = 0;
  std::vector<std::vector<std::string>> Tags;
  std::string Content, Sig;
};

// Reads an event from one JSON value. JSON null gives an empty event; any
// other value must be an object whose member names (as written, escapes not
// decoded) are id, pubkey, created_at, kind, tags, content and sig. Members
// with the value null are skipped whatever their name; another name fails; a
// repeated member keeps its last value. Strings where strings belong,
// created_at and kind signed 64-bit integers (no fraction or exponent), tags
// an array of null (an empty tag) or arrays of strings. Fails with the
// reason, unwrapped.
Result<Event> readEvent(std::string_view rawJson);

// The serialization whose SHA-256 digest is the event id:
// [0,"<pubkey>",<created_at>,<kind>,<tags>,"<content>"] with no white space,
// texts escaped byte by byte (\b \t \n \f \r \" \\, other bytes below 0x20
// as \u00XX, every other byte as itself).
std::string serializeEvent(const Event& event);

// The SHA-256 digest of serializeEvent.
std::array<uint8_t, 32> eventHash(const Event& event);

// Reads the event and checks that `expectedHex` signed it. Fails with
//   "failed to parse signed event: <reader reason>"
//   "event pubkey <pubkey> does not match expected <expectedHex>"
//   "signature verification error: event has invalid pubkey '<pubkey>': <reason>"
//   "signature verification error: signature '<sig>' is invalid hex: <reason>"
//   "signature verification error: failed to parse signature: <reason>"
//   "invalid signature"
// The stated id is never compared: the signature is checked over the digest
// of the event's fields.
Result<Event> verifySignedEvent(std::string_view rawJson, std::string_view expectedHex);

}  // namespace nostr
