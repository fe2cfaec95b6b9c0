/*
 * Runs drop_nulls and drop_duplicates on hand-built frames and on random ones, and checks which
 * rows survive and what they hold. Where single rows matter, the column "pos" numbers them and
 * stays out of the duplicate keys, so positions_of can read the survivors off the result. The
 * random tests give the same cells to the frame and to a reference, one comparing rows in pairs,
 * the other grouping them by a text key, and compare the survivor lists. Fixed seeds make a
 * failure repeatable.
 */
#include "ops/row_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

// Row positions that survived, read from an unselected INT64 column holding 0, 1, 2, ...
std::vector<int64_t> positions_of(const Frame& frame) {
  std::vector<int64_t> positions;
  // std::get throws unless the cell holds an int64_t, so a null or wrongly typed position ends the
  // test.
  for (const CellValue& cell : cells_of(frame.column("pos"))) positions.push_back(std::get<int64_t>(cell));
  return positions;
}

// Every row gets its own value, so with this column in the key no two rows would be duplicates.
Column position_column(uint64_t n) {
  Column column("pos", DType::INT64);
  for (uint64_t r = 0; r < n; ++r) column.push_back(static_cast<int64_t>(r));
  return column;
}

// Some calls carry two mistakes to fix which is reported: an empty subset or a missing column wins
// over a bad keep. keep itself is matched exactly, case and trailing space included.
TEST(OpsRowFilters, ArgumentErrorsInOrder) {
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}})});
  const std::vector<std::string> none;
  expect_message([&] { drop_nulls(frame, none); }, "drop_nulls subset cannot be empty");
  expect_message([&] { drop_duplicates(frame, none, "bad"); }, "drop_duplicates subset cannot be empty");
  EXPECT_THROW(drop_nulls(frame, std::vector<std::string>{"x"}), std::out_of_range);
  expect_message([&] { drop_nulls(frame, std::vector<std::string>{"a", "x"}); }, "Column not found: x");
  expect_message([&] { drop_duplicates(frame, std::vector<std::string>{"x"}, "bad"); }, "Column not found: x");
  for (const char* keep : {"First", "", "first ", "all"}) {
    EXPECT_THROW(drop_duplicates(frame, std::nullopt, keep), std::invalid_argument);
    expect_message([&] { drop_duplicates(frame, std::nullopt, keep); }, "keep must be 'first', 'last', or 'none'");
  }
}

TEST(OpsRowFilters, DropNullsCountsOnlyTrueNulls) {
  const double nan = std::nan("");
  const Frame frame({
      make_column("f", DType::FLOAT64, {nan, nan, kNull, 1.0}),
      make_column("s", DType::STRING, {std::string(""), kNull, std::string("x"), std::string("y")}),
      make_column("i", DType::INT64, {int64_t{0}, int64_t{0}, int64_t{0}, kNull}),
      position_column(4),
  });
  EXPECT_EQ(positions_of(drop_nulls(frame, std::vector<std::string>{"f"})), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(positions_of(drop_nulls(frame, std::vector<std::string>{"s", "s"})), (std::vector<int64_t>{0, 2, 3}));
  // Without a subset every column is examined: row 1 falls to s, row 2 to f and row 3 to i. Row 0
  // stays despite its NaN, empty text and zero.
  EXPECT_EQ(positions_of(drop_nulls(frame, std::nullopt)), (std::vector<int64_t>{0}));
  const Frame kept = drop_nulls(frame, std::vector<std::string>{"s"});
  // Rows 0, 2 and 3 are left, so result row 1 is the old row 2.
  EXPECT_TRUE(std::isnan(std::get<double>(kept.column("f").at(0))));
  EXPECT_TRUE(kept.column("f").is_null(1));  // nulls of other columns travel with their rows
}

TEST(OpsRowFilters, DropNullsSubsetDecides) {
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}, int64_t{2}}),
                     make_column("b", DType::STRING, {kNull, kNull})});
  EXPECT_EQ(drop_nulls(frame, std::vector<std::string>{"a"}).num_rows(), 2u);
  const Frame none_left = drop_nulls(frame, std::nullopt);
  // Even with every row gone, both columns and their types remain.
  EXPECT_EQ(none_left.shape(), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(none_left.column(1).dtype(), DType::STRING);
}

TEST(OpsRowFilters, NullTypeColumnDropsEveryRow) {
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}, int64_t{2}}),
                     make_column("n", DType::NULL_TYPE, {kNull, kNull})});
  const Frame result = drop_nulls(frame, std::vector<std::string>{"n"});
  EXPECT_EQ(result.shape(), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(result.column("n").dtype(), DType::NULL_TYPE);
  EXPECT_EQ(result.column("a").dtype(), DType::INT64);
  // Duplicates over a NULL_TYPE column: every row is null there, so all rows are equal.
  EXPECT_EQ(drop_duplicates(frame, std::vector<std::string>{"n"}, "first").num_rows(), 1u);
  // a differs in the two rows, so both stay and the NULL_TYPE column must come through the copy
  // with its type and nulls.
  const Frame kept = drop_duplicates(frame, std::vector<std::string>{"a"}, "first");
  EXPECT_EQ(kept.column("n").dtype(), DType::NULL_TYPE);
  EXPECT_TRUE(kept.column("n").is_null(1));
}

TEST(OpsRowFilters, EmptyFrames) {
  const Frame no_rows({make_column("a", DType::STRING, {}), make_column("b", DType::BOOL, {})});
  for (const Frame& result : {drop_nulls(no_rows, std::nullopt), drop_duplicates(no_rows, std::nullopt, "none")}) {
    EXPECT_EQ(result.shape(), (std::pair<uint64_t, uint64_t>{0, 2}));
    EXPECT_EQ(result.column(1).dtype(), DType::BOOL);
  }
  // Five rows and no columns: drop_duplicates keeps all five, though nothing tells them apart,
  // while drop_nulls returns none.
  const Frame no_columns(5);
  EXPECT_EQ(drop_duplicates(no_columns, std::nullopt, "last").shape(), (std::pair<uint64_t, uint64_t>{5, 0}));
  EXPECT_EQ(drop_nulls(no_columns, std::nullopt).shape(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(OpsRowFilters, KeepModes) {
  const auto text = [](const char* s) { return CellValue(std::string(s)); };
  const Frame frame({make_column("k", DType::STRING, {text("A"), text("B"), text("A"), text("C"), text("B")}),
                     position_column(5)});
  // A sits at rows 0 and 2, B at 1 and 4, C at 3. Survivors stand in row order, so last gives 2,
  // 3, 4 although B comes before C in the input.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"first", {0, 1, 3}}, {"last", {2, 3, 4}}, {"none", {3}}};
  for (const auto& [keep, expected] : cases) {
    const Frame result = drop_duplicates(frame, std::vector<std::string>{"k"}, keep);
    EXPECT_EQ(positions_of(result), expected) << keep;
    EXPECT_EQ(result.column_names(), frame.column_names());
  }
}

// Two cells that become a two-row column; duplicate says whether keep "first" must leave one row
// instead of two.
struct PairCase {
  DType dtype;
  CellValue a, b;
  bool duplicate;
};

TEST(OpsRowFilters, CellEquality) {
  const double nan = std::nan("");
  const auto text = [](const char* s) { return CellValue(std::string(s)); };
  // NaNs are equal whatever their sign bit, and so are the two zeros. 1.0000000000000002 is the
  // next double after 1.0 and stays distinct, so there is no tolerance. A null equals only another
  // null.
  const std::vector<PairCase> cases = {
      {DType::FLOAT64, nan, -nan, true},
      {DType::FLOAT64, 0.0, -0.0, true},
      {DType::FLOAT64, 1.0, 1.0000000000000002, false},
      {DType::FLOAT64, nan, kNull, false},
      {DType::FLOAT64, 0.0, kNull, false},
      {DType::STRING, text("a"), text("a"), true},
      {DType::STRING, text("a"), text("a "), false},
      {DType::STRING, text("A"), text("a"), false},
      {DType::STRING, kNull, text(""), false},
      {DType::STRING, kNull, kNull, true},
      {DType::INT64, int64_t{-1}, int64_t{-1}, true},
      {DType::INT64, int64_t{0}, kNull, false},
      {DType::BOOL, true, true, true},
      {DType::BOOL, true, false, false},
      {DType::BOOL, false, kNull, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PairCase& c = cases[i];
    const Frame frame({make_column("k", c.dtype, {c.a, c.b})});
    EXPECT_EQ(drop_duplicates(frame, std::nullopt, "first").num_rows(), c.duplicate ? 1u : 2u) << "case " << i;
  }
}

TEST(OpsRowFilters, EmbeddedNulByteIsPartOfTheKey) {
  // The length argument is needed: from the bare literals both strings would end at the zero byte
  // as the same "a".
  const Frame frame({make_column("k", DType::STRING, {std::string("a\0b", 3), std::string("a\0c", 3)})});
  EXPECT_EQ(drop_duplicates(frame, std::nullopt, "first").num_rows(), 2u);
}

// Rows built to share the row hash although their keys differ must stay apart, next to ordinary
// repeats (NaN, signed zeros, nulls) in the same call. Unique filler rows switch the check from
// copied first rows (many repeats) to first rows read in place (mostly unique rows).
TEST(OpsRowFilters, EqualRowHashesAreCheckedCellByCell) {
  const uint64_t k = 0x9e3779b9;
  // One step of the row hash the collision is built for: h starts at 0 and takes in one key column
  // after another. If the hash under test changes, this lambda must follow, or the rows no longer
  // collide.
  auto fold = [k](uint64_t h, uint64_t v) { return h ^ (k + (h << 6) + (h >> 2) + v); };
  const uint64_t first_a = fold(0, 1), second_a = fold(0, 3);
  const uint64_t target = fold(first_a, 2);
  // Solves fold(second_a, v) == target for v: the xor undoes the outer xor, then the other terms
  // are subtracted, wrapping modulo 2^64. The keys (1, 2) and (3, colliding) then share a hash,
  // and equal cells in later columns keep it shared.
  const uint64_t colliding = (target ^ second_a) - (k + (second_a << 6) + (second_a >> 2));
  ASSERT_EQ(fold(second_a, colliding), target);
  const CellValue b1 = int64_t{2}, b2 = static_cast<int64_t>(colliding), x = std::string("x");
  const double nan = std::nan("");
  for (const int64_t fillers : {0, 10}) {
    // Read downwards, rows 0 and 2 are equal, as are 1 and 3, and 4 and 5; row 6 stands alone.
    // Going by the hash alone would merge rows 0 to 3, and row 6 with 4 and 5.
    Cells a = {int64_t{1}, int64_t{3}, int64_t{1}, int64_t{3}, int64_t{1}, int64_t{1}, int64_t{3}};
    Cells b = {b1, b2, b1, b2, b1, b1, b2};
    Cells s = {x, x, x, x, kNull, kNull, kNull};
    Cells d = {nan, nan, -nan, nan, 0.0, -0.0, 0.0};
    std::vector<int64_t> first = {0, 1, 4, 6}, last = {2, 3, 5, 6}, none = {6};
    for (int64_t f = 0; f < fillers; ++f) {
      // Values from 100 up occur nowhere else in a, so each filler is unique and survives in all
      // three modes.
      a.push_back(100 + f);
      b.push_back(int64_t{0});
      s.push_back(std::string("y"));
      d.push_back(1.0);
      for (auto* expected : {&first, &last, &none}) expected->push_back(7 + f);
    }
    const Frame frame({make_column("a", DType::INT64, a), make_column("b", DType::INT64, b),
                       make_column("s", DType::STRING, s), make_column("d", DType::FLOAT64, d),
                       position_column(a.size())});
    // a and b must lead in this order, because the colliding value was solved for a fold that
    // takes a first, then b.
    const std::vector<std::string> keys = {"a", "b", "s", "d"};
    EXPECT_EQ(positions_of(drop_duplicates(frame, keys, "first")), first) << fillers;
    EXPECT_EQ(positions_of(drop_duplicates(frame, keys, "last")), last) << fillers;
    EXPECT_EQ(positions_of(drop_duplicates(frame, keys, "none")), none) << fillers;
  }
}

TEST(OpsRowFilters, SubsetOnlyComparesSelectedColumns) {
  const Frame frame({make_column("a", DType::STRING, {std::string("one"), std::string("two"), std::string("three")}),
                     make_column("b", DType::INT64, {int64_t{7}, int64_t{7}, int64_t{8}})});
  // Rows 0 and 1 share b = 7, so the text in a shows which of them was kept.
  const Frame first = drop_duplicates(frame, std::vector<std::string>{"b"}, "first");
  EXPECT_EQ(cells_of(first.column("a")), (Cells{std::string("one"), std::string("three")}));
  const Frame last = drop_duplicates(frame, std::vector<std::string>{"b"}, "last");
  EXPECT_EQ(cells_of(last.column("a")), (Cells{std::string("two"), std::string("three")}));
  EXPECT_EQ(drop_duplicates(frame, std::nullopt, "first").num_rows(), 3u);
  // Input untouched.
  EXPECT_EQ(frame.num_rows(), 3u);
  EXPECT_EQ(cells_of(frame.column("a")), (Cells{std::string("one"), std::string("two"), std::string("three")}));
}

// Reference: quadratic comparison with its own equality rule.
bool reference_equal(const CellValue& x, const CellValue& y) {
  if (x.index() == 0 || y.index() == 0) return x.index() == y.index();
  if (x.index() == 3) {
    const double a = std::get<double>(x), b = std::get<double>(y);
    // == makes 0.0 and -0.0 equal but never two NaNs, hence the second half. Nulls, index 0, were
    // settled above.
    return a == b || (std::isnan(a) && std::isnan(b));
  }
  return x == y;
}

// Looks for an equal row before and after each row, without hashing or grouping, so each mode's
// rule can be read off directly. The price is n * n row comparisons, which is why the caller stays
// at 1500 rows.
std::vector<int64_t> reference_survivors(const std::vector<Cells>& columns, uint64_t n, const std::string& keep) {
  auto rows_equal = [&](uint64_t a, uint64_t b) {
    for (const Cells& cells : columns) {
      if (!reference_equal(cells[a], cells[b])) return false;
    }
    return true;
  };
  std::vector<int64_t> survivors;
  for (uint64_t r = 0; r < n; ++r) {
    bool earlier = false, later = false;
    for (uint64_t o = 0; o < n; ++o) {
      if (o != r && rows_equal(o, r)) (o < r ? earlier : later) = true;
    }
    const bool survives = keep == "first" ? !earlier : keep == "last" ? !later : !earlier && !later;
    if (survives) survivors.push_back(static_cast<int64_t>(r));
  }
  return survivors;
}

// Random keys over small domains (mostly repeats) and over wide ones (mostly unique rows), with
// nulls next to zeros and empty texts, whose row hashes coincide.
TEST(OpsRowFilters, MatchesQuadraticReference) {
  const uint64_t n = 1500;
  // With wide 1 there are at most 4 * 4 * 4 * 3 = 192 different keys, the two zeros counting as
  // one; with 400 the integer column has 1600 values and the limit is 76800.
  for (const int wide : {1, 400}) {
    std::mt19937 rng(7 + wide);
    auto pick = [&](int k) { return static_cast<int>(rng() % k); };
    std::vector<Cells> columns(4);
    for (uint64_t r = 0; r < n; ++r) {
      const int s = pick(4);
      columns[0].push_back(s == 0 ? kNull : CellValue(s == 1 ? std::string() : "t" + std::to_string(s)));
      const std::vector<CellValue> doubles = {0.0, -0.0, std::nan(""), 1.5, kNull};
      columns[1].push_back(doubles[pick(5)]);
      const int i = pick(4 * wide);
      // 0 becomes null and the rest shift down by one, so nulls meet real zeros.
      columns[2].push_back(i == 0 ? kNull : CellValue(int64_t{i - 1}));
      const std::vector<CellValue> bools = {true, false, kNull};
      columns[3].push_back(bools[pick(3)]);
    }
    const Frame frame({make_column("s", DType::STRING, columns[0]), make_column("d", DType::FLOAT64, columns[1]),
                       make_column("i", DType::INT64, columns[2]), make_column("b", DType::BOOL, columns[3]),
                       position_column(n)});
    const std::vector<std::string> subset = {"s", "d", "i", "b"};
    for (const std::string keep : {"first", "last", "none"}) {
      EXPECT_EQ(positions_of(drop_duplicates(frame, subset, keep)), reference_survivors(columns, n, keep))
          << keep << " wide " << wide;
    }
    const std::vector<Cells> two = {columns[2], columns[3]};
    EXPECT_EQ(positions_of(drop_duplicates(frame, std::vector<std::string>{"i", "b"}, "none")),
              reference_survivors(two, n, "none"))
        << "wide " << wide;
  }
}

// A row's key as one text under the duplicate rule: nulls, NaNs and signed zeros each spelt one way.
std::string canonical_key(const std::vector<Cells>& columns, uint64_t r) {
  std::string key;
  for (const Cells& cells : columns) {
    const CellValue& cell = cells[r];
    if (cell.index() == 0) {
      key += "N|";
    } else if (cell.index() == 3) {
      const double x = std::get<double>(cell);
      // x == 0.0 also holds for -0.0, which is thus written as 0.0. The digits printed are enough
      // for 0.0 and 2.5, the finite values used here; values very close together would need more.
      key += std::isnan(x) ? "Dnan|" : "D" + std::to_string(x == 0.0 ? 0.0 : x) + "|";
    } else if (cell.index() == 1) {
      const std::string& text = std::get<std::string>(cell);
      // The length marks where the text ends, so a bar inside it cannot run into the next column:
      // "text 2" becomes S6:text 2|.
      key += "S" + std::to_string(text.size()) + ":" + text + "|";
    } else {
      key += "I" + std::to_string(std::get<int64_t>(cell)) + "|";
    }
  }
  return key;
}

std::vector<int64_t> sorted_reference_survivors(const std::vector<Cells>& columns, uint64_t n,
                                                const std::string& keep) {
  // Rows are appended in ascending order, so front() is a group's first row and back() its last.
  // Comparing 12000 rows in pairs would take 144 million steps.
  std::map<std::string, std::vector<int64_t>> groups;
  for (uint64_t r = 0; r < n; ++r) groups[canonical_key(columns, r)].push_back(static_cast<int64_t>(r));
  std::vector<int64_t> survivors;
  for (const auto& [key, rows] : groups) {
    if (keep == "first") survivors.push_back(rows.front());
    if (keep == "last") survivors.push_back(rows.back());
    if (keep == "none" && rows.size() == 1) survivors.push_back(rows.front());
  }
  // The map yields groups in key order, so the rows must be put back into frame order.
  std::sort(survivors.begin(), survivors.end());
  return survivors;
}

// Keys wide enough for every way of grouping: a column of more distinct values than are worth
// coding (hashed and checked), narrow columns whose codes together overflow 64 bits (renumbered on
// the way), and texts and doubles with nulls, NaNs and signed zeros. A third of the rows repeat
// earlier ones exactly.
TEST(OpsRowFilters, MatchesSortedReferenceOnWideKeys) {
  const uint64_t n = 12000;
  std::mt19937 rng(11);
  auto pick = [&](uint64_t k) { return rng() % k; };
  std::vector<Cells> columns(9);  // w, c0..c5, s, d
  for (uint64_t r = 0; r < n; ++r) {
    // Row 0 has nothing to copy, and pick(0) would divide by zero.
    if (r > 0 && pick(3) == 0) {
      const uint64_t earlier = pick(r);
      for (Cells& cells : columns) cells.push_back(cells[earlier]);
      continue;
    }
    columns[0].push_back(pick(50) == 0 ? kNull : CellValue(static_cast<int64_t>(pick(n))));
    // The cast comes before the subtraction because pick is unsigned and small draws would wrap.
    // 4000 values take 12 bits, so six such columns need 72, more than one 64-bit code holds.
    for (int c = 1; c <= 6; ++c) columns[c].push_back(static_cast<int64_t>(pick(4000)) - 2000);
    const uint64_t t = pick(5);
    columns[7].push_back(t == 0 ? kNull : CellValue(t == 1 ? std::string() : "text " + std::to_string(t)));
    const std::vector<CellValue> doubles = {0.0, -0.0, std::nan(""), -std::nan(""), 2.5, kNull};
    columns[8].push_back(doubles[pick(doubles.size())]);
  }
  std::vector<Column> frame_columns;
  const std::vector<std::string> names = {"w", "c0", "c1", "c2", "c3", "c4", "c5", "s", "d"};
  for (std::size_t c = 0; c < names.size(); ++c) {
    const DType dtype = c == 7 ? DType::STRING : c == 8 ? DType::FLOAT64 : DType::INT64;
    frame_columns.push_back(make_column(names[c], dtype, columns[c]));
  }
  frame_columns.push_back(position_column(n));
  const Frame frame(std::move(frame_columns));
  // Indices into names; the last subset also takes its columns in an order other than the frame's.
  const std::vector<std::vector<std::size_t>> subsets = {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 7, 8}, {0}, {8, 0, 3}};
  for (const auto& subset : subsets) {
    std::vector<std::string> subset_names;
    std::vector<Cells> subset_cells;
    for (std::size_t c : subset) {
      subset_names.push_back(names[c]);
      subset_cells.push_back(columns[c]);
    }
    for (const std::string keep : {"first", "last", "none"}) {
      EXPECT_EQ(positions_of(drop_duplicates(frame, subset_names, keep)),
                sorted_reference_survivors(subset_cells, n, keep))
          << keep << " over " << subset_names.size() << " columns from " << subset_names[0];
    }
  }
}

TEST(OpsRowFilters, GatheredValuesAreExact) {
  const Frame frame({make_column("s", DType::STRING, {std::string("\xC3\xA9 x"), kNull, std::string("\xC3\xA9 x")}),
                     make_column("f", DType::FLOAT64, {-0.0, 2.5, 1e300}),
                     make_column("b", DType::BOOL, {true, false, kNull})});
  const Frame result = drop_duplicates(frame, std::vector<std::string>{"f"}, "first");
  ASSERT_EQ(result.num_rows(), 3u);
  EXPECT_EQ(cells_of(result.column("s")), cells_of(frame.column("s")));
  // -0.0 == 0.0, so comparing cells could not show a lost sign.
  EXPECT_TRUE(std::signbit(std::get<double>(result.column("f").at(0))));
  EXPECT_EQ(cells_of(result.column("b")), (Cells{true, false, kNull}));
  // Rows 0 and 2 hold the same text and both go; the null in row 1 has no partner and stays.
  const Frame one = drop_duplicates(frame, std::vector<std::string>{"s"}, "none");
  EXPECT_EQ(cells_of(one.column("f")), (Cells{2.5}));
  EXPECT_TRUE(one.column("s").is_null(0));
}

}  // namespace
}  // namespace tulmo
