// The endpoints that take a session token: the session check, the session
// vote, the voter's own vote and its withdrawal.
#include "ballotbox/matrix/session.h"

#include <expected>
#include <memory>
#include <utility>

#include "ballotbox/identity_rows.h"
#include "ballotbox/outcome.h"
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

// The answers to a session that could not be looked up, and to none.
web::Response sessionFailed() { return web::plainError(500, "Database error"); }
web::Response noSession() { return web::plainError(401, "Invalid or expired session"); }

// The digest of a request's session token, or the answer that ends the
// request: 400 "session_token is required" for none, then `between` (the
// answer of a check that comes before the hash, if it refused), then 500
// "Database error" when it cannot be hashed.
std::expected<std::string, web::Response> sessionDigest(
    std::string_view sessionToken, std::optional<web::Response> between = std::nullopt) {
  if (sessionToken.empty())
    return std::unexpected(web::plainError(400, "session_token is required"));
  if (between) return std::unexpected(std::move(*between));
  auto digest = hashSessionToken(sessionToken);
  if (!digest) return std::unexpected(sessionFailed());
  return std::move(*digest);
}

}  // namespace

ballotbox::MemberCheck sessionMemberCheck(const ballotbox::Room& room) {
  return [&room](std::string_view userID, std::string_view name) {
    return ballotbox::sessionMemberRefusal(room.Members, userID, name, "vote");
  };
}

namespace {

// The session digest of a request of {"session_token"}, or the answer that
// ends the request (the same as the session vote's). With `change`, a request
// that changes the vote: refused once the room's voting has closed, else
// counted in flight there.
std::expected<std::string, web::Response> digestOf(
    const ballotbox::Room& room, const web::Request& req,
    std::optional<ballotbox::ChangeInFlight>* change) {
  std::string sessionToken;
  if (!decodeRequest(req, {json::textField("session_token", sessionToken)}))
    return std::unexpected(web::plainError(400, "Invalid request format"));
  if (change != nullptr) {
    auto admitted = ballotbox::admitBeforeClose(room);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    change->emplace(std::move(*admitted));
  }
  return sessionDigest(sessionToken);
}

// The session check's answer to the query's result.
web::Response verifyAnswer(const Result<std::optional<std::string>>& session) {
  if (!session) return sessionFailed();
  if (!*session) return noSession();
  return web::jsonResponse(json::textObject({{"display_name", **session}}));
}

}  // namespace

void matrixVerify(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  auto digest = digestOf(room, req, nullptr);
  if (!digest) return reply(std::move(digest.error()));
  room.DB->checkSession(std::move(*digest), room.Now,
                        [reply = std::move(reply)](const ballotbox::SessionFound& session) mutable {
                          reply(verifyAnswer(session));
                        });
}

void matrixVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  std::string sessionToken;
  ballotbox::Vote vote;
  if (!decodeRequest(req, {json::textField("session_token", sessionToken),
                           json::textField("selected_submission", vote.SelectedSubmission),
                           json::textField("submitter", vote.Submitter),
                           json::intField("submission_time", vote.SubmissionTime)})) {
    return reply(web::plainError(400, "Invalid request format"));
  }
  auto change = ballotbox::admitBeforeClose(room);
  if (!change) return reply(std::move(change.error()));
  std::optional<web::Response> noSelection;
  if (vote.SelectedSubmission.empty())
    noSelection = web::plainError(400, "Selected submission is required");
  auto digest = sessionDigest(sessionToken, std::move(noSelection));
  if (!digest) return reply(std::move(digest.error()));
  const std::string selection = vote.SelectedSubmission;
  vote.VoteTimestamp = change->readAt();
  using Kind = ballotbox::SessionVoteOutcome::Kind;
  // The session and the vote wait in the room's write queue, holding no
  // thread.
  // Where signed votes are guarded, a session votes only while its member is
  // the one member of its display name.
  ballotbox::MemberCheck check;
  if (roomconfig::guardsSignedVotes(room.Config.Proof)) check = sessionMemberCheck(room);
  ballotbox::castSessionVote(
      *room.DB, std::move(*digest), std::move(vote), room.Now, std::move(check),
      [reply = std::move(reply), change = std::move(*change),
       selection](ballotbox::SessionVoteOutcome outcome) mutable {
        change.settle();
        switch (outcome.Step) {
          case Kind::SessionFailed:
            return reply(sessionFailed());
          case Kind::NoSession:
            return reply(noSession());
          case Kind::Refused:
            return reply(web::plainError(403, outcome.Error));
          case Kind::SaveFailed:
            logging::logf("Error saving matrix vote: {}", outcome.Error);
            return reply(web::plainError(500, "Failed to save vote"));
          case Kind::Accepted:
            break;
        }
        logging::logf("Matrix vote accepted: {} voted for '{}'", outcome.DisplayName, selection);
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
  if (!digest) return reply(std::move(digest.error()));
  using Kind = ballotbox::SessionVoteFound::Kind;
  ballotbox::findSessionVote(*room.DB, std::move(*digest), room.Now, sessionMemberCheck(room),
                             [reply = std::move(reply)](ballotbox::SessionVoteFound found) mutable {
                               switch (found.Step) {
                                 case Kind::SessionFailed:
                                   return reply(sessionFailed());
                                 case Kind::NoSession:
                                   return reply(noSession());
                                 case Kind::Refused:
                                   return reply(web::plainError(403, found.Error));
                                 case Kind::ReadFailed:
                                   logging::logf("Error reading matrix vote: {}", found.Error);
                                   return reply(web::plainError(500, "Database error"));
                                 case Kind::Found:
                                   break;
                               }
                               reply(voteAnswer(found.Stored));
                             });
}

void matrixWithdraw(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  std::optional<ballotbox::ChangeInFlight> change;
  auto digest = digestOf(room, req, &change);
  if (!digest) return reply(std::move(digest.error()));
  using Kind = ballotbox::WithdrawOutcome::Kind;
  // The session and the withdrawal wait in the room's write queue, holding no
  // thread.
  ballotbox::withdrawSessionVote(
      *room.DB, std::move(*digest), room.Now, sessionMemberCheck(room),
      [reply = std::move(reply),
       change = std::move(*change)](ballotbox::WithdrawOutcome outcome) mutable {
        change.settle();
        switch (outcome.Step) {
          case Kind::SessionFailed:
            return reply(sessionFailed());
          case Kind::NoSession:
            return reply(noSession());
          case Kind::Refused:
            return reply(web::plainError(403, outcome.Error));
          case Kind::WithdrawFailed:
            logging::logf("Error withdrawing matrix vote: {}", outcome.Error);
            return reply(web::plainError(500, "Failed to withdraw vote"));
          case Kind::Withdrawn:
            break;
        }
        if (outcome.Had) logging::logf("Matrix vote withdrawn: {}", outcome.DisplayName);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote withdrawn"));
      });
}

}  // namespace matrix
