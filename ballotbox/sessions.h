// Matrix sessions as the vote database keeps them: each under the digest of
// its token, with the display name that it votes as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ballotbox/feed_mirror.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"

namespace ballotbox {

// How long a session lasts from its sign-in.
inline constexpr int64_t kSessionSeconds = 86400;

// A new session token: 32 bytes from OpenSSL's secure random source in the
// URL-safe base64 alphabet with padding, so always 44 characters ending in
// "=". Fails with "failed to read random bytes: <OpenSSL's reason>".
Result<std::string> generateSessionToken();

// What the token column holds for a token: the lower-case hex SHA-256 digest
// of its bytes (64 characters), so a copy of the database gives no usable
// session. Fails only when OpenSSL cannot hash ("failed to hash session
// token: <reason>").
Result<std::string> hashSessionToken(std::string_view token);

// Stores a session of kSessionSeconds from `now` under the token's digest,
// queued behind the store's writes, and `done` called with the result on the
// writer's thread (at once, on the calling thread, when the token cannot be
// hashed). Fails with SQLite's message (a repeated token breaks the UNIQUE
// constraint) or the hashing error.
void storeSession(VoteStore& db, std::string_view token, std::string userID,
                  std::string displayName, int64_t now, std::move_only_function<void(Status)> done);

// The display name of the session that `token` opened, when that session's
// expires_at lies strictly after `now`; none when there is no such session;
// from the store's queue of reads (at once, on the calling thread, when the
// token cannot be hashed). Fails with SQLite's message when the query itself
// fails, or the hashing error.
void findSession(VoteStore& db, std::string_view token, int64_t now,
                 std::move_only_function<void(Result<std::optional<std::string>>)> done);

// Why the member of a session (the user id that the homeserver named, and the
// display name the session votes as) may not act in the room now, or none
// when it may: the user id must still be a member, with that display name,
// and no other member may have that name. The texts: "You are no longer a
// member of this room", "Your display name in this room is no longer <name>:
// sign in with Matrix again", "Another member of this room has the display
// name <name>: change yours in the room to <action>".
std::optional<std::string> sessionMemberRefusal(const MemberMirror& members,
                                                std::string_view userID,
                                                std::string_view displayName,
                                                std::string_view action);

}  // namespace ballotbox
