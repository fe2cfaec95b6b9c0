/*
 * Renames columns and casts them to other types, building a new frame and leaving the input as it
 * was. A cast goes column by column in frame order: the target name gives a dtype, the dtype picks
 * the output type and the source's storage picks the conversion loop, where present cells pass
 * through their text. Columns the mapping does not name are cloned. The columns of one cast call
 * share a single interrupt check and a single failure list, which is sorted at the end.
 */
#include "ops/cast.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/column.h"
#include "ops/column_build.h"
#include "ops/conversions.h"

namespace tulmo {

namespace {

// Target parsing of a cell's text; nullopt when it does not convert.
template <typename Out>
std::optional<Out> parse_as(std::string_view text);

template <>
std::optional<int64_t> parse_as<int64_t>(std::string_view text) {
  return parse_int64_text(text);
}
template <>
std::optional<double> parse_as<double>(std::string_view text) {
  std::optional<double> value = parse_float64_text(text);
  // Text that reads as NaN or an infinity counts as not converting, so a cast to float64 never
  // yields a non-finite present value.
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}
template <>
std::optional<bool> parse_as<bool>(std::string_view text) {
  return parse_bool_text(text);
}

// One column's cast: the target and the policy, and where failures go.
struct CastTarget {
  // The references point at the source's name, the caller's mapping and the list owned by
  // cast_types, so a CastTarget must not outlive them.
  const std::string& column;
  DType dtype;
  const std::string& type_name;
  CastErrors errors;
  std::vector<CastFailure>& failures;
};

// Throws under RAISE, records under REPORT and does nothing under COERCE; marking the cell null is
// left to cast_values. The message counts rows from 1 and the record from 0, so row 4 is reported
// as "at row 5" when thrown.
void handle_failure(const CastTarget& target, uint64_t row, std::string_view text) {
  if (target.errors == CastErrors::RAISE) {
    throw std::invalid_argument("Cannot cast column '" + target.column + "' value '" + std::string(text) +
                                "' at row " + std::to_string(row + 1) + " to " + target.type_name);
  }
  if (target.errors == CastErrors::REPORT) {
    target.failures.push_back({target.column, row, std::string(text), target.type_name});
  }
}

// Converts every present cell through its text; a failed cell is handled by the policy and left null.
template <typename Out, typename Storage>
Column cast_values(const Storage& values, const std::vector<bool>& mask, const CastTarget& target,
                   InterruptCheck& check) {
  ValueVector<Out> out;
  out.reserve(mask.size());
  std::vector<bool> out_mask(mask);
  TextScratch scratch;
  for (std::size_t r = 0; r < mask.size(); ++r) {
    check.at_row(r);
    if (mask[r]) {
      // A placeholder keeps out aligned with out_mask, one value per row.
      out.push_back(Out());
      continue;
    }
    const std::string_view text = value_text(cell_type<Storage>(values[r]), scratch);
    std::optional<Out> converted = parse_as<Out>(text);
    if (!converted) {
      // The text may lie in scratch, which the next cell reuses, so the failure takes its own copy
      // here.
      handle_failure(target, r, text);
      out_mask[r] = true;
      out.push_back(Out());
      continue;
    }
    out.push_back(*converted);
  }
  return Column(target.column, target.dtype, std::move(out), std::move(out_mask));
}

// Every present cell's text; text cells are their own text, so a STRING column keeps its payload.
template <typename Storage>
Column texts_of(const Column& source, const Storage& values, InterruptCheck& check) {
  if constexpr (std::is_same_v<Storage, PackedTexts>) {
    return source.clone();
  } else {
    const std::vector<bool>& mask = source.null_mask();
    PackedTexts texts;
    texts.reserve(mask.size(), 0);
    TextScratch scratch;
    for (std::size_t r = 0; r < mask.size(); ++r) {
      check.at_row(r);
      if (mask[r]) {
        texts.push_empty();
      } else {
        texts.push_back(value_text(cell_type<Storage>(values[r]), scratch));
      }
    }
    return Column(source.name(), std::move(texts), mask);
  }
}

template <typename Out>
Column cast_column_to(const Column& source, const CastTarget& target, InterruptCheck& check) {
  return visit_storage(source, [&](const auto& values) -> Column {
    using Storage = std::decay_t<decltype(values)>;
    // Tested first because std::monostate has no cells to index: the loops below must not be
    // instantiated for it.
    if constexpr (is_null_storage<Storage>) {
      // Every cell of a NULL_TYPE column is null.
      return Column(target.column, target.dtype, ValueVector<Out>(source.size()), source.null_mask());
    } else if constexpr (std::is_same_v<Out, std::string>) {
      return texts_of(source, values, check);
    } else {
      return cast_values<Out>(values, source.null_mask(), target, check);
    }
  });
}

Column cast_column(const Column& source, const CastTarget& target, InterruptCheck& check) {
  switch (target.dtype) {
    case DType::STRING: return cast_column_to<std::string>(source, target, check);
    case DType::INT64: return cast_column_to<int64_t>(source, target, check);
    case DType::FLOAT64: return cast_column_to<double>(source, target, check);
    case DType::BOOL: return cast_column_to<bool>(source, target, check);
    default:
      // Reached by every dtype other than the four above, and only for a column the mapping names.
      throw std::invalid_argument("Unknown target dtype for column '" + source.name() + "': " + target.type_name);
  }
}

}  // namespace

Frame rename_columns(const Frame& frame, const std::unordered_map<std::string, std::string>& mapping) {
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (const Column& source : frame.columns()) {
    Column copy = source.clone();
    // The key is the source's own name, which set_name on the copy does not touch; this is what
    // lets two names swap.
    auto it = mapping.find(source.name());
    if (it != mapping.end()) copy.set_name(it->second);
    columns.push_back(std::move(copy));
  }
  return Frame(std::move(columns));
}

std::pair<Frame, std::vector<CastFailure>> cast_types(const Frame& frame,
                                                      const std::unordered_map<std::string, std::string>& mapping,
                                                      CastErrors errors, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  std::vector<CastFailure> failures;
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (const Column& source : frame.columns()) {
    auto it = mapping.find(source.name());
    if (it == mapping.end()) {
      columns.push_back(source.clone());
      continue;
    }
    const CastTarget target{source.name(), dtype_from_name(it->second), it->second, errors, failures};
    columns.push_back(cast_column(source, target, check));
  }
  // Failures arrive column by column: if b fails at rows 0 and 2, then a at row 0, the order b0,
  // b2, a0 becomes a0, b0, b2. Columns sharing a name keep their frame order within a row.
  std::stable_sort(failures.begin(), failures.end(), [](const CastFailure& a, const CastFailure& b) {
    if (a.row != b.row) return a.row < b.row;
    return a.column < b.column;
  });
  return {Frame(std::move(columns)), std::move(failures)};
}

}  // namespace tulmo
