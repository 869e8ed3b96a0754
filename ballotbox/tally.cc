// The in-memory count of a room's votes.
#include "ballotbox/tally.h"

namespace ballotbox {

// Looks the text up first, so that the voter's entry can hold a small index instead of a second
// copy of the text.
void Tally::Counts::record(std::string_view voter, std::string_view text) {
  auto known = texts.find(text);
  uint32_t index;
  if (known != texts.end()) {
    index = known->second;
  } else {
    // The next index is the size before the push. Texts are not erased when their votes fall to 0,
    // so the indexes that voters hold stay valid.
    index = static_cast<uint32_t>(votes.size());
    texts.emplace(std::string(text), index);
    votes.push_back(0);
  }
  auto it = voters.find(voter);
  if (it == voters.end()) {
    voters.emplace(std::string(voter), index);
  } else {
    // The old vote comes off before the new one is added: the same text again goes from 1 to 0 and
    // back to 1.
    --votes[it->second];
    it->second = index;
  }
  ++votes[index];
}

bool Tally::Counts::remove(std::string_view voter) {
  auto it = voters.find(voter);
  if (it == voters.end()) return false;
  --votes[it->second];
  voters.erase(it);
  return true;
}

void Tally::swapIn(Counts& fresh) {
  std::lock_guard lock(mtx_);
  std::swap(counts_, fresh);
  version_.fetch_add(1, std::memory_order_release);
}

void Tally::reset(const std::vector<CountedVote>& votes) {
  Counts fresh;
  for (const CountedVote& vote : votes) fresh.record(vote.Voter, vote.Text);
  swapIn(fresh);
}

void Tally::record(std::string_view voter, std::string_view text) {
  std::lock_guard lock(mtx_);
  counts_.record(voter, text);
  version_.fetch_add(1, std::memory_order_release);
}

void Tally::remove(std::string_view voter) {
  std::lock_guard lock(mtx_);
  // A voter without a vote leaves the version as it was, since the count did not change.
  if (counts_.remove(voter)) version_.fetch_add(1, std::memory_order_release);
}

uint64_t Tally::version() const { return version_.load(std::memory_order_acquire); }

size_t Tally::View::voters() const { return tally_.counts_.voters.size(); }

// An unknown text gives 0 and is not added to the index.
int64_t Tally::View::votesFor(std::string_view text) const {
  auto it = tally_.counts_.texts.find(text);
  return it == tally_.counts_.texts.end() ? 0 : tally_.counts_.votes[it->second];
}

}  // namespace ballotbox
