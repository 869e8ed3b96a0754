// The endpoints that take a session token: the session check, the session
// vote, the voter's own vote and its withdrawal.
#include "ballotbox/matrix/session.h"

#include <expected>
#include <memory>
#include <utility>

#include "ballotbox/identity_rows.h"
#include "ballotbox/outcome.h"
#include "ballotbox/refusal.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace matrix {
namespace {

// The request bodies of both endpoints, decoded into whichever fields the
// endpoint has; fails on a body that is not one valid object, null included.
Status decodeRequest(const web::Request& req, std::initializer_list<json::Field> fields) {
  return json::decodeBody(req.body(), json::NullBody::Invalid, fields);
}

using ballotbox::answerFor;
using ballotbox::Reason;
using ballotbox::refuse;
using ballotbox::Refused;

// The digest of a request's session token, or the refusal that ends the
// request: SessionTokenRequired for none, then `between` (the refusal of a
// check that comes before the hash, if it refused), then SessionFailed when
// it cannot be hashed.
Refused<std::string> sessionDigest(std::string_view sessionToken,
                                   std::optional<Reason> between = std::nullopt) {
  if (sessionToken.empty()) return refuse(Reason::SessionTokenRequired);
  if (between) return refuse(*between);
  auto digest = hashSessionToken(sessionToken);
  if (!digest) return refuse(Reason::SessionFailed);
  return std::move(*digest);
}

}  // namespace

ballotbox::MemberCheck sessionMemberCheck(const ballotbox::Room& room) {
  return [&room](std::string_view userID, std::string_view name) {
    return ballotbox::sessionMemberRefusal(room.Members, userID, name, "vote");
  };
}

namespace {

// The session digest of a request of {"session_token"}, or the refusal that
// ends the request (the same as the session vote's). With `change`, a request
// that changes the vote: refused once the room's voting has closed, else
// counted in flight there.
Refused<std::string> digestOf(const ballotbox::Room& room, const web::Request& req,
                              std::optional<ballotbox::ChangeInFlight>* change) {
  std::string sessionToken;
  if (!decodeRequest(req, {json::textField("session_token", sessionToken)}))
    return refuse(Reason::InvalidRequest);
  if (change != nullptr) {
    ASSIGN_OR_RETURN(auto admitted, ballotbox::admitBeforeClose(room));
    change->emplace(std::move(admitted));
  }
  return sessionDigest(sessionToken);
}

// The session check's answer to the query's result.
web::Response verifyAnswer(const ballotbox::Room& room,
                           const Result<std::optional<std::string>>& session) {
  if (!session) return answerFor(room.Slug, {Reason::SessionFailed});
  if (!*session) return answerFor(room.Slug, {Reason::NoSession});
  return web::jsonResponse(json::textObject({{"display_name", **session}}));
}

}  // namespace

void matrixVerify(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  auto digest = digestOf(room, req, nullptr);
  if (!digest) return reply(answerFor(room.Slug, digest.error()));
  room.DB->checkSession(
      std::move(*digest), room.Now,
      [&room, reply = std::move(reply)](const ballotbox::SessionFound& session) mutable {
        reply(verifyAnswer(room, session));
      });
}

void matrixVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  std::string sessionToken;
  ballotbox::Vote vote;
  if (!decodeRequest(req, {json::textField("session_token", sessionToken),
                           json::textField("selected_submission", vote.SelectedSubmission),
                           json::textField("submitter", vote.Submitter),
                           json::intField("submission_time", vote.SubmissionTime)})) {
    return reply(answerFor(room.Slug, {Reason::InvalidRequest}));
  }
  auto change = ballotbox::admitBeforeClose(room);
  if (!change) return reply(answerFor(room.Slug, change.error()));
  std::optional<Reason> noSelection;
  if (vote.SelectedSubmission.empty()) noSelection = Reason::SelectionRequired;
  auto digest = sessionDigest(sessionToken, noSelection);
  if (!digest) return reply(answerFor(room.Slug, digest.error()));
  const std::string selection = vote.SelectedSubmission;
  vote.VoteTimestamp = change->readAt();
  // The session and the vote wait in the room's write queue, holding no
  // thread.
  // Where signed votes are guarded, a session votes only while its member is
  // the one member of its display name.
  ballotbox::MemberCheck check;
  if (roomconfig::guardsSignedVotes(room.Config.Proof)) check = sessionMemberCheck(room);
  ballotbox::castSessionVote(
      *room.DB, std::move(*digest), std::move(vote), room.Now, std::move(check),
      [&room, reply = std::move(reply), change = std::move(*change),
       selection](Refused<std::string> voter) mutable {
        change.settle();
        if (!voter) return reply(answerFor(room.Slug, voter.error()));
        logging::room(room.Slug).info("Matrix vote accepted: {} voted{}", *voter,
                                      ballotbox::votedFor(room, selection));
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully"));
      });
}

namespace {

// The voter's own vote, or null when there is none.
web::Response voteAnswer(const std::optional<ballotbox::Vote>& vote) {
  json::Writer out;
  if (!vote) {
    out.null();
  } else {
    out.beginObject();
    out.key("selected_submission");
    out.string(vote->SelectedSubmission);
    out.key("submitter");
    out.string(vote->Submitter);
    out.key("submission_time");
    out.integer(vote->SubmissionTime);
    out.key("vote_timestamp");
    out.integer(vote->VoteTimestamp);
    out.key("cast_with");
    out.string(ballotbox::voteWayWord(vote->Way));
    out.endObject();
  }
  return web::jsonResponse(out.take() + "\n");
}

}  // namespace

void matrixMyVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  auto digest = digestOf(room, req, nullptr);
  if (!digest) return reply(answerFor(room.Slug, digest.error()));
  ballotbox::findSessionVote(
      *room.DB, std::move(*digest), room.Now, sessionMemberCheck(room),
      [&room, reply = std::move(reply)](Refused<std::optional<ballotbox::Vote>> found) mutable {
        if (!found) return reply(answerFor(room.Slug, found.error()));
        reply(voteAnswer(*found));
      });
}

void matrixWithdraw(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  std::optional<ballotbox::ChangeInFlight> change;
  auto digest = digestOf(room, req, &change);
  if (!digest) return reply(answerFor(room.Slug, digest.error()));
  // The session and the withdrawal wait in the room's write queue, holding no
  // thread.
  ballotbox::withdrawSessionVote(
      *room.DB, std::move(*digest), room.Now, sessionMemberCheck(room),
      [&room, reply = std::move(reply),
       change = std::move(*change)](Refused<ballotbox::Withdrawal> withdrawn) mutable {
        change.settle();
        if (!withdrawn) return reply(answerFor(room.Slug, withdrawn.error()));
        if (withdrawn->Had)
          logging::room(room.Slug).info("Matrix vote withdrawn: {}", withdrawn->DisplayName);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote withdrawn"));
      });
}

}  // namespace matrix
