// Matrix sessions: the session token, its stored digest, the session rows and
// the two endpoints that take a session token (session check, session vote).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ballotbox/room.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "http/message.h"
#include "http/router.h"

namespace matrix {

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

// Stores a session of kSessionSeconds from `now` under the token's digest.
// Fails with SQLite's message (a repeated token breaks the UNIQUE constraint)
// or the hashing error.
Status storeSession(ballotbox::VoteStore& db, std::string_view token, const std::string& userID,
                    const std::string& displayName, int64_t now);

// The display name of the session that `token` opened, when that session's
// expires_at lies strictly after `now`; none when there is no such session.
// Fails with SQLite's message when the query itself fails, or the hashing
// error.
Result<std::optional<std::string>> findSession(ballotbox::VoteStore& db, std::string_view token,
                                               int64_t now);

// The handler of /<slug>/matrixVerify, a Deferred route: it answers through
// `reply`, on the calling (I/O) thread once the work queued there has run,
// when the session query can run without waiting, which it nearly always can,
// else from the vote database's queue once the write in front of it is done.
// The checks that a thread reads together run in one read transaction per
// room, each after its request was read. POST {"session_token":...};
// answers 200 {"display_name":...} for a valid session of this room, else a
// plain-text error (405, 400 for an unread body, a body that is no object,
// null included, or an empty token, 401 "Invalid or expired session", 500
// "Database error"). The query compares with the clock read when it runs.
// Logs nothing and writes nothing.
void matrixVerify(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

// The handler of /<slug>/matrixVote. POST a MatrixVoteRequest; stores the vote
// under the session's display name and answers 200 "Vote recorded
// successfully", else a plain-text error (405, 400, 401, 500).
web::Response matrixVote(const ballotbox::Room& room, const web::Request& req);

}  // namespace matrix
