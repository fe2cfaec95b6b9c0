/*
 * Collects the cells of one CSV column in a store of the column's type and hands them over as a
 * Column. Cells come singly through append, or in runs through append_plain_cells, which stops at
 * the first cell it cannot read in plain form and leaves that one for append. A null takes a slot
 * in the store too, so one index means the same row in the values and in the null mask. The mask
 * stays empty until the first null comes. finish moves the name and buffers out, so it comes last.
 */
#include "csv/column_builder.h"

#include <type_traits>

#include "core/bit_mask.h"
#include "core/text_format.h"
#include "csv/record_block.h"

namespace tulmo {

// A type outside the four gets no store at all: its cells exist only in the cell count and the
// null mask.
ColumnBuilder::Store ColumnBuilder::empty_store(DType dtype) {
  switch (dtype) {
    case DType::STRING: return PackedTexts();
    case DType::INT64: return PooledVector<int64_t>();
    case DType::FLOAT64: return PooledVector<double>();
    case DType::BOOL: return std::vector<bool>();
    default: return std::monostate();
  }
}

ColumnBuilder::ColumnBuilder(std::string name, DType dtype, bool forced)
    : name_(std::move(name)), dtype_(dtype), forced_(forced), values_(empty_store(dtype)) {}

void ColumnBuilder::reserve(std::size_t rows) {
  switch (dtype_) {
    case DType::STRING: strings().reserve(rows, 0); break;
    case DType::INT64: ints().reserve(rows); break;
    case DType::FLOAT64: doubles().reserve(rows); break;
    case DType::BOOL: bools().reserve(rows); break;
    default: break;
  }
}

void ColumnBuilder::append_null() {
  // Earlier cells need their flags before this one is pushed: after three values without a null,
  // the mask becomes three false flags and then true.
  make_null_mask();
  null_mask_.push_back(true);
  ++cells_;
  switch (dtype_) {
    case DType::STRING: strings().push_empty(); break;
    case DType::INT64: ints().push_back(0); break;
    case DType::FLOAT64: doubles().push_back(0.0); break;
    case DType::BOOL: bools().push_back(false); break;
    default: break;
  }
}

ColumnBuilder::CellOutcome ColumnBuilder::append(std::string_view checked, std::string_view raw,
                                                 const CsvParser& parser, std::string& scratch) {
  // The null test comes before the type switch, so a null token becomes a null in a STRING column
  // as well.
  if (parser.is_null_sentinel(checked)) {
    append_null();
    return CellOutcome::NULL_TOKEN;
  }
  bool parsed = false;
  switch (dtype_) {
    case DType::STRING:
      strings().push_back(checked);
      parsed = true;
      break;
    case DType::INT64: {
      int64_t value = 0;
      parsed = parser.parse_int64_checked(checked, scratch, value);
      if (parsed) ints().push_back(value);
      break;
    }
    case DType::FLOAT64: {
      double value = 0.0;
      parsed = parser.parse_float64_checked(checked, scratch, value);
      if (parsed) doubles().push_back(value);
      break;
    }
    case DType::BOOL: {
      bool value = false;
      parsed = CsvParser::parse_bool_checked(checked, value);
      if (parsed) bools().push_back(value);
      break;
    }
    default:
      // A column without a store takes any text as null and reports NULL_TOKEN, so such cells do
      // not count as nulled.
      append_null();
      return CellOutcome::NULL_TOKEN;
  }
  if (parsed) {
    count_value();
    return CellOutcome::VALUE;
  }
  // Nothing has been stored yet when a forced column throws, so values, mask and count still
  // agree.
  if (forced_) throw_forced_token_error(raw, dtype_);
  if (nulled_count_++ == 0) nulled_example_ = std::string(checked);
  append_null();
  return CellOutcome::UNPARSEABLE;
}

// Such a load can run past the end of the last cell, so the padding behind a block must cover that
// overrun.
static_assert(RecordBlock::kPadding >= PackedTexts::kViewSlack, "block cells are copied with fixed-size loads");

void ColumnBuilder::count_cells(CellColumn cells, std::size_t row, std::size_t end, bool any_null,
                                const CsvParser& parser) {
  // The cells of the run must already be in the store, but not yet in cells_, which gives the mask
  // position of the first one. With 5 cells counted, row 2, end 6 and a null at cell 4, the mask
  // grows to 9 flags and flag 5 + 2 = 7 is set. Without a null now or before, only the count
  // moves.
  if (any_null || !null_mask_.empty()) {
    make_null_mask();
    const std::size_t base = static_cast<std::size_t>(cells_);
    null_mask_.resize(base + (end - row), false);
    for (std::size_t i = row; any_null && i < end; ++i) {
      if (parser.is_null_sentinel(cells[i])) null_mask_[base + (i - row)] = true;
    }
  }
  cells_ += end - row;
}

// Makes a first pass to sum the bytes to copy, with nulls adding none, so that the store is told
// the total before the copy. Any text is a valid value, so the run reaches the last cell.
std::size_t ColumnBuilder::append_plain_texts(CellColumn cells, std::size_t row, const CsvParser& parser) {
  const std::size_t end = cells.size();
  uint64_t bytes = 0;
  bool any_null = false;
  for (std::size_t i = row; i < end; ++i) {
    const bool null = parser.is_null_sentinel(cells[i]);
    any_null |= null;
    bytes += null ? 0 : cells[i].size();
  }
  if (any_null) {
    strings().append_padded_views(cells, row, end, bytes, [&](std::size_t i) { return !parser.is_null_sentinel(cells[i]); });
  } else {
    strings().append_padded_views(cells, row, end, bytes, [](std::size_t) { return true; });
  }
  count_cells(cells, row, end, any_null, parser);
  return end;
}

namespace {

// Grows a store by n elements that the caller writes next: pooled stores leave them unwritten,
// bit vectors clear them.
template <typename T>
void grow_for_writing(PooledVector<T>& values, std::size_t n) {
  append_unwritten(values, n);
}
void grow_for_writing(std::vector<bool>& values, std::size_t n) { values.resize(values.size() + n); }

}  // namespace

// Grows the store for all remaining cells, writes by index, then cuts off what was not reached.
// With 10 values stored, 8 cells and row 3, it grows to 15; if cell 6 does not parse, it shrinks
// to 13 and returns 6.
template <typename Values, typename Read>
std::size_t ColumnBuilder::append_plain_values(Values& values, CellColumn cells, std::size_t row,
                                               const CsvParser& parser, Read read) {
  const std::size_t base = values.size();  // the store's entry of cell `row`
  grow_for_writing(values, cells.size() - row);
  bool any_null = false;
  std::size_t end = row;
  for (; end < cells.size(); ++end) {
    const std::string_view cell = cells[end];
    typename Values::value_type value{};
    if (parser.is_null_sentinel(cell)) {
      any_null = true;
    } else if (!read(cell, value)) {
      break;
    }
    values[base + (end - row)] = value;
  }
  // The slots beyond the last cell taken may be unwritten, so they must go before anything else is
  // appended.
  values.resize(base + (end - row));
  count_cells(cells, row, end, any_null, parser);
  return end;
}

std::size_t ColumnBuilder::append_plain_cells(CellColumn cells, std::size_t row, const CsvParser& parser) {
  switch (dtype_) {
    case DType::STRING:
      return append_plain_texts(cells, row, parser);
    case DType::INT64:
      return append_plain_values(ints(), cells, row, parser, [&](std::string_view cell, int64_t& value) {
        return parser.read_plain_integer(cell, value);
      });
    case DType::FLOAT64:
      return append_plain_values(doubles(), cells, row, parser, [&](std::string_view cell, double& value) {
        return parser.read_plain_decimal(cell, value);
      });
    case DType::BOOL:
      return append_plain_values(bools(), cells, row, parser, [](std::string_view cell, bool& value) {
        return CsvParser::parse_bool_checked(cell, value);
      });
    default:
      // Returning the row unchanged means no cell was taken; append then counts it as a null.
      return row;
  }
}

// The column must be INT64, or std::get throws. Each value keeps its position, so the mask and the
// cell count stay valid as they are.
void ColumnBuilder::retype_integers(DType to) {
  if (to == DType::FLOAT64) {
    values_ = PooledVector<double>(ints().begin(), ints().end());
  } else {
    const PooledVector<int64_t> ints = std::move(this->ints());
    PackedTexts texts;
    texts.reserve(ints.size(), ints.size() * 4);
    std::string text;
    for (std::size_t i = 0; i < ints.size(); ++i) {
      text.clear();
      // A null holds 0 in the integer store; skipping it leaves an empty text instead of "0".
      if (!is_null(i)) tulmo::append_int64(text, ints[i]);
      texts.push_back(text);
    }
    values_ = std::move(texts);
  }
  dtype_ = to;
}

void ColumnBuilder::restart(DType dtype, bool forced) {
  dtype_ = dtype;
  forced_ = forced;
  null_mask_.clear();
  cells_ = 0;
  // Clearing works only on a store of the right alternative; any other is replaced, which gives up
  // its buffers.
  if (values_.index() == storage_index(dtype)) {  // the alternatives follow ColumnData's order
    std::visit([](auto& store) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(store)>, std::monostate>) store.clear();
    }, values_);
  } else {
    values_ = empty_store(dtype);
  }
  nulled_count_ = 0;
  nulled_example_.clear();
}

void ColumnBuilder::append_builder(const ColumnBuilder& other) {
  // The masks are joined before cells_ grows, because make_null_mask sizes this builder's part by
  // it. Three cells without a null followed by two whose second is null give four false flags and
  // then true.
  if (!null_mask_.empty() || !other.null_mask_.empty()) {
    make_null_mask();
    if (other.null_mask_.empty()) {
      null_mask_.resize(cells_ + other.cells_, false);
    } else {
      append_bits(null_mask_, other.null_mask_);
    }
  }
  cells_ += other.cells_;
  switch (dtype_) {
    case DType::STRING: strings().append(other.strings()); break;
    case DType::INT64: ints().insert(ints().end(), other.ints().begin(), other.ints().end()); break;
    case DType::FLOAT64: doubles().insert(doubles().end(), other.doubles().begin(), other.doubles().end()); break;
    case DType::BOOL: append_bits(bools(), other.bools()); break;
    default: break;
  }
  // The example stays that of the earliest builder with a nulled cell, so this test must precede
  // the addition to the count.
  if (nulled_count_ == 0) nulled_example_ = other.nulled_example_;
  nulled_count_ += other.nulled_count_;
}

Column ColumnBuilder::finish() {
  // Column gets one flag per cell even if no null ever came.
  make_null_mask();
  ColumnData data;
  switch (dtype_) {
    case DType::STRING: return Column(std::move(name_), std::move(strings()), std::move(null_mask_));
    case DType::INT64: data = std::move(ints()); break;
    case DType::FLOAT64: data = std::move(doubles()); break;
    case DType::BOOL: data = std::move(bools()); break;
    default: break;
  }
  return Column(std::move(name_), dtype_, std::move(data), std::move(null_mask_));
}

}  // namespace tulmo
