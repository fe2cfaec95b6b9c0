// An ordered set of equal-length columns with a name index and a fixed row count.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/summary.h"

namespace tulmo {

class Frame {
 public:
  // No columns, row count not fixed until the first add_column.
  Frame() = default;
  // No columns, row count fixed at n.
  explicit Frame(uint64_t n);
  // Row count from the first column (0 if none); every column is checked against it.
  explicit Frame(std::vector<Column> columns);
  // Row count n; every column is checked against it.
  Frame(uint64_t n, std::vector<Column> columns);

  std::pair<uint64_t, uint64_t> shape() const { return {num_rows(), num_cols()}; }
  uint64_t num_rows() const { return row_count_; }
  uint64_t num_cols() const { return columns_.size(); }
  std::vector<std::string> column_names() const;
  // Name to canonical type text; where names repeat the last column wins.
  std::unordered_map<std::string, std::string> dtypes() const;
  uint64_t memory_usage() const;

  // std::out_of_range "Column index out of range" / "Column not found: " + name.
  const Column& column(uint64_t i) const;
  Column& column_mut(uint64_t i);
  const Column& column(const std::string& name) const;
  bool has_column(const std::string& name) const { return name_index_.count(name) != 0; }
  uint64_t column_index(const std::string& name) const;

  // Refuses a name already present, and a size that differs from a fixed row count.
  void add_column(Column column);
  const std::vector<Column>& columns() const { return columns_; }

  Frame clone() const;
  Frame select_columns(const std::vector<std::string>& names) const;
  // Rows [start, start + count) clamped to the end; start past the row count throws.
  Frame select_rows(uint64_t start, uint64_t count) const;

  FrameSummary describe() const;

  void validate_column_size(const Column& column) const;

 private:
  void validate_all_and_index();
  void rebuild_index();

  std::vector<Column> columns_;
  std::unordered_map<std::string, std::size_t> name_index_;
  uint64_t row_count_ = 0;
  bool row_count_fixed_ = false;
};

}  // namespace tulmo
