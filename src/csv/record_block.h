// A block of well-formed records held apart from the line reader, so that its cells can be read a
// column at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tulmo {

// The cells of one column of a block, row by row. Every cell lies in the block's text, which is
// followed by RecordBlock::kPadding readable bytes, or is empty.
class CellColumn {
 public:
  CellColumn(const std::string_view* first, std::size_t stride, std::size_t rows)
      : first_(first), stride_(stride), rows_(rows) {}
  std::string_view operator[](std::size_t row) const { return first_[row * stride_]; }
  std::size_t size() const { return rows_; }

 private:
  const std::string_view* first_;
  std::size_t stride_;
  std::size_t rows_;
};

// Goes through the rows [0, rows) of a column in runs: `run(row)` takes the cells from `row` on
// while they keep to its fast path and returns the row of the first it left (`rows` when none),
// `one(row)` takes that cell, and the next run starts after it.
template <typename Run, typename One>
void for_each_run(std::size_t rows, Run&& run, One&& one) {
  for (std::size_t row = 0; row < rows; ++row) {
    row = run(row);
    if (row == rows) break;
    one(row);
  }
}

// Records of one field count, each copied in with its fields. A block holds about kBytes of text,
// so that its cells stay in the core's cache while they are read column by column; its buffers
// keep their room from block to block.
class RecordBlock {
 public:
  static constexpr std::size_t kBytes = std::size_t{256} << 10;
  // add_plain scans a record this many bytes at a time.
  static constexpr std::size_t kScanBytes = 64;
  // Readable bytes kept past the text, so that a scan may load a whole kScanBytes block.
  static constexpr std::size_t kPadding = kScanBytes;

  explicit RecordBlock(std::size_t columns) : columns_(columns), bytes_(kBytes + kPadding) {}

  enum class Plain { ADDED, FULL, NOT_PLAIN };
  // Copies in a record that holds no quote and no carriage return and splits it at the delimiter
  // (as the splitter would), when it has the block's field count. FULL: the block has no room for
  // it; NOT_PLAIN: the record is not such a record. Either way nothing is added. The record must
  // be followed by kScanBytes readable bytes, as a CsvLineReader's records are.
  Plain add_plain(std::string_view record, char delimiter);

  // Copies in a record split into `fields`: views of `record`, of `unescaped` (where the splitter
  // unquoted them) or of static empty text. False, with nothing copied, when the block is too full
  // for it; an empty block takes a record of any size.
  bool add(std::string_view record, const std::vector<std::string_view>& fields, std::string_view unescaped);

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  // Room for the cells of `rows` records, so that a new block filled like one before it does not
  // grow its cells by copies.
  void reserve_rows(std::size_t rows) {
    if (rows * columns_ > cells_.size()) cells_.resize(rows * columns_);
  }
  CellColumn column(std::size_t position) const { return CellColumn(cells_.data() + position, columns_, rows_); }
  const std::string_view* row(std::size_t index) const { return cells_.data() + index * columns_; }
  void clear();

 private:
  std::size_t columns_;
  std::size_t rows_ = 0;
  // Room for the text of a record of `bytes` and its fields; false when a block that holds
  // records has not got it.
  bool make_room(std::size_t bytes);

  std::size_t used_ = 0;  // bytes of bytes_ holding the block's text
  std::vector<char> bytes_;
  std::vector<std::string_view> cells_;  // row after row; room beyond rows_ * columns_ is spare
};

}  // namespace tulmo
