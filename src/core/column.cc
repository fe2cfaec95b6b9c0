#include "core/column.h"

#include "core/text_format.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tulmo {

namespace {

bool is_valid_dtype(DType dtype) {
  auto v = static_cast<int32_t>(dtype);
  return v >= 0 && v <= 4;
}

// Saturating double -> int64 conversion: truncation toward zero, NaN gives 0.
int64_t saturating_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

std::string double_to_text(double x) {
  if (std::isnan(x)) return "nan";
  return format_fixed6(x);
}

// Converts a present cell to the storage element type T of a column.
template <typename T>
T convert_cell(const CellValue& value);

template <>
std::string convert_cell<std::string>(const CellValue& v) {
  switch (v.index()) {
    case 1: return std::get<std::string>(v);
    case 2: return std::to_string(std::get<int64_t>(v));
    case 3: return double_to_text(std::get<double>(v));
    case 4: return std::get<bool>(v) ? "true" : "false";
    default: return std::string();
  }
}

template <>
int64_t convert_cell<int64_t>(const CellValue& v) {
  switch (v.index()) {
    case 2: return std::get<int64_t>(v);
    case 3: return saturating_int64(std::get<double>(v));
    case 4: return std::get<bool>(v) ? 1 : 0;
    default: return 0;
  }
}

template <>
double convert_cell<double>(const CellValue& v) {
  switch (v.index()) {
    case 2: return static_cast<double>(std::get<int64_t>(v));
    case 3: return std::get<double>(v);
    case 4: return std::get<bool>(v) ? 1.0 : 0.0;
    default: return 0.0;
  }
}

template <>
bool convert_cell<bool>(const CellValue& v) {
  switch (v.index()) {
    case 2: return std::get<int64_t>(v) != 0;
    case 3: return !(std::get<double>(v) == 0.0);
    case 4: return std::get<bool>(v);
    default: return false;
  }
}

}  // namespace

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::STRING: return "string";
    case DType::INT64: return "int64";
    case DType::FLOAT64: return "float64";
    case DType::BOOL: return "bool";
    case DType::NULL_TYPE: return "null";
  }
  return "unknown";
}

std::size_t storage_index(DType dtype) {
  switch (dtype) {
    case DType::STRING: return 1;
    case DType::INT64: return 2;
    case DType::FLOAT64: return 3;
    case DType::BOOL: return 4;
    default: return 0;
  }
}

ColumnData empty_storage(DType dtype) {
  switch (dtype) {
    case DType::STRING: return std::vector<std::string>();
    case DType::INT64: return std::vector<int64_t>();
    case DType::FLOAT64: return std::vector<double>();
    case DType::BOOL: return std::vector<bool>();
    default: return std::monostate();
  }
}

Column::Column(std::string name, DType dtype)
    : name_(std::move(name)), dtype_(dtype), data_(empty_storage(dtype)) {}

Column::Column(std::string name, DType dtype, ColumnData data, std::vector<bool> null_mask)
    : name_(std::move(name)), dtype_(dtype), data_(std::move(data)), null_mask_(std::move(null_mask)) {}

void Column::assert_type_consistency() const {
  if (!is_valid_dtype(dtype_) || data_.index() != storage_index(dtype_)) {
    throw std::logic_error("Column type inconsistency: dtype does not match data variant");
  }
}

bool Column::is_null(uint64_t i) const {
  if (i >= size()) throw std::out_of_range("Column index out of range");
  return null_mask_[i];
}

CellValue Column::at(uint64_t i) const {
  assert_type_consistency();
  if (i >= size()) throw std::out_of_range("Column index out of range");
  if (null_mask_[i]) return std::monostate();
  return std::visit(
      [i](const auto& values) -> CellValue {
        using V = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return std::monostate();
        } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
          return static_cast<bool>(values[i]);
        } else {
          return values[i];
        }
      },
      data_);
}

void Column::push_back(const CellValue& value) {
  assert_type_consistency();
  const bool is_null_value = value.index() == 0;
  if (dtype_ == DType::NULL_TYPE && !is_null_value) {
    throw std::invalid_argument("Cannot push non-null value into a NULL_TYPE column");
  }
  std::visit(
      [&](auto& values) {
        using V = std::decay_t<decltype(values)>;
        if constexpr (!std::is_same_v<V, std::monostate>) {
          using T = typename V::value_type;
          values.push_back(is_null_value ? T() : convert_cell<T>(value));
        }
      },
      data_);
  null_mask_.push_back(is_null_value);
}

void Column::push_null() { push_back(CellValue()); }

void Column::reserve(uint64_t n) {
  null_mask_.reserve(n);
  std::visit(
      [n](auto& values) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) values.reserve(n);
      },
      data_);
}

const ColumnData& Column::data() const {
  assert_type_consistency();
  return data_;
}

Column Column::clone() const {
  assert_type_consistency();
  return Column(name_, dtype_, data_, null_mask_);
}

Column Column::move_clone() {
  assert_type_consistency();
  Column result(name_, dtype_, std::move(data_), std::move(null_mask_));
  data_ = empty_storage(dtype_);
  null_mask_ = std::vector<bool>();
  return result;
}

uint64_t Column::memory_usage() const {
  assert_type_consistency();
  uint64_t bytes = sizeof(Column) + name_.capacity() + null_mask_.capacity() / 8;
  std::visit(
      [&bytes](const auto& values) {
        using V = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          bytes += values.capacity() * sizeof(std::string);
          for (const auto& s : values) bytes += s.capacity();
        } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
          bytes += values.capacity() / 8;
        } else if constexpr (!std::is_same_v<V, std::monostate>) {
          bytes += values.capacity() * 8;
        }
      },
      data_);
  return bytes;
}

}  // namespace tulmo
