// Helpers shared by the transforms: resolving column selections, reading a column's typed storage
// and building result columns straight from it instead of one CellValue per cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bit_mask.h"
#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

// Positions of the named columns, in the given order (repeats kept);
// std::out_of_range "Column not found: " + name at the first unknown name.
std::vector<std::size_t> resolve_columns(const Frame& frame, const std::vector<std::string>& names);

// One flag per column of the frame: every column when subset is absent, else the named ones.
std::vector<bool> selected_columns(const Frame& frame, const std::optional<std::vector<std::string>>& subset);

inline bool has_nulls(const std::vector<bool>& null_mask) {
  for (std::size_t w = 0; w < mask_words(null_mask); ++w) {
    if (mask_word(null_mask, w) != 0) return true;
  }
  return false;
}

// Calls f(r) for every set entry r of the mask in rows [begin, end), in ascending order, 64 clear
// entries at a time. begin is a multiple of 64; end a multiple of 64 or the mask's size.
template <typename F>
void for_each_set_in(const std::vector<bool>& mask, uint64_t begin, uint64_t end, F f) {
  for (std::size_t w = begin / 64; w < (end + 63) / 64; ++w) {
    for (uint64_t word = mask_word(mask, w); word != 0; word &= word - 1) {
      f(64 * w + static_cast<std::size_t>(__builtin_ctzll(word)));
    }
  }
}

// The same over every row of the mask.
template <typename F>
void for_each_set(const std::vector<bool>& mask, F f) {
  for_each_set_in(mask, 0, mask.size(), f);
}

// An empty vector with room for exactly n elements.
template <typename T>
std::vector<T> reserved_vector(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  return v;
}

// An empty column value vector with room for exactly n values.
template <typename T>
ValueVector<T> reserved_values(std::size_t n) {
  ValueVector<T> v;
  v.reserve(n);
  return v;
}

// Calls f with the column's typed storage: the PackedTexts of a STRING column, the value vector of
// an INT64, FLOAT64 or BOOL column, std::monostate for a NULL_TYPE column. Every alternative must
// give f's result the same type. Throws the consistency std::logic_error first.
template <typename F>
auto visit_storage(const Column& column, F&& f) {
  switch (column.dtype()) {
    case DType::STRING: return f(column.texts());
    case DType::INT64: return f(column.values<int64_t>());
    case DType::FLOAT64: return f(column.values<double>());
    case DType::BOOL: return f(column.values<bool>());
    default: column.assert_type_consistency(); return f(std::monostate());
  }
}

template <typename Storage>
constexpr bool is_null_storage = std::is_same_v<std::decay_t<Storage>, std::monostate>;

// The type one cell of a storage reads as: std::string_view for texts, else the element type (bool
// for std::vector<bool>, whose cells some standard libraries read through a bit reference).
template <typename Storage>
struct CellOf {
  using type = std::decay_t<decltype(std::declval<const Storage&>()[0])>;
};
template <typename Allocator>
struct CellOf<std::vector<bool, Allocator>> {
  using type = bool;
};
template <typename Storage>
using cell_type = typename CellOf<Storage>::type;

// A column named like source, of type dtype, whose present rows hold f(value) of the source's
// typed values (In: the source's element type) and whose null rows stay null with Out's default.
// The source's type consistency is checked first. f also sees the slots of null rows, so it must
// not throw. `check` is called between blocks of rows.
template <typename Out, typename In, typename F>
Column map_present_values(const Column& source, DType dtype, F f, InterruptCheck& check) {
  const ValueVector<In>& in = source.values<In>();
  const std::vector<bool>& mask = source.null_mask();
  ValueVector<Out> out = reserved_values<Out>(in.size());
  // Null rows are reset while their block is still in cache.
  for_row_blocks(in.size(), check, [&](uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) out.push_back(f(in[r]));
    for_each_set_in(mask, begin, end, [&](std::size_t r) { out[r] = Out(); });
  });
  return Column(source.name(), dtype, std::move(out), mask);
}

}  // namespace tulmo
