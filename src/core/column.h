// Typed, nullable column storage: the value vocabulary of the whole engine.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tulmo {

enum class DType : int32_t {
  STRING = 0,
  INT64 = 1,
  FLOAT64 = 2,
  BOOL = 3,
  NULL_TYPE = 4,
};

// Canonical text of a type ("string", "int64", ...); "unknown" outside the enumeration.
const char* dtype_name(DType dtype);

// One cell. The alternative order is part of the type: code switches on index().
using CellValue = std::variant<std::monostate, std::string, int64_t, double, bool>;

// A column's storage; the alternative for a dtype is its value plus one (NULL_TYPE: index 0).
using ColumnData = std::variant<std::monostate, std::vector<std::string>, std::vector<int64_t>,
                                std::vector<double>, std::vector<bool>>;

class Column {
 public:
  Column() = default;
  Column(std::string name, DType dtype);
  // Takes ready storage as is; neither type nor lengths are checked here.
  Column(std::string name, DType dtype, ColumnData data, std::vector<bool> null_mask);

  const std::string& name() const { return name_; }
  DType dtype() const { return dtype_; }
  uint64_t size() const { return null_mask_.size(); }

  // Throws std::out_of_range "Column index out of range" past the end.
  bool is_null(uint64_t i) const;
  // Checks consistency first, then the index; a null row gives std::monostate.
  CellValue at(uint64_t i) const;

  // Appends one row, converting the value to the storage type (text into a typed column stores its zero).
  void push_back(const CellValue& value);
  void push_null();

  void set_name(std::string name) { name_ = std::move(name); }
  void set_dtype(DType dtype) { dtype_ = dtype; }
  void reserve(uint64_t n);

  const ColumnData& data() const;
  const std::vector<bool>& null_mask() const { return null_mask_; }

  Column clone() const;
  // Hands data and mask to the result; this column keeps name and dtype and is left empty.
  Column move_clone();

  // std::logic_error when the storage alternative is not the dtype's.
  void assert_type_consistency() const;
  uint64_t memory_usage() const;

 private:
  std::string name_;
  DType dtype_ = DType::NULL_TYPE;
  ColumnData data_;
  std::vector<bool> null_mask_;
};

// The storage alternative index of a dtype (0 for NULL_TYPE and values outside the enumeration).
std::size_t storage_index(DType dtype);
// An empty storage vector of the dtype's alternative.
ColumnData empty_storage(DType dtype);

}  // namespace tulmo
