/*
 * Checks the storage rules of a column: a type tag, a variant that holds the values and a null
 * mask that must stay in step. Values pushed in are converted to the column's type, and a null
 * takes a slot in both the values and the mask. Other tests set the tag against the data to see
 * which calls notice, and look at what moving, memory counting and joining do to the rows.
 * Expected values are CellValue variants, whose index 0 is the null.
 */
#include "core/column.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tulmo {
namespace {

// Compared as a whole text, so a change to the message in Column must be made here too.
const char* kInconsistent = "Column type inconsistency: dtype does not match data variant";

TEST(Column, NullTypeColumnGrowsOnlyItsMask) {
  Column c("n", DType::NULL_TYPE);
  for (int i = 0; i < 3; ++i) c.push_back(CellValue());
  EXPECT_EQ(c.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.is_null(i));
    EXPECT_EQ(c.at(i).index(), 0u);
  }
  EXPECT_EQ(c.data().index(), 0u);
  // A try block, not EXPECT_THROW, because the message is checked as well. The size check after it
  // shows that the refused push added no row.
  try {
    c.push_back(CellValue(int64_t{5}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot push non-null value into a NULL_TYPE column");
  }
  EXPECT_EQ(c.size(), 3u);
}

// `pushed` is what the caller hands over and `stored` what at() must give back, already in the
// type that `dtype` calls for.
struct ConversionCase {
  DType dtype;
  CellValue pushed;
  CellValue stored;
};

// Doubles going to INT64 are cut towards zero, NaN becomes 0 and infinities stop at the type's
// limits, while NaN as BOOL is true. 2^53 + 1 has no exact double, so it is stored as
// 9007199254740992. Doubles as text have six decimals, and a NaN loses its sign.
TEST(Column, PushBackConvertsToStorageType) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ConversionCase> cases = {
      {DType::INT64, std::string("12"), int64_t{0}},  // text is not parsed
      {DType::INT64, -2.7, int64_t{-2}},
      {DType::INT64, std::nan(""), int64_t{0}},
      {DType::INT64, inf, std::numeric_limits<int64_t>::max()},
      {DType::INT64, -inf, std::numeric_limits<int64_t>::min()},
      {DType::INT64, true, int64_t{1}},
      {DType::BOOL, std::nan(""), true},
      {DType::BOOL, -0.0, false},
      {DType::BOOL, int64_t{7}, true},
      {DType::FLOAT64, int64_t{(1LL << 53) + 1}, 9007199254740992.0},
      {DType::FLOAT64, std::string("x"), 0.0},
      {DType::STRING, 1.5, std::string("1.500000")},
      {DType::STRING, -std::nan(""), std::string("nan")},
      {DType::STRING, -inf, std::string("-inf")},
      {DType::STRING, true, std::string("true")},
      {DType::STRING, int64_t{-42}, std::string("-42")},
  };
  for (const auto& c : cases) {
    Column col("c", c.dtype);
    col.push_back(c.pushed);
    // A value that cannot be converted, such as the text `x` for FLOAT64, is stored as a default
    // and does not become a null.
    EXPECT_FALSE(col.is_null(0));
    // Variants are equal only if they hold the same alternative, so this checks the stored type
    // along with the value.
    EXPECT_EQ(col.at(0), c.stored) << "dtype " << dtype_name(c.dtype) << " pushed index " << c.pushed.index();
  }
}

TEST(Column, NullRowsHoldDefaultsAndReadAsNull) {
  Column c("s", DType::STRING);
  c.push_back(std::string("x"));
  c.push_null();
  // The null row still takes up an element, an empty string, which keeps row numbers and vector
  // indices the same.
  EXPECT_EQ(std::get<std::vector<std::string>>(c.data())[1], "");
  EXPECT_EQ(c.at(1).index(), 0u);
  EXPECT_THROW(c.at(2), std::out_of_range);
  EXPECT_THROW(c.is_null(2), std::out_of_range);
}

TEST(Column, InconsistentTagFailsCheckedOperationsOnly) {
  Column c("s", DType::STRING);
  c.push_back(std::string("x"));
  // Changes the tag alone: the data is still a vector of strings, and this mismatch is what the
  // calls below have to report.
  c.set_dtype(DType::INT64);
  // std::out_of_range is a std::logic_error too, so the handler would also catch an index error;
  // only the message tells them apart. FAIL() returns from this lambda, not from the test, so the
  // remaining operations still run.
  auto expect_inconsistent = [](auto&& op) {
    try {
      op();
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), kInconsistent);
    }
  };
  expect_inconsistent([&] { c.at(99); });  // reported before the index
  expect_inconsistent([&] { c.push_back(int64_t{1}); });
  expect_inconsistent([&] { c.push_null(); });
  expect_inconsistent([&] { c.data(); });
  expect_inconsistent([&] { c.clone(); });
  expect_inconsistent([&] { c.memory_usage(); });
  // size(), is_null() and reserve() work in spite of the mismatch.
  EXPECT_EQ(c.size(), 1u);
  EXPECT_FALSE(c.is_null(0));
  c.reserve(10);
  // The constructor accepts a value outside the enum; it is the consistency check that throws.
  Column bad_value("b", static_cast<DType>(9));
  expect_inconsistent([&] { bad_value.assert_type_consistency(); });
}

TEST(Column, MoveCloneTransfersRowsAndLeavesEmptySource) {
  Column c("i", DType::INT64);
  c.push_back(int64_t{1});
  c.push_null();
  Column moved = c.move_clone();
  // The source gives up its rows but keeps its name and type, and its data still matches its tag.
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.name(), "i");
  EXPECT_EQ(c.dtype(), DType::INT64);
  EXPECT_NO_THROW(c.assert_type_consistency());
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.at(0), CellValue(int64_t{1}));
  EXPECT_TRUE(moved.is_null(1));
}

TEST(Column, MemoryUsageCountsCapacities) {
  Column c("i", DType::INT64);
  const uint64_t empty = c.memory_usage();
  EXPECT_EQ(empty, sizeof(Column) + c.name().capacity());
  c.reserve(1000);
  // 1000 values of 8 bytes are 8000, and a mask of one bit per row adds 1000 / 8 = 125. It is a
  // lower bound because reserve() may allocate more.
  EXPECT_GE(c.memory_usage(), empty + 8000 + 125);
}

TEST(Column, ConcatenationKeepsEveryNullAndBooleanAtAnyBitOffset) {
  // Masks and booleans are joined a word at a time: parts of every length around word edges.
  for (const std::vector<uint64_t>& lengths :
       std::vector<std::vector<uint64_t>>{{1, 1}, {63, 2}, {64, 64}, {65, 130}, {3, 61, 200}, {127, 0, 129}}) {
    std::vector<Column> parts;
    std::vector<CellValue> expected;
    // A fixed seed gives the same rows on each run, so a failure can be repeated.
    uint64_t seed = 7;
    for (uint64_t length : lengths) {
      Column part("b", DType::BOOL);
      for (uint64_t i = 0; i < length; ++i) {
        // Unsigned arithmetic wraps, which the generator relies on. The top bits are used below
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // The top four bits give 0 to 15, and six of those values divide by 3, so about three rows
        // in eight are null.
        if ((seed >> 60) % 3 == 0) {
          part.push_null();
          expected.emplace_back(std::monostate());
        } else {
          const bool value = (seed >> 62) & 1;
          part.push_back(value);
          expected.emplace_back(value);
        }
      }
      parts.push_back(std::move(part));
    }
    // With lengths 63 and 2, the second part starts at bit 63 and its two bits fall in different
    // words; 127, 0, 129 puts an empty part in between. The parts are moved from, so the result is
    // checked against `expected`.
    const Column joined = concatenate_columns(std::move(parts));
    // ASSERT stops here on a wrong size, since at() throws for a row past the end.
    ASSERT_EQ(joined.size(), expected.size());
    for (uint64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(joined.at(i), expected[i]) << "row " << i;
  }
}

}  // namespace
}  // namespace tulmo
