// The results document and the closing time.
#include "ballotbox/outcome.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_write.h"
#include "common/log.h"
#include "common/rfc3339.h"

namespace ballotbox {
namespace {

// Whether the counts are public at `now`.
bool countsVisible(const roomconfig::Config& config, bool closed) {
  switch (config.Results) {
    case roomconfig::ResultsShown::Open:
      return true;
    case roomconfig::ResultsShown::AfterClose:
      return closed;
    case roomconfig::ResultsShown::Hidden:
      break;
  }
  return false;
}

// One distinct text of the list with its first suggestion and its votes.
struct Line {
  const feed::Submission* first;
  int64_t votes = 0;
};

// The operator's keys after the public ones: the votes for texts that are
// not among `lines` (the list's texts), and who voted when.
void writeOperatorKeys(json::Writer& out, const std::vector<Line>& lines,
                       const std::vector<Vote>& votes) {
  std::unordered_map<std::string_view, bool> listed;
  for (const Line& line : lines) listed.emplace(line.first->Submission, true);
  struct Other {
    std::string_view text;
    int64_t votes = 0;
  };
  std::vector<Other> others;
  std::unordered_map<std::string_view, size_t> otherIndex;
  for (const Vote& v : votes) {
    if (listed.contains(v.SelectedSubmission)) continue;
    auto [it, fresh] = otherIndex.emplace(v.SelectedSubmission, others.size());
    if (fresh) others.push_back({v.SelectedSubmission});
    ++others[it->second].votes;
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const Other& a, const Other& b) { return a.votes > b.votes; });
  out.key("other_tally");
  out.beginArray();
  for (const Other& other : others) {
    out.beginObject();
    out.key("submission");
    out.string(other.text);
    out.key("votes");
    out.integer(other.votes);
    out.endObject();
  }
  out.endArray();
  out.key("voted");
  out.beginArray();
  for (const Vote& v : votes) {
    out.beginObject();
    out.key("voter_display_name");
    out.string(v.VoterDisplayName);
    out.key("vote_timestamp");
    out.string(rfc3339::formatUtc(v.VoteTimestamp));
    out.key("cast_with");
    out.string(voteWayWord(v.Way));
    out.endObject();
  }
  out.endArray();
}

}  // namespace

bool votingClosed(const roomconfig::Config& config, int64_t now) {
  return config.VotingClosesAt && now >= *config.VotingClosesAt;
}

bool votingClosed(const Room& room) {
  if (!room.Config.VotingClosesAt) return false;
  if (room.Closing.Seen.load()) return true;
  if (!votingClosed(room.Config, room.Now())) return false;
  room.Closing.Seen.store(true);
  return true;
}

ChangeInFlight::ChangeInFlight(const Room& room, int64_t readAt) : room_(&room), readAt_(readAt) {}

ChangeInFlight::ChangeInFlight(ChangeInFlight&& other) noexcept
    : room_(std::exchange(other.room_, nullptr)), readAt_(other.readAt_) {}

void ChangeInFlight::settle() {
  if (room_ != nullptr) std::exchange(room_, nullptr)->Closing.InFlight.fetch_sub(1);
}

Refused<ChangeInFlight> admitBeforeClose(const Room& room) {
  // Counted before the check: a results request that finds none in flight
  // after the close has been seen makes every later check refuse.
  room.Closing.InFlight.fetch_add(1);
  ChangeInFlight change(room, room.Now());
  const roomconfig::Config& config = room.Config;
  if (config.VotingClosesAt &&
      (room.Closing.Seen.load() || votingClosed(config, change.readAt()))) {
    room.Closing.Seen.store(true);
    return refuse(Reason::VotingClosed);
  }
  return change;
}

bool outcomeFinal(const Room& room) {
  if (room.Closing.Final.load()) return true;
  if (!votingClosed(room) || room.Closing.InFlight.load() != 0) return false;
  room.Closing.Final.store(true);
  return true;
}

std::string votedFor(const Room& room, std::string_view selection) {
  // A room that does not set results logs every choice, as it always has.
  if (!room.Config.ResultsSet) return fmt::format(" for '{}'", selection);
  // Only a room of results after_close asks whether the outcome is final.
  const bool closed =
      room.Config.Results == roomconfig::ResultsShown::AfterClose && outcomeFinal(room);
  if (!countsVisible(room.Config, closed)) return {};
  return fmt::format(" for '{}'", selection);
}

namespace {

// The list's distinct texts in list order, each with its first suggestion
// and its count (when the counts are shown), most votes first; and the
// voters and the votes those texts hold.
struct Counted {
  std::vector<Line> lines;
  size_t voters = 0;
  int64_t counted = 0;
};

Counted countLines(const ResultsInput& input, bool visible) {
  Counted c;
  if (visible && input.Submissions) {
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(input.Submissions->size());
    for (const feed::Submission& s : *input.Submissions) {
      if (seen.emplace(s.Submission, c.lines.size()).second) c.lines.push_back({&s});
    }
  }
  input.Votes.read([&](const Tally::View& view) {
    c.voters = view.voters();
    for (Line& line : c.lines) {
      line.votes = view.votesFor(line.first->Submission);
      c.counted += line.votes;
    }
  });
  std::stable_sort(c.lines.begin(), c.lines.end(),
                   [](const Line& a, const Line& b) { return a.votes > b.votes; });
  return c;
}

// "tally", "leading" and "other_votes", each null when the counts are hidden.
void writeCounts(json::Writer& out, const Counted& c, bool visible) {
  out.key("tally");
  if (!visible) {
    out.null();
    out.key("leading");
    out.null();
    out.key("other_votes");
    out.null();
    return;
  }
  out.beginArray();
  for (const Line& line : c.lines) {
    out.beginObject();
    out.key("submission");
    out.string(line.first->Submission);
    out.key("submitter");
    out.string(line.first->Submitter);
    out.key("submission_time");
    out.integer(line.first->SubmissionTime);
    out.key("votes");
    out.integer(line.votes);
    out.endObject();
  }
  out.endArray();
  out.key("leading");
  out.beginArray();
  for (const Line& line : c.lines) {
    if (line.votes == 0 || line.votes != c.lines.front().votes) break;
    out.string(line.first->Submission);
  }
  out.endArray();
  out.key("other_votes");
  out.integer(static_cast<int64_t>(c.voters) - c.counted);
}

}  // namespace

std::string resultsDocument(const ResultsInput& input) {
  const roomconfig::Config& config = input.Config;
  const bool closed = input.Closed;
  const bool full = input.AllVotes != nullptr;
  const bool visible = full || countsVisible(config, closed);
  const Counted counted = countLines(input, visible);

  json::Writer out;
  out.beginObject();
  out.key("title");
  config.Title ? out.string(*config.Title) : out.null();
  out.key("closes_at");
  config.VotingClosesAt ? out.string(rfc3339::formatUtc(*config.VotingClosesAt)) : out.null();
  out.key("closed");
  out.boolean(closed);
  out.key("results");
  out.string(roomconfig::resultsWord(config.Results));
  out.key("visible");
  out.boolean(visible);
  out.key("members");
  out.integer(static_cast<int64_t>(input.Members));
  out.key("voters");
  out.integer(static_cast<int64_t>(counted.voters));
  writeCounts(out, counted, visible);
  if (full) writeOperatorKeys(out, counted.lines, *input.AllVotes);
  out.endObject();
  return out.take() + "\n";
}

Result<std::string> fullResultsDocument(const Room& room) {
  ASSIGN_OR_RETURN(auto votes, allVotes(*room.DB));
  std::vector<CountedVote> counted;
  counted.reserve(votes.size());
  for (const Vote& v : votes) counted.push_back({v.VoterDisplayName, v.SelectedSubmission});
  Tally tally;
  tally.reset(std::move(counted));
  feed::SubmissionList submissions = room.SubBuffer.load();
  return resultsDocument(
      {room.Config, submissions, tally, room.Members.size(), outcomeFinal(room), &votes});
}

web::Handler serveFullResults(const Room& room) {
  return [&room](const web::Request&) {
    auto document = fullResultsDocument(room);
    if (!document)
      return answerFor(room.Slug, {Reason::VotesReadFailed, document.error().message()});
    return web::jsonResponse(std::move(*document));
  };
}

namespace {

// The last results document a handler made, and what it was made of.
struct MadeResults {
  uint64_t tallyVersion = 0;
  feed::SubmissionList submissions;  // held, so its address is not reused
  size_t members = 0;
  bool closed = false;
  std::shared_ptr<const std::string> document;
};

}  // namespace

web::Handler serveResults(const Room& room) {
  struct Cache {
    std::mutex mtx;
    std::shared_ptr<const MadeResults> made;  // guarded by mtx
  };
  auto cache = std::make_shared<Cache>();
  return [&room, cache](const web::Request&) {
    // Read before the inputs: a vote counted meanwhile makes the next request
    // see a newer version and make the document again.
    const uint64_t version = room.DB->tally().version();
    feed::SubmissionList submissions = room.SubBuffer.load();
    const size_t members = room.Members.size();
    const bool closed = outcomeFinal(room);
    std::shared_ptr<const MadeResults> made;
    {
      std::lock_guard lock(cache->mtx);
      made = cache->made;
    }
    if (!made || made->tallyVersion != version || made->submissions != submissions ||
        made->members != members || made->closed != closed) {
      auto fresh = std::make_shared<MadeResults>();
      fresh->tallyVersion = version;
      fresh->members = members;
      fresh->closed = closed;
      fresh->document = std::make_shared<const std::string>(
          resultsDocument({room.Config, submissions, room.DB->tally(), members, closed}));
      fresh->submissions = std::move(submissions);
      made = fresh;
      std::lock_guard lock(cache->mtx);
      cache->made = std::move(fresh);
    }
    return web::jsonResponse(made->document);
  };
}

}  // namespace ballotbox
