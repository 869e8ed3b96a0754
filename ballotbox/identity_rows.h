// The vote database's rows that prove who votes: the Nostr links, the issued
// Nostr challenges and the Matrix sessions, each operation one statement of
// the store's (the schema is in vote_store.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ballotbox/vote_store.h"
#include "common/error.h"

namespace ballotbox {

// Why the member of a session may not act, or none when it may: called with
// the session row's user id and display name on the writer's (or reader's)
// thread, between the session's look-up and the work it allows. An empty
// function allows every session (sessionMemberRefusal, sessions.h, is the
// room's).
using MemberCheck =
    std::function<std::optional<std::string>(std::string_view userID, std::string_view name)>;

// A key keeps at most this many unused challenges that are still valid.
inline constexpr int64_t kChallengesPerKey = 16;

// What issuing a challenge came to.
struct ChallengeOutcome {
  enum class Kind {
    LinkFailed,   // the link query failed
    NotLinked,    // the key has no link
    NotSignedIn,  // signedInOnly, and the link was not made signed in with Matrix
    StoreFailed,  // the challenge was not stored (Error holds why)
    Issued,       // stored, for the key linked to DisplayName
  } Step;
  std::string DisplayName = {};
  std::string Error = {};
};

// The challenge's steps, queued in the store's minor lane (behind the room's
// votes, withdrawals and sessions, committed with the other challenges
// waiting; VoteStore::writeMinor) so that no thread waits meanwhile: the display name linked to the
// key (hex form, compared exactly), then the challenge issued at `now`, valid while expires_at =
// `expiresAt` is strictly above the time. Of the key's unused challenges still
// valid at `now`, the newest kChallengesPerKey stay: storing one more deletes
// the key's oldest, so a flood of requests for one key cannot grow the table.
// With `signedInOnly`, a key whose link was not made with a valid Matrix
// session of its member (nostr_links.signed_in) gets no challenge. `done` is
// called once, on the writer's thread.
void issueChallenge(VoteStore& db, std::string hex, std::string text, int64_t now,
                    int64_t expiresAt, bool signedInOnly,
                    std::move_only_function<void(ChallengeOutcome)> done);

// Claims the key's unused challenge rows with this text by marking them used,
// queued behind the store's writes; `done` gets whether any row changed:
// false means another vote claimed them first (or there were none). Fails
// with SQLite's message; then nothing was claimed.
void claimChallenge(VoteStore& db, std::string hex, std::string text,
                    std::move_only_function<void(Result<bool>)> done);

// What a session look-up gives: the display name, none, or the query's error.
using SessionFound = Result<std::optional<std::string>>;

// Stores a session under the token's digest (what the token column holds),
// from `now` to `expiresAt`, queued behind the store's writes, and `done`
// called with the result on the writer's thread. Fails with SQLite's message
// (a repeated digest breaks the UNIQUE constraint).
void storeSessionRow(VoteStore& db, std::string digest, std::string userID, std::string displayName,
                     int64_t now, int64_t expiresAt, std::move_only_function<void(Status)> done);

// The display name of the session stored under the digest, when its
// expires_at lies strictly after `now`; none when there is no such session;
// from the store's queue of reads, `done` called on the writer's thread.
// Fails with SQLite's message when the query itself fails.
void findSessionRow(VoteStore& db, std::string digest, int64_t now,
                    std::move_only_function<void(SessionFound)> done);

// What linking a key came to.
struct LinkOutcome {
  enum class Kind {
    SessionFailed,  // the session query failed
    NotThisMember,  // no unexpired session under the digest, or one of another name
    Refused,        // the session's member may not act (Error holds the check's text)
    StoreFailed,    // the link was not stored (Error holds why)
    Linked,
  } Step;
  std::string Error = {};
};

// The link's steps, queued the same way: when `sessionDigest` is set, the
// session stored under it, valid at `now`, naming `displayName` and passing
// `check`, makes the link one made signed in (signed_in 1); when
// `sessionRequired`, a link without such a session is refused (NotThisMember,
// or Refused with the check's text), else it is made with signed_in 0. Then
// the key (hex form) linked to the display name, replacing any link of the
// key and any link of the name (SQLite's replace under the two UNIQUE
// constraints), linked_at `now`. `done` is called once, on the writer's
// thread.
void linkKey(VoteStore& db, std::string hex, std::string displayName,
             std::optional<std::string> sessionDigest, bool sessionRequired, MemberCheck check,
             int64_t now, std::move_only_function<void(LinkOutcome)> done);

// The grouped session check of an I/O thread is VoteStore::checkSession.

// What a session's own vote look-up found.
struct SessionVoteFound {
  enum class Kind {
    SessionFailed,  // the session query failed
    NoSession,      // no unexpired session under the digest
    Refused,        // the session's member may not act (Error holds the check's text)
    ReadFailed,     // the vote query failed (Error holds why)
    Found,          // Stored holds the vote of the session's display name, or none
  } Step;
  std::optional<Vote> Stored = {};
  std::string Error = {};
};

// The session under the token's digest, valid at `now()`, and the vote stored
// under its display name, both in one read, when the session passes `check`:
// run at once on the calling thread when that needs no wait, else from the
// store's queue (readQueued). `done` is called once, on the calling thread or
// the queue's.
void findSessionVote(VoteStore& db, std::string digest, const std::function<int64_t()>& now,
                     MemberCheck check, std::move_only_function<void(SessionVoteFound)> done);

// What a Nostr challenge vote came to, step by step.
struct SignedVoteOutcome {
  enum class Kind {
    LinkFailed,        // the link query failed
    NotLinked,         // the key has no link
    NotSignedIn,       // signedInOnly, and the link was not made signed in with Matrix
    ChallengeInvalid,  // no unused, unexpired challenge of that text for the key, or the query
                       // failed
    ContentMismatch,   // the signed content is not the challenge
    ClaimFailed,       // marking the challenge used failed (Error holds why)
    NotClaimed,        // another vote claimed the challenge first
    SaveFailed,        // the vote was not saved (Error holds why); the challenge is used
    Accepted,          // saved under DisplayName
  } Step;
  std::string DisplayName = {};
  std::string Error = {};
};

// The challenge vote's steps in the vote database, queued behind the room's
// writes so that no thread waits meanwhile: the display name linked to the
// key (hex form), and with `signedInOnly` that the link was made signed in;
// the challenge's validity at `now()`; then, when `contentMatches` (the
// signed content is the challenge), the claim of the challenge; then the vote
// saved under the linked name with its own VoteTimestamp (the time its
// request was read), cast with Nostr. `done` is called once, on the writer's
// thread, with the first step that ended it, or Accepted. `now` must outlive
// the vote.
void castSignedVote(VoteStore& db, std::string hex, std::string challenge, bool contentMatches,
                    bool signedInOnly, Vote vote, const std::function<int64_t()>& now,
                    std::move_only_function<void(SignedVoteOutcome)> done);

// What a session vote came to.
struct SessionVoteOutcome {
  enum class Kind {
    SessionFailed,  // the session query failed
    NoSession,      // no unexpired session under the digest
    Refused,        // the session's member may not act (Error holds the check's text)
    SaveFailed,     // the vote was not saved (Error holds why)
    Accepted,       // saved under DisplayName, the session's
  } Step;
  std::string DisplayName = {};
  std::string Error = {};
};

// The session vote's steps, queued the same way: the session under the
// token's digest, valid at `now()` and passing `check`, and the vote saved
// under its display name, cast with Matrix, with its own VoteTimestamp (the
// time its request was read). `done` is called once, on the writer's thread.
void castSessionVote(VoteStore& db, std::string digest, Vote vote,
                     const std::function<int64_t()>& now, MemberCheck check,
                     std::move_only_function<void(SessionVoteOutcome)> done);

// What a session's withdrawal came to.
struct WithdrawOutcome {
  enum class Kind {
    SessionFailed,   // the session query failed
    NoSession,       // no unexpired session under the digest
    Refused,         // the session's member may not act (Error holds the check's text)
    WithdrawFailed,  // the vote was not deleted (Error holds why)
    Withdrawn,       // DisplayName, the session's, holds no vote now; Had: it held one
  } Step;
  std::string DisplayName = {};
  bool Had = false;
  std::string Error = {};
};

// The withdrawal's steps, queued the same way: the session under the token's
// digest, valid at `now()` and passing `check`, and the vote of its display
// name deleted and uncounted. `done` is called once, on the writer's thread.
void withdrawSessionVote(VoteStore& db, std::string digest, const std::function<int64_t()>& now,
                         MemberCheck check, std::move_only_function<void(WithdrawOutcome)> done);

}  // namespace ballotbox
