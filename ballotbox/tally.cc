// The in-memory count of a room's votes.
#include "ballotbox/tally.h"

namespace ballotbox {

void Tally::reset(std::vector<CountedVote> votes) {
  std::lock_guard lock(mtx_);
  texts_.clear();
  counts_.clear();
  voters_.clear();
  voters_.reserve(votes.size());
  for (const CountedVote& vote : votes) recordLocked(vote.Voter, vote.Text);
  version_.fetch_add(1, std::memory_order_release);
}

void Tally::record(std::string_view voter, std::string_view text) {
  std::lock_guard lock(mtx_);
  recordLocked(voter, text);
  version_.fetch_add(1, std::memory_order_release);
}

void Tally::remove(std::string_view voter) {
  std::lock_guard lock(mtx_);
  auto it = voters_.find(voter);
  if (it == voters_.end()) return;
  --counts_[it->second];
  voters_.erase(it);
  version_.fetch_add(1, std::memory_order_release);
}

uint64_t Tally::version() const { return version_.load(std::memory_order_acquire); }

uint32_t Tally::textIndex(std::string_view text) {
  auto it = texts_.find(text);
  if (it != texts_.end()) return it->second;
  const auto index = static_cast<uint32_t>(counts_.size());
  texts_.emplace(std::string(text), index);
  counts_.push_back(0);
  return index;
}

void Tally::recordLocked(std::string_view voter, std::string_view text) {
  const uint32_t index = textIndex(text);
  auto it = voters_.find(voter);
  if (it == voters_.end()) {
    voters_.emplace(std::string(voter), index);
  } else {
    --counts_[it->second];
    it->second = index;
  }
  ++counts_[index];
}

size_t Tally::View::voters() const { return tally_.voters_.size(); }

int64_t Tally::View::votesFor(std::string_view text) const {
  auto it = tally_.texts_.find(text);
  return it == tally_.texts_.end() ? 0 : tally_.counts_[it->second];
}

}  // namespace ballotbox
