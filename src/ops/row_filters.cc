#include "ops/row_filters.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "ops/column_build.h"

namespace tulmo {

namespace {

using RowList = std::vector<uint64_t>;

template <typename T>
std::vector<T> gather_values(const std::vector<T>& values, const std::vector<bool>& mask, const RowList& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (uint64_t r : rows) out.push_back(mask[r] ? T() : values[r]);
  return out;
}

// The given rows (ascending) of source as a new column; null rows stay null with the default slot.
Column gather_rows(const Column& source, const RowList& rows) {
  if (rows.empty()) return Column(source.name(), source.dtype());
  const std::vector<bool>& mask = source.null_mask();
  ColumnData data = std::visit(
      [&](const auto& values) -> ColumnData {
        if constexpr (std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
          return std::monostate();
        } else {
          return gather_values(values, mask, rows);
        }
      },
      source.data());
  std::vector<bool> out_mask;
  out_mask.reserve(rows.size());
  for (uint64_t r : rows) out_mask.push_back(mask[r]);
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

// ---- Row keys: hashing and equality over the selected columns' typed storage ----

constexpr uint64_t kNanHash = 0xFFFFFFFFDEADBEEFull;

uint64_t value_hash(const std::string& v) { return std::hash<std::string_view>()(v); }
uint64_t value_hash(int64_t v) { return static_cast<uint64_t>(v); }
uint64_t value_hash(bool v) { return v ? 1 : 0; }
uint64_t value_hash(double v) {
  if (std::isnan(v)) return kNanHash;
  if (v == 0.0) return 0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

template <typename T>
bool values_equal(const T& a, const T& b) {
  return a == b;
}
template <>
bool values_equal<double>(const double& a, const double& b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

class RowKeys {
 public:
  RowKeys(const Frame& frame, const std::vector<std::size_t>& positions) : hashes_(frame.num_rows(), 0) {
    for (std::size_t position : positions) {
      const Column& column = frame.column(position);
      key_columns_.push_back({&column.null_mask(), &column.data()});
      mix_column(key_columns_.back());
    }
  }

  uint64_t hash(uint64_t r) const { return hashes_[r]; }

  bool equal(uint64_t a, uint64_t b) const {
    for (const KeyColumn& column : key_columns_) {
      const bool null_a = (*column.mask)[a], null_b = (*column.mask)[b];
      if (null_a || null_b) {
        if (null_a != null_b) return false;
        continue;
      }
      const bool same = std::visit(
          [a, b](const auto& values) {
            using V = std::decay_t<decltype(values)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              return true;
            } else {
              using T = typename V::value_type;
              return values_equal<T>(values[a], values[b]);
            }
          },
          *column.data);
      if (!same) return false;
    }
    return true;
  }

 private:
  struct KeyColumn {
    const std::vector<bool>* mask;
    const ColumnData* data;
  };

  // Folds one column into every row's hash: h ^= 0x9e3779b9 + (h << 6) + (h >> 2) [+ value].
  void mix_column(const KeyColumn& column) {
    const std::vector<bool>& mask = *column.mask;
    std::visit(
        [&](const auto& values) {
          using V = std::decay_t<decltype(values)>;
          for (std::size_t r = 0; r < hashes_.size(); ++r) {
            uint64_t& h = hashes_[r];
            const uint64_t c = 0x9e3779b9ull + (h << 6) + (h >> 2);
            if constexpr (std::is_same_v<V, std::monostate>) {
              h ^= c;
            } else {
              h ^= mask[r] ? c : c + value_hash(values[r]);
            }
          }
        },
        *column.data);
  }

  std::vector<KeyColumn> key_columns_;
  std::vector<uint64_t> hashes_;
};

// Rows grouped by equal keys; groups are numbered in order of their first row.
struct RowGroups {
  std::vector<uint64_t> group_of;   // per row
  std::vector<uint64_t> first_row;  // per group
};

// Open-addressing table of groups keyed by row hash; equal hashes are confirmed against the
// group's first row, so rows only meet rows of the same bucket chain.
class GroupTable {
 public:
  explicit GroupTable(const RowKeys& keys) : keys_(keys) { resize(10); }

  // The group of row r, created when no earlier row had an equal key.
  uint64_t find_or_add(uint64_t r, std::vector<uint64_t>& first_row) {
    const uint64_t h = keys_.hash(r);
    for (std::size_t i = bucket(h);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.group == kEmpty) {
        slot = {h, first_row.size()};
        first_row.push_back(r);
        if (first_row.size() * 2 > slots_.size()) grow();
        return first_row.size() - 1;
      }
      if (slot.hash == h && keys_.equal(first_row[slot.group], r)) return slot.group;
    }
  }

 private:
  static constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();
  struct Slot {
    uint64_t hash;
    uint64_t group;
  };

  // The row hash is a sum of small terms, so its low bits cluster; Fibonacci hashing spreads them.
  std::size_t bucket(uint64_t h) const { return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_); }

  void resize(unsigned bits) {
    slots_.assign(std::size_t{1} << bits, Slot{0, kEmpty});
    mask_ = slots_.size() - 1;
    shift_ = 64 - bits;
    bits_ = bits;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    resize(bits_ + 1);
    for (const Slot& slot : old) {
      if (slot.group == kEmpty) continue;
      std::size_t i = bucket(slot.hash);
      while (slots_[i].group != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  const RowKeys& keys_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  unsigned bits_ = 0;
};

RowGroups group_rows(const RowKeys& keys, uint64_t num_rows) {
  RowGroups groups;
  groups.group_of.reserve(num_rows);
  GroupTable table(keys);
  for (uint64_t r = 0; r < num_rows; ++r) groups.group_of.push_back(table.find_or_add(r, groups.first_row));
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
  std::vector<const std::vector<bool>*> masks;
  masks.reserve(positions.size());
  for (std::size_t position : positions) masks.push_back(&frame.column(position).null_mask());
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
  const RowKeys keys(frame, positions);
  return gather_frame(frame, surviving_rows(group_rows(keys, frame.num_rows()), mode));
}

}  // namespace tulmo
