// Matrix sessions: the session token, its stored digest, the session rows and
// the two endpoints that take a session token (session check, session vote).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ballotbox/identity_rows.h"
#include "ballotbox/room.h"
#include "ballotbox/sessions.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "http/message.h"
#include "http/router.h"

namespace matrix {

// Session rows live in the vote database (ballotbox/sessions.h).
using ballotbox::findSession;
using ballotbox::generateSessionToken;
using ballotbox::hashSessionToken;
using ballotbox::kSessionSeconds;
using ballotbox::storeSession;

// The room's check of a session's member (ballotbox::sessionMemberRefusal):
// its user id still a member, with the session's display name, and the only
// member of that name.
ballotbox::MemberCheck sessionMemberCheck(const ballotbox::Room& room);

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
// successfully", else a plain-text error (405, 400, 401, 500); once the room's
// voting has closed, 403 "Voting has closed" right after the body checks. In a
// room whose signed votes are guarded (proof signed or kept), 403 with the
// text of sessionMemberCheck when the session's member fails it. A
// Deferred route: the session and the vote wait in the room's write queue and
// `reply` answers from its thread, so a vote holds no thread while it waits.
void matrixVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

// The handler of /<slug>/matrixMyVote. POST {"session_token"}; answers 200
// with the vote stored under the session's display name,
// {"selected_submission","submitter","submission_time","vote_timestamp"}, or
// null when there is none, and "cast_with", how the vote was cast
// ("display_name", "nostr", "matrix", or "" for a vote of an older version);
// else the errors of the session vote (405, 400, 401 "Invalid or expired
// session", 403 with the text of sessionMemberCheck, in every room, 500
// "Database error"). A Deferred route:
// both look-ups run on the calling I/O thread when they need not wait, else
// from the room's queue, and `reply` answers from there.
void matrixMyVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

// The handler of /<slug>/matrixWithdraw. POST {"session_token"}; deletes the
// vote stored under the session's display name and answers 200 "Vote
// withdrawn", also when there was none; once the room's voting has closed,
// 403 "Voting has closed" right after the body checks; else the errors of the
// session vote (its 403 of sessionMemberCheck in every room), and 500
// "Failed to withdraw vote" when the delete fails. A
// Deferred route: the session and the withdrawal wait in the room's write
// queue, and `reply` answers from its thread.
void matrixWithdraw(const ballotbox::Room& room, const web::Request& req, web::Reply reply);

}  // namespace matrix
