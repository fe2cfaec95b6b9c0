// Typed, nullable column storage: the value vocabulary of the whole engine.
//
// A Column is a name, a dtype and a handle to a payload (values and null mask). Copies of a
// Column, clone() and copies of a Frame share the payload; the first write through any of them
// to a shared payload copies it first (copy on write), so a write never shows through another
// copy. Text cells live packed in one byte buffer (PackedTexts).
//
// Thread safety, as for the standard containers: any number of threads may call const methods
// on one Column, and may copy, clone and read columns that share a payload, at the same time.
// A write (push_back, push_null, reserve, set_*, the mutable_* accessors, move_clone,
// assignment) needs exclusive access to that one Column object; it never disturbs other
// Columns sharing its payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/memory.h"
#include "core/packed_texts.h"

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
// "string", "int64", "float64", "bool" to their DType; any other text to NULL_TYPE.
DType dtype_from_name(const std::string& name);

// One cell. The alternative order is part of the type: code switches on index().
using CellValue = std::variant<std::monostate, std::string, int64_t, double, bool>;

// A column's storage; the alternative for a dtype is its value plus one (NULL_TYPE: index 0).
// Number buffers are pooled vectors (see memory.h): large ones reuse the pages of freed ones.
using ColumnData = std::variant<std::monostate, std::vector<std::string>, PooledVector<int64_t>,
                                PooledVector<double>, std::vector<bool>>;

// The storage vector of cells of type T: pooled for int64_t and double, a plain vector otherwise.
template <typename T>
using ValueVector =
    std::conditional_t<std::is_same_v<T, int64_t> || std::is_same_v<T, double>, PooledVector<T>, std::vector<T>>;

class Column {
 public:
  Column() = default;  // NULL_TYPE, no rows; the payload is made on the first write
  Column(std::string name, DType dtype);
  // Takes ready storage as is; neither type nor lengths are checked here. Strings are packed once.
  Column(std::string name, DType dtype, ColumnData data, std::vector<bool> null_mask);
  // A STRING column over ready packed texts.
  Column(std::string name, PackedTexts texts, std::vector<bool> null_mask);

  const std::string& name() const { return name_; }
  DType dtype() const { return dtype_; }
  uint64_t size() const;

  // Throws std::out_of_range "Column index out of range" past the end.
  bool is_null(uint64_t i) const;
  // Checks consistency first, then the index; a null row gives std::monostate.
  CellValue at(uint64_t i) const;

  // Appends one row, converting the value to the storage type (text into a typed column stores its zero).
  void push_back(const CellValue& value);
  void push_null();
  // Appends a present text cell to a STRING column (consistency is checked).
  void push_text(std::string_view text);

  void set_name(std::string name) { name_ = std::move(name); }
  void set_dtype(DType dtype) { dtype_ = dtype; }
  void reserve(uint64_t n);
  // Room for n more rows holding `bytes` more text bytes in all (STRING columns).
  void reserve_texts(uint64_t n, uint64_t bytes);

  // The storage as the standard alternatives. For a STRING column the vector of strings is built
  // from the packed texts on the first call and kept until the next write; the reference stays
  // valid while the column is not written. Internal code reads texts() instead.
  const ColumnData& data() const;
  const std::vector<bool>& null_mask() const;

  // Typed views; each checks type consistency and that the storage is of that kind.
  const PackedTexts& texts() const;
  template <typename T>
  const ValueVector<T>& values() const;

  // Mutable access for builders; each copies a shared payload first.
  PackedTexts& mutable_texts();
  template <typename T>
  ValueVector<T>& mutable_values();
  std::vector<bool>& mutable_null_mask();

  // O(1): the result shares this column's payload.
  Column clone() const;
  // Hands the payload to the result; this column keeps name and dtype and is left empty.
  Column move_clone();
  // Whether both columns read the same payload (no copy between them yet).
  bool shares_payload_with(const Column& other) const { return payload_.get() == other.payload_.get(); }

  // std::logic_error when the storage alternative is not the dtype's.
  void assert_type_consistency() const;
  // Bytes the column holds: the object, name, mask, value buffers by capacity, and the strings
  // of data() where it was built.
  uint64_t memory_usage() const;

 private:
  struct Payload;
  // Intrusive reference-counted handle; unique() synchronises with other owners' releases.
  class PayloadRef {
   public:
    PayloadRef() = default;
    explicit PayloadRef(Payload* p) : p_(p) {}
    PayloadRef(const PayloadRef& other);
    PayloadRef(PayloadRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    PayloadRef& operator=(PayloadRef other) noexcept {
      std::swap(p_, other.p_);
      return *this;
    }
    ~PayloadRef();
    Payload* get() const { return p_; }
    bool unique() const;

   private:
    Payload* p_ = nullptr;
  };

  const Payload& payload() const;
  static const Payload& empty_payload();
  // The payload, copied first when shared (or made when absent); drops the data() strings.
  Payload& writable();
  void check_text_storage() const;

  std::string name_;
  DType dtype_ = DType::NULL_TYPE;
  PayloadRef payload_;
};

struct Column::Payload {
  Payload() = default;
  Payload(ColumnData v, std::vector<bool> mask) : values(std::move(v)), null_mask(std::move(mask)) {}
  // Copies the values and mask, not the data() strings.
  Payload(const Payload& other) : values(other.values), texts(other.texts), null_mask(other.null_mask) {}

  // For STRING the (empty) vector<string> alternative only marks the kind: cells are in texts.
  ColumnData values;
  PackedTexts texts;
  std::vector<bool> null_mask;
  std::atomic<int64_t> refs{1};
  // data() of a STRING column, built on demand under the lock.
  mutable std::mutex strings_lock;
  mutable std::unique_ptr<ColumnData> strings;
};

inline const Column::Payload& Column::payload() const {
  const Payload* p = payload_.get();
  return p != nullptr ? *p : empty_payload();
}
inline uint64_t Column::size() const { return payload().null_mask.size(); }
inline const std::vector<bool>& Column::null_mask() const { return payload().null_mask; }

template <typename T>
const ValueVector<T>& Column::values() const {
  assert_type_consistency();
  const auto* v = std::get_if<ValueVector<T>>(&payload().values);
  if (v == nullptr) throw std::logic_error("Column type inconsistency: dtype does not match data variant");
  return *v;
}

template <typename T>
ValueVector<T>& Column::mutable_values() {
  values<T>();
  return std::get<ValueVector<T>>(writable().values);
}

// The rows of every part in order, as one column named like the first (all parts must be of the
// first's type). Each part is released once taken in, so the peak is the result plus one part.
// Where the first part has room, the others' large buffers move their pages into it instead of
// being copied (a part whose payload is shared is copied first, on that write).
Column concatenate_columns(std::vector<Column> parts);

// The storage alternative index of a dtype (0 for NULL_TYPE and values outside the enumeration).
std::size_t storage_index(DType dtype);
// An empty storage vector of the dtype's alternative.
ColumnData empty_storage(DType dtype);

}  // namespace tulmo
