#include "ops/row_filters.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "ops/column_build.h"
#include "ops/value_codes.h"

namespace tulmo {

namespace {

using RowList = std::vector<uint64_t>;

// Row r's slot of the result: the value, or the type's default for a null row.
template <typename T>
std::vector<T> gather_values(const std::vector<T>& values, const std::vector<bool>& mask, bool any_null,
                             const RowList& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  if (any_null) {
    for (uint64_t r : rows) out.push_back(mask[r] ? T() : T(values[r]));
  } else {
    for (uint64_t r : rows) out.push_back(values[r]);
  }
  return out;
}

// Texts: the byte count of the surviving cells first, so both buffers are reserved exactly and the
// bytes are copied once.
PackedTexts gather_texts(const PackedTexts& texts, const std::vector<bool>& mask, bool any_null,
                         const RowList& rows) {
  const std::vector<int64_t>& offsets = texts.offsets();
  uint64_t bytes = 0;
  for (uint64_t r : rows) {
    if (!(any_null && mask[r])) bytes += static_cast<uint64_t>(offsets[r + 1] - offsets[r]);
  }
  PackedTexts out;
  out.reserve(rows.size(), bytes);
  for (uint64_t r : rows) {
    if (any_null && mask[r]) {
      out.push_empty();
    } else {
      out.push_back(texts[r]);
    }
  }
  return out;
}

std::vector<bool> gather_mask(const std::vector<bool>& mask, bool any_null, const RowList& rows) {
  std::vector<bool> out(rows.size(), false);
  if (!any_null) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (mask[rows[i]]) out[i] = true;
  }
  return out;
}

// The given rows (ascending) of source as a new column; null rows stay null with the default slot.
// When every row survives the result shares the source's payload.
Column gather_rows(const Column& source, const RowList& rows) {
  if (rows.size() == source.size()) {
    source.assert_type_consistency();
    return source.clone();
  }
  const std::vector<bool>& mask = source.null_mask();
  const bool any_null = has_nulls(mask);
  return visit_storage(source, [&](const auto& values) {
    using Storage = std::decay_t<decltype(values)>;
    std::vector<bool> out_mask = gather_mask(mask, any_null, rows);
    if constexpr (is_null_storage<Storage>) {
      return Column(source.name(), source.dtype(), std::monostate(), std::move(out_mask));
    } else if constexpr (std::is_same_v<Storage, PackedTexts>) {
      return Column(source.name(), gather_texts(values, mask, any_null, rows), std::move(out_mask));
    } else {
      return Column(source.name(), source.dtype(), gather_values(values, mask, any_null, rows), std::move(out_mask));
    }
  });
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

constexpr uint64_t kLookahead = 16;  // rows between a slot's prefetch and its lookup

// Folds one column into every row's hash: h ^= 0x9e3779b9 + (h << 6) + (h >> 2), plus the
// value's hash term for a present cell.
template <typename HashOfRow>
void fold_row_hashes(std::vector<uint64_t>& hashes, HashOfRow value_hash_of_row, const std::vector<bool>& mask) {
  for (std::size_t r = 0; r < hashes.size(); ++r) {
    uint64_t& h = hashes[r];
    const uint64_t c = 0x9e3779b9ull + (h << 6) + (h >> 2);
    h ^= mask[r] ? c : c + value_hash_of_row(r);
  }
}

std::vector<uint64_t> row_hashes(const Frame& frame, const std::vector<std::size_t>& positions) {
  std::vector<uint64_t> hashes(frame.num_rows(), 0);
  for (std::size_t position : positions) {
    const Column& column = frame.column(position);
    visit_storage(column, [&](const auto& values) {
      if constexpr (is_null_storage<decltype(values)>) {
        fold_row_hashes(hashes, [](std::size_t) { return uint64_t{0}; }, column.null_mask());
      } else {
        fold_row_hashes(hashes, [&](std::size_t r) { return value_hash(values[r]); }, column.null_mask());
      }
    });
  }
  return hashes;
}

// Groups rows by equal row hash alone; rows_unlike_first then checks the cells.
RowGroups group_by_row_hash(const std::vector<uint64_t>& hashes) {
  RowGroups groups;
  groups.group_of.reserve(hashes.size());
  std::vector<uint64_t> group_hash;
  CodeTable table;
  for (std::size_t r = 0; r < hashes.size(); ++r) {
    if (r + kLookahead < hashes.size()) table.prefetch(hashes[r + kLookahead]);
    auto [group, added] = table.find_or_add(hashes[r], [&](uint32_t known) { return group_hash[known] == hashes[r]; });
    if (added) {
      group_hash.push_back(hashes[r]);
      groups.first_row.push_back(r);
    }
    groups.group_of.push_back(group);
  }
  return groups;
}

// Marks every row (not yet marked, not first of its group) for which same_as_first(group, row) fails.
template <typename SameAsFirst>
void mark_rows_unlike_first(const RowGroups& groups, SameAsFirst same_as_first, std::vector<char>& unlike) {
  for (std::size_t r = 0; r < groups.group_of.size(); ++r) {
    const uint32_t g = groups.group_of[r];
    if (groups.first_row[g] != r && !unlike[r] && !same_as_first(g, r)) unlike[r] = 1;
  }
}

// Compares one key column of every row with its group's first row. When repeated rows outnumber
// groups, the first rows' cells are copied out densely first, so the many comparisons stay in
// cache; otherwise the few comparisons read the first rows in place.
template <typename Storage>
void mark_column_mismatches(const Storage& values, const std::vector<bool>& mask, const RowGroups& groups,
                            std::vector<char>& unlike) {
  using T = cell_type<Storage>;
  const std::size_t num_groups = groups.first_row.size();
  if (2 * num_groups >= groups.group_of.size()) {
    mark_rows_unlike_first(groups, [&](uint32_t g, std::size_t r) {
      const uint64_t first = groups.first_row[g];
      if (mask[first] || mask[r]) return mask[first] == mask[r];
      return values_equal(values[first], values[r]);
    }, unlike);
    return;
  }
  ValueStore<T> firsts;
  std::vector<bool> first_null;
  first_null.reserve(num_groups);
  for (uint64_t first : groups.first_row) {
    first_null.push_back(mask[first]);
    if (mask[first]) {
      firsts.add(T());
    } else {
      firsts.add(values[first]);
    }
  }
  mark_rows_unlike_first(groups, [&](uint32_t g, std::size_t r) {
    if (first_null[g] || mask[r]) return first_null[g] == mask[r];
    return firsts.equals(g, values[r]);
  }, unlike);
}

// One flag per row: its key differs from the first row of its group although the hashes agree.
std::vector<char> rows_unlike_first(const Frame& frame, const std::vector<std::size_t>& positions,
                                    const RowGroups& groups) {
  std::vector<char> unlike(groups.group_of.size(), 0);
  for (std::size_t position : positions) {
    const Column& column = frame.column(position);
    visit_storage(column, [&](const auto& values) {
      // A NULL_TYPE column is null in every row and cannot tell rows apart.
      if constexpr (!is_null_storage<decltype(values)>) {
        mark_column_mismatches(values, column.null_mask(), groups, unlike);
      }
    });
  }
  return unlike;
}

bool keys_equal(const Frame& frame, const std::vector<std::size_t>& positions, uint64_t a, uint64_t b) {
  for (std::size_t position : positions) {
    const Column& column = frame.column(position);
    const std::vector<bool>& mask = column.null_mask();
    if (mask[a] || mask[b]) {
      if (mask[a] != mask[b]) return false;
      continue;
    }
    const bool same = visit_storage(column, [&](const auto& values) {
      if constexpr (is_null_storage<decltype(values)>) {
        return true;
      } else {
        return values_equal(values[a], values[b]);
      }
    });
    if (!same) return false;
  }
  return true;
}

// Rows whose key differs from their hash group's first row move to groups of their own, shared
// with the equal rows among them. The row hash lets a null meet a zero, so this is routine, but
// it only ever concerns the marked rows.
void split_unlike_rows(const Frame& frame, const std::vector<std::size_t>& positions, RowGroups& groups,
                       const std::vector<char>& unlike) {
  std::unordered_map<uint32_t, std::vector<uint32_t>> split_groups;  // hash group -> groups split off it
  for (std::size_t r = 0; r < unlike.size(); ++r) {
    if (!unlike[r]) continue;
    std::vector<uint32_t>& candidates = split_groups[groups.group_of[r]];
    auto match = std::find_if(candidates.begin(), candidates.end(), [&](uint32_t g) {
      return keys_equal(frame, positions, groups.first_row[g], r);
    });
    if (match != candidates.end()) {
      groups.group_of[r] = *match;
      continue;
    }
    const auto group = static_cast<uint32_t>(groups.first_row.size());
    groups.first_row.push_back(r);
    candidates.push_back(group);
    groups.group_of[r] = group;
  }
}

// Rows with equal keys share a row hash, so grouping by the hash alone and then checking every
// row against its group's first row, column by column, finds the groups; the check moves the few
// rows that only share the hash.
RowGroups group_rows(const Frame& frame, const std::vector<std::size_t>& positions) {
  RowGroups groups = group_by_row_hash(row_hashes(frame, positions));
  split_unlike_rows(frame, positions, groups, rows_unlike_first(frame, positions, groups));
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
