/*
 * Checks how a Frame fixes its row count, refuses columns, resolves names and copies itself whole
 * or in part. Small helpers build columns from counted integers or listed cells, and a third
 * compares the text of a thrown exception, so the error messages are part of what is tested.
 * Several tests look at the frame again after a refused call, since a failed add_column must leave
 * shape and names as they were. Copies are tested both for equal cells and for independence from
 * their source.
 */
#include "core/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tulmo {
namespace {

// Row r holds the value r, so 3 rows give 0, 1, 2 and 0 rows give an empty column.
Column int_column(const std::string& name, uint64_t rows) {
  Column column(name, DType::INT64);
  for (uint64_t r = 0; r < rows; ++r) column.push_back(static_cast<int64_t>(r));
  return column;
}

// A default-constructed CellValue() in the list becomes a null cell, whatever the dtype.
Column make_column(const std::string& name, DType dtype, const std::vector<CellValue>& cells) {
  Column column(name, dtype);
  for (const CellValue& cell : cells) column.push_back(cell);
  return column;
}

// Runs op and checks that it throws exactly E with the given message.
template <typename E>
void expect_error(const std::function<void()>& op, const std::string& message) {
  try {
    op();
    // Reached only when op returns normally. The failure is recorded without leaving the function,
    // so the caller's later checks still run.
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    // An exception that is not an E passes this handler by and fails the test in GoogleTest
    // instead.
    EXPECT_EQ(std::string(e.what()), message);
  }
}

using Shape = std::pair<uint64_t, uint64_t>;

TEST(Frame, RowCountIsFixedByConstructorOrFirstColumn) {
  struct Case {
    const char* what;
    std::function<Frame()> make;
    Shape shape;
    uint64_t refused_rows;  // a column of this size is refused by add_column
  };
  // An empty column vector fixes the count at 0, unlike a default-constructed Frame, which the
  // next test shows to be still open.
  const std::vector<Case> cases = {
      {"fixed count, no columns", [] { return Frame(5); }, {5, 0}, 3},
      {"empty column vector fixes zero", [] { return Frame(std::vector<Column>()); }, {0, 0}, 2},
      {"first column fixes the count", [] { return Frame({int_column("a", 2)}); }, {2, 1}, 3},
      {"explicit count with columns", [] { return Frame(4, {int_column("a", 4)}); }, {4, 1}, 0},
  };
  for (const Case& c : cases) {
    Frame frame = c.make();
    EXPECT_EQ(frame.shape(), c.shape) << c.what;
    // Each refused size differs from the fixed count, for example 3 rows against 5, so size alone
    // causes the error.
    expect_error<std::invalid_argument>(
        [&] { frame.add_column(int_column("new", c.refused_rows)); },
        "Column 'new' has row count " + std::to_string(c.refused_rows) + "; expected " +
            std::to_string(c.shape.first));
    // The refused column must have left neither a changed shape nor an entry for its name.
    EXPECT_EQ(frame.shape(), c.shape) << c.what;
    EXPECT_FALSE(frame.has_column("new")) << c.what;
  }
}

TEST(Frame, DefaultFrameTakesItsRowCountFromTheFirstColumn) {
  Frame frame;
  // An open row count also reads as 0, so the shape alone does not tell it from a count fixed at
  // 0.
  EXPECT_EQ(frame.shape(), Shape(0, 0));
  frame.add_column(int_column("a", 3));
  EXPECT_EQ(frame.shape(), Shape(3, 1));
  expect_error<std::invalid_argument>([&] { frame.add_column(int_column("b", 4)); },
                                      "Column 'b' has row count 4; expected 3");
  // The refused "b" must not have taken a slot, so "c" lands at index 1.
  frame.add_column(int_column("c", 3));
  EXPECT_EQ(frame.column_names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(frame.column_index("c"), 1u);
}

// The error names the first column that differs. Without an explicit count, the 2 rows of "a" set
// it and "b" fails; with 7, both are wrong and "a" is reported.
TEST(Frame, ConstructorsCheckEveryColumnInOrder) {
  expect_error<std::invalid_argument>([] { Frame({int_column("a", 2), int_column("b", 3)}); },
                                      "Column 'b' has row count 3; expected 2");
  expect_error<std::invalid_argument>([] { Frame(7, {int_column("a", 2), int_column("b", 3)}); },
                                      "Column 'a' has row count 2; expected 7");
}

// The constructor accepts the repeated name that add_column refuses. Both columns stay reachable
// by index, while lookup by name gives index 1, and the map from dtypes() has one entry with the
// last column's type.
TEST(Frame, RepeatedNamesFromConstructorResolveToTheLastColumn) {
  Frame frame({int_column("a", 1), make_column("a", DType::STRING, {std::string("x")})});
  EXPECT_EQ(frame.num_cols(), 2u);
  EXPECT_EQ(frame.column_names(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(frame.column_index("a"), 1u);
  EXPECT_EQ(frame.column("a").dtype(), DType::STRING);
  EXPECT_EQ(frame.dtypes(), (std::unordered_map<std::string, std::string>{{"a", "string"}}));
}

TEST(Frame, AddColumnRefusesDuplicateNameBeforeCheckingSize) {
  Frame frame({int_column("a", 2)});
  // With 2 rows only the name is wrong, with 5 the size is too; the same message both times shows
  // that the name is checked first.
  for (uint64_t rows : {2u, 5u}) {
    expect_error<std::invalid_argument>([&] { frame.add_column(int_column("a", rows)); },
                                        "Column 'a' already exists in Frame. Drop or rename it before adding.");
  }
  EXPECT_EQ(frame.shape(), Shape(2, 1));
  // Names are compared byte for byte.
  frame.add_column(int_column("A", 2));
  frame.add_column(int_column("a ", 2));
  EXPECT_EQ(frame.num_cols(), 3u);
}

TEST(Frame, LookupFailures) {
  Frame frame({int_column("a", 1)});
  // With one column, index 1 is the first one out of range.
  expect_error<std::out_of_range>([&] { frame.column(1); }, "Column index out of range");
  expect_error<std::out_of_range>([&] { frame.column_mut(1); }, "Column index out of range");
  expect_error<std::out_of_range>([&] { frame.column("zz"); }, "Column not found: zz");
  expect_error<std::out_of_range>([&] { frame.column_index("A"); }, "Column not found: A");
  // One unknown name fails the whole selection, even after a name that was found.
  expect_error<std::out_of_range>([&] { frame.select_columns({"a", "missing"}); }, "Column not found: missing");
  EXPECT_TRUE(frame.has_column("a"));
  EXPECT_FALSE(frame.has_column("zz"));
}

TEST(Frame, DtypesUsesCanonicalTexts) {
  // The columns have no cells, so the texts can come only from the declared types.
  Frame frame({Column("s", DType::STRING), Column("i", DType::INT64), Column("f", DType::FLOAT64),
               Column("b", DType::BOOL), Column("n", DType::NULL_TYPE)});
  const std::unordered_map<std::string, std::string> expected = {
      {"s", "string"}, {"i", "int64"}, {"f", "float64"}, {"b", "bool"}, {"n", "null"}};
  EXPECT_EQ(frame.dtypes(), expected);
}

TEST(Frame, ColumnMutWritesIntoTheFrame) {
  Frame frame({int_column("a", 1)});
  // The returned reference is to the stored column, not to a copy, so the new name shows through
  // column(0).
  frame.column_mut(0).set_name("renamed");
  EXPECT_EQ(frame.column(0).name(), "renamed");
}

TEST(Frame, SelectRowsClampsAndCopiesExactly) {
  // The explicit length keeps the zero byte and the "z" after it; without it the string would end
  // after its first byte.
  const std::string odd_bytes("\xff\0z", 3);
  const Frame frame({make_column("s", DType::STRING,
                                 {std::string("a"), CellValue(), odd_bytes, std::string(""), std::string("e")}),
                     make_column("d", DType::FLOAT64, {1.5, -0.0, CellValue(), 1e-300, 5.0}),
                     make_column("b", DType::BOOL, {true, false, true, CellValue(), false}),
                     make_column("n", DType::NULL_TYPE, {CellValue(), CellValue(), CellValue(), CellValue(),
                                                         CellValue()})});
  // The arguments are a start row and a count. From row 1 of 5 only 4 rows remain, so 1000 is cut
  // to 4 and row r of the result is row r + 1 of the source.
  const Frame tail = frame.select_rows(1, 1000);
  EXPECT_EQ(tail.shape(), Shape(4, 4));
  for (uint64_t col = 0; col < 4; ++col) {
    EXPECT_EQ(tail.column(col).dtype(), frame.column(col).dtype());
    for (uint64_t r = 0; r < 4; ++r) {
      EXPECT_EQ(tail.column(col).is_null(r), frame.column(col).is_null(r + 1)) << col << "," << r;
      EXPECT_EQ(tail.column(col).at(r), frame.column(col).at(r + 1)) << col << "," << r;
    }
  }
  EXPECT_EQ(std::get<std::string>(tail.column("s").at(1)), odd_bytes);
  // -0.0 compares equal to 0.0, so the loop above would miss a lost sign.
  EXPECT_TRUE(std::signbit(std::get<double>(tail.column("d").at(0))));

  const Frame middle = frame.select_rows(2, 1);
  EXPECT_EQ(middle.shape(), Shape(1, 4));
  EXPECT_TRUE(middle.column("d").is_null(0));

  // A start equal to the row count is allowed and gives no rows, with names and types kept. Start
  // 6 is refused below, even for a count of 0.
  const Frame none = frame.select_rows(5, 10);
  EXPECT_EQ(none.shape(), Shape(0, 4));
  EXPECT_EQ(none.column_names(), frame.column_names());
  EXPECT_EQ(none.column("b").dtype(), DType::BOOL);

  expect_error<std::out_of_range>([&] { frame.select_rows(6, 0); }, "Row start index out of range");
  EXPECT_EQ(Frame().select_rows(0, 3).shape(), Shape(0, 0));
}

TEST(Frame, SelectColumnsFollowsTheRequest) {
  const Frame frame({int_column("a", 2), make_column("b", DType::BOOL, {true, CellValue()})});

  const Frame reordered = frame.select_columns({"b", "a"});
  EXPECT_EQ(reordered.column_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(reordered.column("b").is_null(1));

  // A column may be requested twice; each request gives its own column, and lookup by name finds
  // the last.
  const Frame twice = frame.select_columns({"a", "a"});
  EXPECT_EQ(twice.column_names(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(twice.column_index("a"), 1u);

  // With no columns left to count, the result still keeps the 2 rows of its source.
  const Frame empty = frame.select_columns({});
  EXPECT_EQ(empty.shape(), Shape(2, 0));
}

TEST(Frame, CopiesAreDeepAndFixTheRowCount) {
  Frame source({int_column("a", 2)});
  Frame copy = source.clone();
  Frame selected = source.select_columns({"a"});
  // Both copies grow by one cell; the source's column staying at 2 shows that they share no
  // storage with it.
  copy.column_mut(0).push_back(int64_t{9});
  selected.column_mut(0).push_null();
  EXPECT_EQ(source.column(0).size(), 2u);

  // A default frame's clone has its row count fixed at 0.
  Frame unfixed;
  Frame unfixed_copy = unfixed.clone();
  expect_error<std::invalid_argument>([&] { unfixed_copy.add_column(int_column("x", 2)); },
                                      "Column 'x' has row count 2; expected 0");
  // Cloning did not fix the source's own count, so it still takes a first column of 2 rows.
  unfixed.add_column(int_column("x", 2));
  EXPECT_EQ(unfixed.shape(), Shape(2, 1));
}

TEST(Frame, InconsistentColumnFailsCopies) {
  Frame frame({make_column("s", DType::STRING, {std::string("x")})});
  // Only the declared type changes; the stored data is still text, and each call below must notice
  // the mismatch.
  frame.column_mut(0).set_dtype(DType::INT64);
  const std::string message = "Column type inconsistency: dtype does not match data variant";
  expect_error<std::logic_error>([&] { frame.clone(); }, message);
  expect_error<std::logic_error>([&] { frame.select_columns({"s"}); }, message);
  expect_error<std::logic_error>([&] { frame.select_rows(0, 1); }, message);
  expect_error<std::logic_error>([&] { frame.memory_usage(); }, message);
}

TEST(Frame, MemoryUsageIsObjectPlusColumns) {
  EXPECT_EQ(Frame().memory_usage(), sizeof(Frame));
  // A row count without columns takes no extra memory.
  EXPECT_EQ(Frame(100).memory_usage(), sizeof(Frame));
  const Frame frame({int_column("a", 10), make_column("s", DType::STRING, std::vector<CellValue>(10, std::string(40, 'x')))});
  EXPECT_EQ(frame.memory_usage(),
            sizeof(Frame) + frame.column(0).memory_usage() + frame.column(1).memory_usage());
  // A lower bound from the contents alone: 10 integers of 8 bytes and 10 texts of 40 make 480
  // bytes beyond the object.
  EXPECT_GE(frame.memory_usage(), sizeof(Frame) + 10 * 8 + 10 * 40);
}

}  // namespace
}  // namespace tulmo
