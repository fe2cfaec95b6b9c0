#include "python/arrow_import.h"

#include "csv/utf8.h"
#include "python/arrow_bits.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tulmo::python {

namespace {

bool bit_at(const uint8_t* bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

// The validity bitmap of an array, or null when every row is valid. A null_count of -1 (not
// computed) keeps the bitmap.
const uint8_t* validity_of(const ArrowArray& array) {
  if (array.null_count == 0 || array.n_buffers == 0) return nullptr;
  return static_cast<const uint8_t*>(array.buffers[0]);
}

// Rows [begin, begin + length) of one array's buffers with the validity that applies to them:
// the array's own bitmap and, for a field of a struct array, the parent's.
struct Rows {
  const ArrowSchema* schema;
  const ArrowArray* array;
  int64_t begin;
  int64_t length;
  const uint8_t* validity;
  const uint8_t* outer_validity;
  int64_t outer_begin;

  bool all_valid() const { return validity == nullptr && outer_validity == nullptr; }
  // Rows [first, first + count) of these rows.
  Rows slice(int64_t first, int64_t count) const {
    return Rows{schema, array, begin + first, count, validity, outer_validity, outer_begin + first};
  }
  bool valid(int64_t i) const {
    return (validity == nullptr || bit_at(validity, begin + i)) &&
           (outer_validity == nullptr || bit_at(outer_validity, outer_begin + i));
  }
  template <typename T>
  const T* buffer(int64_t k) const {
    return static_cast<const T*>(array->buffers[k]);
  }
};

// Every row of an array that stands alone (a dictionary, a non-struct stream).
Rows whole(const ArrowSchema& schema, const ArrowArray& array) {
  return Rows{&schema, &array, array.offset, array.length, validity_of(array), nullptr, 0};
}

// Field k of a struct array: the parent's offset shifts the child's rows, and the parent's
// null rows are null in every field.
Rows field(const ArrowSchema& schema, const ArrowArray& parent, int64_t k) {
  const ArrowArray& child = *parent.children[k];
  return Rows{schema.children[k], &child, child.offset + parent.offset, parent.length, validity_of(child),
              validity_of(parent), parent.offset};
}

// Calls f with a value of the integer type that an Arrow format letter names; false for other
// formats.
template <typename F>
bool with_integer_type(std::string_view format, F&& f) {
  if (format.size() != 1) return false;
  switch (format[0]) {
    case 'c': f(int8_t{}); return true;
    case 'C': f(uint8_t{}); return true;
    case 's': f(int16_t{}); return true;
    case 'S': f(uint16_t{}); return true;
    case 'i': f(int32_t{}); return true;
    case 'I': f(uint32_t{}); return true;
    case 'l': f(int64_t{}); return true;
    case 'L': f(uint64_t{}); return true;
    default: return false;
  }
}

bool is_text_format(std::string_view format) { return format == "u" || format == "U" || format == "vu"; }
bool is_float_format(std::string_view format) { return format == "e" || format == "f" || format == "g"; }

[[noreturn]] void refuse_type(const std::string& name, std::string_view format) {
  throw std::invalid_argument("Column '" + name + "' has Arrow type '" + std::string(format) +
                              "', which cannot be imported (supported: integers, floats, boolean, utf8, "
                              "large_utf8, string_view, null, and dictionaries of these)");
}

// The column type an Arrow type becomes; refuses the others, naming the column.
DType dtype_of(const ArrowSchema& schema, const std::string& name) {
  if (schema.dictionary != nullptr) {
    if (!with_integer_type(schema.format, [](auto) {})) refuse_type(name, schema.format);
    return dtype_of(*schema.dictionary, name);
  }
  const std::string_view format = schema.format;
  if (with_integer_type(format, [](auto) {})) return DType::INT64;
  if (is_float_format(format)) return DType::FLOAT64;
  if (format == "b") return DType::BOOL;
  if (is_text_format(format)) return DType::STRING;
  if (format == "n") return DType::NULL_TYPE;
  refuse_type(name, format);
}

// IEEE half precision to double (exact: every half value is a double).
double half_to_double(uint16_t half) {
  const int exponent = (half >> 10) & 0x1f;
  const int fraction = half & 0x3ff;
  double value;
  if (exponent == 0) {
    value = std::ldexp(fraction, -24);
  } else if (exponent == 31) {
    value = fraction != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else {
    value = std::ldexp(fraction + 1024, exponent - 25);
  }
  return (half & 0x8000) != 0 ? -value : value;
}

// Bytes of text that a slice of texts holds (0 for other types and for dictionaries, which grow
// as needed). A null row's view may hold anything, so only valid rows count.
uint64_t text_bytes(const Rows& rows) {
  auto span = [&rows](auto offset) {
    using O = decltype(offset);
    const O* offsets = rows.buffer<O>(1);
    return static_cast<uint64_t>(offsets[rows.begin + rows.length] - offsets[rows.begin]);
  };
  if (rows.schema->dictionary != nullptr || rows.length == 0) return 0;
  const std::string_view format = rows.schema->format;
  if (format == "u") return span(int32_t{});
  if (format == "U") return span(int64_t{});
  if (format != "vu") return 0;
  uint64_t bytes = 0;
  const uint8_t* views = rows.buffer<uint8_t>(1);
  for (int64_t i = 0; i < rows.length; ++i) {
    int32_t length;
    std::memcpy(&length, views + 16 * (rows.begin + i), 4);
    if (length > 0 && rows.valid(i)) bytes += static_cast<uint64_t>(length);
  }
  return bytes;
}

// One column under construction, filled batch by batch.
class ColumnBuilder {
 public:
  ColumnBuilder(std::string name, DType dtype) : name_(std::move(name)), dtype_(dtype) {}

  // Room for the whole column up front, so that batches never regrow it.
  void reserve(uint64_t rows, uint64_t bytes) {
    mask_.reserve(rows);
    switch (dtype_) {
      case DType::STRING: texts_.reserve(rows, bytes); break;
      case DType::INT64: ints_.reserve(rows); break;
      case DType::FLOAT64: floats_.reserve(rows); break;
      case DType::BOOL: bools_.reserve(rows); break;
      default: break;
    }
  }

  void append(const Rows& rows) {
    if (rows.schema->dictionary != nullptr) return append_dictionary(rows);
    const std::string_view format = rows.schema->format;
    if (format == "n") return append_nulls(rows.length);
    const int64_t buffers = format == "u" || format == "U" ? 3 : 2;
    if (rows.array->n_buffers < buffers) {
      throw std::invalid_argument("Column '" + name_ + "': malformed Arrow array of type '" + std::string(format) +
                                  "' (" + std::to_string(rows.array->n_buffers) + " buffers)");
    }
    if (with_integer_type(format, [&](auto source) { append_numbers<decltype(source)>(rows, ints_); })) return;
    if (format == "e") return append_numbers<uint16_t>(rows, floats_);
    if (format == "f") return append_numbers<float>(rows, floats_);
    if (format == "g") return append_numbers<double>(rows, floats_);
    if (format == "b") return append_bools(rows);
    if (format == "u") return append_texts<int32_t>(rows);
    if (format == "U") return append_texts<int64_t>(rows);
    append_views(rows);
  }

  // Refuses text that is not UTF-8, naming the first such row: every text the engine holds is
  // UTF-8. ASCII bytes, the usual case, are passed over eight at a time.
  void check_texts() const {
    if (dtype_ != DType::STRING) return;
    const auto& bytes = texts_.bytes();
    if (is_ascii(std::string_view(bytes.data(), bytes.size()))) return;
    for (uint64_t row = 0; row < texts_.size(); ++row) {
      if (!is_valid_utf8(texts_[row])) {
        throw std::invalid_argument("Column '" + name_ + "' holds invalid UTF-8 at row " + std::to_string(row));
      }
    }
  }

  Column finish() && {
    switch (dtype_) {
      case DType::STRING: return Column(std::move(name_), std::move(texts_), std::move(mask_));
      case DType::INT64: return Column(std::move(name_), dtype_, std::move(ints_), std::move(mask_));
      case DType::FLOAT64: return Column(std::move(name_), dtype_, std::move(floats_), std::move(mask_));
      case DType::BOOL: return Column(std::move(name_), dtype_, std::move(bools_), std::move(mask_));
      default: return Column(std::move(name_), dtype_, std::monostate(), std::move(mask_));
    }
  }

 private:
  template <typename Source, typename Target>
  Target convert(Source value, int64_t row) const {
    if constexpr (std::is_same_v<Source, uint64_t>) {
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::invalid_argument("Column '" + name_ + "' holds the uint64 value " + std::to_string(value) +
                                    " at row " + std::to_string(row) + ", beyond the int64 range");
      }
    }
    if constexpr (std::is_same_v<Source, uint16_t> && std::is_same_v<Target, double>) {
      return half_to_double(value);
    } else {
      return static_cast<Target>(value);
    }
  }

  // Appends the slice's null mask a word at a time; returns the first new row.
  uint64_t append_mask(const Rows& rows) {
    const uint64_t first = mask_.size();
    if (rows.validity != nullptr) {
      append_bitmap(mask_, rows.validity, rows.begin, rows.length, true);
    } else {
      mask_.resize(first + static_cast<uint64_t>(rows.length), false);
    }
    if (rows.outer_validity != nullptr) {
      or_invalid(mask_, first, rows.outer_validity, rows.outer_begin, rows.length);
    }
    return first;
  }

  // Numbers are written in place, each once, so the loop stays free of growth checks; a null
  // row's slot holds the type's zero.
  template <typename Source, typename Target>
  void append_numbers(const Rows& rows, PooledVector<Target>& out) {
    const Source* source = rows.buffer<Source>(1) + rows.begin;
    const std::size_t base = out.size();
    const auto first_row = static_cast<int64_t>(append_mask(rows));
    append_unwritten(out, static_cast<std::size_t>(rows.length));
    Target* target = out.data() + base;
    if (rows.all_valid()) {
      for (int64_t i = 0; i < rows.length; ++i) target[i] = convert<Source, Target>(source[i], first_row + i);
      return;
    }
    for (int64_t i = 0; i < rows.length; ++i) {
      target[i] = rows.valid(i) ? convert<Source, Target>(source[i], first_row + i) : Target{};
    }
  }

  void append_bools(const Rows& rows) {
    const uint64_t first = append_mask(rows);
    append_bitmap(bools_, rows.buffer<uint8_t>(1), rows.begin, rows.length, false);
    clear_masked(bools_, mask_, first);
  }

  template <typename Offset>
  void append_texts(const Rows& rows) {
    const Offset* offsets = rows.buffer<Offset>(1) + rows.begin;
    const char* data = rows.buffer<char>(2);
    append_mask(rows);
    for (int64_t i = 0; i < rows.length; ++i) {
      if (rows.valid(i)) {
        texts_.push_back(std::string_view(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])));
      } else {
        texts_.push_empty();
      }
    }
  }

  // string_view: 16-byte views holding a length, then up to 12 bytes inline or a prefix, a
  // data-buffer index and an offset into that buffer (the data buffers follow the views).
  void append_views(const Rows& rows) {
    const uint8_t* views = rows.buffer<uint8_t>(1);
    append_mask(rows);
    for (int64_t i = 0; i < rows.length; ++i) {
      if (!rows.valid(i)) {
        texts_.push_empty();
        continue;
      }
      const uint8_t* view = views + 16 * (rows.begin + i);
      int32_t length, buffer, offset;
      std::memcpy(&length, view, 4);
      if (length <= 12) {
        texts_.push_back(std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length)));
        continue;
      }
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      const char* data = rows.buffer<char>(2 + buffer);
      texts_.push_back(std::string_view(data + offset, static_cast<std::size_t>(length)));
    }
  }

  void append_nulls(int64_t count) {
    for (int64_t i = 0; i < count; ++i) push_null_slot();
  }

  void push_null_slot() {
    switch (dtype_) {
      case DType::STRING: texts_.push_empty(); break;
      case DType::INT64: ints_.push_back(0); break;
      case DType::FLOAT64: floats_.push_back(0.0); break;
      case DType::BOOL: bools_.push_back(false); break;
      default: break;
    }
    mask_.push_back(true);
  }

  // Decodes the batch's dictionary once, then copies the value each index names.
  void append_dictionary(const Rows& rows) {
    ColumnBuilder values(name_, dtype_);
    values.append(whole(*rows.schema->dictionary, *rows.array->dictionary));
    const Column dictionary = std::move(values).finish();
    switch (dtype_) {
      case DType::STRING: {
        const PackedTexts& texts = dictionary.texts();
        return gather(rows, dictionary, [&](uint64_t k) { texts_.push_back(texts[k]); });
      }
      case DType::INT64: {
        const auto& v = dictionary.values<int64_t>();
        return gather(rows, dictionary, [&](uint64_t k) { ints_.push_back(v[k]); });
      }
      case DType::FLOAT64: {
        const auto& v = dictionary.values<double>();
        return gather(rows, dictionary, [&](uint64_t k) { floats_.push_back(v[k]); });
      }
      case DType::BOOL: {
        const auto& v = dictionary.values<bool>();
        return gather(rows, dictionary, [&](uint64_t k) { bools_.push_back(v[k]); });
      }
      default: return append_nulls(rows.length);
    }
  }

  template <typename Push>
  void gather(const Rows& rows, const Column& dictionary, Push push_value) {
    with_integer_type(rows.schema->format, [&](auto index_type) {
      using Index = decltype(index_type);
      const Index* indices = rows.buffer<Index>(1) + rows.begin;
      const std::vector<bool>& dictionary_nulls = dictionary.null_mask();
      for (int64_t i = 0; i < rows.length; ++i) {
        if (!rows.valid(i)) {
          push_null_slot();
          continue;
        }
        const auto k = static_cast<uint64_t>(indices[i]);
        if (indices[i] < 0 || k >= dictionary.size()) {
          throw std::invalid_argument("Column '" + name_ + "': dictionary index " + std::to_string(indices[i]) +
                                      " out of range");
        }
        if (dictionary_nulls[k]) {
          push_null_slot();
          continue;
        }
        push_value(k);
        mask_.push_back(false);
      }
    });
  }

  std::string name_;
  DType dtype_;
  PooledVector<int64_t> ints_;
  PooledVector<double> floats_;
  std::vector<bool> bools_;
  PackedTexts texts_;
  std::vector<bool> mask_;
};

bool is_struct(const ArrowSchema& schema) { return std::string_view(schema.format) == "+s"; }

std::string name_of(const ArrowSchema& schema) { return schema.name != nullptr ? schema.name : ""; }

// The columns of a struct schema, one per field, or the single column of another schema.
class FrameBuilder {
 public:
  explicit FrameBuilder(const ArrowSchema& schema) : schema_(schema) {
    if (!is_struct(schema)) {
      columns_.emplace_back(name_of(schema), dtype_of(schema, name_of(schema)));
      return;
    }
    for (int64_t k = 0; k < schema.n_children; ++k) {
      const std::string name = name_of(*schema.children[k]);
      columns_.emplace_back(name, dtype_of(*schema.children[k], name));
    }
  }

  // Sizes every column once for all the batches to come.
  void reserve(const std::vector<const ArrowArray*>& batches) {
    for (const ArrowArray* batch : batches) rows_ += static_cast<uint64_t>(batch->length);
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      uint64_t bytes = 0;
      for (const ArrowArray* batch : batches) bytes += text_bytes(rows_of(*batch, k));
      columns_[k].reserve(rows_, bytes);
    }
  }

  // A dictionary-encoded column is appended whole (its dictionary is decoded once per batch);
  // other columns a block of rows at a time, with a check before each.
  void append(const ArrowArray& batch, InterruptCheck& check) {
    if (is_struct(schema_) && batch.n_children != schema_.n_children) {
      throw std::invalid_argument("Arrow struct array has " + std::to_string(batch.n_children) +
                                  " fields; its schema has " + std::to_string(schema_.n_children));
    }
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const Rows rows = rows_of(batch, k);
      if (rows.schema->dictionary != nullptr) {
        check();
        columns_[k].append(rows);
        continue;
      }
      for_row_blocks(static_cast<uint64_t>(rows.length), check, [&](uint64_t begin, uint64_t end) {
        columns_[k].append(rows.slice(static_cast<int64_t>(begin), static_cast<int64_t>(end - begin)));
      });
    }
  }

  Frame finish() && {
    Frame frame(rows_);
    for (ColumnBuilder& column : columns_) {
      column.check_texts();
      frame.add_column(std::move(column).finish());
    }
    return frame;
  }

 private:
  Rows rows_of(const ArrowArray& batch, std::size_t k) const {
    return is_struct(schema_) ? field(schema_, batch, static_cast<int64_t>(k)) : whole(schema_, batch);
  }

  const ArrowSchema& schema_;
  std::vector<ColumnBuilder> columns_;
  uint64_t rows_ = 0;
};

void check_stream(ArrowArrayStream* stream, int code) {
  if (code == 0) return;
  const char* error = stream->get_last_error(stream);
  throw std::runtime_error(std::string("Arrow stream failed: ") + (error != nullptr ? error : std::strerror(code)));
}

}  // namespace

Frame import_arrow_stream(ArrowArrayStream* stream, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  OwnedArrow<ArrowSchema> schema;
  check_stream(stream, stream->get_schema(stream, &schema.value));
  FrameBuilder builder(schema.value);
  // All batches are held until the end, so every column is sized once.
  std::vector<std::unique_ptr<OwnedArrow<ArrowArray>>> batches;
  while (true) {
    auto batch = std::make_unique<OwnedArrow<ArrowArray>>();
    check_stream(stream, stream->get_next(stream, &batch->value));
    if (batch->value.release == nullptr) break;
    batches.push_back(std::move(batch));
  }
  std::vector<const ArrowArray*> arrays;
  for (const auto& batch : batches) arrays.push_back(&batch->value);
  builder.reserve(arrays);
  for (const ArrowArray* array : arrays) builder.append(*array, check);
  return std::move(builder).finish();
}

Frame import_arrow_array(const ArrowSchema& schema, const ArrowArray& array, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  FrameBuilder builder(schema);
  builder.reserve({&array});
  builder.append(array, check);
  return std::move(builder).finish();
}

}  // namespace tulmo::python
