// The challenge vote: a member with a linked key asks for a one-time challenge
// text, signs it in their Nostr signer, and votes with the signed event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ballotbox/identity_rows.h"
#include "ballotbox/room.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "http/handler.h"
#include "http/message.h"

namespace nostr {

// A challenge is valid for this many seconds from its issuing second: while
// expires_at = issued + kChallengeSeconds is strictly above the time.
inline constexpr int64_t kChallengeSeconds = 300;

// The challenge text: "Vote at <now> in room <slug>". It holds nothing else, so
// challenges issued in one room in the same second have the same text.
std::string challengeText(int64_t now, std::string_view slug);

// The claim of a challenge in the vote database (ballotbox/identity_rows.h).
using ballotbox::claimChallenge;

// The handler of /<slug>/challenge. POST {"npub"}. The first failing test
// answers, in this order:
//   405 "Method not allowed"                 from the router: the route takes POST alone
//   400 "Failed to read request"             the server could not read the body
//   400 "Invalid request format"             null counts as an object without members
//   400 "Invalid npub: <parsePubkey error>"
//   404 "Npub not linked. Please link your npub first."
//   403 "Link this key again while signed in with Matrix"
//                                            in a room that guards its signed
//                                            votes (proof signed or kept): the
//                                            link was not made with a valid
//                                            Matrix session of its member
//   500 "Database error"                     the link query failed
//   500 "Failed to store challenge"          logged "Error storing challenge: <cause>"
// On success stores the challenge for the key, valid kChallengeSeconds, and
// answers 200 {"challenge": text, "display_name": the linked name}. A
// Deferred route: the link and the challenge wait in the room's write queue,
// and `reply` answers from the queue's thread.
void challenge(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

// The handler of /<slug>/verifyVote. POST {"npub", "challenge",
// "selected_submission", "submitter", "submission_time", "signed_event"}. The
// first failing test answers, in this order:
//   405 "Method not allowed"                 from the router: the route takes POST alone
//   400 "Failed to read request"
//   400 "Invalid request format"             null counts as an object without members
//   400 "Selected submission is required"
//   400 "Invalid npub: <parsePubkey error>"
//   403 "Signature verification failed: <verifySignedEvent error>"
//   403 "Npub not linked"
//   403 "Link this key again while signed in with Matrix"
//                                            as for the challenge
//   500 "Database error"                     the link query failed
//   403 "Invalid or expired challenge"       no unused, unexpired challenge of
//                                            this key with this text (or the
//                                            query failed)
//   403 "Signed message does not match the challenge"
//   403 "Invalid or expired challenge"       another vote claimed the challenge
//                                            between the test and the claim
//   500 "Failed to save vote"                the claim failed (logged "Error
//                                            marking challenge used: <cause>";
//                                            the challenge stays valid), or the
//                                            save failed (logged "Error saving
//                                            vote: <cause>"; the challenge stays
//                                            used)
// On success the vote is stored under the name linked to the key at this
// moment, "[<slug>] Vote accepted: <name> (npub <first 16 hex digits>...)
// voted for '<selection>'" is logged (without " for '<selection>'" while the
// room's counts are not public: votedFor, outcome.h) and the answer is 200
// "Vote recorded successfully".
// Each challenge gives at most one accepted vote, also under concurrent votes.
// A Deferred route: the checks of the request run on the calling I/O thread,
// the database's steps in the room's write queue, and `reply` answers from
// the queue's thread, so a vote waiting behind a room's writes (or for a lock
// that another process holds on its file) holds no thread.
void verifyVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

}  // namespace nostr
