// Tests of the last-wins sort against a map filled entry by entry, on lists
// short and long enough to be sorted in two halves at once.
#include "common/last_wins_sort.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, int>>;

Entries byMap(const Entries& entries) {
  std::map<std::string, int> m;
  for (const auto& [key, value] : entries) m.insert_or_assign(key, value);
  return {m.begin(), m.end()};
}

Entries sorted(Entries entries) {
  sorting::sortByKeyLastWins(entries, [](const auto& e) -> std::string_view { return e.first; });
  return entries;
}

TEST(LastWinsSortTest, OrderAndRepeatedKeys) {
  const std::string sixteen = "0123456789abcdef";  // keys that differ only past the head
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"one"},
      {"b", "a", "c", "a", "a"},
      {sixteen + "z", sixteen + "a", sixteen, sixteen + "a", sixteen.substr(0, 8)},
      {"ab", std::string("ab\0", 3), "a", "", std::string("\0", 1), ""},
      {"\xc3\xa9", "z", "\x7f", "\xff", "Z"},
  };
  for (const auto& keys : cases) {
    Entries entries;
    for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], static_cast<int>(i));
    EXPECT_EQ(sorted(entries), byMap(entries)) << testing::PrintToString(keys);
  }
}

TEST(LastWinsSortTest, ListsSortedInHalves) {
  // On both sides of the size that is sorted in two halves, with repeats that
  // fall in both halves, so the merge decides which of them wins.
  std::mt19937 random(99);
  for (size_t n :
       {sorting::kPartedEntries - 1, sorting::kPartedEntries, 3 * sorting::kPartedEntries + 1}) {
    Entries entries;
    for (size_t i = 0; i < n; ++i) {
      entries.emplace_back("@member" + std::to_string(random() % (n / 2)) + ":x",
                           static_cast<int>(i));
    }
    EXPECT_EQ(sorted(entries), byMap(entries)) << n;
  }
}

}  // namespace
