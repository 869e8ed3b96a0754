// The count of a room's stored votes by the text each is for, kept in memory
// beside the votes table, so that the room's results are read without a
// query.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/string_hash.h"

namespace ballotbox {

// One row of the votes table as the tally sees it: who voted, and for which
// text.
struct CountedVote {
  std::string Voter;
  std::string Text;
};

// The number of votes for each text and the number of voters, brought up to
// date by the room's writer as each change to the votes table commits. Safe
// for concurrent use: one writer, any number of readers.
class Tally {
 public:
  // Replaces the whole count with that of `votes`, one per voter (a repeated
  // voter counts once, for its last text, as the table's UNIQUE constraint
  // has it).
  void reset(const std::vector<CountedVote>& votes);

  // Replaces the whole count with the votes that `fill` hands, one call of
  // `add(voter, text)` each, counted into a new count while readers go on
  // with the old one, which is dropped when `fill` succeeds. When it fails the
  // count stays as it was and its error is returned.
  using Add = std::function<void(std::string_view voter, std::string_view text)>;
  template <class E>
  std::expected<void, E> reset(const std::function<std::expected<void, E>(const Add&)>& fill) {
    Counts fresh;
    auto filled = fill(
        [&fresh](std::string_view voter, std::string_view text) { fresh.record(voter, text); });
    if (filled) swapIn(fresh);
    return filled;
  }

  // The voter's one vote is now for `text`, replacing any earlier one.
  void record(std::string_view voter, std::string_view text);

  // The voter has no vote any more; a voter without one is left alone.
  void remove(std::string_view voter);

  // Changes with every change of the count, never goes back.
  uint64_t version() const;

  // What readers see, while it is held: the voters, and the votes for a text.
  class View {
   public:
    size_t voters() const;
    int64_t votesFor(std::string_view text) const;

   private:
    friend class Tally;
    explicit View(const Tally& tally) : tally_(tally) {}
    const Tally& tally_;
  };

  // Calls f(const View&) with the count held still, and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mtx_);
    return f(View(*this));
  }

 private:
  using Index = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

  // The count itself.
  struct Counts {
    Index texts;                 // each text voted for, to its index
    std::vector<int64_t> votes;  // the votes for each text, by its index
    Index voters;                // each voter, to the index of its text

    void record(std::string_view voter, std::string_view text);
    bool remove(std::string_view voter);
  };

  // Puts `fresh` in place of the count; `fresh` gets the old one, freed by
  // the caller without the lock held.
  void swapIn(Counts& fresh);

  mutable std::mutex mtx_;
  Counts counts_;                     // guarded by mtx_
  std::atomic<uint64_t> version_{0};  // written with mtx_ held, read without
};

}  // namespace ballotbox
