/*
 * Checks strip_whitespace, normalize_case and combine_columns, first on tables of cells with their
 * expected texts, then the first two on columns of thousands of rows. Each long column is built
 * row by row beside an expected one, and the two are compared whole, so a cell influenced by its
 * neighbours or its position shows up. Nulls are mixed in and must stay null, except in
 * combine_columns, where a null joined with real values counts as empty text.
 */
#include "ops/text_clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

TEST(OpsTextClean, StripWhitespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\ta b\n", "a b"},
      {"   ", ""},
      {"\v\f\rx\r\f\v", "x"},
      {"x", "x"},
      {"", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // non-breaking spaces are not whitespace
      {" \xE2\x80\x83 ", "\xE2\x80\x83"},
      {"a  b", "a  b"},
  };
  Cells input, expected;
  for (const auto& [in, out] : cases) {
    input.push_back(text(in));
    expected.push_back(text(out));
  }
  input.push_back(kNull);
  expected.push_back(kNull);
  const Frame frame({make_column("s", DType::STRING, input)});
  const Frame result = strip_whitespace(frame, std::nullopt);
  EXPECT_EQ(cells_of(result.column(0)), expected);
  EXPECT_EQ(cells_of(frame.column(0)), input);
}

// Cells of random pads and bytes around and inside them, stripped in one column (so words read
// across cell boundaries and the buffer's ends), against a byte-by-byte reference.
TEST(OpsTextClean, StripWhitespaceMatchesByteByByteTrimOnRandomCells) {
  // Many of these bytes just miss being whitespace: \x08 and \x0E lie on either side of \t to \r,
  // \x1F and ! on either side of the space, and \x89, \x8D and \xA0 are \t, \r and space with the
  // top bit set. The zero byte is added as a char because a literal would end there.
  const std::string alphabet = std::string(" \t\n\v\f\rab\x80\xA0\x85\x89\x8D") + '\0' + "\x08\x0E\x1F!";
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::mt19937 rng(5);
  Cells input, expected;
  for (int r = 0; r < 3000; ++r) {
    std::string cell;
    const int length = static_cast<int>(rng() % 24);
    for (int k = 0; k < length; ++k) cell += alphabet[rng() % alphabet.size()];
    std::size_t begin = 0, end = cell.size();
    while (begin < end && is_space(cell[begin])) ++begin;
    while (end > begin && is_space(cell[end - 1])) --end;
    input.push_back(r % 11 == 5 ? kNull : text(cell));
    expected.push_back(r % 11 == 5 ? kNull : text(cell.substr(begin, end - begin)));
  }
  const Frame result = strip_whitespace(Frame({make_column("s", DType::STRING, input)}), std::nullopt);
  EXPECT_EQ(cells_of(result.column(0)), expected);
}

// A column of several blocks of cells, null rows at block edges and cells that need no trimming
// among them.
TEST(OpsTextClean, StripWhitespaceAcrossBlocks) {
  // The first and last rows and both sides of 4096 and 8192; 9000 rows leave a last stretch of
  // only 808.
  const std::vector<uint64_t> null_rows = {0, 4095, 4096, 8191, 8192, 8999};
  Cells input, expected;
  for (uint64_t r = 0; r < 9000; ++r) {
    const bool null = std::count(null_rows.begin(), null_rows.end(), r) != 0;
    const std::string cell = "x" + std::to_string(r);
    // Every third cell is already trimmed. The others get a space and a tab in front and r % 5
    // spaces behind, so row 4 has four and row 5 none.
    input.push_back(null ? kNull : text(r % 3 == 0 ? cell : " \t" + cell + std::string(r % 5, ' ')));
    expected.push_back(null ? kNull : text(cell));
  }
  const Frame result = strip_whitespace(Frame({make_column("s", DType::STRING, input)}), std::nullopt);
  EXPECT_EQ(cells_of(result.column(0)), expected);
}

// One cell to convert under case_type, and the text it must become.
struct CaseCase {
  const char* case_type;
  std::string input, expected;
};

TEST(OpsTextClean, NormalizeCase) {
  // For title, a digit or bracket before the first letter leaves the word start open (1st gives
  // 1St), but a digit after a letter opens no new word (x1y gives X1y). Hyphens, underscores, dots
  // and slashes do open one; an apostrophe does not.
  const std::vector<CaseCase> cases = {
      {"lower", "HeLLo WORLD", "hello world"},
      {"lower", "\xC3\x89T\xC3\x89 @[`{", "\xC3\x89t\xC3\x89 @[`{"},  // only ASCII letters change
      {"upper", "caf\xC3\xA9 abc-xyz", "CAF\xC3\xA9 ABC-XYZ"},
      {"upper", "@[`{", "@[`{"},
      {"title", "hello world", "Hello World"},
      {"title", "HELLO", "Hello"},
      {"title", "mary-jane o'neil", "Mary-Jane O'neil"},
      {"title", "hello_world", "Hello_World"},
      {"title", "a.b/c", "A.B/C"},
      {"title", "  ab", "  Ab"},
      {"title", "(ab", "(Ab"},
      {"title", "1st", "1St"},
      {"title", "x1y", "X1y"},
      {"title", "\tab\ncd", "\tAb\nCd"},
      {"title", "\xC3\xA9" "cole normale", "\xC3\xA9" "cole Normale"},  // a multi-byte start ends the word start
      {"title", "", ""},
  };
  for (const auto& c : cases) {
    const Frame frame({make_column("s", DType::STRING, {text(c.input), kNull})});
    const Frame result = normalize_case(frame, std::nullopt, c.case_type);
    EXPECT_EQ(cells_of(result.column(0)), (Cells{text(c.expected), kNull})) << c.case_type << " '" << c.input << "'";
  }
  // All cases of one kind in one column, many times over: every cell starts afresh, also where
  // cells are rewritten a block of many at a time.
  for (const char* case_type : {"lower", "upper", "title"}) {
    // The title column has 13 rows a round, 6500 in all. HELLO follows hello world there, and
    // would come out as hello if the word state ran on from the cell before.
    Cells input, expected;
    for (int round = 0; round < 500; ++round) {
      for (const auto& c : cases) {
        // The std::string makes this compare characters; two char pointers would be compared by
        // address.
        if (std::string(c.case_type) != case_type) continue;
        input.push_back(text(c.input));
        expected.push_back(text(c.expected));
      }
      input.push_back(kNull);
      expected.push_back(kNull);
    }
    const Frame result = normalize_case(Frame({make_column("s", DType::STRING, input)}), std::nullopt, case_type);
    EXPECT_EQ(cells_of(result.column(0)), expected) << case_type;
  }
}

// Columns of several blocks of cells, with null rows in runs and at word and block edges: each case
// against a cell-by-cell reference.
TEST(OpsTextClean, NormalizeCaseAcrossBlocksAndNullRuns) {
  // Only a space reopens a word here, which is enough for ASCII letters, digits and spaces: mIxEd
  // 1 cAsE wOrDs becomes Mixed 1 Case Words under title. Cells with hyphens or multi-byte
  // characters would need a fuller rule.
  auto ascii_mapped = [](std::string cell, const std::string& case_type) {
    bool at_word_start = true;
    for (char& c : cell) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool upper = case_type == "upper" || (case_type == "title" && at_word_start);
      // ASCII cases differ only in bit 0x20 (A is 0x41, a is 0x61). The letter test keeps other
      // bytes from being altered by it.
      if (letter) c = upper ? static_cast<char>(c & ~0x20) : static_cast<char>(c | 0x20);
      at_word_start = c == ' ' || (at_word_start && !letter);
    }
    return cell;
  };
  // No nulls; then short runs at the start, at 63 and 64 and around 4096, plus the last row; then
  // runs of nine and eight, the second crossing 4096.
  const std::vector<std::vector<uint64_t>> null_layouts = {
      {},
      {0, 1, 2, 63, 64, 4095, 4096, 4097, 9999},
      {100, 101, 102, 103, 104, 105, 106, 107, 108, 4090, 4091, 4092, 4093, 4094, 4095, 4096, 4097},
  };
  const uint64_t rows = 10000;
  for (const char* case_type : {"lower", "upper", "title"}) {
    for (const auto& nulls : null_layouts) {
      Cells input, expected;
      for (uint64_t r = 0; r < rows; ++r) {
        const std::string cell = "mIxEd " + std::to_string(r) + (r % 3 == 0 ? "" : " cAsE wOrDs");
        const bool null = std::count(nulls.begin(), nulls.end(), r) != 0;
        input.push_back(null ? kNull : text(cell));
        expected.push_back(null ? kNull : text(ascii_mapped(cell, case_type)));
      }
      const Frame result = normalize_case(Frame({make_column("s", DType::STRING, input)}), std::nullopt, case_type);
      EXPECT_EQ(cells_of(result.column(0)), expected) << case_type << " with " << nulls.size() << " nulls";
    }
  }
}

TEST(OpsTextClean, SelectionAndErrors) {
  const Frame frame({make_column("s", DType::STRING, {text(" Ab ")}), make_column("i", DType::INT64, {int64_t{5}}),
                     make_column("t", DType::STRING, {text(" Cd ")})});
  // i is named but holds integers and passes unchanged; s is text but not named, so it keeps its
  // spaces.
  const Frame stripped = strip_whitespace(frame, std::vector<std::string>{"i", "t"});
  EXPECT_EQ(cells_of(stripped.column("s")), (Cells{text(" Ab ")}));
  EXPECT_EQ(cells_of(stripped.column("i")), (Cells{int64_t{5}}));
  EXPECT_EQ(cells_of(stripped.column("t")), (Cells{text("Cd")}));
  // An empty list selects no column, unlike std::nullopt, and is not an error.
  const Frame none = normalize_case(frame, std::vector<std::string>{}, "upper");
  EXPECT_EQ(cells_of(none.column("s")), (Cells{text(" Ab ")}));
  EXPECT_EQ(none.column_names(), frame.column_names());
  for (const char* bad : {"Lower", "", "lower ", "capitalize"}) {
    try {
      normalize_case(frame, std::nullopt, bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "case must be 'lower', 'upper', or 'title'");
    }
  }
  try {
    // Both arguments are wrong, and the missing column is the one reported.
    normalize_case(frame, std::vector<std::string>{"zz"}, "bad");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Column not found: zz");
  }
  EXPECT_THROW(strip_whitespace(frame, std::vector<std::string>{"zz"}), std::out_of_range);
}

TEST(OpsTextClean, CombineColumnsJoinsWithSeparators) {
  const Frame frame({make_column("a", DType::STRING, {text("x"), kNull, kNull, text("")}),
                     make_column("b", DType::STRING, {kNull, kNull, text("y"), kNull}),
                     make_column("c", DType::STRING, {text("z"), kNull, kNull, kNull})});
  // A null adds no text but its separators stay, so x, null, z gives x--z. The result is null only
  // when all parts are: the empty text in the last row counts as a value and gives --.
  const Frame result = combine_columns(frame, {"a", "b", "c"}, "-", "out");
  EXPECT_EQ(result.column_names(), (std::vector<std::string>{"a", "b", "c", "out"}));
  EXPECT_EQ(result.column("out").dtype(), DType::STRING);
  EXPECT_EQ(cells_of(result.column("out")), (Cells{text("x--z"), kNull, text("-y-"), text("--")}));
  const Frame twice = combine_columns(frame, {"a", "a"}, "", "out");
  EXPECT_EQ(cells_of(twice.column("out")), (Cells{text("xx"), kNull, kNull, text("")}));
}

TEST(OpsTextClean, CombineColumnsRendersValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // The texts carry up to 17 significant digits, enough to read back the same double, hence the
  // tail of 0.1. Whole numbers get .0 unless they need the exponent form, as 1e17 does with its 18
  // digits.
  const std::vector<std::pair<CellValue, std::string>> doubles = {
      {2.0, "2.0"},       {100.0, "100.0"}, {-0.0, "-0.0"},  {0.1, "0.10000000000000001"}, {1.5, "1.5"},
      {1e16, "10000000000000000.0"}, {1e17, "1e+17"}, {inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "nan"},
      {1e-5, "1.0000000000000001e-05"},
  };
  for (const auto& [value, expected] : doubles) {
    const Frame frame({make_column("f", DType::FLOAT64, {value})});
    EXPECT_EQ(combine_columns(frame, {"f"}, "+", "o").column("o").at(0), text(expected)) << expected;
  }
  // The smallest int64 is written as a difference because 9223372036854775808 does not fit the
  // type. In its row the null leaves two spaces side by side.
  const Frame mixed({make_column("i", DType::INT64, {int64_t{5}, int64_t{-9223372036854775807 - 1}}),
                     make_column("f", DType::FLOAT64, {2.5, kNull}), make_column("b", DType::BOOL, {true, false})});
  EXPECT_EQ(cells_of(combine_columns(mixed, {"i", "f", "b"}, " ", "o").column("o")),
            (Cells{text("5 2.5 True"), text("-9223372036854775808  False")}));
}

TEST(OpsTextClean, CombineColumnsEdges) {
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}, int64_t{2}})});
  const Frame empty = combine_columns(frame, {}, "-", "out");
  EXPECT_EQ(cells_of(empty.column("out")), (Cells{kNull, kNull}));
  // The new column is appended even when its name is taken, so position 0 still holds the
  // integers.
  const Frame same_name = combine_columns(frame, {"a"}, "-", "a");
  EXPECT_EQ(same_name.column_names(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(same_name.column("a").dtype(), DType::STRING);  // the name resolves to the new column
  EXPECT_EQ(same_name.column(0).dtype(), DType::INT64);
  const Frame no_rows({make_column("a", DType::STRING, {})});
  EXPECT_EQ(combine_columns(no_rows, {"a"}, "", "o").shape(), (std::pair<uint64_t, uint64_t>{0, 2}));
  const Frame only_rows(3);
  // No column gives a length here, so the three rows must come from the frame itself.
  const Frame made = combine_columns(only_rows, {}, "", "o");
  EXPECT_EQ(made.shape(), (std::pair<uint64_t, uint64_t>{3, 1}));
  EXPECT_EQ(cells_of(made.column("o")), (Cells{kNull, kNull, kNull}));
  try {
    combine_columns(frame, {"a", "b"}, "-", "o");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Column not found: b");
  }
}

}  // namespace
}  // namespace tulmo
