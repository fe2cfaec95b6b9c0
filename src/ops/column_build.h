// Helpers shared by the transforms: resolving column selections and building result columns
// straight from typed storage instead of one CellValue per cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"

namespace tulmo {

// Positions of the named columns, in the given order (repeats kept);
// std::out_of_range "Column not found: " + name at the first unknown name.
std::vector<std::size_t> resolve_columns(const Frame& frame, const std::vector<std::string>& names);

// One flag per column of the frame: every column when subset is absent, else the named ones.
std::vector<bool> selected_columns(const Frame& frame, const std::optional<std::vector<std::string>>& subset);

inline bool has_nulls(const std::vector<bool>& null_mask) {
  return std::find(null_mask.begin(), null_mask.end(), true) != null_mask.end();
}

// A column named like source, of type dtype, whose present rows hold f(value) of the source's
// typed values (In: the source's element type) and whose null rows stay null with Out's default.
// The source's type consistency is checked by data().
template <typename Out, typename In, typename F>
Column map_present_values(const Column& source, DType dtype, F f) {
  const auto& in = std::get<std::vector<In>>(source.data());
  const std::vector<bool>& mask = source.null_mask();
  std::vector<Out> out;
  out.reserve(in.size());
  for (std::size_t r = 0; r < in.size(); ++r) out.push_back(mask[r] ? Out() : f(in[r]));
  return Column(source.name(), dtype, std::move(out), mask);
}

}  // namespace tulmo
