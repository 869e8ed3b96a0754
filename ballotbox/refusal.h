// Why ballotbox refuses a request or could not do what it asked, and the one
// table from each reason to its answer (status and text) and its log line.
// The store's operations end in a Refusal where they do not succeed
// (identity_rows.h, vote_store.h), the handlers' own checks give one too, and
// every handler answers one with reply(answerFor(room.Slug, refusal)).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace web {
struct Response;
}  // namespace web

namespace ballotbox {

// The reasons, grouped by the step that gives them. Where two routes answer
// the same step with different texts, each has a reason of its own.
enum class Reason {
  // Any request body.
  InvalidRequest,  // 400 "Invalid request format"
  // A vote or withdrawal, and a challenge.
  VotingClosed,       // 403 "Voting has closed"
  SelectionRequired,  // 400 "Selected submission is required"
  VoteSaveFailed,     // 500 "Failed to save vote", logged "Error saving vote: <detail>"

  // The display-name vote (name_vote.h).
  InvalidVote,        // 400 "Invalid vote format", logged with the parser's text
  SignedVotesOnly,    // 403, a room of proof signed
  VoterNameRequired,  // 400 "Voter display name is required"
  VoterNotFound,      // 403, logged with the name (Subject)
  SignedVoteKept,     // 403, a room of proof kept: the stored vote was signed
  UnknownVoteKept,    // 403, the same for a vote that did not record its way

  // The session token (the Matrix routes, and the link).
  SessionTokenRequired,  // 400 "session_token is required"
  SessionFailed,         // 500 "Database error": the token's hash or the session query failed
  NoSession,             // 401 "Invalid or expired session"
  MemberRefused,         // 403 the member check's text (Detail)
  MatrixVoteSaveFailed,  // 500 "Failed to save vote", logged "Error saving matrix vote: ..."
  MatrixVoteReadFailed,  // 500 "Database error", logged "Error reading matrix vote: ..."
  WithdrawFailed,        // 500 "Failed to withdraw vote", logged

  // The Matrix sign-in (sign_in.h).
  SignInFieldsRequired,   // 400 "access_token and homeserver are required"
  InvalidHomeserver,      // 400 "Invalid homeserver URL: <detail>"
  WhoamiUnbuildable,      // 500 "Failed to build whoami request"
  HomeserverUnreachable,  // 502 "Failed to reach homeserver"
  InvalidAccessToken,     // 401 "Invalid access token"
  WhoamiUnparsable,       // 500 "Failed to parse whoami response"
  WhoamiEmpty,            // 500 "Whoami returned empty user_id"
  NotAuthoritative,       // 403, logged with the homeserver (Detail) and the user id (Subject)
  UserNotInRoom,          // 403, logged with the user id (Subject)
  SignInRefused,          // 403 the member check's text (Detail), logged with the user id
  TokenFailed,            // 500 "Failed to create session", logged
  SessionStoreFailed,     // 500 "Failed to create session", logged

  // The Nostr key and its signed event (nostr/link.h).
  InvalidNpub,          // 400 "Invalid npub: <detail>"
  SignatureFailed,      // 403 "Signature verification failed: <detail>"
  LinkQueryFailed,      // 500 "Database error": the key's link could not be read
  KeyNotLinked,         // 404: a challenge for a key without a link
  VoteKeyNotLinked,     // 403 "Npub not linked": a vote with such a key
  LinkNotSignedIn,      // 403: the link was made without a Matrix session
  DisplayNameRequired,  // 400 "Display name is required"
  LinkMessageMismatch,  // 403: the signed content is not the linking message
  LinkNameNotFound,     // 403: no member has the display name
  SignInToLink,         // 403: the link needs a session of this member
  LinkStoreFailed,      // 500 "Failed to store link", logged

  // The challenge and the challenge vote (nostr/challenge.h).
  ChallengeStoreFailed,  // 500 "Failed to store challenge", logged
  ChallengeInvalid,      // 403 "Invalid or expired challenge" (also: claimed by another vote)
  ChallengeMismatch,     // 403 "Signed message does not match the challenge"
  ChallengeClaimFailed,  // 500 "Failed to save vote", logged "Error marking challenge used: ..."

  // The key-form endpoints (nostr/endpoints.h).
  KeyRequestInvalid,  // 400 "Invalid request"
  KeyUndecodable,     // 400 the decoder's text (Detail)
  KeyUnencodable,     // 400 "Failed to encode: <detail>"

  // The operator's reads of the stored votes (the CSV, the whole outcome).
  VotesReadFailed,  // 500 "Failed to read votes", logged "Error reading votes: <detail>"
};
// The last reason of the enum.
inline constexpr Reason kLastReason = Reason::VotesReadFailed;

// A refusal: the reason, and what its text or log line names.
struct Refusal {
  Reason Why;
  // SQLite's message, the member check's text, the parser's, or the
  // homeserver asked, as the reason's row uses it.
  std::string Detail = {};
  // The member (display name or user id) the refusal is about, where its log
  // line names one.
  std::string Subject = {};
};

// A value, or the refusal that ended the operation.
template <class T>
using Refused = std::expected<T, Refusal>;

// The refusal as an unexpected value, to return from a function of Refused<T>.
inline std::unexpected<Refusal> refuse(Reason why, std::string detail = {},
                                       std::string subject = {}) {
  return std::unexpected<Refusal>(Refusal{why, std::move(detail), std::move(subject)});
}

// A reason's row of the table: its status, its text, and the log line written
// when it answers (empty when none is) with its level. The text and the line
// are fmt formats of {detail} and {subject}.
struct RefusalRow {
  unsigned Status;
  std::string_view Text;
  std::string_view Log = {};
  logging::Level LogLevel = logging::Level::Error;
};
const RefusalRow& rowOf(Reason why);

// The refusal's plain-text answer (web::plainError), after writing its log
// line where the reason has one, as a line of the room `slug`.
web::Response answerFor(std::string_view slug, const Refusal& refusal);

}  // namespace ballotbox
