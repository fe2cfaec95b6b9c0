/*
 * Stores a typed column as values plus a null mask inside a reference-counted payload, which
 * copies of the column share until one of them writes. Changes to the contents go through
 * writable(), which gives the column a payload of its own and drops the cached string vector.
 * Strings live in packed texts while the values variant keeps an empty vector to mark the kind;
 * data() builds real strings on demand. The mask sets the length, so an append has to extend both
 * values and mask. Concatenation at the end builds on the same pieces, growing the first part in
 * place.
 */
#include "core/column.h"

#include "core/bit_mask.h"
#include "core/memory.h"
#include "core/text_format.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tulmo {

namespace {

const char* const kInconsistent = "Column type inconsistency: dtype does not match data variant";

// Needed besides the index comparison: storage_index maps an out-of-range dtype to 0, which would
// otherwise match a column holding no values.
bool is_valid_dtype(DType dtype) {
  auto v = static_cast<int32_t>(dtype);
  return v >= 0 && v <= 4;
}

// Saturating double -> int64 conversion: truncation toward zero, NaN gives 0.
int64_t saturating_int64(double x) {
  // NaN goes first because it fails both comparisons below and casting it to an integer is
  // undefined.
  if (std::isnan(x)) return 0;
  // The limit is 2^63, since the largest int64 has no exact double. -2^63 does have one, so the
  // lower test is strict and lets it through to the cast. 1e19 gives the maximum, -2.9 gives -2.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

std::string double_to_text(double x) {
  if (std::isnan(x)) return "nan";
  return format_fixed6(x);
}

// The case numbers are the variant's positions: 0 null, 1 string, 2 int64, 3 double, 4 bool. A
// null becomes empty text.
std::string cell_to_text(const CellValue& v) {
  switch (v.index()) {
    case 1: return std::get<std::string>(v);
    case 2: return std::to_string(std::get<int64_t>(v));
    case 3: return double_to_text(std::get<double>(v));
    case 4: return std::get<bool>(v) ? "true" : "false";
    default: return std::string();
  }
}

// Converts a present cell to the storage element type T of a typed column.
template <typename T>
T convert_cell(const CellValue& value);

// Text isn't parsed: a string cell falls to the default and is stored as 0.
template <>
int64_t convert_cell<int64_t>(const CellValue& v) {
  switch (v.index()) {
    case 2: return std::get<int64_t>(v);
    case 3: return saturating_int64(std::get<double>(v));
    case 4: return std::get<bool>(v) ? 1 : 0;
    default: return 0;
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
template <>
double convert_cell<double>(const CellValue& v) {
  switch (v.index()) {
    case 2: return static_cast<double>(std::get<int64_t>(v));
    case 3: return std::get<double>(v);
    case 4: return std::get<bool>(v) ? 1.0 : 0.0;
    default: return 0.0;
  }
}

// Written as a negated equality, so NaN counts as true while 0.0 and -0.0 count as false.
template <>
bool convert_cell<bool>(const CellValue& v) {
  switch (v.index()) {
    case 2: return std::get<int64_t>(v) != 0;
    case 3: return !(std::get<double>(v) == 0.0);
    case 4: return std::get<bool>(v);
    default: return false;
  }
}

// Strings handed in as a vector are packed once; the vector alternative stays as the kind marker.
void pack_strings(ColumnData& values, PackedTexts& texts) {
  auto* strings = std::get_if<std::vector<std::string>>(&values);
  if (strings == nullptr) return;
  // Totalled first so that one reserve call covers both the entries and their bytes.
  uint64_t bytes = 0;
  for (const auto& s : *strings) bytes += s.size();
  texts.reserve(strings->size(), bytes);
  for (const auto& s : *strings) texts.push_back(s);
  *strings = std::vector<std::string>();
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

// An unknown name is not an error; it gives NULL_TYPE, just as "null" does.
DType dtype_from_name(const std::string& name) {
  if (name == "string") return DType::STRING;
  if (name == "int64") return DType::INT64;
  if (name == "float64") return DType::FLOAT64;
  if (name == "bool") return DType::BOOL;
  return DType::NULL_TYPE;
}

// Must agree with the order of alternatives in ColumnData and with what empty_storage builds, or
// assert_type_consistency rejects the column.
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
    case DType::INT64: return PooledVector<int64_t>();
    case DType::FLOAT64: return PooledVector<double>();
    case DType::BOOL: return std::vector<bool>();
    default: return std::monostate();
  }
}

// Relaxed order is enough here: the source already holds a reference, so the payload can't be
// deleted meanwhile.
Column::PayloadRef::PayloadRef(const PayloadRef& other) : p_(other.p_) {
  if (p_ != nullptr) p_->refs.fetch_add(1, std::memory_order_relaxed);
}

// The release half publishes this owner's accesses; the acquire half lets the last owner see them
// all before it deletes.
Column::PayloadRef::~PayloadRef() {
  if (p_ != nullptr && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

bool Column::PayloadRef::unique() const {
  // Acquire pairs with the release of the other owners, so their reads happen before our writes.
  return p_ != nullptr && p_->refs.load(std::memory_order_acquire) == 1;
}

const Column::Payload& Column::empty_payload() {
  static const Payload empty;
  return empty;
}

Column::Column(std::string name, DType dtype)
    : name_(std::move(name)), dtype_(dtype), payload_(new Payload(empty_storage(dtype), {})) {}

// A dtype that doesn't fit the data isn't refused here; the first call that checks consistency
// throws.
Column::Column(std::string name, DType dtype, ColumnData data, std::vector<bool> null_mask)
    : name_(std::move(name)), dtype_(dtype), payload_(new Payload(std::move(data), std::move(null_mask))) {
  pack_strings(payload_.get()->values, payload_.get()->texts);
}

// The empty string vector puts the variant at index 1, which the consistency check expects of a
// STRING column.
Column::Column(std::string name, PackedTexts texts, std::vector<bool> null_mask)
    : name_(std::move(name)),
      dtype_(DType::STRING),
      payload_(new Payload(std::vector<std::string>(), std::move(null_mask))) {
  payload_.get()->texts = std::move(texts);
}

// Gives a payload that this column alone owns: a new one if it has none, a copy if others share
// it, else the present one. Finish with the reference before copying the column again, since later
// writes through it would reach the copy too.
Column::Payload& Column::writable() {
  if (payload_.get() == nullptr) {
    payload_ = PayloadRef(new Payload(empty_storage(dtype_), {}));
  } else if (!payload_.unique()) {
    payload_ = PayloadRef(new Payload(*payload_.get()));
  }
  Payload& p = *payload_.get();
  // The cached strings would no longer match the texts after a write. References that data()
  // returned for a string column end here.
  p.strings.reset();
  return p;
}

void Column::assert_type_consistency() const {
  if (!is_valid_dtype(dtype_) || payload().values.index() != storage_index(dtype_)) {
    throw std::logic_error(kInconsistent);
  }
}

void Column::check_text_storage() const {
  assert_type_consistency();
  if (dtype_ != DType::STRING) throw std::logic_error(kInconsistent);
}

bool Column::is_null(uint64_t i) const {
  if (i >= size()) throw std::out_of_range("Column index out of range");
  return payload().null_mask[i];
}

CellValue Column::at(uint64_t i) const {
  assert_type_consistency();
  if (i >= size()) throw std::out_of_range("Column index out of range");
  const Payload& p = payload();
  // The mask decides before the values are read, because a null entry's slot holds only a
  // placeholder.
  if (p.null_mask[i]) return std::monostate();
  switch (dtype_) {
    case DType::STRING: return std::string(p.texts[i]);
    case DType::INT64: return std::get<PooledVector<int64_t>>(p.values)[i];
    case DType::FLOAT64: return std::get<PooledVector<double>>(p.values)[i];
    case DType::BOOL: return static_cast<bool>(std::get<std::vector<bool>>(p.values)[i]);
    default: return std::monostate();
  }
}

void Column::push_back(const CellValue& value) {
  assert_type_consistency();
  const bool is_null_value = value.index() == 0;
  // Refused before writable() is called, so a rejected push doesn't copy a shared payload.
  if (dtype_ == DType::NULL_TYPE && !is_null_value) {
    throw std::invalid_argument("Cannot push non-null value into a NULL_TYPE column");
  }
  Payload& p = writable();
  switch (dtype_) {
    case DType::STRING:
      // A null still takes a slot, an empty text here and 0 or false below, so that entry i of the
      // values and bit i of the mask stay together.
      if (is_null_value) {
        p.texts.push_empty();
      } else if (value.index() == 1) {
        p.texts.push_back(std::get<std::string>(value));
      } else {
        p.texts.push_back(cell_to_text(value));
      }
      break;
    case DType::INT64:
      std::get<PooledVector<int64_t>>(p.values).push_back(is_null_value ? 0 : convert_cell<int64_t>(value));
      break;
    case DType::FLOAT64:
      std::get<PooledVector<double>>(p.values).push_back(is_null_value ? 0.0 : convert_cell<double>(value));
      break;
    case DType::BOOL:
      std::get<std::vector<bool>>(p.values).push_back(is_null_value ? false : convert_cell<bool>(value));
      break;
    default: break;
  }
  // The mask grows last: if storing the value throws, the column's length has not changed.
  p.null_mask.push_back(is_null_value);
}

void Column::push_null() { push_back(CellValue()); }

void Column::push_text(std::string_view text) {
  check_text_storage();
  Payload& p = writable();
  p.texts.push_back(text);
  p.null_mask.push_back(false);
}

// Here n is the total number of rows wanted, unlike reserve_texts, where it is the number of extra
// rows.
void Column::reserve(uint64_t n) {
  Payload& p = writable();
  p.null_mask.reserve(n);
  if (p.values.index() == 1) {
    // The texts take the number of additional entries: n = 100 with 30 present asks for 70. The
    // comparison keeps the unsigned subtraction from wrapping when n is smaller.
    p.texts.reserve(n > p.texts.size() ? n - p.texts.size() : 0, 0);
    return;
  }
  std::visit(
      [n](auto& values) {
        using V = std::decay_t<decltype(values)>;
        // The visitor is compiled for each alternative, and monostate has no reserve.
        if constexpr (!std::is_same_v<V, std::monostate> && !std::is_same_v<V, std::vector<std::string>>) {
          values.reserve(n);
        }
      },
      p.values);
}

void Column::reserve_texts(uint64_t n, uint64_t bytes) {
  Payload& p = writable();
  p.null_mask.reserve(p.null_mask.size() + n);
  p.texts.reserve(n, bytes);
}

const ColumnData& Column::data() const {
  assert_type_consistency();
  const Payload& p = payload();
  if (p.values.index() != 1) return p.values;
  // Columns on different threads may share this payload, so the lock lets just one of them build
  // the cached strings.
  std::lock_guard<std::mutex> lock(p.strings_lock);
  if (!p.strings) p.strings = std::make_unique<ColumnData>(p.texts.to_strings());
  return *p.strings;
}

const PackedTexts& Column::texts() const {
  check_text_storage();
  return payload().texts;
}

PackedTexts& Column::mutable_texts() {
  check_text_storage();
  return writable().texts;
}

// Resizing this mask changes the column's length, so the caller must keep the values in step.
std::vector<bool>& Column::mutable_null_mask() { return writable().null_mask; }

// Cheap: the copy shares the payload, and whichever column writes first pays for the duplication.
Column Column::clone() const {
  assert_type_consistency();
  return *this;
}

// The result shares the payload until this column swaps in an empty one, which leaves it usable
// with the same name and dtype but no rows. If that allocation throws, this column still has its
// contents.
Column Column::move_clone() {
  assert_type_consistency();
  Column result = *this;
  payload_ = PayloadRef(new Payload(empty_storage(dtype_), {}));
  return result;
}

// A shared payload is counted in full by each column holding it, so sums over copies can exceed
// the real use.
uint64_t Column::memory_usage() const {
  assert_type_consistency();
  const Payload& p = payload();
  uint64_t bytes = sizeof(Column) + name_.capacity() + p.null_mask.capacity() / 8;
  std::visit(
      [&](const auto& values) {
        using V = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          bytes += p.texts.capacity_bytes();
        } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
          bytes += values.capacity() / 8;
        } else if constexpr (!std::is_same_v<V, std::monostate>) {
          // What remains is int64 or double, both eight bytes per element.
          bytes += values.capacity() * 8;
        }
      },
      p.values);
  std::lock_guard<std::mutex> lock(p.strings_lock);
  if (p.strings) {
    const auto& strings = std::get<std::vector<std::string>>(*p.strings);
    bytes += strings.capacity() * sizeof(std::string);
    for (const auto& s : strings) bytes += s.capacity();
  }
  return bytes;
}

namespace {

// Appends parts 1 onward to out, which already holds part 0. Only values are moved; the caller
// adds the masks.
template <typename T>
void append_values(Column& out, std::vector<Column>& parts, uint64_t rows) {
  out.reserve(rows);
  ValueVector<T>& values = out.mutable_values<T>();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      append_bits(values, parts[i].values<bool>());
    } else {
      // Mutable access first detaches a part that shares its payload, so taking its memory can't
      // disturb the other owners.
      ValueVector<T>& more = parts[i].mutable_values<T>();
      append_moving(values, more.data(), more.size(), more.capacity());
      // The part's storage has been handed over, so it is replaced by an empty column rather than
      // left in that state.
      parts[i] = Column(parts[i].name(), parts[i].dtype());
    }
  }
}

void append_texts(Column& out, std::vector<Column>& parts, uint64_t more_rows) {
  uint64_t bytes = 0;
  // Read through the const accessor, which copies no shared payload just to count bytes.
  for (std::size_t i = 1; i < parts.size(); ++i) bytes += parts[i].texts().byte_size();
  out.reserve_texts(more_rows, bytes);
  PackedTexts& texts = out.mutable_texts();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    texts.append_moving(parts[i].mutable_texts());
    parts[i] = Column(parts[i].name(), parts[i].dtype());
  }
}

}  // namespace

// The first part grows in place, so a builder that reserved room for all parts takes the others'
// pages without faulting in fresh ones (a shared first part is copied once, on the first write).
Column concatenate_columns(std::vector<Column> parts) {
  if (parts.empty()) return Column();
  uint64_t rows = 0;
  for (const Column& part : parts) rows += part.size();
  // This slot is now moved-from, which is why the loops over the remaining parts start at 1. The
  // result keeps the first part's name and dtype.
  Column out = std::move(parts.front());
  if (parts.size() == 1) return out;
  // Masks last: a column's length is its mask's, which the texts' room is measured from.
  std::vector<std::vector<bool>> masks;
  // Copied now because the append helpers may replace parts with empty columns, losing their
  // masks.
  for (std::size_t i = 1; i < parts.size(); ++i) masks.push_back(parts[i].null_mask());
  switch (out.dtype()) {
    // out.size() is still the first part's length here: parts of 3, 2 and 4 rows give 9 - 3 = 6
    // more.
    case DType::STRING: append_texts(out, parts, rows - out.size()); break;
    case DType::INT64: append_values<int64_t>(out, parts, rows); break;
    case DType::FLOAT64: append_values<double>(out, parts, rows); break;
    case DType::BOOL: append_values<bool>(out, parts, rows); break;
    default: break;
  }
  // For NULL_TYPE columns this is the whole job, as they store no values.
  std::vector<bool>& mask = out.mutable_null_mask();
  mask.reserve(rows);
  for (const std::vector<bool>& more : masks) append_bits(mask, more);
  return out;
}

}  // namespace tulmo
