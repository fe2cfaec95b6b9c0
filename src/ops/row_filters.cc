#include "ops/row_filters.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "ops/column_build.h"
#include "ops/value_codes.h"

namespace tulmo {

namespace {

using RowList = std::vector<uint64_t>;

// The mask entries of the given rows (all clear when the mask has no set entry).
std::vector<bool> gather_mask(const std::vector<bool>& mask, bool any_null, const RowList& rows,
                              InterruptCheck& check) {
  std::vector<bool> out(rows.size(), false);
  if (!any_null) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    check.at_row(i);
    if (mask[rows[i]]) out[i] = true;
  }
  return out;
}

// The slots of the given rows; a null row's slot gets the type's default.
template <typename Values>
Values gather_values(const Values& values, const std::vector<bool>& out_mask, const RowList& rows,
                     InterruptCheck& check) {
  Values out;
  out.reserve(rows.size());
  for_row_blocks(rows.size(), check, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) out.push_back(values[rows[i]]);
  });
  for_each_set(out_mask, [&](std::size_t i) { out[i] = typename Values::value_type(); });
  return out;
}

// Texts: the byte count of the surviving cells first, so both buffers are reserved exactly and the
// bytes are copied once. A null row gets the empty text.
PackedTexts gather_texts(const PackedTexts& texts, const std::vector<bool>& out_mask, bool any_null,
                         const RowList& rows, InterruptCheck& check) {
  uint64_t bytes = 0;
  texts.visit_offsets([&](const auto& offsets) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      check.at_row(i);
      const uint64_t r = rows[i];
      if (!(any_null && out_mask[i])) bytes += static_cast<uint64_t>(offsets[r + 1] - offsets[r]);
    }
  });
  PackedTexts out;
  out.reserve(rows.size(), bytes);
  // Runs of consecutive present rows are copied in one step each.
  for (std::size_t i = 0, steps = 0; i < rows.size(); ++steps) {
    check.at_row(steps);
    if (any_null && out_mask[i]) {
      out.push_empty();
      ++i;
      continue;
    }
    std::size_t run_end = i + 1;
    while (run_end < rows.size() && rows[run_end] == rows[run_end - 1] + 1 && !(any_null && out_mask[run_end])) {
      ++run_end;
    }
    out.append_range(texts, rows[i], rows[run_end - 1] + 1);
    i = run_end;
  }
  return out;
}

// The given rows (ascending) of source as a new column; null rows stay null with the default slot.
// may_have_nulls is false where the caller knows none of the rows is null. When every row survives
// the result shares the source's payload.
Column gather_rows(const Column& source, const RowList& rows, bool may_have_nulls, InterruptCheck& check) {
  if (rows.size() == source.size()) {
    source.assert_type_consistency();
    return source.clone();
  }
  const std::vector<bool>& mask = source.null_mask();
  const bool any_null = may_have_nulls && has_nulls(mask);
  return visit_storage(source, [&](const auto& values) {
    using Storage = std::decay_t<decltype(values)>;
    std::vector<bool> out_mask = gather_mask(mask, any_null, rows, check);
    if constexpr (is_null_storage<Storage>) {
      return Column(source.name(), source.dtype(), std::monostate(), std::move(out_mask));
    } else if constexpr (std::is_same_v<Storage, PackedTexts>) {
      PackedTexts texts = gather_texts(values, out_mask, any_null, rows, check);
      return Column(source.name(), std::move(texts), std::move(out_mask));
    } else {
      auto gathered = gather_values(values, out_mask, rows, check);
      return Column(source.name(), source.dtype(), std::move(gathered), std::move(out_mask));
    }
  });
}

// null_free: per column, whether the surviving rows are known to hold no null there.
Frame gather_frame(const Frame& frame, const RowList& rows, const std::vector<bool>& null_free, InterruptCheck& check) {
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (std::size_t i = 0; i < frame.num_cols(); ++i) {
    columns.push_back(gather_rows(frame.column(i), rows, !null_free[i], check));
  }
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

constexpr std::size_t kLookahead = 16;  // rows between a hash slot's prefetch and its lookup

// Rows grouped by equal keys; groups are numbered in order of their first row.
struct RowGroups {
  std::vector<uint32_t> group_of;   // per row
  std::vector<uint64_t> first_row;  // per group
};

// Groups rows by their integer key. Keys below key_count; where they are few a table indexed by key
// finds the group, else a hash table.
RowGroups group_by_key(const PooledVector<int64_t>& keys, uint64_t key_count, InterruptCheck& check) {
  constexpr uint32_t kNoGroup = std::numeric_limits<uint32_t>::max();
  RowGroups groups;
  groups.group_of = reserved_vector<uint32_t>(keys.size());
  auto add_group = [&](std::size_t r) {
    groups.first_row.push_back(r);
    return static_cast<uint32_t>(groups.first_row.size() - 1);
  };
  if (key_count <= 2 * keys.size() + 1024) {
    std::vector<uint32_t> group_of_key(key_count, kNoGroup);
    for (std::size_t r = 0; r < keys.size(); ++r) {
      check.at_row(r);
      uint32_t& group = group_of_key[static_cast<uint64_t>(keys[r])];
      if (group == kNoGroup) group = add_group(r);
      groups.group_of.push_back(group);
    }
    return groups;
  }
  CodeTable table;
  std::vector<int64_t> group_key;  // dense, so a probe reads one place
  for (std::size_t r = 0; r < keys.size(); ++r) {
    check.at_row(r);
    if (r + kLookahead < keys.size()) table.prefetch(static_cast<uint64_t>(keys[r + kLookahead]));
    auto [group, added] =
        table.find_or_add(static_cast<uint64_t>(keys[r]), [&](uint32_t g) { return group_key[g] == keys[r]; });
    if (added) {
      add_group(r);
      group_key.push_back(keys[r]);
    }
    groups.group_of.push_back(group);
  }
  return groups;
}

// Columns whose cells make up the row key.
using KeyColumns = std::vector<const Column*>;

// Folds one column into every row's hash: h ^= 0x9e3779b9 + (h << 6) + (h >> 2), plus the
// value's hash term for a present cell.
template <typename HashOfRow>
void fold_row_hashes(std::vector<uint64_t>& hashes, HashOfRow value_hash_of_row, const std::vector<bool>& mask,
                     InterruptCheck& check) {
  for (std::size_t r = 0; r < hashes.size(); ++r) {
    check.at_row(r);
    uint64_t& h = hashes[r];
    const uint64_t c = 0x9e3779b9ull + (h << 6) + (h >> 2);
    h ^= mask[r] ? c : c + value_hash_of_row(r);
  }
}

std::vector<uint64_t> row_hashes(const KeyColumns& columns, uint64_t num_rows, InterruptCheck& check) {
  std::vector<uint64_t> hashes(num_rows, 0);
  for (const Column* key_column : columns) {
    const Column& column = *key_column;
    visit_storage(column, [&](const auto& values) {
      if constexpr (is_null_storage<decltype(values)>) {
        fold_row_hashes(hashes, [](std::size_t) { return uint64_t{0}; }, column.null_mask(), check);
      } else {
        fold_row_hashes(hashes, [&](std::size_t r) { return value_hash(values[r]); }, column.null_mask(), check);
      }
    });
  }
  return hashes;
}

// Groups rows by equal row hash alone; rows_unlike_first then checks the cells.
RowGroups group_by_hash(const std::vector<uint64_t>& hashes, InterruptCheck& check) {
  RowGroups groups;
  groups.group_of.reserve(hashes.size());
  std::vector<uint64_t> group_hash;
  CodeTable table;
  for (std::size_t r = 0; r < hashes.size(); ++r) {
    check.at_row(r);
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
void mark_rows_unlike_first(const RowGroups& groups, SameAsFirst same_as_first, std::vector<char>& unlike,
                            InterruptCheck& check) {
  for (std::size_t r = 0; r < groups.group_of.size(); ++r) {
    check.at_row(r);
    const uint32_t g = groups.group_of[r];
    if (groups.first_row[g] != r && !unlike[r] && !same_as_first(g, r)) unlike[r] = 1;
  }
}

// Compares one key column of every row with its group's first row. When repeated rows outnumber
// groups, the first rows' cells are copied out densely first, so the many comparisons stay in
// cache; otherwise the few comparisons read the first rows in place.
template <typename Storage>
void mark_column_mismatches(const Storage& values, const std::vector<bool>& mask, const RowGroups& groups,
                            std::vector<char>& unlike, InterruptCheck& check) {
  using T = cell_type<Storage>;
  const std::size_t num_groups = groups.first_row.size();
  if (2 * num_groups >= groups.group_of.size()) {
    mark_rows_unlike_first(groups, [&](uint32_t g, std::size_t r) {
      const uint64_t first = groups.first_row[g];
      if (mask[first] || mask[r]) return mask[first] == mask[r];
      return values_equal(values[first], values[r]);
    }, unlike, check);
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
  }, unlike, check);
}

// One flag per row: its key differs from the first row of its group although the hashes agree.
std::vector<char> rows_unlike_first(const KeyColumns& columns, const RowGroups& groups, InterruptCheck& check) {
  std::vector<char> unlike(groups.group_of.size(), 0);
  for (const Column* key_column : columns) {
    const Column& column = *key_column;
    visit_storage(column, [&](const auto& values) {
      // A NULL_TYPE column is null in every row and cannot tell rows apart.
      if constexpr (!is_null_storage<decltype(values)>) {
        mark_column_mismatches(values, column.null_mask(), groups, unlike, check);
      }
    });
  }
  return unlike;
}

bool keys_equal(const KeyColumns& columns, uint64_t a, uint64_t b) {
  for (const Column* key_column : columns) {
    const Column& column = *key_column;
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
void split_unlike_rows(const KeyColumns& columns, RowGroups& groups, const std::vector<char>& unlike,
                       InterruptCheck& check) {
  std::unordered_map<uint32_t, std::vector<uint32_t>> split_groups;  // hash group -> groups split off it
  for (std::size_t r = 0; r < unlike.size(); ++r) {
    check.at_row(r);
    if (!unlike[r]) continue;
    std::vector<uint32_t>& candidates = split_groups[groups.group_of[r]];
    auto match = std::find_if(candidates.begin(), candidates.end(), [&](uint32_t g) {
      return keys_equal(columns, groups.first_row[g], r);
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
RowGroups group_by_row_hash(const KeyColumns& columns, uint64_t num_rows, InterruptCheck& check) {
  RowGroups groups = group_by_hash(row_hashes(columns, num_rows, check), check);
  split_unlike_rows(columns, groups, rows_unlike_first(columns, groups, check), check);
  return groups;
}

// Integer row keys: the mixed-radix number of each row's value codes in the coded columns, so equal
// keys mean equal cells there with nothing compared again. Before the number would overflow, the
// keys so far are renumbered densely. A column with more distinct values than max_distinct is not
// coded (coding it would cost more than hashing it) and is left in `uncoded`.
struct CodedKeys {
  PooledVector<int64_t> keys;
  uint64_t key_count = 1;  // every key is below it
  KeyColumns uncoded;
};

CodedKeys coded_keys(const KeyColumns& columns, uint64_t num_rows, uint64_t max_distinct, InterruptCheck& check) {
  CodedKeys coded{PooledVector<int64_t>(num_rows, 0), 1, {}};
  PooledVector<int64_t>& keys = coded.keys;
  for (const Column* column : columns) {
    const std::optional<ValueCodes> codes = encode_values_within(*column, max_distinct, check);
    if (!codes) {
      coded.uncoded.push_back(column);
      continue;
    }
    const uint64_t radix = codes->first_row.size() + 1;  // the null code too
    if (coded.key_count > std::numeric_limits<uint64_t>::max() / radix) {
      const RowGroups groups = group_by_key(keys, coded.key_count, check);
      std::copy(groups.group_of.begin(), groups.group_of.end(), keys.begin());
      coded.key_count = groups.first_row.size();
    }
    for (std::size_t r = 0; r < keys.size(); ++r) {
      check.at_row(r);
      keys[r] = static_cast<int64_t>(static_cast<uint64_t>(keys[r]) * radix + codes->code_of_row[r]);
    }
    coded.key_count *= radix;
  }
  return coded;
}

// Coding a column pays while its code table stays in cache.
constexpr uint64_t kMaxCodedDistinct = 4096;

// Columns with few distinct values are coded into one integer key; columns with many (where coding
// would cost a large table per column) join that key in a row hash whose groups are then checked
// cell by cell.
RowGroups group_rows(const Frame& frame, const std::vector<std::size_t>& positions, InterruptCheck& check) {
  const uint64_t num_rows = frame.num_rows();
  KeyColumns columns;
  for (std::size_t position : positions) columns.push_back(&frame.column(position));
  CodedKeys coded = coded_keys(columns, num_rows, kMaxCodedDistinct, check);
  if (coded.uncoded.empty()) return group_by_key(coded.keys, coded.key_count, check);
  const Column key_column("", DType::INT64, std::move(coded.keys), std::vector<bool>(num_rows, false));
  if (coded.key_count > 1) coded.uncoded.push_back(&key_column);
  return group_by_row_hash(coded.uncoded, num_rows, check);
}

enum class Keep { FIRST, LAST, NONE };

Keep parse_keep(const std::string& keep) {
  if (keep == "first") return Keep::FIRST;
  if (keep == "last") return Keep::LAST;
  if (keep == "none") return Keep::NONE;
  throw std::invalid_argument("keep must be 'first', 'last', or 'none'");
}

// The row of each group that survives (kNoRow: none does), then the survivors in row order.
RowList surviving_rows(const RowGroups& groups, Keep keep, InterruptCheck& check) {
  constexpr uint64_t kNoRow = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> survivor = groups.first_row;
  const uint64_t num_rows = groups.group_of.size();
  check();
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
  check();
  for (uint64_t r = 0; r < num_rows; ++r) {
    if (survivor[groups.group_of[r]] == r) rows.push_back(r);
  }
  return rows;
}

// Rows without a set entry in any of the masks, read 64 rows at a time.
RowList rows_without_nulls(const std::vector<const std::vector<bool>*>& masks, uint64_t num_rows,
                           InterruptCheck& check) {
  RowList rows = reserved_vector<uint64_t>(num_rows);
  for (std::size_t w = 0; w < (num_rows + 63) / 64; ++w) {
    check.at_row(64 * w);
    uint64_t nulls = 0;
    for (const std::vector<bool>* mask : masks) nulls |= mask_word(*mask, w);
    const uint64_t first = 64 * w, count = std::min<uint64_t>(64, num_rows - first);
    for (uint64_t k = 0; k < count; ++k) {
      if (((nulls >> k) & 1) == 0) rows.push_back(first + k);
    }
  }
  return rows;
}

}  // namespace

Frame drop_nulls(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                 const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<std::size_t> positions = resolve_subset(frame, subset, "drop_nulls subset cannot be empty");
  // Only columns that hold a null at all need a look per row; the survivors have none in any selected column.
  std::vector<const std::vector<bool>*> masks;
  std::vector<bool> null_free(frame.num_cols(), false);
  for (std::size_t position : positions) {
    const std::vector<bool>& mask = frame.column(position).null_mask();
    if (has_nulls(mask)) masks.push_back(&mask);
    null_free[position] = true;
  }
  return gather_frame(frame, rows_without_nulls(masks, frame.num_rows(), check), null_free, check);
}

Frame drop_duplicates(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                      const std::string& keep, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<std::size_t> positions =
      resolve_subset(frame, subset, "drop_duplicates subset cannot be empty");
  const Keep mode = parse_keep(keep);
  if (frame.num_cols() == 0) return frame.clone();
  const std::vector<bool> null_free(frame.num_cols(), false);  // duplicates of nulls survive too
  if (frame.num_rows() == 0) return gather_frame(frame, RowList(), null_free, check);
  return gather_frame(frame, surviving_rows(group_rows(frame, positions, check), mode, check), null_free, check);
}

std::vector<uint64_t> key_hashes(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                                 const InterruptPoll& poll) {
  InterruptCheck check(poll);
  KeyColumns columns;
  for (std::size_t position : resolve_subset(frame, subset, "key_hashes subset cannot be empty")) {
    columns.push_back(&frame.column(position));
  }
  return row_hashes(columns, frame.num_rows(), check);
}

}  // namespace tulmo
