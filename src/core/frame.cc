/*
 * Builds and queries a table of columns that must all have the same row count. Constructors taking
 * columns check every length and then build the name-to-position index that lookups by name go
 * through, while add_column keeps both up to date one column at a time. Cloning and column
 * selection share payloads with the source until a write, whereas row selection copies the cells.
 * Each of these derives a new frame through the checking constructor, so its lengths and index are
 * established afresh.
 */
#include "core/frame.h"

#include <stdexcept>

namespace tulmo {

// The count is fixed even at 0, so the first added column is checked against n instead of setting
// it.
Frame::Frame(uint64_t n) : row_count_(n), row_count_fixed_(true) {}

// columns_ is declared before row_count_, so it is already filled when front() is read here;
// reordering the members would break this.
Frame::Frame(std::vector<Column> columns)
    : columns_(std::move(columns)),
      row_count_(columns_.empty() ? 0 : columns_.front().size()),
      row_count_fixed_(true) {
  validate_all_and_index();
}

Frame::Frame(uint64_t n, std::vector<Column> columns)
    : columns_(std::move(columns)), row_count_(n), row_count_fixed_(true) {
  validate_all_and_index();
}

void Frame::validate_all_and_index() {
  for (const Column& column : columns_) validate_column_size(column);
  rebuild_index();
}

void Frame::validate_column_size(const Column& column) const {
  if (column.size() != row_count_) {
    throw std::invalid_argument("Column '" + column.name() + "' has row count " +
                                std::to_string(column.size()) + "; expected " +
                                std::to_string(row_count_));
  }
}

// A repeated name is not refused here: the later position overwrites the earlier one, and the
// earlier column stays reachable by position only.
void Frame::rebuild_index() {
  name_index_.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) name_index_[columns_[i].name()] = i;
}

std::vector<std::string> Frame::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const Column& column : columns_) names.push_back(column.name());
  return names;
}

std::unordered_map<std::string, std::string> Frame::dtypes() const {
  std::unordered_map<std::string, std::string> result;
  for (const Column& column : columns_) result[column.name()] = dtype_name(column.dtype());
  return result;
}

uint64_t Frame::memory_usage() const {
  uint64_t bytes = sizeof(Frame);
  for (const Column& column : columns_) bytes += column.memory_usage();
  return bytes;
}

const Column& Frame::column(uint64_t i) const {
  if (i >= columns_.size()) throw std::out_of_range("Column index out of range");
  return columns_[i];
}

// Writes through the reference do not refresh name_index_ or row_count_, so callers must keep the
// column's name and length.
Column& Frame::column_mut(uint64_t i) {
  if (i >= columns_.size()) throw std::out_of_range("Column index out of range");
  return columns_[i];
}

uint64_t Frame::column_index(const std::string& name) const {
  auto it = name_index_.find(name);
  if (it == name_index_.end()) throw std::out_of_range("Column not found: " + name);
  return it->second;
}

const Column& Frame::column(const std::string& name) const { return columns_[column_index(name)]; }

// Both checks come before any change, so a refused column leaves the frame as it was.
void Frame::add_column(Column column) {
  if (has_column(column.name())) {
    throw std::invalid_argument("Column '" + column.name() +
                                "' already exists in Frame. Drop or rename it before adding.");
  }
  if (row_count_fixed_) {
    validate_column_size(column);
  } else {
    row_count_ = column.size();
    row_count_fixed_ = true;
  }
  // Must precede the push: size() is still the new column's position, and its name has not been
  // moved away yet.
  name_index_[column.name()] = columns_.size();
  columns_.push_back(std::move(column));
}

Frame Frame::clone() const {
  std::vector<Column> copies;
  copies.reserve(columns_.size());
  for (const Column& column : columns_) copies.push_back(column.clone());
  return Frame(row_count_, std::move(copies));
}

// An unknown name throws from column_index; an empty list still keeps the row count.
Frame Frame::select_columns(const std::vector<std::string>& names) const {
  std::vector<Column> copies;
  copies.reserve(names.size());
  for (const std::string& name : names) copies.push_back(column(name).clone());
  return Frame(row_count_, std::move(copies));
}

namespace {

template <typename T>
Column slice_values(const Column& source, uint64_t start, uint64_t len, std::vector<bool> null_mask) {
  const auto& values = source.values<T>();
  return Column(source.name(), source.dtype(), ValueVector<T>(values.begin() + start, values.begin() + start + len),
                std::move(null_mask));
}

// Rows [start, start + len) of one column, copied in one typed loop.
Column slice_rows(const Column& source, uint64_t start, uint64_t len) {
  // Covers the default case too, which reads no typed values that would check it.
  source.assert_type_consistency();
  const auto& mask = source.null_mask();
  std::vector<bool> null_mask(mask.begin() + start, mask.begin() + start + len);
  switch (source.dtype()) {
    case DType::STRING: {
      const PackedTexts& texts = source.texts();
      PackedTexts out;
      out.append_range(texts, start, start + len);
      return Column(source.name(), std::move(out), std::move(null_mask));
    }
    case DType::INT64: return slice_values<int64_t>(source, start, len, std::move(null_mask));
    case DType::FLOAT64: return slice_values<double>(source, start, len, std::move(null_mask));
    case DType::BOOL: return slice_values<bool>(source, start, len, std::move(null_mask));
    // No values to copy: the mask alone carries the row count.
    default: return Column(source.name(), source.dtype(), std::monostate(), std::move(null_mask));
  }
}

}  // namespace

Frame Frame::select_rows(uint64_t start, uint64_t count) const {
  if (start > row_count_) throw std::out_of_range("Row start index out of range");
  // Subtracting first avoids the wrap that start + count could suffer: with 10 rows, start 7 and
  // count 5 give min(3, 5) = 3, and start 10 gives 0.
  const uint64_t len = std::min(row_count_ - start, count);
  std::vector<Column> result;
  result.reserve(columns_.size());
  for (const Column& source : columns_) result.push_back(slice_rows(source, start, len));
  return Frame(len, std::move(result));
}

}  // namespace tulmo
