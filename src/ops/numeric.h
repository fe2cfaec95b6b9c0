// Numeric transforms: clipping to bounds and division with a fill value for impossible rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

// Clips the selected INT64 and FLOAT64 columns (all columns when subset is absent) to the
// present bounds, lower first, then upper; other columns pass through. For every INT64 column
// the bounds must be exact integers in int64 range (std::invalid_argument "lower ..." /
// "upper ... must be a finite integral value within int64 range."); doubles compare as IEEE,
// so NaN cells and NaN bounds clip nothing.
Frame clip_numeric(const Frame& frame, std::optional<double> lower, std::optional<double> upper,
                   const std::optional<std::vector<std::string>>& subset, const InterruptPoll& poll = {});

// numerator / denominator row by row as a FLOAT64 column without nulls: fill_value where an
// operand is null or the denominator equals 0.0. The column replaces one named output_column in
// place or is appended. Operands must be INT64 or FLOAT64 (std::invalid_argument
// "safe_divide_columns native path requires INT64 or FLOAT64 columns").
Frame safe_divide_columns(const Frame& frame, const std::string& numerator, const std::string& denominator,
                          const std::string& output_column, double fill_value,
                          const InterruptPoll& poll = {});

}  // namespace tulmo
