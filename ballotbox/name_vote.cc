// The display-name vote.
#include "ballotbox/name_vote.h"

#include "ballotbox/outcome.h"
#include "ballotbox/refusal.h"
#include "common/json_read.h"
#include "common/log.h"

namespace ballotbox {
namespace {

// The answer to a vote saved, or to its refusal.
web::Response savedAnswer(const Room& room, const Refused<void>& saved, std::string_view name,
                          std::string_view selection) {
  if (!saved) return answerFor(room.Slug, saved.error());
  logging::room(room.Slug).info("Vote accepted (legacy): {} voted{}", name,
                                votedFor(room, selection));
  return web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully");
}

}  // namespace

void getVotes(const Room& room, const web::Request& req, web::Reply reply) {
  Vote vote;
  // A body of null is no Vote object.
  Status decoded =
      json::decodeBody(req.body(), json::NullBody::Invalid,
                       {json::textField("voter_display_name", vote.VoterDisplayName),
                        json::textField("selected_submission", vote.SelectedSubmission),
                        json::textField("submitter", vote.Submitter),
                        json::intField("submission_time", vote.SubmissionTime),
                        json::intField("vote_timestamp", vote.VoteTimestamp)});
  if (!decoded)
    return reply(answerFor(room.Slug, {Reason::InvalidVote, decoded.error().message()}));
  auto change = admitBeforeClose(room);
  if (!change) return reply(answerFor(room.Slug, change.error()));
  if (room.Config.Proof == roomconfig::ProofNeeded::Signed)
    return reply(answerFor(room.Slug, {Reason::SignedVotesOnly}));
  if (vote.VoterDisplayName.empty())
    return reply(answerFor(room.Slug, {Reason::VoterNameRequired}));
  if (vote.SelectedSubmission.empty())
    return reply(answerFor(room.Slug, {Reason::SelectionRequired}));
  if (!room.Members.hasDisplayName(vote.VoterDisplayName))
    return reply(answerFor(room.Slug, {Reason::VoterNotFound, {}, vote.VoterDisplayName}));
  vote.VoteTimestamp = change->readAt();
  vote.Way = VoteWay::Name;
  // The save waits in the room's write queue, holding no thread; the answer
  // comes from the queue's thread.
  const std::string name = vote.VoterDisplayName, selection = vote.SelectedSubmission;
  auto answer = [&room, reply = std::move(reply), change = std::move(*change), name,
                 selection](const Refused<void>& saved) mutable {
    change.settle();
    reply(savedAnswer(room, saved, name, selection));
  };
  if (room.Config.Proof == roomconfig::ProofNeeded::Kept)
    return saveVoteKeepingSigned(*room.DB, std::move(vote), std::move(answer));
  saveVote(*room.DB, std::move(vote), [answer = std::move(answer)](Status saved) mutable {
    if (!saved) return answer(refuse(Reason::VoteSaveFailed, saved.error().message()));
    answer({});
  });
}

}  // namespace ballotbox
