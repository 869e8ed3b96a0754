// Key linking.
#include "ballotbox/nostr/link.h"

#include <fmt/format.h>

#include "ballotbox/identity_rows.h"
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

constexpr std::string_view kSignInToLink = "Sign in with Matrix as this member to link a key";

}  // namespace

std::string buildLinkMessage(std::string_view hex, std::string_view displayName,
                             std::string_view slug) {
  return fmt::format("Link npub {} to Matrix user {} for room {}", hex, displayName, slug);
}

void linkNpub(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  if (auto unread = web::unreadBody(req)) return reply(std::move(*unread));
  SignedLinkRequest request;
  const bool signedOnly = room.Config.Proof == roomconfig::ProofNeeded::Signed;
  if (!decodeLinkRequest(req.body(), request, signedOnly))
    return reply(web::plainError(400, "Invalid request format"));
  if (request.DisplayName.empty()) return reply(web::plainError(400, "Display name is required"));
  auto hex = parsePubkey(request.Npub);
  if (!hex)
    return reply(web::plainError(400, fmt::format("Invalid npub: {}", hex.error().message())));
  auto event = verifySignedEvent(request.SignedEvent, *hex);
  if (!event) {
    return reply(web::plainError(
        403, fmt::format("Signature verification failed: {}", event.error().message())));
  }
  if (event->Content != buildLinkMessage(*hex, request.DisplayName, room.Slug)) {
    return reply(web::plainError(403, "Signed message does not match expected linking message"));
  }
  if (!room.Members.hasDisplayName(request.DisplayName)) {
    return reply(web::plainError(403, "Matrix display name not found in this room's user list"));
  }
  // Where only signed votes count, a key is linked to a member only by that
  // member, signed in with Matrix: else anyone's key could take over the name.
  std::optional<std::string> sessionDigest;
  if (signedOnly) {
    if (request.SessionToken.empty()) return reply(web::plainError(403, kSignInToLink));
    auto digest = ballotbox::hashSessionToken(request.SessionToken);
    if (!digest) return reply(web::plainError(500, "Database error"));
    sessionDigest = std::move(*digest);
  }
  using Kind = ballotbox::LinkOutcome::Kind;
  // The session and the link wait in the room's write queue, holding no
  // thread.
  ballotbox::linkKey(
      *room.DB, *hex, request.DisplayName, std::move(sessionDigest), room.Now(),
      [reply = std::move(reply), key = hex->substr(0, 16),
       name = request.DisplayName](ballotbox::LinkOutcome outcome) mutable {
        switch (outcome.Step) {
          case Kind::SessionFailed:
            return reply(web::plainError(500, "Database error"));
          case Kind::NotThisMember:
            return reply(web::plainError(403, kSignInToLink));
          case Kind::StoreFailed:
            logging::logf("Error storing npub link: {}", outcome.Error);
            return reply(web::plainError(500, "Failed to store link"));
          case Kind::Linked:
            break;
        }
        logging::logf("Npub linked: {}... -> Matrix user '{}'", key, name);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Linked successfully"));
      });
}

}  // namespace nostr
