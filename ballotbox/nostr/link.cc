// Key linking.
#include "ballotbox/nostr/link.h"

#include <fmt/format.h>

#include "ballotbox/identity_rows.h"
#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/refusal.h"
#include "ballotbox/sessions.h"
#include "common/json_read.h"
#include "common/log.h"

namespace nostr {
namespace {

struct SignedLinkRequest {
  std::string DisplayName;
  std::string Npub;
  std::string SignedEvent;  // raw JSON, whatever value it is
  std::string SessionToken;
};

// A body of null is a request without members. `withSession`: the body's
// session_token is a field of the request. Elsewhere a session_token that is
// no text is ignored, as any key that names no field is, and a text one only
// marks the link as made signed in when its session passes.
Status decodeLinkRequest(std::string_view body, SignedLinkRequest& out, bool withSession) {
  if (withSession) {
    return json::decodeBody(
        body, json::NullBody::NoMembers,
        {json::textField("display_name", out.DisplayName), json::textField("npub", out.Npub),
         json::rawField("signed_event", out.SignedEvent),
         json::textField("session_token", out.SessionToken)});
  }
  Status decoded = json::decodeBody(
      body, json::NullBody::NoMembers,
      {json::textField("display_name", out.DisplayName), json::textField("npub", out.Npub),
       json::rawField("signed_event", out.SignedEvent)});
  if (decoded && !json::decodeBody(body, json::NullBody::NoMembers,
                                   {json::textField("session_token", out.SessionToken)})) {
    out.SessionToken.clear();
  }
  return decoded;
}

using ballotbox::answerFor;
using ballotbox::Reason;
using ballotbox::refuse;

}  // namespace

ballotbox::Refused<std::string> requestKey(std::string_view npub) {
  auto hex = parsePubkey(npub);
  if (!hex) return refuse(Reason::InvalidNpub, hex.error().message());
  return std::move(*hex);
}

ballotbox::Refused<SignedRequest> signedRequest(std::string_view npub,
                                                std::string_view signedEvent) {
  ASSIGN_OR_RETURN(std::string hex, requestKey(npub));
  auto event = verifySignedEvent(signedEvent, hex);
  if (!event) return refuse(Reason::SignatureFailed, event.error().message());
  return SignedRequest{std::move(hex), std::move(*event)};
}

std::string buildLinkMessage(std::string_view hex, std::string_view displayName,
                             std::string_view slug) {
  // linkNpub compares this text byte for byte with the signed content, so any change here refuses
  // messages signed with the earlier wording.
  return fmt::format("Link npub {} to Matrix user {} for room {}", hex, displayName, slug);
}

void linkNpub(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  SignedLinkRequest request;
  const bool signedOnly = roomconfig::guardsSignedVotes(room.Config.Proof);
  if (!decodeLinkRequest(req.body(), request, signedOnly))
    return reply(answerFor(room.Slug, {Reason::InvalidRequest}));
  if (request.DisplayName.empty())
    return reply(answerFor(room.Slug, {Reason::DisplayNameRequired}));
  auto proven = signedRequest(request.Npub, request.SignedEvent);
  if (!proven) return reply(answerFor(room.Slug, proven.error()));
  const std::string& hex = proven->Hex;
  if (proven->Signed.Content != buildLinkMessage(hex, request.DisplayName, room.Slug))
    return reply(answerFor(room.Slug, {Reason::LinkMessageMismatch}));
  if (!room.Members.hasDisplayName(request.DisplayName))
    return reply(answerFor(room.Slug, {Reason::LinkNameNotFound}));
  // Where signed votes are guarded, a key is linked to a member only by that
  // member, signed in with Matrix: else anyone's key could take over the name.
  // Elsewhere a session given marks the link as made signed in, so that it
  // still votes should the room come to guard its signed votes.
  std::optional<std::string> sessionDigest;
  if (signedOnly && request.SessionToken.empty())
    return reply(answerFor(room.Slug, {Reason::SignInToLink}));
  if (!request.SessionToken.empty()) {
    auto digest = ballotbox::hashSessionToken(request.SessionToken);
    if (digest)
      sessionDigest = std::move(*digest);
    else if (signedOnly)
      return reply(answerFor(room.Slug, {Reason::SessionFailed}));
  }
  ballotbox::MemberCheck check = [&room](std::string_view userID, std::string_view name) {
    return ballotbox::sessionMemberRefusal(room.Members, userID, name, "link a key");
  };
  // The session and the link wait in the room's write queue, holding no
  // thread.
  ballotbox::linkKey(
      *room.DB, hex, request.DisplayName, std::move(sessionDigest), signedOnly, std::move(check),
      room.Now(),
      [&room, reply = std::move(reply), key = hex.substr(0, 16),
       name = request.DisplayName](ballotbox::Refused<void> linked) mutable {
        if (!linked) return reply(answerFor(room.Slug, linked.error()));
        logging::room(room.Slug).info("Npub linked: {}... -> Matrix user '{}'", key, name);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Linked successfully"));
      });
}

}  // namespace nostr
