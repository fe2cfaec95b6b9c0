/*
 * Covers replacing nulls with a single value across a frame. The value is converted to the type of
 * each selected column, and the column keeps that type; a value that does not fit throws. One
 * table lists conversions that work and another the refusals with their exact messages. The
 * remaining tests deal with which columns are selected, which column reports first, and long
 * columns where the filling runs over many rows.
 */
#include "ops/fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

// These messages separate two kinds of refusal. A text that does not parse for the type is
// incompatible, while a number that was understood but cannot be stored is lossy or non-finite.
const char* kIncompatible = "Fill value is incompatible with target column type";
const char* kLossy = "Lossy or non-finite numeric fill values are not permitted for integer columns.";
const char* kNonFinite = "Non-finite numeric fill values are not permitted for float columns.";

// A column of one present cell and one null, of each type.
Column sample_column(DType dtype) {
  // Row 1 is null in each branch, and the tests rely on that. The default branch serves NULL_TYPE,
  // which gets two nulls and no present cell.
  switch (dtype) {
    case DType::STRING: return make_column("c", dtype, {text("v"), kNull});
    case DType::INT64: return make_column("c", dtype, {int64_t{9}, kNull});
    case DType::FLOAT64: return make_column("c", dtype, {9.5, kNull});
    case DType::BOOL: return make_column("c", dtype, {false, kNull});
    default: return make_column("c", dtype, {kNull, kNull});
  }
}

// The expected cell must hold the column's own type, not just an equal number: a fill of 2.0 into
// INT64 has to read back as int64 2.
struct FillCase {
  DType dtype;
  CellValue value;
  CellValue filled;  // the null row's new value
};

TEST(OpsFill, ConvertsTheValueToEachType) {
  const std::vector<FillCase> cases = {
      {DType::STRING, text("x"), text("x")},
      {DType::STRING, 1.5, text("1.500000")},
      {DType::STRING, int64_t{-7}, text("-7")},
      {DType::STRING, true, text("true")},
      {DType::INT64, 2.0, int64_t{2}},
      {DType::INT64, -0.0, int64_t{0}},
      {DType::INT64, text(" 42"), int64_t{42}},
      {DType::INT64, text("+42"), int64_t{42}},
      {DType::INT64, int64_t{-3}, int64_t{-3}},
      {DType::INT64, true, int64_t{1}},
      {DType::FLOAT64, int64_t{3}, 3.0},
      {DType::FLOAT64, text("1e3"), 1000.0},
      {DType::FLOAT64, text(" -.5"), -0.5},
      {DType::FLOAT64, false, 0.0},
      {DType::BOOL, text("TRUE"), true},
      {DType::BOOL, text("0"), false},
      {DType::BOOL, int64_t{2}, true},
      {DType::BOOL, int64_t{0}, false},
      {DType::BOOL, std::nan(""), true},
      {DType::BOOL, -0.0, false},
      {DType::BOOL, true, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FillCase& c = cases[i];
    const Frame frame({sample_column(c.dtype)});
    // Passing nullopt as the subset selects all columns.
    const Frame result = fill_nulls(frame, c.value, std::nullopt);
    const Column& column = result.column(0);
    EXPECT_EQ(column.dtype(), c.dtype) << "case " << i;
    // The null flag and the stored value are checked separately, since a fill has to update both.
    EXPECT_FALSE(column.is_null(1)) << "case " << i;
    EXPECT_EQ(column.at(1), c.filled) << "case " << i;
    EXPECT_EQ(column.at(0), frame.column(0).at(0)) << "case " << i;  // present cells untouched
    EXPECT_TRUE(frame.column(0).is_null(1)) << "case " << i;         // input untouched
  }
}

// Each case expects one of the three messages above, compared in full.
struct ErrorCase {
  DType dtype;
  CellValue value;
  const char* message;
};

// The same amount can fail in two ways: the double 2.5 is lossy for INT64, while the text "4.2" is
// incompatible because it is no integer text. For FLOAT64 the text "inf" parses and is then
// refused as non-finite, but "infinity" does not parse at all. A NULL_TYPE column takes no value
// of any type.
TEST(OpsFill, RefusesValuesTheTypeCannotTake) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ErrorCase> cases = {
      {DType::INT64, 2.5, kLossy},
      {DType::INT64, std::nan(""), kLossy},
      {DType::INT64, 1e19, kLossy},
      {DType::INT64, -inf, kLossy},
      {DType::INT64, text("42 "), kIncompatible},
      {DType::INT64, text("4.2"), kIncompatible},
      {DType::INT64, text("abc"), kIncompatible},
      {DType::FLOAT64, text("inf"), kNonFinite},
      {DType::FLOAT64, text("-NaN"), kNonFinite},
      {DType::FLOAT64, std::nan(""), kNonFinite},
      {DType::FLOAT64, inf, kNonFinite},
      {DType::FLOAT64, text("abc"), kIncompatible},
      {DType::FLOAT64, text("infinity"), kIncompatible},
      {DType::BOOL, text("yes"), kIncompatible},
      {DType::BOOL, text(" true"), kIncompatible},
      {DType::NULL_TYPE, text("x"), kIncompatible},
      {DType::NULL_TYPE, int64_t{1}, kIncompatible},
      {DType::NULL_TYPE, 1.0, kIncompatible},
      {DType::NULL_TYPE, true, kIncompatible},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Frame frame({sample_column(cases[i].dtype)});
    try {
      fill_nulls(frame, cases[i].value, std::nullopt);
      ADD_FAILURE() << "case " << i << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), cases[i].message) << "case " << i;
    }
  }
}

// A null fill value changes nothing and does not trigger the type check, so even the NULL_TYPE
// column passes. Both columns are named c, which is why they are read by position.
TEST(OpsFill, NullValueFillsNothing) {
  const Frame frame({sample_column(DType::STRING), sample_column(DType::NULL_TYPE)});
  const Frame result = fill_nulls(frame, kNull, std::nullopt);
  EXPECT_EQ(cells_of(result.column(0)), (Cells{text("v"), kNull}));
  EXPECT_EQ(result.column(1).dtype(), DType::NULL_TYPE);
  EXPECT_EQ(cells_of(result.column(1)), (Cells{kNull, kNull}));
}

TEST(OpsFill, SubsetSelectsColumns) {
  const Frame frame({make_column("a", DType::INT64, {kNull, int64_t{1}}),
                     make_column("n", DType::NULL_TYPE, {kNull, kNull}),
                     make_column("b", DType::STRING, {kNull, text("x")})});
  // With no subset the NULL_TYPE column n is included and refuses the value; naming only b and a
  // leaves it out.
  EXPECT_THROW(fill_nulls(frame, int64_t{0}, std::nullopt), std::invalid_argument);
  const Frame result = fill_nulls(frame, int64_t{0}, std::vector<std::string>{"b", "a"});
  EXPECT_EQ(cells_of(result.column("a")), (Cells{int64_t{0}, int64_t{1}}));
  // One int64 fills both columns, each in its own type: 0 in a and the text "0" in b.
  EXPECT_EQ(cells_of(result.column("b")), (Cells{text("0"), text("x")}));
  EXPECT_EQ(result.column_names(), frame.column_names());
  // An empty list selects no columns, the opposite of nullopt.
  const Frame untouched = fill_nulls(frame, int64_t{0}, std::vector<std::string>{});
  EXPECT_EQ(cells_of(untouched.column("a")), cells_of(frame.column("a")));
  try {
    // An unknown name throws even though the other name in the list is valid.
    fill_nulls(frame, int64_t{0}, std::vector<std::string>{"a", "zz"});
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Column not found: zz");
  }
}

// Columns are visited in frame order, so the leftmost unfit column reports.
TEST(OpsFill, LeftmostUnfitColumnReports) {
  const Frame frame({make_column("a", DType::INT64, {kNull}), make_column("b", DType::FLOAT64, {kNull})});
  try {
    // The two columns would fail with different messages: "nan" is no integer text for a, but
    // parses to a non-finite number for b. The subset lists b first, so getting the message of a
    // proves that the frame's order decides.
    fill_nulls(frame, text("nan"), std::vector<std::string>{"b", "a"});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kIncompatible);
  }
}

// NaN is a present value and not a null, so filling with 0.5 leaves row 0 alone and changes only
// row 1.
TEST(OpsFill, PresentNanStaysAndShapeIsKept) {
  const Frame frame({make_column("f", DType::FLOAT64, {std::nan(""), kNull, 1.0})});
  const Frame result = fill_nulls(frame, 0.5, std::nullopt);
  EXPECT_TRUE(std::isnan(std::get<double>(result.column(0).at(0))));
  EXPECT_EQ(result.column(0).at(1), CellValue(0.5));
  EXPECT_EQ(result.shape(), frame.shape());
  const Frame no_columns(3);
  // With no columns the result reports a shape of 0 by 0, and the 3 the frame was built with does
  // not show up in it.
  EXPECT_EQ(fill_nulls(no_columns, int64_t{1}, std::nullopt).shape(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_THROW(fill_nulls(no_columns, int64_t{1}, std::vector<std::string>{"a"}), std::out_of_range);
}

// Columns long enough to be filled in several blocks, with nulls at word and block edges.
TEST(OpsFill, FillsNullsOnEveryBlockOfALongColumn) {
  // The rows sit at both ends of the column and on either side of 64 and 16384, with 32768 as a
  // further multiple. The length of 40000 is no multiple of 16384, so a shorter stretch is left at
  // the end.
  const std::vector<uint64_t> null_rows = {0, 1, 63, 64, 16383, 16384, 20000, 32768, 39999};
  const uint64_t rows = 40000;
  Column ints("i", DType::INT64), doubles("f", DType::FLOAT64);
  Cells expected_ints, expected_doubles;
  for (uint64_t r = 0; r < rows; ++r) {
    const bool null = std::count(null_rows.begin(), null_rows.end(), r) != 0;
    null ? ints.push_null() : ints.push_back(static_cast<int64_t>(r));
    // A row number plus one half is exact in a double and never equals -9, so a cell filled by
    // mistake or missed shows up in the comparison.
    null ? doubles.push_null() : doubles.push_back(r + 0.5);
    expected_ints.push_back(null ? CellValue(int64_t{-9}) : CellValue(static_cast<int64_t>(r)));
    expected_doubles.push_back(null ? CellValue(-9.0) : CellValue(r + 0.5));
  }
  // The single int64 -9 is converted for each column, to -9 in i and to -9.0 in f.
  const Frame result = fill_nulls(Frame({ints, doubles}), int64_t{-9}, std::nullopt);
  EXPECT_EQ(cells_of(result.column("i")), expected_ints);
  EXPECT_EQ(cells_of(result.column("f")), expected_doubles);
}

}  // namespace
}  // namespace tulmo
