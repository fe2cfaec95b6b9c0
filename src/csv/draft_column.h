// A selected column of the whole-file reader's first pass, built under the type inferred so far.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/column.h"
#include "csv/column_builder.h"
#include "csv/config.h"
#include "csv/parser.h"
#include "csv/record_block.h"

namespace tulmo {

// When the column's type does not change once it has its first value, the draft is the final
// column and the second pass can leave it alone; otherwise the second pass rebuilds it from the file.
class DraftColumn {
 public:
  // forced_type NULL_TYPE: the column is inferred.
  DraftColumn(std::string name, DType forced_type);

  bool forced() const { return forced_; }

  // Room for the expected number of rows, kept for the builders that replace this one, and
  // for text bytes growing at the rate of the rows so far.
  void reserve(std::size_t rows, double growth);

  // Appends a non-forced cell under the column type inferred after seeing it; `number` is what
  // the inference already read off the cell.
  void append_inferred(std::string_view cell, DType type_now, const CellNumber& number, const CsvParser& parser,
                       std::string& scratch);

  // Appends the cells of `cells` from `row` on while each is null or of a common shape that keeps
  // the column's inferred type `type_now` as it is, exactly as append_inferred would; returns the row
  // of the first cell left for append_inferred (cells.size() when none is). A draft given up
  // appends nothing and only passes over such cells.
  std::size_t append_typed(CellColumn cells, std::size_t row, DType type_now, const CsvParser& parser);

  // Appends a cell of a forced column; the first error is kept in `deferred` for after the first
  // pass, where the two-pass order raises it, and the draft is given up.
  void append_forced(std::string_view field, bool record_valid, const CsvParser& parser, std::string& repaired,
                     std::string& scratch, std::exception_ptr& deferred);

  // Cells the finished column holds as nulls although they were not null tokens.
  NulledCells nulled() const;

  // The finished column if the draft holds it under final_type.
  std::optional<Column> finish(DType final_type);

 private:
  // Integers whose texts the values give back exactly convert to the wider type; anything
  // else is rebuilt from the file.
  void retype(DType type);
  void start_typed(DType type);
  void abandon();
  bool unresolved() const { return unresolved_count_ > 0; }

  bool forced_;
  DType type_;  // the type the builder holds values of; NULL_TYPE before the first value
  ColumnBuilder builder_;
  uint64_t leading_nulls_ = 0;
  std::size_t reserved_rows_ = 0;
  // Leading cells that were no type evidence but not null tokens either: nulls unless the
  // column ends up as text. Their count and the first of them; the name is the builder's.
  uint64_t unresolved_count_ = 0;
  std::string unresolved_example_;
  bool plain_integers_ = true;  // every INT64 value so far reads back as its cell's text
  bool usable_ = true;
};

}  // namespace tulmo
