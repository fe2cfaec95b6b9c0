/*
 * Checks the statistics that Frame::describe gives for each column by comparing whole summaries
 * with expected ones. Small builder functions spell out the expected entry for a numeric, text or
 * boolean column, and a table of cases runs through one loop. Two further tests cover what that
 * table cannot show: the sign of a zero, and the error for a column whose type no longer fits its
 * data.
 */
#include "core/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_frames.h"

namespace tulmo {
namespace {

using testing::kNull;
using testing::make_column;

const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// The order of the pairs matters as well as their names: FirstOfEqualZerosIsReported finds min and
// max by position, at 4 and 5.
ColumnStats numeric(double count, double nulls, double non_finite, double mean, double min, double max) {
  return {{"count", count}, {"nulls", nulls}, {"non_finite", non_finite},
          {"mean", mean},   {"min", min},     {"max", max}};
}

ColumnStats text(double count, double nulls, double unique) {
  return {{"count", count}, {"nulls", nulls}, {"unique", unique}};
}

ColumnStats boolean(double count, double nulls, double trues, double falses, double ratio) {
  return {{"count", count}, {"nulls", nulls}, {"true", trues}, {"false", falses}, {"true_ratio", ratio}};
}

struct SummaryCase {
  const char* what;
  std::vector<Column> columns;
  FrameSummary expected;
};

TEST(FrameSummary, StatisticsByColumnType) {
  // The integer 2^53 + 1 has no double of its own. It lies midway between 2^53 and 2^53 + 2 and
  // rounds to the even neighbour, so its case expects 2^53 for mean, min and max.
  const double two_pow_53 = 9007199254740992.0;
  // The count leaves out nulls but keeps non-finite values: 1, NaN, infinity and 3 give count 4,
  // non_finite 2 and mean (1 + 3) / 2 = 2. With no finite value left, mean and extremes are 0.
  // Adding 1e308 twice overflows only the sum, so the mean is infinite while non_finite stays 0.
  const std::vector<SummaryCase> cases = {
      {"no columns", {}, {}},
      {"only null-type columns", {make_column("n", DType::NULL_TYPE, {kNull, kNull})}, {}},
      {"null-type column skipped",
       {make_column("a", DType::NULL_TYPE, {kNull, kNull}), make_column("b", DType::INT64, {int64_t{1}, int64_t{2}})},
       {{"b", numeric(2, 0, 0, 1.5, 1, 2)}}},
      {"strings: empty text counts, nulls do not",
       {make_column("s", DType::STRING, {std::string("a"), std::string(""), std::string("a"), kNull})},
       {{"s", text(3, 1, 2)}}},
      {"strings compared byte for byte",
       {make_column("s", DType::STRING, {std::string("A"), std::string("a"), std::string("a "),
                                         std::string("a\0", 2)})},
       {{"s", text(4, 0, 4)}}},
      {"int64 all null", {make_column("i", DType::INT64, {kNull, kNull, kNull})}, {{"i", numeric(0, 3, 0, 0, 0, 0)}}},
      {"int64 extremes of negatives", {make_column("i", DType::INT64, {int64_t{-5}, int64_t{-7}, kNull})},
       {{"i", numeric(2, 1, 0, -6, -7, -5)}}},
      {"int64 compared as doubles", {make_column("i", DType::INT64, {int64_t{(1LL << 53) + 1}})},
       {{"i", numeric(1, 0, 0, two_pow_53, two_pow_53, two_pow_53)}}},
      {"float64 non-finite values excluded from mean and extremes",
       {make_column("f", DType::FLOAT64, {1.0, kNaN, kInf, 3.0})}, {{"f", numeric(4, 0, 2, 2, 1, 3)}}},
      {"float64 only non-finite", {make_column("f", DType::FLOAT64, {kNaN, -kInf, kNaN, kNull})},
       {{"f", numeric(3, 1, 3, 0, 0, 0)}}},
      {"float64 sum overflows", {make_column("f", DType::FLOAT64, {1e308, 1e308})},
       {{"f", numeric(2, 0, 0, kInf, 1e308, 1e308)}}},
      {"bool", {make_column("b", DType::BOOL, {true, false, true, kNull})}, {{"b", boolean(3, 1, 2, 1, 2.0 / 3.0)}}},
      {"bool all null", {make_column("b", DType::BOOL, {kNull, kNull})}, {{"b", boolean(0, 2, 0, 0, 0)}}},
      {"zero rows",
       {Column("s", DType::STRING), Column("i", DType::INT64), Column("f", DType::FLOAT64), Column("b", DType::BOOL),
        Column("n", DType::NULL_TYPE)},
       {{"s", text(0, 0, 0)}, {"i", numeric(0, 0, 0, 0, 0, 0)}, {"f", numeric(0, 0, 0, 0, 0, 0)},
        {"b", boolean(0, 0, 0, 0, 0)}}},
      {"repeated names give one entry each, in order",
       {make_column("x", DType::BOOL, {true}), make_column("x", DType::STRING, {std::string("t")})},
       {{"x", boolean(1, 0, 1, 0, 1)}, {"x", text(1, 0, 1)}}},
  };
  for (const SummaryCase& c : cases) {
    // The comparison uses ==, under which a NaN never equals itself, so no expected summary may
    // hold one.
    EXPECT_EQ(Frame(c.columns).describe(), c.expected) << c.what;
  }
}

// Equal values keep the first seen, which shows only in the sign of zero.
TEST(FrameSummary, FirstOfEqualZerosIsReported) {
  const FrameSummary summary = Frame({make_column("f", DType::FLOAT64, {-0.0, 0.0, 0.0})}).describe();
  const ColumnStats& stats = summary.at(0).second;
  EXPECT_EQ(stats[4].first, "min");
  // The sign bit is tested because -0.0 == 0.0 is true and an equality check would pass for either
  // zero.
  EXPECT_TRUE(std::signbit(stats[4].second));
  EXPECT_TRUE(std::signbit(stats[5].second));
}

TEST(FrameSummary, InconsistentColumnThrows) {
  Frame frame({make_column("ok", DType::INT64, {int64_t{1}}), make_column("s", DType::STRING, {std::string("x")})});
  // Only the declared type changes here; the column still holds its string. The column before it
  // is consistent, so describe has to check beyond the first one.
  frame.column_mut(1).set_dtype(DType::BOOL);
  try {
    frame.describe();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Column type inconsistency: dtype does not match data variant");
  }
}

}  // namespace
}  // namespace tulmo
