// Categorical encoders: STRING columns to INT64 indicator columns or mapped integer codes.
// Both keep every input column and append the generated columns after them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

using OrdinalMappings = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

// For each listed column, in order, and each distinct non-null value in ascending byte order,
// appends an INT64 column "<name>_<value>" holding 1 where the row has that value, else 0.
// Checks, in this order: every name exists (std::out_of_range) and is STRING
// (std::invalid_argument); then no generated name clashes with an input column or an earlier
// generated one ("encode_categorical: generated column name '...' conflicts ...").
Frame encode_one_hot_native(const Frame& frame, const std::vector<std::string>& column_names,
                            const InterruptPoll& poll = {});

// For each listed column appends an INT64 column "<name>_ordinal" holding the code the column's
// mapping gives each value (null stays null). Checks as for one-hot, then per column: a mapping
// must exist and must cover every non-null value (std::invalid_argument).
Frame encode_ordinal_native(const Frame& frame, const std::vector<std::string>& column_names,
                            const OrdinalMappings& ordinal_mappings, const InterruptPoll& poll = {});

}  // namespace tulmo
