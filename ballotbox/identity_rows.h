// The vote database's rows that prove who votes: the Nostr links, the issued
// Nostr challenges and the Matrix sessions, each operation one statement of
// the store's (the schema is in vote_store.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ballotbox/refusal.h"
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

// The challenge's steps, queued in the store's minor lane (behind the room's
// votes, withdrawals and sessions, committed with the other challenges
// waiting; VoteStore::writeMinor) so that no thread waits meanwhile: the display name linked to the
// key (hex form, compared exactly), then the challenge issued at `now`, valid while expires_at =
// `expiresAt` is strictly above the time. Of the key's unused challenges still
// valid at `now`, the newest kChallengesPerKey stay: storing one more deletes
// the key's oldest, so a flood of requests for one key cannot grow the table.
// With `signedInOnly`, a key whose link was not made with a valid Matrix
// session of its member (nostr_links.signed_in) gets no challenge. `done` is
// called once, on the writer's thread, with the display name linked to the
// key, or the refusal: LinkQueryFailed, KeyNotLinked, LinkNotSignedIn, or
// ChallengeStoreFailed with SQLite's message.
void issueChallenge(VoteStore& db, std::string hex, std::string text, int64_t now,
                    int64_t expiresAt, bool signedInOnly,
                    std::move_only_function<void(Refused<std::string>)> done);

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

// The link's steps, queued the same way: when `sessionDigest` is set, the
// session stored under it, valid at `now`, naming `displayName` and passing
// `check`, makes the link one made signed in (signed_in 1); when
// `sessionRequired`, a link without such a session is refused (SessionFailed
// when the query failed, SignInToLink, or MemberRefused with the check's
// text), else it is made with signed_in 0. Then
// the key (hex form) linked to the display name, replacing any link of the
// key and any link of the name (SQLite's replace under the two UNIQUE
// constraints), linked_at `now`, or LinkStoreFailed with SQLite's message.
// `done` is called once, on the writer's thread.
void linkKey(VoteStore& db, std::string hex, std::string displayName,
             std::optional<std::string> sessionDigest, bool sessionRequired, MemberCheck check,
             int64_t now, std::move_only_function<void(Refused<void>)> done);

// The grouped session check of an I/O thread is VoteStore::checkSession.

// The session under the token's digest, valid at `now()`, and the vote stored
// under its display name, both in one read, when the session passes `check`:
// run at once on the calling thread when that needs no wait, else from the
// store's queue (readQueued). `done` is called once, on the calling thread or
// the queue's, with the vote of the session's display name (none when it
// holds none), or the refusal: SessionFailed, NoSession, MemberRefused with
// the check's text, or MatrixVoteReadFailed with SQLite's message.
void findSessionVote(VoteStore& db, std::string digest, const std::function<int64_t()>& now,
                     MemberCheck check,
                     std::move_only_function<void(Refused<std::optional<Vote>>)> done);

// The challenge vote's steps in the vote database, queued behind the room's
// writes so that no thread waits meanwhile: the display name linked to the
// key (hex form), and with `signedInOnly` that the link was made signed in;
// the challenge's validity at `now()`; then, when `contentMatches` (the
// signed content is the challenge), the claim of the challenge; then the vote
// saved under the linked name with its own VoteTimestamp (the time its
// request was read), cast with Nostr. `done` is called once, on the writer's
// thread, with the linked name the vote was saved under, or the refusal of
// the first step that ended it: LinkQueryFailed, VoteKeyNotLinked,
// LinkNotSignedIn, ChallengeInvalid (no unused, unexpired challenge of that
// text for the key, the query failed, or another vote claimed it first),
// ChallengeMismatch, ChallengeClaimFailed or VoteSaveFailed with SQLite's
// message (after the latter the challenge is used). `now` must outlive the
// vote.
void castSignedVote(VoteStore& db, std::string hex, std::string challenge, bool contentMatches,
                    bool signedInOnly, Vote vote, const std::function<int64_t()>& now,
                    std::move_only_function<void(Refused<std::string>)> done);

// The session vote's steps, queued the same way: the session under the
// token's digest, valid at `now()` and passing `check`, and the vote saved
// under its display name, cast with Matrix, with its own VoteTimestamp (the
// time its request was read). `done` is called once, on the writer's thread,
// with the session's display name, or the refusal: SessionFailed, NoSession,
// MemberRefused with the check's text, or MatrixVoteSaveFailed with SQLite's
// message.
void castSessionVote(VoteStore& db, std::string digest, Vote vote,
                     const std::function<int64_t()>& now, MemberCheck check,
                     std::move_only_function<void(Refused<std::string>)> done);

// A withdrawal done: the session's display name holds no vote now; Had: it
// held one.
struct Withdrawal {
  std::string DisplayName;
  bool Had = false;
};

// The withdrawal's steps, queued the same way: the session under the token's
// digest, valid at `now()` and passing `check`, and the vote of its display
// name deleted and uncounted. `done` is called once, on the writer's thread,
// with the withdrawal, or the refusal: SessionFailed, NoSession,
// MemberRefused with the check's text, or WithdrawFailed with SQLite's
// message.
void withdrawSessionVote(VoteStore& db, std::string digest, const std::function<int64_t()>& now,
                         MemberCheck check,
                         std::move_only_function<void(Refused<Withdrawal>)> done);

}  // namespace ballotbox
