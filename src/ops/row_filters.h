// Row filters: removing rows with nulls and rows whose keys repeat. Both read the input frame
// only and return a new frame with the same columns holding the surviving rows in input order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

// Drops every row with a null in any selected column (all columns when subset is absent).
// Only true nulls count: NaN, "" and 0 are values. Throws std::invalid_argument
// "drop_nulls subset cannot be empty" for an empty subset, std::out_of_range for an unknown name.
// Like every transform, it calls `poll` (when given) on the calling thread every tenth of a second
// or so; what the poll throws ends the call and comes out of it, the input unchanged.
Frame drop_nulls(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                 const InterruptPoll& poll = {});

// Drops rows whose cells in the selected columns equal those of another row; keep is "first",
// "last" or "none" (no row of a repeated group survives). Nulls equal nulls, NaN equals NaN and
// 0.0 equals -0.0. Throws std::invalid_argument for an empty subset
// ("drop_duplicates subset cannot be empty") or another keep word, std::out_of_range for an
// unknown name. A frame without columns comes back as a copy, row count included.
Frame drop_duplicates(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                      const std::string& keep, const InterruptPoll& poll = {});

// The hash by which drop_duplicates groups rows, of each row's cells in the selected columns (all
// columns when subset is absent): rows with equal keys get equal hashes, and the hash depends on the
// values alone, so it is the same in every process and on every machine. Subset rules as above.
std::vector<uint64_t> key_hashes(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                                 const InterruptPoll& poll = {});

}  // namespace tulmo
