// The display-name vote.
#include "ballotbox/name_vote.h"

#include "ballotbox/outcome.h"
#include "common/json_read.h"
#include "common/log.h"

namespace ballotbox {
namespace {

// What a display-name vote in a room that keeps signed votes came to.
enum class KeptOutcome { Saved, SaveFailed, Signed, Unknown };

// The answer to a display-name vote that would replace a signed one.
constexpr std::string_view kSignedKept =
    "This member's vote was cast with a signed proof: sign in to change it";
// The same for a vote of a version that did not record how it was cast.
constexpr std::string_view kUnknownKept =
    "This member's vote may have been cast with a signed proof: sign in to change it";

// The vote of a room that keeps signed votes: the look at the stored vote's
// way and the replace are one job of the queue, so no vote comes between
// them; its one change is the replace, so it may share a commit with the
// votes beside it.
void saveKeptVote(VoteStore& db, Vote vote, ChangeInFlight change, web::Reply reply) {
  const std::string name = vote.VoterDisplayName, selection = vote.SelectedSubmission;
  db.writeGrouped(
      [&db, vote = std::move(vote)](sql::Connection& conn) -> std::pair<KeptOutcome, std::string> {
        auto stored = findVoteOn(conn, vote.VoterDisplayName);
        if (!stored) return {KeptOutcome::SaveFailed, stored.error().message()};
        if (*stored && (*stored)->Way != VoteWay::Name) {
          return {(*stored)->Way == VoteWay::Unknown ? KeptOutcome::Unknown : KeptOutcome::Signed,
                  {}};
        }
        if (auto saved = saveVoteOn(db, conn, vote); !saved)
          return {KeptOutcome::SaveFailed, saved.error().message()};
        return {KeptOutcome::Saved, {}};
      },
      [reply = std::move(reply), change = std::move(change), name,
       selection](std::pair<KeptOutcome, std::string> outcome) mutable {
        change.settle();
        switch (outcome.first) {
          case KeptOutcome::SaveFailed:
            logging::logf("Error saving vote: {}", outcome.second);
            return reply(web::plainError(500, "Failed to save vote"));
          case KeptOutcome::Signed:
            return reply(web::plainError(403, std::string(kSignedKept)));
          case KeptOutcome::Unknown:
            return reply(web::plainError(403, std::string(kUnknownKept)));
          case KeptOutcome::Saved:
            break;
        }
        logging::logf("Vote accepted (legacy): {} voted for '{}'", name, selection);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully"));
      });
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
  if (!decoded) {
    logging::logf("Error parsing vote: {}", decoded.error().message());
    return reply(web::plainError(400, "Invalid vote format"));
  }
  auto change = admitBeforeClose(room);
  if (!change) return reply(std::move(change.error()));
  if (room.Config.Proof == roomconfig::ProofNeeded::Signed)
    return reply(web::plainError(403, "This room takes votes signed with Nostr or Matrix only"));
  if (vote.VoterDisplayName.empty())
    return reply(web::plainError(400, "Voter display name is required"));
  if (vote.SelectedSubmission.empty())
    return reply(web::plainError(400, "Selected submission is required"));
  if (!room.Members.hasDisplayName(vote.VoterDisplayName)) {
    logging::logf("Vote rejected: User '{}' not found in database", vote.VoterDisplayName);
    return reply(web::plainError(403,
                                 "User not found. Please enter your Matrix display name exactly as "
                                 "it appears in the room."));
  }
  vote.VoteTimestamp = change->readAt();
  vote.Way = VoteWay::Name;
  // The save waits in the room's write queue, holding no thread; the answer
  // comes from the queue's thread.
  const std::string name = vote.VoterDisplayName, selection = vote.SelectedSubmission;
  if (room.Config.Proof == roomconfig::ProofNeeded::Kept)
    return saveKeptVote(*room.DB, std::move(vote), std::move(*change), std::move(reply));
  saveVote(
      *room.DB, std::move(vote),
      [reply = std::move(reply), change = std::move(*change), name,
       selection](Status saved) mutable {
        change.settle();
        if (!saved) {
          logging::logf("Error saving vote: {}", saved.error().message());
          return reply(web::plainError(500, "Failed to save vote"));
        }
        logging::logf("Vote accepted (legacy): {} voted for '{}'", name, selection);
        reply(web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully"));
      });
}

}  // namespace ballotbox
