/*
 * Tests clipping numeric columns to bounds and dividing one column by another with a fallback
 * value. Bounds are passed as doubles, so much of the clipping part is about when a bound may be
 * applied to INT64 columns, and about NaN, infinity and negative zero. Division gives a FLOAT64
 * column in which null or zero divisors take the fallback. One long column of large integers is
 * compared with a plain row-by-row calculation.
 */
#include "ops/numeric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

// One more than the largest int64, so it is refused as an integer bound. Its negative is exactly
// the smallest int64 and is accepted.
const double kTwoTo63 = 9223372036854775808.0;

// Either bound may be absent. An empty ints list means the case is not run on INT64, which the
// case with an infinite lower bound needs because integer columns refuse such a bound.
struct ClipCase {
  std::optional<double> lower, upper;
  Cells ints;      // clipped -5, 5, 15, null
  Cells doubles;   // clipped -0.5, 12.5, -0.0, null
};

// The lower bound is applied first and the upper one to its result. With lower 10 and upper 0, the
// value 5 goes to 10 and then to 0, so crossed bounds are no error and everything present ends at
// the upper one. Nulls stay null.
TEST(OpsNumeric, ClipBothTypes) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ClipCase> cases = {
      {0.0, 10.0, {int64_t{0}, int64_t{5}, int64_t{10}, kNull}, {0.0, 10.0, -0.0, kNull}},
      {std::nullopt, std::nullopt, {int64_t{-5}, int64_t{5}, int64_t{15}, kNull}, {-0.5, 12.5, -0.0, kNull}},
      {10.0, 0.0, {int64_t{0}, int64_t{0}, int64_t{0}, kNull}, {0.0, 0.0, 0.0, kNull}},  // upper applies last
      {std::nullopt, 5.0, {int64_t{-5}, int64_t{5}, int64_t{5}, kNull}, {-0.5, 5.0, -0.0, kNull}},
      {-kTwoTo63, std::nullopt, {int64_t{-5}, int64_t{5}, int64_t{15}, kNull}, {-0.5, 12.5, -0.0, kNull}},
      {-inf, std::nullopt, {}, {-0.5, 12.5, -0.0, kNull}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ClipCase& c = cases[i];
    const Frame doubles({make_column("f", DType::FLOAT64, {-0.5, 12.5, -0.0, kNull})});
    const Frame clipped = clip_numeric(doubles, c.lower, c.upper, std::nullopt);
    // This comparison takes -0.0 and 0.0 as equal, so the sign is checked on its own afterwards.
    EXPECT_EQ(cells_of(clipped.column(0)), c.doubles) << "case " << i;
    // -0.0 is not raised to a lower bound of 0.0.
    EXPECT_EQ(std::signbit(std::get<double>(clipped.column(0).at(2))), std::signbit(std::get<double>(c.doubles[2])))
        << "case " << i;
    if (c.ints.empty()) continue;
    const Frame ints({make_column("i", DType::INT64, {int64_t{-5}, int64_t{5}, int64_t{15}, kNull})});
    const Frame clipped_ints = clip_numeric(ints, c.lower, c.upper, std::nullopt);
    EXPECT_EQ(clipped_ints.column(0).dtype(), DType::INT64);
    EXPECT_EQ(cells_of(clipped_ints.column(0)), c.ints) << "case " << i;
  }
}

TEST(OpsNumeric, ClipNanStaysAndNanBoundClipsNothing) {
  const Frame frame({make_column("f", DType::FLOAT64, {std::nan(""), 3.0})});
  // A comparison with NaN is false, so the NaN upper bound changes nothing while the lower bound
  // still raises 3.0 to 5.0. The NaN cell stays for the same reason.
  const Frame clipped = clip_numeric(frame, 5.0, std::nan(""), std::nullopt);
  EXPECT_TRUE(std::isnan(std::get<double>(clipped.column(0).at(0))));
  EXPECT_EQ(clipped.column(0).at(1), CellValue(5.0));
  // Float columns accept infinite bounds: an upper bound of minus infinity pulls 3.0 down to it.
  const Frame infinite = clip_numeric(frame, std::nullopt, -std::numeric_limits<double>::infinity(), std::nullopt);
  EXPECT_EQ(infinite.column(0).at(1), CellValue(-std::numeric_limits<double>::infinity()));
}

TEST(OpsNumeric, IntegerBoundsMustBeExact) {
  const Frame floats({make_column("f", DType::FLOAT64, {1.0}), make_column("s", DType::STRING, {std::string("x")})});
  // With no INT64 column in the frame a bound of 0.5 is fine, and the STRING column does not get
  // in the way.
  EXPECT_EQ(cells_of(clip_numeric(floats, 0.5, std::nullopt, std::nullopt).column(0)), (Cells{1.0}));
  const Frame mixed({make_column("f", DType::FLOAT64, {1.0}), make_column("i", DType::INT64, {int64_t{1}})});
  const std::string lower_message = "lower must be a finite integral value within int64 range.";
  const std::string upper_message = "upper must be a finite integral value within int64 range.";
  expect_message([&] { clip_numeric(mixed, 0.5, std::nullopt, std::nullopt); }, lower_message);
  expect_message([&] { clip_numeric(mixed, kTwoTo63, std::nullopt, std::nullopt); }, lower_message);
  // Both bounds are bad here and the lower one is reported, so it is checked first.
  expect_message([&] { clip_numeric(mixed, std::nan(""), std::nan(""), std::nullopt); }, lower_message);
  expect_message([&] { clip_numeric(mixed, 0.0, std::numeric_limits<double>::infinity(), std::nullopt); },
                 upper_message);
  // Only a selected INT64 column needs exact bounds.
  EXPECT_EQ(cells_of(clip_numeric(mixed, 0.5, std::nullopt, std::vector<std::string>{"f"}).column("i")),
            (Cells{int64_t{1}}));
}

// Without a list the numeric columns are clipped and the others left as they are. Naming a STRING
// or BOOL column is allowed and has no effect, but naming an absent one throws.
TEST(OpsNumeric, ClipSelection) {
  const Frame frame({make_column("s", DType::STRING, {std::string("99")}),
                     make_column("i", DType::INT64, {int64_t{99}}),
                     make_column("b", DType::BOOL, {true})});
  const Frame by_name = clip_numeric(frame, 0.0, 1.0, std::vector<std::string>{"s", "b"});
  EXPECT_EQ(cells_of(by_name.column("s")), (Cells{std::string("99")}));
  EXPECT_EQ(cells_of(by_name.column("i")), (Cells{int64_t{99}}));
  EXPECT_EQ(cells_of(clip_numeric(frame, 0.0, 1.0, std::vector<std::string>{}).column("i")), (Cells{int64_t{99}}));
  EXPECT_EQ(cells_of(clip_numeric(frame, 0.0, 1.0, std::nullopt).column("i")), (Cells{int64_t{1}}));
  expect_message([&] { clip_numeric(frame, 0.0, 1.0, std::vector<std::string>{"nope"}); }, "Column not found: nope");
}

// Rows 1 to 3 take the fill for a zero divisor, a null numerator and a null divisor in turn. The
// others divide as doubles, so 7 by 2 gives 3.5 and not 3.
TEST(OpsNumeric, SafeDivide) {
  const Frame frame({make_column("n", DType::INT64, {int64_t{1}, int64_t{2}, kNull, int64_t{4}, int64_t{7}}),
                     make_column("d", DType::INT64, {int64_t{2}, int64_t{0}, int64_t{5}, kNull, int64_t{2}})});
  const Frame result = safe_divide_columns(frame, "n", "d", "q", -1.0);
  EXPECT_EQ(result.column_names(), (std::vector<std::string>{"n", "d", "q"}));
  const Column& q = result.column("q");
  EXPECT_EQ(q.dtype(), DType::FLOAT64);
  EXPECT_EQ(cells_of(q), (Cells{0.5, -1.0, -1.0, -1.0, 3.5}));
  const Frame nan_fill = safe_divide_columns(frame, "n", "d", "q", std::nan(""));
  // A NaN fill is stored as a present value, so the output has no null even where an input was
  // null.
  EXPECT_FALSE(nan_fill.column("q").is_null(1));
  EXPECT_TRUE(std::isnan(std::get<double>(nan_fill.column("q").at(1))));
}

// Integers far past 2^53 must divide as their nearest doubles, and null rows on both sides of the
// blocks the rows are divided in must take the fill, on every row of a long column.
TEST(OpsNumeric, SafeDivideLongIntegerColumns) {
  // Several values have no double of their own. 2^53 + 1 rounds to 2^53, and 2^62 + 513 rounds up
  // to 2^62 + 1024, because doubles are 1024 apart there and 513 is just over half of that.
  const std::vector<int64_t> values = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                       (int64_t{1} << 53) + 1, -(int64_t{1} << 53) - 3, (int64_t{1} << 62) + 513,
                                       4294967295, -4294967296, 0, -7, 3, (int64_t{1} << 32) + 1};
  // Even rows in this list get a null numerator and odd rows a null divisor, so both sides are
  // tested near 64 and 16384. Row 40000 is the last of the 40001 rows.
  const std::vector<uint64_t> null_rows = {0, 63, 64, 16383, 16384, 16385, 32767, 40000};
  const uint64_t rows = 40001;
  Column n("n", DType::INT64), d("d", DType::INT64);
  Cells expected;
  for (uint64_t r = 0; r < rows; ++r) {
    // There are 11 values and 7 shares no factor with 11, so each value is the divisor once in
    // every 11 rows. The zero comes up where r % 11 is 10: 10 * 7 + 3 = 73, and 73 % 11 = 7, its
    // index.
    const int64_t top = values[r % values.size()], bottom = values[(r * 7 + 3) % values.size()];
    const bool top_null = std::count(null_rows.begin(), null_rows.end(), r) != 0 && r % 2 == 0;
    const bool bottom_null = std::count(null_rows.begin(), null_rows.end(), r) != 0 && r % 2 == 1;
    top_null ? n.push_null() : n.push_back(top);
    bottom_null ? d.push_null() : d.push_back(bottom);
    const bool filled = top_null || bottom_null || bottom == 0;
    expected.push_back(filled ? -1.0 : static_cast<double>(top) / static_cast<double>(bottom));
  }
  const Frame frame({n, d});
  EXPECT_EQ(cells_of(safe_divide_columns(frame, "n", "d", "q", -1.0).column("q")), expected);
}

TEST(OpsNumeric, SafeDivideIeeeCases) {
  const Frame frame({make_column("n", DType::FLOAT64, {1.0, 1.0, 1e308, std::nan("")}),
                     make_column("d", DType::FLOAT64, {-0.0, std::nan(""), 1e-308, 1.0})});
  const Cells q = cells_of(safe_divide_columns(frame, "n", "d", "q", 9.0).column("q"));
  EXPECT_EQ(q[0], CellValue(9.0));
  EXPECT_TRUE(std::isnan(std::get<double>(q[1])));
  EXPECT_EQ(q[2], CellValue(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isnan(std::get<double>(q[3])));
}

// When the output name already exists, that column is replaced at its position and not appended,
// even if it is an operand. The quotient must therefore be computed from the old cells: 6 / 4.0 =
// 1.5 ends up in n, which turns from INT64 into FLOAT64. The input frame keeps its own n.
TEST(OpsNumeric, SafeDivideOutputReplacesInPlace) {
  const Frame frame({make_column("n", DType::INT64, {int64_t{6}}), make_column("d", DType::FLOAT64, {4.0}),
                     make_column("x", DType::STRING, {std::string("x")})});
  const Frame result = safe_divide_columns(frame, "n", "d", "n", 0.0);
  EXPECT_EQ(result.column_names(), (std::vector<std::string>{"n", "d", "x"}));
  EXPECT_EQ(cells_of(result.column("n")), (Cells{1.5}));
  EXPECT_EQ(cells_of(safe_divide_columns(frame, "n", "n", "d", 0.0).column("d")), (Cells{1.0}));
  EXPECT_EQ(frame.column("n").dtype(), DType::INT64);
}

TEST(OpsNumeric, SafeDivideErrors) {
  const Frame frame({make_column("n", DType::INT64, {int64_t{6}}), make_column("s", DType::STRING, {std::string("4")}),
                     make_column("b", DType::BOOL, {true})});
  const std::string type_message = "safe_divide_columns native path requires INT64 or FLOAT64 columns";
  // The type rule holds for either operand: s is bad as divisor and b as numerator.
  expect_message([&] { safe_divide_columns(frame, "n", "s", "q", 0.0); }, type_message);
  expect_message([&] { safe_divide_columns(frame, "b", "n", "q", 0.0); }, type_message);
  // When both names are missing, the numerator is the one reported.
  expect_message([&] { safe_divide_columns(frame, "x", "y", "q", 0.0); }, "Column not found: x");
  expect_message([&] { safe_divide_columns(frame, "n", "y", "q", 0.0); }, "Column not found: y");
  // The calls above pass only the expected text, so the exception type for a missing column is
  // asserted here.
  EXPECT_THROW(safe_divide_columns(frame, "x", "n", "q", 0.0), std::out_of_range);
}

}  // namespace
}  // namespace tulmo
