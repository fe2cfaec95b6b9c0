#include "ops/row_filters.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "ops/column_build.h"
#include "ops/value_codes.h"

namespace tulmo {

namespace {

using RowList = std::vector<uint64_t>;

template <typename T>
std::vector<T> gather_values(const std::vector<T>& values, const std::vector<bool>& mask, bool any_null,
                             const RowList& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  if (any_null) {
    for (uint64_t r : rows) out.push_back(mask[r] ? T() : values[r]);
  } else {
    for (uint64_t r : rows) out.push_back(values[r]);
  }
  return out;
}

// The given rows (ascending) of source as a new column; null rows stay null with the default slot.
Column gather_rows(const Column& source, const RowList& rows) {
  if (rows.empty()) return Column(source.name(), source.dtype());
  const std::vector<bool>& mask = source.null_mask();
  const bool any_null = has_nulls(mask);
  ColumnData data = std::visit(
      [&](const auto& values) -> ColumnData {
        if constexpr (std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
          return std::monostate();
        } else {
          return gather_values(values, mask, any_null, rows);
        }
      },
      source.data());
  std::vector<bool> out_mask(rows.size(), false);
  if (any_null) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (mask[rows[i]]) out_mask[i] = true;
    }
  }
  return Column(source.name(), source.dtype(), std::move(data), std::move(out_mask));
}

Frame gather_frame(const Frame& frame, const RowList& rows) {
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (const Column& column : frame.columns()) columns.push_back(gather_rows(column, rows));
  return Frame(std::move(columns));
}

std::vector<std::size_t> all_positions(const Frame& frame) {
  std::vector<std::size_t> positions(frame.num_cols());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  return positions;
}

// The selection of a row filter: all columns when absent; an empty list is refused.
std::vector<std::size_t> resolve_subset(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                                        const char* empty_message) {
  if (!subset) return all_positions(frame);
  if (subset->empty()) throw std::invalid_argument(empty_message);
  return resolve_columns(frame, *subset);
}

// Rows grouped by equal keys; groups are numbered in order of their first row.
struct RowGroups {
  std::vector<uint32_t> group_of;   // per row
  std::vector<uint64_t> first_row;  // per group
};

// The row hash of every row: h ^= 0x9e3779b9 + (h << 6) + (h >> 2) [+ the value's hash term] per
// key column, folded one column at a time so each column's table of hash terms stays in cache.
std::vector<uint64_t> row_hashes(const std::vector<ValueCodes>& keys, uint64_t num_rows) {
  std::vector<uint64_t> hashes(num_rows, 0);
  for (const ValueCodes& key : keys) {
    for (uint64_t r = 0; r < num_rows; ++r) {
      uint64_t& h = hashes[r];
      const uint32_t code = key.code_of_row[r];
      const uint64_t c = 0x9e3779b9ull + (h << 6) + (h >> 2);
      h ^= code == ValueCodes::kNullCode ? c : c + key.value_hash[code - 1];
    }
  }
  return hashes;
}

// Each key column is first reduced to value codes, so rows compare as short integer tuples and
// no comparison has to reach back into the column storage of an earlier row.
RowGroups group_rows(const Frame& frame, const std::vector<std::size_t>& positions) {
  std::vector<ValueCodes> keys;
  keys.reserve(positions.size());
  for (std::size_t position : positions) keys.push_back(encode_values(frame.column(position)));
  const uint64_t num_rows = frame.num_rows();
  const std::vector<uint64_t> hashes = row_hashes(keys, num_rows);
  const std::size_t width = keys.size();
  constexpr uint64_t kLookahead = 16;
  RowGroups groups;
  groups.group_of.reserve(num_rows);
  std::vector<uint32_t> group_codes;  // width codes per group
  CodeTable table;
  for (uint64_t r = 0; r < num_rows; ++r) {
    if (r + kLookahead < num_rows) table.prefetch(hashes[r + kLookahead]);
    auto [group, added] = table.find_or_add(hashes[r], [&](uint32_t known) {
      const uint32_t* codes = &group_codes[std::size_t{known} * width];
      for (std::size_t j = 0; j < width; ++j) {
        if (codes[j] != keys[j].code_of_row[r]) return false;
      }
      return true;
    });
    if (added) {
      for (const ValueCodes& key : keys) group_codes.push_back(key.code_of_row[r]);
      groups.first_row.push_back(r);
    }
    groups.group_of.push_back(group);
  }
  return groups;
}

enum class Keep { FIRST, LAST, NONE };

Keep parse_keep(const std::string& keep) {
  if (keep == "first") return Keep::FIRST;
  if (keep == "last") return Keep::LAST;
  if (keep == "none") return Keep::NONE;
  throw std::invalid_argument("keep must be 'first', 'last', or 'none'");
}

// The row of each group that survives (kNoRow: none does), then the survivors in row order.
RowList surviving_rows(const RowGroups& groups, Keep keep) {
  constexpr uint64_t kNoRow = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> survivor = groups.first_row;
  const uint64_t num_rows = groups.group_of.size();
  if (keep == Keep::LAST) {
    for (uint64_t r = 0; r < num_rows; ++r) survivor[groups.group_of[r]] = r;
  } else if (keep == Keep::NONE) {
    for (uint64_t r = 0; r < num_rows; ++r) {
      const uint64_t g = groups.group_of[r];
      if (groups.first_row[g] != r) survivor[g] = kNoRow;
    }
  }
  RowList rows;
  rows.reserve(groups.first_row.size());
  for (uint64_t r = 0; r < num_rows; ++r) {
    if (survivor[groups.group_of[r]] == r) rows.push_back(r);
  }
  return rows;
}

}  // namespace

Frame drop_nulls(const Frame& frame, const std::optional<std::vector<std::string>>& subset) {
  const std::vector<std::size_t> positions = resolve_subset(frame, subset, "drop_nulls subset cannot be empty");
  // Only columns that hold a null at all need a look per row.
  std::vector<const std::vector<bool>*> masks;
  for (std::size_t position : positions) {
    const std::vector<bool>& mask = frame.column(position).null_mask();
    if (has_nulls(mask)) masks.push_back(&mask);
  }
  RowList rows;
  rows.reserve(frame.num_rows());
  for (uint64_t r = 0; r < frame.num_rows(); ++r) {
    bool has_null = false;
    for (const std::vector<bool>* mask : masks) {
      if ((*mask)[r]) {
        has_null = true;
        break;
      }
    }
    if (!has_null) rows.push_back(r);
  }
  return gather_frame(frame, rows);
}

Frame drop_duplicates(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                      const std::string& keep) {
  const std::vector<std::size_t> positions =
      resolve_subset(frame, subset, "drop_duplicates subset cannot be empty");
  const Keep mode = parse_keep(keep);
  if (frame.num_cols() == 0) return frame.clone();
  if (frame.num_rows() == 0) return gather_frame(frame, RowList());
  return gather_frame(frame, surviving_rows(group_rows(frame, positions), mode));
}

}  // namespace tulmo
