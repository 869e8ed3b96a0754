// The count of a room's stored votes by the text each is for, kept in memory
// beside the votes table, so that the room's results are read without a
// query.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
  void reset(std::vector<CountedVote> votes);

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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;

  // The index of `text` in counts_, added when new. REQUIRES: mtx_ held.
  uint32_t textIndex(std::string_view text);
  void recordLocked(std::string_view voter, std::string_view text);

  mutable std::mutex mtx_;
  Index texts_;                       // guarded by mtx_: each text voted for, to its index
  std::vector<int64_t> counts_;       // guarded by mtx_: the votes for each text, by its index
  Index voters_;                      // guarded by mtx_: each voter, to the index of its text
  std::atomic<uint64_t> version_{0};  // written with mtx_ held, read without
};

}  // namespace ballotbox
