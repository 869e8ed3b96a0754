// The outcome of a room's vote: whether voting has closed, the public results
// with the turnout, and the refusal of votes after the closing time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ballotbox/refusal.h"
#include "ballotbox/room.h"
#include "ballotbox/tally.h"
#include "ballotbox/vote_store.h"
#include "feed/documents.h"
#include "http/message.h"
#include "roomconfig/roomconfig.h"

namespace ballotbox {

// Whether the room's voting_closes_at has come at `now` (voting closes at
// that second).
bool votingClosed(const roomconfig::Config& config, int64_t now);

// Whether the room's voting has closed for this process: its closing time has
// come by the room's clock now, or a check saw it come before, whatever the
// clock says since. Never in a room without a closing time.
bool votingClosed(const Room& room);

// A vote or withdrawal whose request was read before the close: counted in
// the room's CloseState::InFlight from the check until settle() (or the end
// of the object), which comes once its write's outcome is known, so that the
// outcome is not called final while it may still change.
class ChangeInFlight {
 public:
  ChangeInFlight(const Room& room, int64_t readAt);
  ChangeInFlight(ChangeInFlight&& other) noexcept;
  ChangeInFlight& operator=(ChangeInFlight&&) = delete;
  ~ChangeInFlight() { settle(); }

  // The time the request was read (the room's clock): the vote's timestamp.
  int64_t readAt() const { return readAt_; }
  // The change is stored or refused; only the first call counts.
  void settle();

 private:
  const Room* room_;
  int64_t readAt_;
};

// The close check of a vote or withdrawal, at the time its request is read
// (the room's clock, read once): the change in flight, or the refusal
// VotingClosed (403 "Voting has closed", the answer of every voting endpoint
// once the room's voting has closed).
Refused<ChangeInFlight> admitBeforeClose(const Room& room);

// Whether the room's outcome is final: voting has closed and every change
// read before the close is stored or refused. Once true, true for the life
// of the process. Until then the results answer as just before the close.
bool outcomeFinal(const Room& room);

// The choice as a vote line names it, " for '<selection>'", in a room that
// does not set results, and in one that does while its counts are public
// (open, or after_close once the outcome is final); else empty, so that the
// log does not tell what the room's results setting keeps hidden.
std::string votedFor(const Room& room, std::string_view selection);

// What the results document is made of.
struct ResultsInput {
  const roomconfig::Config& Config;
  const feed::SubmissionList& Submissions;  // the suggestion mirror's list, may be null
  const Tally& Votes;
  size_t Members = 0;   // in the member mirror
  bool Closed = false;  // the outcome is final (outcomeFinal)
  // For the operator's whole outcome: every stored vote, by id, of which
  // `Votes` is the count. Null for the public document.
  const std::vector<Vote>* AllVotes = nullptr;
};

// The results document, compact JSON with its line feed:
// {"title","closes_at","closed","results","visible","members","voters",
//  "tally","leading","other_votes"}. The counts (tally, leading, other_votes)
// are given when the room's results setting makes them public (open;
// after_close once Closed), else null. The tally has one entry
// {"submission","submitter","submission_time","votes"} per distinct text of
// the list, most votes first and equal counts in list order, submitter and
// time from the text's first suggestion; leading holds the texts of the
// highest count when it is above 0; other_votes counts the votes for texts
// that the list does not hold.
//
// With AllVotes, the operator's whole outcome: the same keys with visible
// true and the counts whatever the results setting, then "other_tally", the
// votes for texts that the list does not hold, one {"submission","votes"} per
// text, most votes first and equal counts in the order of their first vote,
// and "voted", one {"voter_display_name","vote_timestamp","cast_with"} per
// stored vote in the order cast, the time in RFC 3339 UTC, cast_with as the
// CSV has it (operator_routes.h).
std::string resultsDocument(const ResultsInput& input);

// The whole outcome of the room now, from its stored votes (one read of the
// votes table) rather than the tally, so that counts and voters are of one
// moment. Fails as allVotes does.
Result<std::string> fullResultsDocument(const Room& room);

// The handler of /<slug>/results on the operator's port (GET): the whole
// outcome; 500 "Failed to read votes" when the votes cannot be read.
web::Handler serveFullResults(const Room& room);

// The handler of /<slug>/results (GET): the results document of the room now.
// The document is made again only when the votes, the list, the number of
// members or the closed state changed since the last one it made.
web::Handler serveResults(const Room& room);

}  // namespace ballotbox
