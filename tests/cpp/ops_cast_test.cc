/*
 * Checks column renaming and dtype casting on small frames built in place. The cast results agree
 * with one model: a cell is written out as text and that text is parsed for the target type, so
 * what a cast accepts depends on the text form and not on the number behind it. A table covers
 * type pairs under COERCE, and the later tests cover what REPORT records, where RAISE stops, and
 * how a bad target name is treated. Results come back as a new frame plus a list of failures.
 */
#include "ops/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <limits>

#include "csv/layout.h"
#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

// New names are looked up by the original name, not applied one after another. Swapping a and b
// therefore works, where step-by-step renaming would give both columns the same name. A mapping
// for an absent column (zz) is ignored, and duplicate or empty new names are accepted.
TEST(OpsCast, RenameAllAtOnce) {
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}}), make_column("b", DType::STRING, {text("x")})});
  const Frame swapped = rename_columns(frame, {{"a", "b"}, {"b", "a"}, {"zz", "q"}});
  EXPECT_EQ(swapped.column_names(), (std::vector<std::string>{"b", "a"}));
  // The column now called b is the INT64 one that was a, so the data moved with the rename.
  EXPECT_EQ(swapped.column("b").dtype(), DType::INT64);
  EXPECT_EQ(frame.column_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rename_columns(frame, {}).column_names(), frame.column_names());
  const Frame clash({make_column("a", DType::INT64, {int64_t{1}}), make_column("c", DType::STRING, {text("x")})});
  const Frame twice = rename_columns(clash, {{"a", "c"}});
  EXPECT_EQ(twice.column_names(), (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(twice.column("c").dtype(), DType::STRING);  // the later column wins the name
  EXPECT_EQ(rename_columns(clash, {{"a", ""}}).column_names(), (std::vector<std::string>{"", "c"}));
}

// One source column and the cells it must become; input and expected line up row by row. NaN is
// unequal to itself, so an expected NaN could never match in the cell comparison.
struct CastCase {
  DType source;
  Cells input;
  const char* target;
  Cells expected;  // under COERCE; NaN never appears here
};

// The float rows show the effect of the text step. 1.0 becomes "1.000000", which is no int64 text,
// so the cell turns null, and 0.1234567 comes back as 0.123457 even when cast to its own type. The
// int64 9007199254740993 is 2^53 + 1 and lands on the nearest double, 9007199254740992. An int64 2
// is no bool text, so only 0 and 1 convert to bool.
TEST(OpsCast, ConversionsThroughText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CastCase> cases = {
      {DType::STRING, {text("1"), text("2.5"), text("x"), text(" +7"), text("7 "), kNull}, "int64",
       {int64_t{1}, kNull, kNull, int64_t{7}, kNull, kNull}},
      {DType::STRING, {text("1e3"), text("nan"), text("-inf"), text(" .5"), text("")}, "float64",
       {1000.0, kNull, kNull, 0.5, kNull}},
      {DType::STRING, {text("TRUE"), text("0"), text("yes"), text("False")}, "bool", {true, false, kNull, false}},
      {DType::STRING, {text(" a "), kNull}, "string", {text(" a "), kNull}},
      {DType::INT64, {int64_t{-42}, kNull}, "string", {text("-42"), kNull}},
      {DType::INT64, {int64_t{9007199254740993}}, "float64", {9007199254740992.0}},
      {DType::INT64, {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{-1}}, "bool", {false, true, kNull, kNull}},
      {DType::INT64, {std::numeric_limits<int64_t>::min()}, "int64", {std::numeric_limits<int64_t>::min()}},
      {DType::FLOAT64, {1.0, 2.5}, "int64", {kNull, kNull}},
      {DType::FLOAT64, {1.0, 2.5, -0.0}, "string", {text("1.000000"), text("2.500000"), text("-0.000000")}},
      {DType::FLOAT64, {0.1234567, 1e-7, std::nan(""), inf, 1e300}, "float64", {0.123457, 0.0, kNull, kNull, 1e300}},
      {DType::FLOAT64, {1.0, 0.0}, "bool", {kNull, kNull}},
      {DType::BOOL, {true, false, kNull}, "string", {text("true"), text("false"), kNull}},
      {DType::BOOL, {true, false}, "int64", {kNull, kNull}},
      {DType::BOOL, {true, false}, "float64", {kNull, kNull}},
      {DType::BOOL, {true, false}, "bool", {true, false}},
      {DType::NULL_TYPE, {kNull, kNull}, "int64", {kNull, kNull}},
      {DType::NULL_TYPE, {kNull}, "string", {kNull}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CastCase& c = cases[i];
    const Frame frame({make_column("c", c.source, c.input)});
    auto [result, failures] = cast_types(frame, {{"c", c.target}}, CastErrors::COERCE);
    // The target dtype must be set even when no cell survives, as with the NULL_TYPE columns and
    // BOOL to int64.
    EXPECT_EQ(result.column(0).dtype(), dtype_from_name(c.target)) << "case " << i;
    EXPECT_EQ(cells_of(result.column(0)), c.expected) << "case " << i;
    // COERCE turns a bad cell into a null without recording it, so the list stays empty even for
    // cases full of failures.
    EXPECT_TRUE(failures.empty()) << "case " << i;
    EXPECT_EQ(frame.column(0).dtype(), c.source) << "case " << i;
  }
}

// The expected order is row 0 of b, then row 3 of a, then row 3 of b, which is neither the order
// of the frame nor of the request. The null in a at row 2 stays null and is not a failure.
TEST(OpsCast, ReportRecordsFailuresSortedByRowThenName) {
  // Frame order b, a; failures in b at rows 0 and 3, in a at row 3.
  const Frame frame({make_column("b", DType::STRING, {text("x"), text("1"), text("2"), text("y")}),
                     make_column("a", DType::STRING, {text("1.5"), text("2"), kNull, text("inf")}),
                     make_column("keep", DType::STRING, {text("k"), text("k"), text("k"), text("k")})});
  auto [result, failures] = cast_types(frame, {{"b", "int64"}, {"a", "float64"}}, CastErrors::REPORT);
  // An ASSERT, because the loop below indexes three entries and must not run on a shorter list.
  ASSERT_EQ(failures.size(), 3u);
  const std::vector<std::tuple<std::string, uint64_t, std::string, std::string>> expected = {
      {"b", 0, "x", "int64"}, {"a", 3, "inf", "float64"}, {"b", 3, "y", "int64"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::tie(failures[i].column, failures[i].row, failures[i].value, failures[i].target_dtype),
              std::tie(std::get<0>(expected[i]), std::get<1>(expected[i]), std::get<2>(expected[i]),
                       std::get<3>(expected[i])));
  }
  // Cells that failed are null in the result, as under COERCE; REPORT only adds the list.
  EXPECT_EQ(cells_of(result.column("b")), (Cells{kNull, int64_t{1}, int64_t{2}, kNull}));
  EXPECT_EQ(cells_of(result.column("a")), (Cells{1.5, 2.0, kNull, kNull}));
  EXPECT_EQ(result.column("keep").dtype(), DType::STRING);
  EXPECT_EQ(result.column_names(), frame.column_names());
}

// The reported value is the text that failed to parse, so 2.0 is listed as "2.000000". Entries 0
// and 1 belong to row 0 and entries 2 and 3 to row 1, with f before t in each row.
TEST(OpsCast, ReportedValueIsTheCellText) {
  const Frame frame({make_column("f", DType::FLOAT64, {2.0, std::nan("")}),
                     make_column("t", DType::BOOL, {true, false})});
  auto [result, failures] = cast_types(frame, {{"f", "int64"}, {"t", "float64"}}, CastErrors::REPORT);
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[0].value, "2.000000");
  EXPECT_EQ(failures[1].value, "true");
  EXPECT_EQ(failures[2].value, "nan");
  EXPECT_EQ(failures[3].value, "false");
}

// Column n fails before the unknown target of m is looked at, so "nonsense" is not what gets
// reported. The later bad cell 'y' is not mentioned either.
TEST(OpsCast, RaiseStopsAtTheFirstBadCell) {
  const Cells numbers = {text("1"), text("2"), text("3"), text("4"), text("x"), text("y")};
  const Frame frame({make_column("n", DType::STRING, numbers), make_column("m", DType::STRING, Cells(6, text("a")))});
  try {
    cast_types(frame, {{"n", "int64"}, {"m", "nonsense"}}, CastErrors::RAISE);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The row in the message counts from 1: 'x' is at index 4 and is reported as row 5. The rows
    // in a REPORT list count from 0.
    EXPECT_STREQ(e.what(), "Cannot cast column 'n' value 'x' at row 5 to int64");
  }
  auto [result, failures] = cast_types(frame, {{"n", "int64"}}, CastErrors::COERCE);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(result.column("n").at(4), kNull);
}

// Target names must match exactly, including case and spaces. A bad name is a mistake in the call
// and not in a cell, so it throws in each of the three modes, COERCE and REPORT included.
TEST(OpsCast, UnknownTargets) {
  const Frame frame({make_column("a", DType::STRING, {text("x")}), make_column("b", DType::STRING, {text("1")})});
  for (const char* target : {"Int64", "null", " int64", "int", "unknown", ""}) {
    for (CastErrors errors : {CastErrors::RAISE, CastErrors::COERCE, CastErrors::REPORT}) {
      try {
        // Casting a to string cannot fail here, so the error has to come from b.
        cast_types(frame, {{"a", "string"}, {"b", target}}, errors);
        ADD_FAILURE() << target;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Unknown target dtype for column 'b': ") + target);
      }
    }
  }
  // The target for a column the frame does not have is never checked, so the misspelt "Int64"
  // passes even under RAISE.
  auto [result, failures] = cast_types(frame, {{"zz", "Int64"}}, CastErrors::RAISE);
  EXPECT_EQ(cells_of(result.column("a")), (Cells{text("x")}));
  // Under RAISE a bad cell of an earlier column is reported before a bad target of a later one.
  try {
    cast_types(frame, {{"a", "int64"}, {"b", "null"}}, CastErrors::RAISE);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot cast column 'a' value 'x' at row 1 to int64");
  }
}

}  // namespace
}  // namespace tulmo
