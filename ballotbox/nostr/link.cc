// Key linking.
#include "ballotbox/nostr/link.h"

#include <fmt/format.h>

#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/sessions.h"
#include "common/json_read.h"
#include "common/log.h"

namespace nostr {
namespace {

struct SignedLinkRequest {
  std::string DisplayName;
  std::string Npub;
  std::string SignedEvent;   // raw JSON, whatever value it is
  std::string SessionToken;  // read only in a room that takes signed votes alone
};

// A body of null is a request without members. `withSession`: the body's
// session_token is read too (elsewhere it is a key like any other that names
// no field, and ignored whatever its value).
Status decodeLinkRequest(std::string_view body, SignedLinkRequest& out, bool withSession) {
  if (withSession) {
    return json::decodeBody(
        body, json::NullBody::NoMembers,
        {json::textField("display_name", out.DisplayName), json::textField("npub", out.Npub),
         json::rawField("signed_event", out.SignedEvent),
         json::textField("session_token", out.SessionToken)});
  }
  return json::decodeBody(
      body, json::NullBody::NoMembers,
      {json::textField("display_name", out.DisplayName), json::textField("npub", out.Npub),
       json::rawField("signed_event", out.SignedEvent)});
}

}  // namespace

std::string buildLinkMessage(std::string_view hex, std::string_view displayName,
                             std::string_view slug) {
  return fmt::format("Link npub {} to Matrix user {} for room {}", hex, displayName, slug);
}

web::Response linkNpub(const ballotbox::Room& room, const web::Request& req) {
  if (auto unread = web::unreadBody(req)) return std::move(*unread);
  SignedLinkRequest request;
  const bool signedOnly = room.Config.Proof == roomconfig::ProofNeeded::Signed;
  if (!decodeLinkRequest(req.body(), request, signedOnly))
    return web::plainError(400, "Invalid request format");
  if (request.DisplayName.empty()) return web::plainError(400, "Display name is required");
  auto hex = parsePubkey(request.Npub);
  if (!hex) return web::plainError(400, fmt::format("Invalid npub: {}", hex.error().message()));
  auto event = verifySignedEvent(request.SignedEvent, *hex);
  if (!event) {
    return web::plainError(
        403, fmt::format("Signature verification failed: {}", event.error().message()));
  }
  if (event->Content != buildLinkMessage(*hex, request.DisplayName, room.Slug)) {
    return web::plainError(403, "Signed message does not match expected linking message");
  }
  if (!room.Members.hasDisplayName(request.DisplayName)) {
    return web::plainError(403, "Matrix display name not found in this room's user list");
  }
  // Where only signed votes count, a key is linked to a member only by that
  // member, signed in with Matrix: else anyone's key could take over the name.
  if (signedOnly) {
    std::optional<std::string> sessionName;
    if (!request.SessionToken.empty()) {
      auto session = ballotbox::findSession(*room.DB, request.SessionToken, room.Now());
      if (!session) return web::plainError(500, "Database error");
      sessionName = std::move(*session);
    }
    if (sessionName != request.DisplayName)
      return web::plainError(403, "Sign in with Matrix as this member to link a key");
  }
  auto stored = ballotbox::storeLink(*room.DB, *hex, request.DisplayName, room.Now());
  if (!stored) {
    logging::logf("Error storing npub link: {}", stored.error().message());
    return web::plainError(500, "Failed to store link");
  }
  logging::logf("Npub linked: {}... -> Matrix user '{}'", hex->substr(0, 16), request.DisplayName);
  return web::textResponse(200, "text/plain; charset=utf-8", "Linked successfully");
}

}  // namespace nostr
