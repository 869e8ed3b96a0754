// The challenge vote.
#include "ballotbox/nostr/challenge.h"

#include <fmt/format.h>

#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/link.h"
#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/outcome.h"
#include "ballotbox/refusal.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace nostr {
namespace {

using ballotbox::answerFor;
using ballotbox::Reason;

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
    return reply(answerFor(room.Slug, {Reason::InvalidRequest}));
  }
  if (ballotbox::votingClosed(room)) return reply(answerFor(room.Slug, {Reason::VotingClosed}));
  auto hex = requestKey(npub);
  if (!hex) return reply(answerFor(room.Slug, hex.error()));
  const int64_t now = room.Now();
  std::string text = challengeText(now, room.Slug);
  // The link and the challenge wait in the room's write queue, holding no
  // thread.
  ballotbox::issueChallenge(
      *room.DB, std::move(*hex), text, now, now + kChallengeSeconds,
      roomconfig::guardsSignedVotes(room.Config.Proof),
      [&room, reply = std::move(reply), text](ballotbox::Refused<std::string> linkedName) mutable {
        if (!linkedName) return reply(answerFor(room.Slug, linkedName.error()));
        reply(challengeAnswer(text, *linkedName));
      });
}

void verifyVote(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  SignedVoteRequest request;
  if (!decodeVoteRequest(req.body(), request))
    return reply(answerFor(room.Slug, {Reason::InvalidRequest}));
  auto change = ballotbox::admitBeforeClose(room);
  if (!change) return reply(answerFor(room.Slug, change.error()));
  if (request.SelectedSubmission.empty())
    return reply(answerFor(room.Slug, {Reason::SelectionRequired}));
  auto proven = signedRequest(request.Npub, request.SignedEvent);
  if (!proven) return reply(answerFor(room.Slug, proven.error()));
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
  ballotbox::castSignedVote(
      *room.DB, hex, request.Challenge, contentMatches,
      roomconfig::guardsSignedVotes(room.Config.Proof), vote, room.Now,
      [&room, reply = std::move(reply), change = std::move(*change), key = hex.substr(0, 16),
       selection = request.SelectedSubmission](ballotbox::Refused<std::string> voter) mutable {
        change.settle();
        if (!voter) return reply(answerFor(room.Slug, voter.error()));
        logging::room(room.Slug).info("Vote accepted: {} (npub {}...) voted{}", *voter, key,
                                      ballotbox::votedFor(room, selection));
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully"));
      });
}

}  // namespace nostr
