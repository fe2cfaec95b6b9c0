#include "csv/column_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/record_block.h"
#include "csv/tokenizer.h"
#include "test_frames.h"

namespace tulmo {
namespace {

// A block of one-field records, each added as a line reader hands it out: followed by padding.
RecordBlock block_of(const std::vector<std::string>& cells) {
  RecordBlock block(1);
  for (const std::string& cell : cells) {
    const std::string padded = cell + std::string(CsvLineReader::kPadding, '\n');
    EXPECT_EQ(block.add_plain(std::string_view(padded.data(), cell.size()), ','), RecordBlock::Plain::ADDED);
  }
  return block;
}

// The column a builder makes of `before` appended cell by cell, then of `cells` appended as a
// block column while they keep to the plain path, the rest cell by cell.
Column built(DType type, const std::vector<std::string>& before, const std::vector<std::string>& cells, bool blocks) {
  const CsvParser parser{CsvConfig()};
  std::string scratch;
  ColumnBuilder builder("c", type, false);
  for (const std::string& cell : before) builder.append(cell, cell, parser, scratch);
  if (!blocks) {
    for (const std::string& cell : cells) builder.append(cell, cell, parser, scratch);
    return builder.finish();
  }
  const RecordBlock block = block_of(cells);
  const CellColumn column = block.column(0);
  for_each_run(
      column.size(), [&](std::size_t row) { return builder.append_plain_cells(column, row, parser); },
      [&](std::size_t row) { builder.append(column[row], column[row], parser, scratch); });
  return builder.finish();
}

// Blocks give the values and nulls that appending cell by cell gives, wherever the nulls fall and
// whether or not the column had cells (or nulls) before the block.
TEST(ColumnBuilder, BlocksOfPlainCellsBuildWhatCellByCellBuilds) {
  struct Case {
    DType type;
    std::vector<std::string> cells;
  };
  const std::vector<Case> cases = {
      {DType::STRING, {"", "a", "a text of more than sixteen bytes", "", "z", ""}},
      {DType::STRING, {"x", "y"}},
      {DType::STRING, {"", ""}},
      {DType::INT64, {"", "12", "-7", "", "123456789012345678", ""}},
      {DType::INT64, {"1", "2", "x", "3", "", "0"}},
      {DType::FLOAT64, {"", "1.5", "-0.25", "", "2", "1e3", "0.1234567890123456789"}},
      {DType::BOOL, {"", "true", "False", "", "maybe", "TRUE"}},
  };
  const std::vector<std::vector<std::string>> befores = {{}, {"7"}, {""}, {"", "8"}};
  for (const Case& c : cases) {
    for (const auto& before : befores) {
      SCOPED_TRACE(std::string(dtype_name(c.type)) + ", cells before: " + std::to_string(before.size()) +
                   (before.empty() || !before[0].empty() ? "" : " starting with a null"));
      const Column by_block = built(c.type, before, c.cells, true);
      const Column by_cell = built(c.type, before, c.cells, false);
      EXPECT_EQ(testing::cells_of(by_block), testing::cells_of(by_cell));
      ASSERT_EQ(by_block.size(), by_cell.size());
      for (uint64_t i = 0; i < by_cell.size(); ++i) EXPECT_EQ(by_block.is_null(i), by_cell.is_null(i)) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace tulmo
