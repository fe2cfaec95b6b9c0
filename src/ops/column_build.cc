/*
 * Turns column names into positions and into per-column flags, the flags being built from the
 * positions.
 */
#include "ops/column_build.h"

namespace tulmo {

std::vector<std::size_t> resolve_columns(const Frame& frame, const std::vector<std::string>& names) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const std::string& name : names) positions.push_back(frame.column_index(name));
  return positions;
}

std::vector<bool> selected_columns(const Frame& frame, const std::optional<std::vector<std::string>>& subset) {
  if (!subset) return std::vector<bool>(frame.num_cols(), true);
  // An empty subset selects nothing, unlike an absent one; {c, a, c} over columns a, b, c gives
  // true, false, true.
  std::vector<bool> selected(frame.num_cols(), false);
  for (std::size_t position : resolve_columns(frame, *subset)) selected[position] = true;
  return selected;
}

}  // namespace tulmo
