// Builds one typed column from cell texts, appending typed values directly (no CellValue per cell).
#pragma once

#include <string>
#include <string_view>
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
    if (bytes > strings_.byte_size()) strings_.reserve(0, bytes - strings_.byte_size());
  }
  std::size_t text_bytes() const { return strings_.byte_size(); }
  void append_null();
  // Parses the cell as the column's type. `checked` is the cell after its UTF-8 check and `raw`
  // the cell as read (quoted in the forced-column error). A forced column throws on text that does
  // not parse; otherwise such a cell becomes null and is reported as UNPARSEABLE.
  CellOutcome append(std::string_view checked, std::string_view raw, const CsvParser& parser,
                     std::string& scratch);
  // Typed appends of values already parsed; the column must be INT64, respectively FLOAT64.
  void append_int64(int64_t value) {
    ints_.push_back(value);
    null_mask_.push_back(false);
  }
  void append_double(double value) {
    doubles_.push_back(value);
    null_mask_.push_back(false);
  }
  // Turns an INT64 column into FLOAT64 or STRING, values converted as a double or as decimal text.
  void retype_integers(DType to);
  // Empties the builder for cells of another column type, keeping the room of its buffers.
  void restart(DType dtype, bool forced);
  // Appends the cells `other` holds (of the same type) after this builder's, with its nulled cells.
  void append_builder(const ColumnBuilder& other);
  Column finish();
  // Cells of a column that is not forced which did not parse and became nulls.
  const NulledCells& nulled() const { return nulled_; }

 private:
  std::string name_;
  DType dtype_;
  bool forced_;
  std::vector<bool> null_mask_;
  PackedTexts strings_;
  PooledVector<int64_t> ints_;
  PooledVector<double> doubles_;
  std::vector<bool> bools_;
  NulledCells nulled_;
};

}  // namespace tulmo
