#include "core/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/column.h"
#include "core/packed_texts.h"

namespace tulmo {
namespace {

int64_t pattern(std::size_t i) { return static_cast<int64_t>(i * 2654435761u) ^ 0x5A5A; }

// Writes every element of the room beyond `v`'s end up to `elements` past it, so that its pages
// are in memory, and leaves the size as it was.
template <typename T>
void touch_room(std::vector<T>& v, std::size_t elements) {
  const std::size_t size = v.size();
  v.resize(size + elements, T(1));
  v.resize(size);
}

TEST(AppendMoving, KeepsEveryElementWhateverTheAlignment) {
  // Runs above and below the size that moves pages, destinations at several offsets in a page,
  // sources starting inside their storage, with and without room to align; destination room not
  // yet in memory (moved into), in memory (copied onto), and in memory for its first part only.
  struct Case {
    std::size_t kept, skipped, count, extra_room, touched;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 300000, 600, 0},
                                        {1, 0, 300000, 600, 0},
                                        {511, 3, 300000, 600, 0},
                                        {777, 1, 131073, 512, 0},
                                        {5, 0, 300000, 0, 0},
                                        {3, 0, 100, 0, 0},
                                        {1000, 2, 1 << 20, 1, 0},
                                        {4096, 511, 400000, 9000, 0},
                                        {511, 3, 300000, 600, 300000},
                                        {0, 0, 1 << 20, 600, 1 << 20},
                                        {777, 1, 1 << 20, 512, 1 << 19},
                                        {5, 0, 1 << 20, 600, 200000}}) {
    std::vector<int64_t> to;
    to.reserve(c.kept + c.count);
    for (std::size_t i = 0; i < c.kept; ++i) to.push_back(-static_cast<int64_t>(i));
    touch_room(to, c.touched);
    std::vector<int64_t> from(c.skipped + c.count);
    from.reserve(from.size() + c.extra_room);
    for (std::size_t i = 0; i < c.count; ++i) from[c.skipped + i] = pattern(i);

    int64_t* const storage = to.data();
    std::size_t adjusted = 0;
    append_moving(to, from.data() + c.skipped, c.count, from.capacity() - c.skipped,
                  [&](int64_t* first, int64_t* last) {
                    ASSERT_EQ(first, storage + c.kept + adjusted) << "stretches in order, none twice";
                    for (; first != last; ++first, ++adjusted) *first += 3;
                  });

    ASSERT_EQ(to.data(), storage);
    ASSERT_EQ(to.size(), c.kept + c.count);
    ASSERT_EQ(adjusted, c.count);
    for (std::size_t i = 0; i < c.kept; ++i) ASSERT_EQ(to[i], -static_cast<int64_t>(i)) << "kept " << i;
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(to[c.kept + i], pattern(i) + 3) << "appended " << i;
    // The source's storage stays usable until its owner frees it.
    std::fill(from.begin(), from.end(), 7);
    EXPECT_EQ(from.back(), 7);
  }
}

#if defined(__linux__)
// Pages of [data, data + bytes) in memory, whole pages only.
std::size_t resident_pages(const void* data, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  std::vector<unsigned char> resident((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, resident.data()) != 0) return SIZE_MAX;
  return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

TEST(AppendMoving, CopiesOntoRoomInMemoryAndLeavesTheSourcesPages) {
  // Repeated reads reuse room that is in memory: taking the source's pages would drop the room's
  // and leave the source to fault its own in again on its next use.
  const std::size_t count = 1 << 20;
  PooledVector<int64_t> to, from(count, 5);
  to.reserve(count);
  to.resize(count, 1);
  to.clear();
  const std::size_t source_pages = resident_pages(from.data(), count * sizeof(int64_t));
  ASSERT_GT(source_pages, 0u);
  append_moving(to, from.data(), count, from.capacity());
  EXPECT_EQ(to, std::vector<int64_t>(count, 5));
  EXPECT_EQ(resident_pages(from.data(), count * sizeof(int64_t)), source_pages);
}
#endif

TEST(AppendMoving, TextsKeepTheirCellsAndOffsets) {
  for (const bool room_in_memory : {false, true}) {
    PackedTexts first, second;
    std::vector<std::string> expected;
    for (int i = 0; i < 200000; ++i) {
      expected.push_back(std::string(1 + i % 13, static_cast<char>('a' + i % 26)) + std::to_string(i));
      second.push_back(expected.back());
    }
    first.reserve(second.size() + 5, second.byte_size() + 10);
    if (room_in_memory) {
      first.append(second);
      first.clear();
    }
    for (int i = 0; i < 5; ++i) {
      expected.insert(expected.begin() + i, "f" + std::to_string(i));
      first.push_back(expected[static_cast<std::size_t>(i)]);
    }
    first.append_moving(second);
    ASSERT_EQ(first.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(first[i], expected[i]) << "cell " << i << (room_in_memory ? ", room in memory" : "");
    }
  }
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Keeps freed blocks for the test's duration.
class MemoryPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { was_keeping_ = MemoryPool::instance().set_keeping(true); }
  void TearDown() override { MemoryPool::instance().set_keeping(was_keeping_); }

 private:
  bool was_keeping_ = false;
};

// The vector grows by the count asked for, in its room or into a larger buffer, and the elements it
// had keep their values; the new ones take what is written into them.
TEST(AppendUnwritten, GrowsInPlaceOrIntoANewBufferKeepingTheElements) {
  for (std::size_t room : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 20}) {
    PooledVector<int64_t> v = {7, -8};
    v.reserve(room);
    append_unwritten(v, 300000);
    ASSERT_EQ(v.size(), 300002u) << room;
    EXPECT_EQ(v[0], 7) << room;
    EXPECT_EQ(v[1], -8) << room;
    for (std::size_t i = 2; i < v.size(); ++i) v[i] = static_cast<int64_t>(i);
    append_unwritten(v, 0);
    EXPECT_EQ(v.size(), 300002u) << room;
    EXPECT_EQ(v.back(), 300001) << room;
  }
}

TEST(MemoryPool, FreedBlocksGoBackAtOnceUnlessKeepingIsOn) {
  MemoryPool& pool = MemoryPool::instance();
  pool.set_keeping(false);
  void* block = pool.take(3 * kMiB);
  pool.give(block, 3 * kMiB);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.set_keeping(true);
  block = pool.take(3 * kMiB);
  pool.give(block, 3 * kMiB);
  EXPECT_EQ(pool.kept_bytes(), 3 * kMiB);
  pool.set_keeping(false);  // turning it off releases what is kept
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST_F(MemoryPoolTest, FreedBlocksAreReusedSplitAndReleased) {
  MemoryPool& pool = MemoryPool::instance();
  pool.release();
  const std::size_t lent_before = pool.lent_bytes();
  char* big = static_cast<char*>(pool.take(8 * kMiB));
  std::memset(big, 1, 8 * kMiB);
  EXPECT_EQ(pool.lent_bytes(), lent_before + 8 * kMiB);
  pool.give(big, 8 * kMiB);
  EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
  // A smaller request takes the front of the kept block; the rest stays kept.
  char* small = static_cast<char*>(pool.take(2 * kMiB + 1));
  EXPECT_EQ(small, big);
  EXPECT_EQ(pool.kept_bytes(), 6 * kMiB - 4096);
  // A larger request than any kept block grows one; every byte of it can be written.
  char* grown = static_cast<char*>(pool.take(20 * kMiB));
  std::memset(grown, 2, 20 * kMiB);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.give(small, 2 * kMiB + 1);
  pool.give(grown, 20 * kMiB);
  EXPECT_EQ(pool.lent_bytes(), lent_before);
  EXPECT_EQ(pool.release(), 22 * kMiB + 4096);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  EXPECT_EQ(pool.release(), 0u);
}

TEST_F(MemoryPoolTest, KeepsAtMostTwiceTheMostLentAtOnce) {
  MemoryPool& pool = MemoryPool::instance();
  pool.release();
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) {
    void* block = pool.take(4 * kMiB);
    pool.give(block, 4 * kMiB);  // one block lent at a time
  }
  for (int i = 0; i < 4; ++i) blocks.push_back(pool.take(4 * kMiB));  // 16 MiB at once
  for (void* block : blocks) pool.give(block, 4 * kMiB);
  EXPECT_EQ(pool.kept_bytes(), 16 * kMiB);
  pool.release();
  // Once emptied, the cap counts from what is lent since.
  void* block = pool.take(2 * kMiB);
  void* other = pool.take(4 * kMiB);
  pool.give(block, 2 * kMiB);
  pool.give(other, 4 * kMiB);
  EXPECT_LE(pool.kept_bytes(), 12 * kMiB);
  pool.release();
}

TEST_F(MemoryPoolTest, BuffersOfManyThreadsKeepTheirContents) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 20; ++round) {
        PooledVector<int64_t> values;
        const std::size_t n = (std::size_t{1} << 17) + static_cast<std::size_t>(t * 1000 + round * 77);
        for (std::size_t i = 0; i < n; ++i) values.push_back(pattern(i + static_cast<std::size_t>(t)));
        for (std::size_t i = 0; i < n; ++i) failures[t] += values[i] != pattern(i + static_cast<std::size_t>(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(MemoryPoolTest, ColumnsBuiltOnReusedBlocksHoldOnlyTheirOwnCells) {
  // Reused pages still hold an earlier buffer's bytes: a column grown on them must not show them.
  const std::size_t rows = 300000;
  for (int round = 0; round < 2; ++round) {
    Column numbers("n", DType::INT64);
    Column texts("t", DType::STRING);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i % 3 == 0) {
        numbers.push_null();
        texts.push_null();
      } else {
        numbers.push_back(CellValue(int64_t(i) + round));
        texts.push_back(CellValue(std::to_string(i + round)));
      }
    }
    for (std::size_t i = 0; i < rows; i += 997) {
      ASSERT_EQ(numbers.at(i), i % 3 == 0 ? CellValue() : CellValue(int64_t(i) + round));
      ASSERT_EQ(texts.at(i), i % 3 == 0 ? CellValue() : CellValue(std::to_string(i + round)));
      ASSERT_EQ(numbers.values<int64_t>()[i], i % 3 == 0 ? 0 : int64_t(i) + round);
    }
  }
}

}  // namespace
}  // namespace tulmo
