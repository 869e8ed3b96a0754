// The table from refusal to answer and log line.
#include "ballotbox/refusal.h"

#include <fmt/format.h>

#include <iterator>

#include "common/log.h"
#include "http/message.h"

namespace ballotbox {
namespace {

// Turns a refusal into the HTTP answer and the log line through a table indexed by the enum's
// value. answerFor finds the row with rowOf, fills the row's log format and writes it to the
// room's log where there is one, then fills the text format for the response. The compile-time
// check that positions match the enum is what lets rowOf index the table without a search. An
// entry's Why serves that check alone, since lookups hand out only the Row.
struct Entry {
  Reason Why;
  RefusalRow Row;
};

// Shared by SessionFailed and LinkQueryFailed. It has no log format, so neither reason writes a
// log line, whatever Detail it carries.
constexpr RefusalRow kDatabaseError{500, "Database error"};
// The level of a refusal's log line that tells of a request refused rather
// than of a failure.
constexpr logging::Level kWarning = logging::Level::Warning;
// The whole answer is the refusal's Detail, so whoever refuses with this reason must supply text
// fit for the client.
constexpr RefusalRow kMemberRefused{403, "{detail}"};

using enum Reason;

// One row per reason, in the order of the enum.
constexpr Entry kTable[] = {
    {InvalidRequest, {400, "Invalid request format"}},
    {VotingClosed, {403, "Voting has closed"}},
    {SelectionRequired, {400, "Selected submission is required"}},
    {VoteSaveFailed, {500, "Failed to save vote", "Error saving vote: {detail}"}},

    {InvalidVote, {400, "Invalid vote format", "Error parsing vote: {detail}", kWarning}},
    {SignedVotesOnly, {403, "This room takes votes signed with Nostr or Matrix only"}},
    {VoterNameRequired, {400, "Voter display name is required"}},
    {VoterNotFound,
     {403,
      "User not found. Please enter your Matrix display name exactly as it appears in the room.",
      "Vote rejected: User '{subject}' not found in database", kWarning}},
    {SignedVoteKept,
     {403, "This member's vote was cast with a signed proof: sign in to change it"}},
    {UnknownVoteKept,
     {403, "This member's vote may have been cast with a signed proof: sign in to change it"}},

    {SessionTokenRequired, {400, "session_token is required"}},
    {SessionFailed, kDatabaseError},
    {NoSession, {401, "Invalid or expired session"}},
    {MemberRefused, kMemberRefused},
    {MatrixVoteSaveFailed, {500, "Failed to save vote", "Error saving matrix vote: {detail}"}},
    {MatrixVoteReadFailed, {500, "Database error", "Error reading matrix vote: {detail}"}},
    {WithdrawFailed, {500, "Failed to withdraw vote", "Error withdrawing matrix vote: {detail}"}},

    {SignInFieldsRequired, {400, "access_token and homeserver are required"}},
    {InvalidHomeserver, {400, "Invalid homeserver URL: {detail}"}},
    {WhoamiUnbuildable, {500, "Failed to build whoami request"}},
    {HomeserverUnreachable, {502, "Failed to reach homeserver"}},
    {InvalidAccessToken, {401, "Invalid access token"}},
    {WhoamiUnparsable, {500, "Failed to parse whoami response"}},
    {WhoamiEmpty, {500, "Whoami returned empty user_id"}},
    {NotAuthoritative,
     {403, "Homeserver is not authoritative for this user",
      "Matrix auth rejected: homeserver {detail} is not authoritative for user_id '{subject}'",
      kWarning}},
    {UserNotInRoom,
     {403, "User not found in this room",
      "Matrix auth rejected: user_id '{subject}' not found in room", kWarning}},
    {SignInRefused,
     {403, "{detail}", "Matrix auth rejected: user_id '{subject}': {detail}", kWarning}},
    {TokenFailed, {500, "Failed to create session", "Error generating session token: {detail}"}},
    {SessionStoreFailed,
     {500, "Failed to create session", "Error storing matrix session: {detail}"}},

    {InvalidNpub, {400, "Invalid npub: {detail}"}},
    {SignatureFailed, {403, "Signature verification failed: {detail}"}},
    {LinkQueryFailed, kDatabaseError},
    {KeyNotLinked, {404, "Npub not linked. Please link your npub first."}},
    {VoteKeyNotLinked, {403, "Npub not linked"}},
    {LinkNotSignedIn, {403, "Link this key again while signed in with Matrix"}},
    {DisplayNameRequired, {400, "Display name is required"}},
    {LinkMessageMismatch, {403, "Signed message does not match expected linking message"}},
    {LinkNameNotFound, {403, "Matrix display name not found in this room's user list"}},
    {SignInToLink, {403, "Sign in with Matrix as this member to link a key"}},
    {LinkStoreFailed, {500, "Failed to store link", "Error storing npub link: {detail}"}},

    {ChallengeStoreFailed, {500, "Failed to store challenge", "Error storing challenge: {detail}"}},
    {ChallengeInvalid, {403, "Invalid or expired challenge"}},
    {ChallengeMismatch, {403, "Signed message does not match the challenge"}},
    {ChallengeClaimFailed, {500, "Failed to save vote", "Error marking challenge used: {detail}"}},

    {KeyRequestInvalid, {400, "Invalid request"}},
    {KeyUndecodable, {400, "{detail}"}},
    {KeyUnencodable, {400, "Failed to encode: {detail}"}},

    {VotesReadFailed, {500, "Failed to read votes", "Error reading votes: {detail}"}},
};

// Compares each row's position with its reason's value. If a reason were inserted after
// InvalidRequest without a row, VotingClosed would become 2 while its row stayed at index 1, and
// the build would stop.
constexpr bool inEnumOrder() {
  for (size_t i = 0; i < std::size(kTable); ++i) {
    if (kTable[i].Why != static_cast<Reason>(i)) return false;
  }
  // The loop cannot notice rows missing at the end, so the count is compared too. This relies on
  // kLastReason naming the enum's last reason, so it must move whenever one is appended.
  return std::size(kTable) == static_cast<size_t>(kLastReason) + 1;
}
static_assert(inEnumOrder(), "the table has one row per reason, in the order of the enum");

// The row's format with the refusal's detail and subject. The formats are
// the table's own; what they are given is text from outside, never a format.
std::string formatted(std::string_view format, const Refusal& refusal) {
  // The format is picked at run time, so fmt cannot check it while compiling, and a malformed row
  // throws when it is used. Both arguments are passed to every row, as fmt ignores named arguments
  // that a format leaves out. A literal brace in a row must be doubled.
  return fmt::format(fmt::runtime(format), fmt::arg("detail", refusal.Detail),
                     fmt::arg("subject", refusal.Subject));
}

}  // namespace

// There is no bounds check, so the reason must be one of the enumerators. The reference points
// into the static table and stays valid for the whole run.
const RefusalRow& rowOf(Reason why) { return kTable[static_cast<size_t>(why)].Row; }

// Detail and Subject reach the client only where the row's Text names them. VoteSaveFailed with
// the detail "disk full" logs "Error saving vote: disk full" but answers 500 "Failed to save
// vote".
web::Response answerFor(std::string_view slug, const Refusal& refusal) {
  const RefusalRow& row = rowOf(refusal.Why);
  if (!row.Log.empty()) logging::room(slug).line(row.LogLevel, formatted(row.Log, refusal));
  return web::plainError(row.Status, formatted(row.Text, refusal));
}

}  // namespace ballotbox
