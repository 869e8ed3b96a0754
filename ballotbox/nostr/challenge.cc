// The challenge vote.
#include "ballotbox/nostr/challenge.h"

#include <fmt/format.h>

#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/link.h"
#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/outcome.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace nostr {
namespace {

struct SignedVoteRequest {
  std::string Npub;
  std::string Challenge;
  std::string SelectedSubmission;
  std::string Submitter;
  int64_t SubmissionTime = 0;
  std::string SignedEvent;  // raw JSON, whatever value it is
};

// A body of null is a request without members, for both endpoints.
Status decodeVoteRequest(std::string_view body, SignedVoteRequest& out) {
  return json::decodeBody(
      body, json::NullBody::NoMembers,
      {json::textField("npub", out.Npub), json::textField("challenge", out.Challenge),
       json::textField("selected_submission", out.SelectedSubmission),
       json::textField("submitter", out.Submitter),
       json::intField("submission_time", out.SubmissionTime),
       json::rawField("signed_event", out.SignedEvent)});
}

// The answer to a key whose link was made without a Matrix session of its
// member, in a room that guards its signed votes.
constexpr std::string_view kLinkAgain = "Link this key again while signed in with Matrix";

web::Response challengeAnswer(std::string_view text, std::string_view displayName) {
  return web::jsonResponse(json::textObject({{"challenge", text}, {"display_name", displayName}}));
}

}  // namespace

std::string challengeText(int64_t now, std::string_view slug) {
  return fmt::format("Vote at {} in room {}", now, slug);
}

void challenge(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  std::string npub;
  if (!json::decodeBody(req.body(), json::NullBody::NoMembers, {json::textField("npub", npub)})) {
    return reply(web::plainError(400, "Invalid request format"));
  }
  if (auto closed = ballotbox::refuseWhenClosed(room)) return reply(std::move(*closed));
  auto hex = requestKey(npub);
  if (!hex) return reply(std::move(hex.error()));
  const int64_t now = room.Now();
  std::string text = challengeText(now, room.Slug);
  using Kind = ballotbox::ChallengeOutcome::Kind;
  // The link and the challenge wait in the room's write queue, holding no
  // thread.
  ballotbox::issueChallenge(
      *room.DB, std::move(*hex), text, now, now + kChallengeSeconds,
      roomconfig::guardsSignedVotes(room.Config.Proof),
      [reply = std::move(reply), text](ballotbox::ChallengeOutcome outcome) mutable {
        switch (outcome.Step) {
          case Kind::LinkFailed:
            return reply(web::plainError(500, "Database error"));
          case Kind::NotLinked:
            return reply(web::plainError(404, "Npub not linked. Please link your npub first."));
          case Kind::NotSignedIn:
            return reply(web::plainError(403, kLinkAgain));
          case Kind::StoreFailed:
            logging::logf("Error storing challenge: {}", outcome.Error);
            return reply(web::plainError(500, "Failed to store challenge"));
          case Kind::Issued:
            break;
        }
        reply(challengeAnswer(text, outcome.DisplayName));
      });
}

void verifyVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  SignedVoteRequest request;
  if (!decodeVoteRequest(req.body(), request))
    return reply(web::plainError(400, "Invalid request format"));
  auto change = ballotbox::admitBeforeClose(room);
  if (!change) return reply(std::move(change.error()));
  if (request.SelectedSubmission.empty())
    return reply(web::plainError(400, "Selected submission is required"));
  auto proven = signedRequest(request.Npub, request.SignedEvent);
  if (!proven) return reply(std::move(proven.error()));
  const std::string& hex = proven->Hex;
  // The rest waits in the room's write queue, holding no thread: the link,
  // the challenge's validity, the content (a content that differs leaves the
  // challenge valid for a corrected retry), the claim and the vote.
  //
  // The marking is the claim. The validity test and the marking are apart, so
  // two votes with one challenge may both pass the test; only the one whose
  // marking changed the rows goes on. A marking that failed claimed nothing:
  // saving then would leave the challenge open to a second accepted vote (a
  // replay of the same signed event with another choice), so the vote is
  // refused and the challenge stays valid for a retry.
  const bool contentMatches = proven->Signed.Content == request.Challenge;
  ballotbox::Vote vote{
      {}, request.SelectedSubmission, request.Submitter, request.SubmissionTime, change->readAt()};
  using Kind = ballotbox::SignedVoteOutcome::Kind;
  ballotbox::castSignedVote(
      *room.DB, hex, request.Challenge, contentMatches,
      roomconfig::guardsSignedVotes(room.Config.Proof), vote, room.Now,
      [reply = std::move(reply), change = std::move(*change), key = hex.substr(0, 16),
       selection = request.SelectedSubmission](ballotbox::SignedVoteOutcome outcome) mutable {
        change.settle();
        switch (outcome.Step) {
          case Kind::LinkFailed:
            return reply(web::plainError(500, "Database error"));
          case Kind::NotLinked:
            return reply(web::plainError(403, "Npub not linked"));
          case Kind::NotSignedIn:
            return reply(web::plainError(403, kLinkAgain));
          case Kind::ChallengeInvalid:
          case Kind::NotClaimed:
            return reply(web::plainError(403, "Invalid or expired challenge"));
          case Kind::ContentMismatch:
            return reply(web::plainError(403, "Signed message does not match the challenge"));
          case Kind::ClaimFailed:
            logging::logf("Error marking challenge used: {}", outcome.Error);
            return reply(web::plainError(500, "Failed to save vote"));
          case Kind::SaveFailed:
            logging::logf("Error saving vote: {}", outcome.Error);
            return reply(web::plainError(500, "Failed to save vote"));
          case Kind::Accepted:
            break;
        }
        logging::logf("Vote accepted: {} (npub {}...) voted for '{}'", outcome.DisplayName, key,
                      selection);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully"));
      });
}

}  // namespace nostr
