// Builds one typed column from cell texts, appending typed values directly (no CellValue per cell).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/column.h"
#include "csv/config.h"
#include "csv/parser.h"

namespace tulmo {

class ColumnBuilder {
 public:
  // How a cell ended up in the column.
  enum class CellOutcome { VALUE, NULL_TOKEN, UNPARSEABLE };

  // dtype NULL_TYPE (or any value outside the four) builds an all-null column of that dtype.
  ColumnBuilder(std::string name, DType dtype, bool forced);

  void reserve(std::size_t rows);
  // Room for text bytes on top of the rows' room (STRING columns).
  void reserve_text_bytes(std::size_t bytes) {
    if (dtype_ == DType::STRING && bytes > strings().byte_size()) strings().reserve(0, bytes - strings().byte_size());
  }
  std::size_t text_bytes() const { return dtype_ == DType::STRING ? strings().byte_size() : 0; }
  void append_null();
  // Parses the cell as the column's type. `checked` is the cell after its UTF-8 check and `raw`
  // the cell as read (quoted in the forced-column error). A forced column throws on text that does
  // not parse; otherwise such a cell becomes null and is reported as UNPARSEABLE.
  CellOutcome append(std::string_view checked, std::string_view raw, const CsvParser& parser,
                     std::string& scratch);
  // Typed appends of values already parsed; the column must be INT64, respectively FLOAT64.
  void append_int64(int64_t value) {
    ints().push_back(value);
    count_value();
  }
  void append_double(double value) {
    doubles().push_back(value);
    count_value();
  }
  void append_bool(bool value) {
    bools().push_back(value);
    count_value();
  }
  // A text cell that is not a null token; the column must be STRING.
  void append_text(std::string_view text) {
    strings().push_back(text);
    count_value();
  }
  // Appends the cells of `cells` from `row` on while each is a null token or a value of the
  // column's type in its plainest form (an integer read_plain_integer reads, a number
  // read_plain_decimal reads, a true or false word, any text), exactly as append would; returns the
  // row of the first cell left (cells.size() when none is). The cells are checked UTF-8.
  std::size_t append_plain_cells(CellColumn cells, std::size_t row, const CsvParser& parser);
  // Turns an INT64 column into FLOAT64 or STRING, values converted as a double or as decimal text.
  void retype_integers(DType to);
  // Empties the builder for cells of another column type, keeping the room of its buffers.
  void restart(DType dtype, bool forced);
  // Appends the cells `other` holds (of the same type) after this builder's, with its nulled cells.
  void append_builder(const ColumnBuilder& other);
  Column finish();
  // Cells of a column that is not forced which did not parse and became nulls.
  NulledCells nulled() const { return NulledCells{name_, nulled_count_, nulled_example_}; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  DType dtype_;
  bool forced_;
  // The values, in the store of the column's type alone: builders are many on a wide file.
  using Store = std::variant<std::monostate, PackedTexts, PooledVector<int64_t>, PooledVector<double>, std::vector<bool>>;
  static Store empty_store(DType dtype);
  PackedTexts& strings() { return std::get<PackedTexts>(values_); }
  const PackedTexts& strings() const { return std::get<PackedTexts>(values_); }
  PooledVector<int64_t>& ints() { return std::get<PooledVector<int64_t>>(values_); }
  const PooledVector<int64_t>& ints() const { return std::get<PooledVector<int64_t>>(values_); }
  PooledVector<double>& doubles() { return std::get<PooledVector<double>>(values_); }
  const PooledVector<double>& doubles() const { return std::get<PooledVector<double>>(values_); }
  std::vector<bool>& bools() { return std::get<std::vector<bool>>(values_); }
  const std::vector<bool>& bools() const { return std::get<std::vector<bool>>(values_); }

  // A cell that is not null; the mask is kept only once a null has come.
  void count_value() {
    if (!null_mask_.empty()) null_mask_.push_back(false);
    ++cells_;
  }
  // Counts cells [row, end) of `cells`, whose null tokens (any_null: there is one) the mask marks.
  void count_cells(CellColumn cells, std::size_t row, std::size_t end, bool any_null, const CsvParser& parser);
  // append_plain_cells for each store: texts take every cell, nulls included, with one append of
  // their bytes and offsets; other values are written in place while `read` parses them.
  std::size_t append_plain_texts(CellColumn cells, std::size_t row, const CsvParser& parser);
  template <typename Values, typename Read>
  std::size_t append_plain_values(Values& values, CellColumn cells, std::size_t row, const CsvParser& parser, Read read);
  bool is_null(std::size_t row) const { return !null_mask_.empty() && null_mask_[row]; }
  // The mask of every cell so far, made when there has been no null yet.
  void make_null_mask() {
    if (null_mask_.empty()) null_mask_.assign(cells_, false);
  }

  std::vector<bool> null_mask_;  // one flag per cell once any cell is null; empty before
  uint64_t cells_ = 0;
  Store values_;
  // The nulled cells without the column's name: builders are many on a wide file, so they stay small.
  uint64_t nulled_count_ = 0;
  std::string nulled_example_;
};

}  // namespace tulmo
