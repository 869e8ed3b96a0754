// Ordering keyed entries by key, the last of equal keys kept: what a map filled
// entry by entry holds, for large lists read in some other order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/cpus.h"

namespace sorting {

// Lists of this many entries and more are sorted in two halves at once.
inline constexpr size_t kPartedEntries = 16384;

namespace internal {

// Eight bytes of `key` from `offset` as a big-endian number, missing bytes as
// zero. Such numbers order keys as their bytes do, except that keys equal in
// them (a key that ends early has zeros where another may have bytes) need
// their full comparison.
inline uint64_t keyBytes(std::string_view key, size_t offset) {
  if (key.size() >= offset + 8) {
    uint64_t v;
    std::memcpy(&v, key.data() + offset, 8);
    return std::byteswap(v);
  }
  uint64_t v = 0;
  for (size_t i = offset; i < offset + 8; ++i) {
    v <<= 8;
    if (i < key.size()) v |= static_cast<unsigned char>(key[i]);
  }
  return v;
}

// Runs `first` on this thread and `second` beside it on a thread of its own,
// and returns when both have ended; with no thread to be had, runs them one
// after the other here.
template <class First, class Second>
void atOnce(First&& first, Second&& second) {
  std::thread helper;
  try {
    helper = std::thread(std::ref(second));
  } catch (const std::system_error&) {
    second();
  }
  first();
  if (helper.joinable()) helper.join();
}

// One entry in the order sortByKeyLastWins sorts: the first 16 bytes of its
// key, zero-padded, as two numbers (keyBytes), and its position.
struct SortSlot {
  uint64_t head[2];
  size_t index;
};

}  // namespace internal

// Orders `entries` by key in ascending byte order and keeps of entries with
// equal keys the one that came last, which is the order a map filled entry by
// entry would keep. `keyOf` gives an entry's key. `Entries` is a random-access
// container with reserve(), push_back(), size() and move assignment (a vector,
// memory::GrowingArray).
//
// What it does to the process: a list of kPartedEntries and more, on a
// process that may use two CPUs or more (cpus::usable()), starts one helper
// thread that sorts half of it and ends before this returns.
//
// Entries are ordered through a list of small slots, so a sort step moves 24
// bytes instead of a whole entry; a slot carries the first 16 bytes of its key
// as two big-endian numbers, so most comparisons never leave the list. The
// position breaks ties, so equal keys stay in arrival order; a long list is
// sorted in two halves at once. The entries are then moved in that order into
// a new array, and the old one is freed: for that while the entries are held
// twice (only what the entries themselves hold, not what they point to).
template <class Entries, class KeyOf>
void sortByKeyLastWins(Entries& entries, KeyOf keyOf) {
  using Slot = internal::SortSlot;
  const size_t n = entries.size();
  auto before = [&](const Slot& a, const Slot& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    // Equal heads: the keys agree on their first 16 bytes (or are shorter and
    // equal up to their ends), and the rest decides.
    int c = keyOf(entries[a.index]).compare(keyOf(entries[b.index]));
    return c != 0 ? c < 0 : a.index < b.index;
  };
  // Slots written before they are read: no need to clear them first.
  const auto order = std::make_unique_for_overwrite<Slot[]>(n);
  // The slots of entries [begin, end), sorted, in the same places of `order`.
  auto sortPart = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::string_view key = keyOf(entries[i]);
      order[i] = {{internal::keyBytes(key, 0), internal::keyBytes(key, 8)}, i};
    }
    std::sort(order.get() + begin, order.get() + end, before);
  };
  // Two sorted runs of slots, [0, half) and [half, n): the second is empty
  // when the list is sorted whole.
  size_t half = n;
  if (n >= kPartedEntries && cpus::usable() >= 2) {
    half = n / 2;
    internal::atOnce([&] { sortPart(0, half); }, [&] { sortPart(half, n); });
  } else {
    sortPart(0, n);
  }
  // The entries are gathered into a new array in the order of the two runs
  // merged. No two slots are equal (the position decides), so the merge gives
  // the one order a whole sort gives. Reading the old array out of order, a
  // few entries ahead in each run, lets those reads overlap, where moving the
  // entries along the permutation's cycles in place would make every step
  // wait for the one before. Of a run of equal keys, which arrive in the
  // order they were added, each replaces the one before, so the last stays;
  // equal keys are found by the slots' heads first, which spares reading most
  // keys.
  Entries sorted;
  sorted.reserve(n);
  constexpr size_t kAhead = 8;
  const Slot* last = nullptr;
  for (size_t a = 0, b = half; a < half || b < n;) {
    if (a + kAhead < half) __builtin_prefetch(&entries[order[a + kAhead].index]);
    if (b + kAhead < n) __builtin_prefetch(&entries[order[b + kAhead].index]);
    const Slot& next = b == n || (a < half && before(order[a], order[b])) ? order[a++] : order[b++];
    auto& entry = entries[next.index];
    if (last != nullptr && last->head[0] == next.head[0] && last->head[1] == next.head[1] &&
        keyOf(sorted[sorted.size() - 1]) == keyOf(entry)) {
      sorted[sorted.size() - 1] = std::move(entry);
    } else {
      sorted.push_back(std::move(entry));
    }
    last = &next;
  }
  entries = std::move(sorted);
}

}  // namespace sorting
