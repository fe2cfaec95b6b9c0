#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/packed_texts.h"

namespace tulmo {
namespace {

int64_t pattern(std::size_t i) { return static_cast<int64_t>(i * 2654435761u) ^ 0x5A5A; }

TEST(AppendMoving, KeepsEveryElementWhateverTheAlignment) {
  // Runs above and below the size that moves pages, destinations at several offsets in a page,
  // sources starting inside their storage, with and without room to align.
  struct Case {
    std::size_t kept, skipped, count, extra_room;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 300000, 600},  {1, 0, 300000, 600},   {511, 3, 300000, 600},
                                        {777, 1, 131073, 512}, {5, 0, 300000, 0},     {3, 0, 100, 0},
                                        {1000, 2, 1 << 20, 1}, {4096, 511, 400000, 9000}}) {
    std::vector<int64_t> to;
    to.reserve(c.kept + c.count);
    for (std::size_t i = 0; i < c.kept; ++i) to.push_back(-static_cast<int64_t>(i));
    std::vector<int64_t> from(c.skipped + c.count);
    from.reserve(from.size() + c.extra_room);
    for (std::size_t i = 0; i < c.count; ++i) from[c.skipped + i] = pattern(i);

    append_moving(to, from.data() + c.skipped, c.count, from.capacity() - c.skipped);

    ASSERT_EQ(to.size(), c.kept + c.count);
    for (std::size_t i = 0; i < c.kept; ++i) ASSERT_EQ(to[i], -static_cast<int64_t>(i)) << "kept " << i;
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(to[c.kept + i], pattern(i)) << "moved " << i;
    // The source's storage stays usable until its owner frees it.
    std::fill(from.begin(), from.end(), 7);
    EXPECT_EQ(from.back(), 7);
  }
}

TEST(AppendMoving, TextsKeepTheirCellsAndOffsets) {
  PackedTexts first, second;
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("f" + std::to_string(i));
    first.push_back(expected.back());
  }
  for (int i = 0; i < 200000; ++i) {
    expected.push_back(std::string(1 + i % 13, static_cast<char>('a' + i % 26)) + std::to_string(i));
    second.push_back(expected.back());
  }
  first.reserve(second.size(), second.byte_size());
  first.append_moving(second);
  ASSERT_EQ(first.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(first[i], expected[i]) << "cell " << i;
}

}  // namespace
}  // namespace tulmo
