// Key linking.
#include "ballotbox/nostr/link.h"

#include <fmt/format.h>

#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/pubkey.h"
#include "common/json_read.h"
#include "common/log.h"

namespace nostr {
namespace {

// Links a Nostr key to a display name in a room and looks such links up. linkNpub decodes the
// request, checks the signed event against the key, compares its content with the text from
// buildLinkMessage, and stores the pair only after the name is found in the room. Each step
// answers at once on failure, so their order decides which answer a client gets. linkedDisplayName
// reads the same table.
struct SignedLinkRequest {
  std::string DisplayName;
  std::string Npub;
  std::string SignedEvent;  // raw JSON, whatever value it is
};

// A body of null is a request without members.
Status decodeLinkRequest(std::string_view body, SignedLinkRequest& out) {
  return json::decodeBody(
      body, json::NullBody::NoMembers,
      {json::textField("display_name", out.DisplayName), json::textField("npub", out.Npub),
       json::rawField("signed_event", out.SignedEvent)});
}

}  // namespace

std::string buildLinkMessage(std::string_view hex, std::string_view displayName,
                             std::string_view slug) {
  // linkNpub compares this text byte for byte with the signed content, so any change here refuses
  // messages signed with the earlier wording.
  return fmt::format("Link npub {} to Matrix user {} for room {}", hex, displayName, slug);
}

Result<std::optional<std::string>> linkedDisplayName(ballotbox::VoteStore& db,
                                                     std::string_view hex) {
  return db.read([&](sql::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.cached("SELECT display_name FROM nostr_links WHERE npub_hex = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bindAll(hex); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Three outcomes stay apart: a failed step is an error, no row is an empty optional, a row is
    // the name.
    if (!*row) return std::optional<std::string>();
    auto name = stmt->text(0);
    if (!name) return std::unexpected(name.error());
    return std::optional<std::string>(std::move(*name));
  });
}

web::Response linkNpub(const ballotbox::Room& room, const web::Request& req) {
  if (req.bodyError) return web::plainError(400, "Failed to read request");
  SignedLinkRequest request;
  if (!decodeLinkRequest(req.body(), request))
    return web::plainError(400, "Invalid request format");
  if (request.DisplayName.empty()) return web::plainError(400, "Display name is required");
  auto hex = parsePubkey(request.Npub);
  if (!hex) return web::plainError(400, fmt::format("Invalid npub: {}", hex.error().message()));
  // An absent signed_event leaves an empty text, which fails here as a parse error with 403, not
  // 400.
  auto event = verifySignedEvent(request.SignedEvent, *hex);
  if (!event) {
    return web::plainError(
        403, fmt::format("Signature verification failed: {}", event.error().message()));
  }
  // The signature only shows that the key signed something. Rebuilding the text from this request
  // and room keeps an event signed for room "books" from linking in "movies".
  if (event->Content != buildLinkMessage(*hex, request.DisplayName, room.Slug)) {
    return web::plainError(403, "Signed message does not match expected linking message");
  }
  if (!room.UserMap.hasDisplayName(request.DisplayName)) {
    return web::plainError(403, "Matrix display name not found in this room's user list");
  }
  // One statement: under the two unique constraints SQLite's replace first
  // removes the key's old link and the name's old link, then inserts.
  auto stored = room.DB->write([&](sql::Connection& conn) {
    return conn.run(
        "INSERT OR REPLACE INTO nostr_links (npub_hex, display_name, linked_at) VALUES (?, ?, ?)",
        *hex, request.DisplayName, room.Now());
  });
  if (!stored) {
    // The cause goes to the log only; the client gets a fixed text.
    logging::logf("Error storing npub link: {}", stored.error().message());
    return web::plainError(500, "Failed to store link");
  }
  logging::logf("Npub linked: {}... -> Matrix user '{}'", hex->substr(0, 16), request.DisplayName);
  return web::textResponse(200, "text/plain; charset=utf-8", "Linked successfully");
}

}  // namespace nostr
