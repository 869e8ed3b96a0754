// Tests of the growing array: its values survive growth, moves and large
// appends, and reserving never shrinks it.
#include "common/growing_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace {

TEST(GrowingArrayTest, KeepsItsValuesThroughGrowth) {
  // Appends of every size, from nothing to blocks far past glibc's mapping
  // threshold (128 KiB by default), one by one and in runs.
  for (size_t total : {size_t{0}, size_t{1}, size_t{1000}, size_t{300000}}) {
    std::vector<uint32_t> want(total);
    std::iota(want.begin(), want.end(), 7u);
    memory::GrowingArray<uint32_t> one;
    for (uint32_t v : want) one.push_back(v);
    memory::GrowingArray<uint32_t> runs;
    for (size_t at = 0; at < total; at += 777) {
      runs.append(want.data() + at, std::min<size_t>(777, total - at));
    }
    for (const auto* array : {&one, &runs}) {
      ASSERT_EQ(array->size(), total);
      EXPECT_EQ(array->empty(), total == 0);
      EXPECT_GE(array->capacity(), total);
      for (size_t i = 0; i < total; ++i) ASSERT_EQ((*array)[i], want[i]) << total << " " << i;
    }
  }
}

TEST(GrowingArrayTest, ReserveAndMove) {
  memory::GrowingArray<char> a;
  EXPECT_EQ(a.data(), nullptr);
  a.reserve(100);
  EXPECT_EQ(a.capacity(), 100u);
  EXPECT_EQ(a.size(), 0u);
  a.append("abc", 3);
  a.reserve(10);  // never shrinks
  EXPECT_EQ(a.capacity(), 100u);
  a.append(nullptr, 0);  // nothing to append
  EXPECT_EQ(a.size(), 3u);

  memory::GrowingArray<char> b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 'c');

  memory::GrowingArray<char> c;
  c.push_back('z');
  c = std::move(b);  // the two swap: c's old block goes when b does
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], 'a');
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], 'z');
}

}  // namespace
