#include "csv/draft_column.h"

#include <stdexcept>


namespace tulmo {

namespace {

// Text as std::to_string writes an integer: its decimal text is the value's. A plus sign, a
// signed zero or a leading zero after a minus (-012) would not come back from the value.
bool is_plain_integer(std::string_view cell) {
  if (cell[0] == '+') return false;
  const std::size_t first_digit = cell[0] == '-' ? 1 : 0;
  return cell[first_digit] != '0' || cell.size() == 1;
}

}  // namespace

DraftColumn::DraftColumn(std::string name, DType forced_type)
    : forced_(forced_type != DType::NULL_TYPE), type_(forced_type), builder_(std::move(name), forced_type, forced_) {}

void DraftColumn::reserve(std::size_t rows, double growth) {
  reserved_rows_ = rows;
  builder_.reserve(rows);
  builder_.reserve_text_bytes(static_cast<std::size_t>(double(builder_.text_bytes()) * growth));
}

void DraftColumn::append_inferred(std::string_view cell, DType type_now, const CellNumber& number,
                                  const CsvParser& parser, std::string& scratch) {
  if (!usable_) return;
  if (type_now == DType::NULL_TYPE) {
    // No type yet: the cell is a null token, or text that reads as null in a numeric column
    // and as itself in a text column, which only the final type decides.
    ++leading_nulls_;
    if (!parser.is_null_sentinel(cell) && unresolved_count_++ == 0) {
      unresolved_example_ = std::string(cell);
    }
    return;
  }
  if (type_ == DType::NULL_TYPE) start_typed(type_now);
  if (type_ != type_now) retype(type_now);
  if (!usable_) return;
  if (type_ == DType::INT64) {
    if (number.kind == CellNumber::Kind::INTEGER && is_plain_integer(cell)) {
      builder_.append_int64(number.integer);
    } else if (builder_.append(cell, cell, parser, scratch) != ColumnBuilder::CellOutcome::NULL_TOKEN) {
      plain_integers_ = false;
    }
  } else if (type_ == DType::FLOAT64 && number.kind != CellNumber::Kind::NONE) {
    builder_.append_double(number.decimal);
  } else {
    builder_.append(cell, cell, parser, scratch);
  }
}

std::size_t DraftColumn::append_typed(CellColumn cells, std::size_t row, DType type_now, const CsvParser& parser) {
  if (!usable_) return cells_keeping_type(cells, row, type_now, parser);
  if (type_ != type_now) return row;
  return builder_.append_plain_cells(cells, row, parser);
}

void DraftColumn::append_forced(std::string_view field, bool record_valid, const CsvParser& parser,
                                std::string& repaired, std::string& scratch, std::exception_ptr& deferred) {
  if (!usable_) return;
  try {
    builder_.append(checked_cell(field, record_valid, parser, repaired), field, parser, scratch);
  } catch (const std::runtime_error&) {
    if (!deferred) deferred = std::current_exception();
    abandon();
  }
}

NulledCells DraftColumn::nulled() const {
  NulledCells cells{builder_.name(), unresolved_count_, unresolved_example_};
  cells.add(builder_.nulled());
  return cells;
}

std::optional<Column> DraftColumn::finish(DType final_type) {
  if (!usable_) return std::nullopt;
  if (type_ == DType::NULL_TYPE) {
    if (unresolved()) return std::nullopt;
    start_typed(final_type);
  }
  if (type_ != final_type) return std::nullopt;
  return builder_.finish();
}

void DraftColumn::retype(DType type) {
  if (type_ == DType::INT64 && plain_integers_ && (type == DType::FLOAT64 || type == DType::STRING)) {
    builder_.retype_integers(type);
    type_ = type;
  } else {
    abandon();
  }
}

void DraftColumn::start_typed(DType type) {
  // Text that was no evidence must read as itself in a text column: rebuild instead.
  if (unresolved() && type == DType::STRING) {
    abandon();
    return;
  }
  plain_integers_ = !unresolved();
  type_ = type;
  builder_ = ColumnBuilder(std::string(builder_.name()), type, false);
  builder_.reserve(reserved_rows_);
  for (uint64_t i = 0; i < leading_nulls_; ++i) builder_.append_null();
}

void DraftColumn::abandon() {
  usable_ = false;
  builder_ = ColumnBuilder(std::string(builder_.name()), DType::NULL_TYPE, false);
}

}  // namespace tulmo
