/*
 * Builds a new frame in which the selected columns have their nulls replaced by one value.
 * fill_nulls walks the columns in frame order; converted_fill first turns the value into the
 * column's own type, then filled_column writes it into the null rows. That order matters: an
 * incompatible value throws even when the column has no nulls. The input frame is only read, so a
 * throw partway leaves it as it was.
 */
#include "ops/fill.h"

#include <cmath>
#include <stdexcept>

#include "ops/column_build.h"
#include "ops/conversions.h"

namespace tulmo {

namespace {

[[noreturn]] void throw_incompatible() {
  throw std::invalid_argument("Fill value is incompatible with target column type");
}

double finite_float_fill(double x) {
  if (!std::isfinite(x)) {
    throw std::invalid_argument("Non-finite numeric fill values are not permitted for float columns.");
  }
  return x;
}

template <typename T>
T parsed_or_incompatible(const std::optional<T>& parsed) {
  if (!parsed) throw_incompatible();
  return *parsed;
}

// The cases follow the order of alternatives in CellValue: 1 string, 2 int64_t, 3 double, and bool
// as the default. Null, index 0, must be handled beforehand, since std::get<bool> would throw on
// it. The other two converters rely on the same numbering.
int64_t int64_fill(const CellValue& value) {
  switch (value.index()) {
    case 1: return parsed_or_incompatible(parse_int64_text(std::get<std::string>(value)));
    case 2: return std::get<int64_t>(value);
    case 3:
      try {
        return exact_int64_from_double("Numeric fill value", std::get<double>(value));
      } catch (const std::invalid_argument&) {
        // Replaces the labelled message of exact_int64_from_double with the fill wording; 2.5, NaN
        // and 1e19 all end here.
        throw std::invalid_argument("Lossy or non-finite numeric fill values are not permitted for integer columns.");
      }
    default: return std::get<bool>(value) ? 1 : 0;
  }
}

double float64_fill(const CellValue& value) {
  switch (value.index()) {
    // The text "inf" parses successfully but is then refused as non-finite, just like a double
    // infinity.
    case 1: return finite_float_fill(parsed_or_incompatible(parse_float64_text(std::get<std::string>(value))));
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case 2: return static_cast<double>(std::get<int64_t>(value));
    case 3: return finite_float_fill(std::get<double>(value));
    default: return std::get<bool>(value) ? 1.0 : 0.0;
  }
}

bool bool_fill(const CellValue& value) {
  switch (value.index()) {
    case 1: return parsed_or_incompatible(parse_bool_text(std::get<std::string>(value)));
    case 2: return std::get<int64_t>(value) != 0;
    // NaN compares unequal to zero and so fills with true, while -0.0 fills with false.
    case 3: return !(std::get<double>(value) == 0.0);
    default: return std::get<bool>(value);
  }
}

// The fill value in the column type's own alternative; null stays null (nothing to fill).
CellValue converted_fill(DType dtype, const CellValue& value) {
  if (value.index() == 0) return value;
  switch (dtype) {
    // Numbers take their cell text here, so a fill of 1.5 puts "1.500000" into a string column.
    case DType::STRING: return value_to_text(value);
    case DType::INT64: return int64_fill(value);
    case DType::FLOAT64: return float64_fill(value);
    case DType::BOOL: return bool_fill(value);
    default: throw_incompatible();
  }
}

// The values copied a block at a time, then the fill written into the block's null rows while the
// block is still in cache.
template <typename T>
Column fill_values(const Column& source, T fill_value, InterruptCheck& check) {
  const ValueVector<T>& values = source.values<T>();
  ValueVector<T> out = reserved_values<T>(values.size());
  for_row_blocks(values.size(), check, [&](uint64_t begin, uint64_t end) {
    // Appending first makes rows begin to end exist in out, which the indexed writes below need.
    // Row numbers count from the start of the column, so blocks must arrive in ascending order
    // without gaps.
    out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(begin),
               values.begin() + static_cast<std::ptrdiff_t>(end));
    for_each_set_in(source.null_mask(), begin, end, [&](std::size_t r) { out[r] = fill_value; });
  });
  return Column(source.name(), source.dtype(), std::move(out), std::vector<bool>(values.size(), false));
}

// Texts: the filled column's byte count is known up front, so both buffers are reserved exactly.
Column fill_texts(const Column& source, std::string_view fill_value, InterruptCheck& check) {
  const PackedTexts& texts = source.texts();
  const std::vector<bool>& mask = source.null_mask();
  uint64_t bytes = 0;
  // With rows "ab", null, "c" and the fill "xyz", the sum is 2 + 3 + 1 = 6 bytes.
  for (std::size_t r = 0; r < texts.size(); ++r) bytes += mask[r] ? fill_value.size() : texts[r].size();
  PackedTexts out;
  out.reserve(texts.size(), bytes);
  for (std::size_t r = 0; r < texts.size(); ++r) {
    check.at_row(r);
    out.push_back(mask[r] ? fill_value : texts[r]);
  }
  return Column(source.name(), std::move(out), std::vector<bool>(texts.size(), false));
}

// A column without nulls, or a null fill, changes nothing: the result shares the source's payload.
Column filled_column(const Column& source, const CellValue& fill, InterruptCheck& check) {
  source.assert_type_consistency();
  if (fill.index() == 0 || !has_nulls(source.null_mask())) return source.clone();
  // std::get must name the alternative that converted_fill produced for this same dtype; a
  // mismatch would throw std::bad_variant_access.
  switch (source.dtype()) {
    case DType::STRING: return fill_texts(source, std::get<std::string>(fill), check);
    case DType::INT64: return fill_values(source, std::get<int64_t>(fill), check);
    case DType::FLOAT64: return fill_values(source, std::get<double>(fill), check);
    default: return fill_values(source, std::get<bool>(fill), check);
  }
}

}  // namespace

Frame fill_nulls(const Frame& frame, const CellValue& value, const std::optional<std::vector<std::string>>& subset,
                 const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<bool> selected = selected_columns(frame, subset);
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (std::size_t i = 0; i < frame.num_cols(); ++i) {
    const Column& source = frame.column(i);
    if (!selected[i]) {
      columns.push_back(source.clone());
      continue;
    }
    // The value is converted afresh from the original for each column, so an earlier column's
    // rounding does not carry over to a later one.
    columns.push_back(filled_column(source, converted_fill(source.dtype(), value), check));
  }
  return Frame(std::move(columns));
}

}  // namespace tulmo
