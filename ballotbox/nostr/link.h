// Key linking: a member ties a Nostr key to their display name in a room by
// signing the linking message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ballotbox/identity_rows.h"
#include "ballotbox/nostr/event.h"
#include "ballotbox/refusal.h"
#include "ballotbox/room.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "http/handler.h"
#include "http/message.h"

namespace nostr {

// The text a member signs to link a key: "Link npub <hex> to Matrix user
// <display name> for room <slug>", each part unchanged. The key stands there in
// hex form although the text says npub, and the room by its slug.
std::string buildLinkMessage(std::string_view hex, std::string_view displayName,
                             std::string_view slug);

// The first steps of the routes that take a key: the hex form of the request's
// npub, or the refusal InvalidNpub, answered 400 "Invalid npub: <parsePubkey
// error>".
ballotbox::Refused<std::string> requestKey(std::string_view npub);

// The same for a request that also carries a signed event: the key and the
// event verified as signed by it, or that refusal, or SignatureFailed,
// answered 403 "Signature verification failed: <verifySignedEvent error>".
struct SignedRequest {
  std::string Hex;
  Event Signed;
};
ballotbox::Refused<SignedRequest> signedRequest(std::string_view npub,
                                                std::string_view signedEvent);

// The handler of /<slug>/linkNpub. POST {"display_name", "npub", "signed_event"}.
// The first failing test answers, in this order:
//   405 "Method not allowed"                 from the router: the route takes POST alone
//   400 "Failed to read request"             the server could not read the body
//   400 "Invalid request format"             the body is no valid request (null
//                                            counts as one without members)
//   400 "Display name is required"
//   400 "Invalid npub: <parsePubkey error>"
//   403 "Signature verification failed: <verifySignedEvent error>"
//   403 "Signed message does not match expected linking message"
//   403 "Matrix display name not found in this room's user list"
//   403 "Sign in with Matrix as this member to link a key"
//                                            only in a room that guards its
//                                            signed votes (proof signed or
//                                            kept): no session_token, or its
//                                            session is over or names another
//                                            member
//   403 the text of sessionMemberRefusal     the same rooms: the session's
//                                            member is no longer a member with
//                                            that name, or shares it ("...
//                                            change yours in the room to link
//                                            a key")
//   500 "Database error"                     the session query failed
//   500 "Failed to store link"               logged "Error storing npub link: <cause>"
// On success the key is linked to this name only and the name to this key only
// (earlier links of either are replaced), the link marked as made signed in
// when the request's session_token (in any room) is a valid session of this
// name that passes sessionMemberRefusal, "[<slug>] Npub linked: <first 16 hex
// digits>... -> Matrix user '<name>'" is logged and the answer is 200
// "Linked successfully". A Deferred route: the session and the link wait in
// the room's write queue, and `reply` answers from the queue's thread.
void linkNpub(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

}  // namespace nostr
