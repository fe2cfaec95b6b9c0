// Null filling: one fill value, converted once to each selected column's type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

// Replaces the null cells of the selected columns (all when subset is absent) by value converted
// to each column's type; non-null cells and column types never change. A null value fills
// nothing. A value a selected column cannot take throws std::invalid_argument ("Fill value is
// incompatible with target column type", or the lossy-integer / non-finite-float messages), for
// the leftmost such column in frame order; an unknown subset name throws std::out_of_range.
Frame fill_nulls(const Frame& frame, const CellValue& value, const std::optional<std::vector<std::string>>& subset,
                 const InterruptPoll& poll = {});

}  // namespace tulmo
