// Text transforms: trimming, case normalisation and joining columns into one. They work on
// bytes: nothing is decoded, and bytes of 0x80 and above are never changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

// Trims leading and trailing ASCII whitespace from the cells of the selected STRING columns
// (all columns when subset is absent); other selected columns pass through unchanged.
Frame strip_whitespace(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                       const InterruptPoll& poll = {});

// Rewrites the cells of the selected STRING columns in "lower", "upper" or "title" case (ASCII
// letters only). Unknown names throw std::out_of_range first; another case_type word throws
// std::invalid_argument "case must be 'lower', 'upper', or 'title'".
Frame normalize_case(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                     const std::string& case_type, const InterruptPoll& poll = {});

// Appends a STRING column output_column joining the listed columns' cells, rendered as text,
// with separator (written between every pair of listed cells, null or not). A row whose listed
// cells are all null, or any row when subset is empty, gets null. The name is not checked
// against existing columns.
Frame combine_columns(const Frame& frame, const std::vector<std::string>& subset, const std::string& separator,
                      const std::string& output_column, const InterruptPoll& poll = {});

}  // namespace tulmo
