// Per-column summary statistics of a frame (computed by Frame::describe).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tulmo {

class Column;

// (statistic name, value) pairs in a fixed order per column type.
using ColumnStats = std::vector<std::pair<std::string, double>>;
// One entry per summarised column, in column order; NULL_TYPE columns get none.
using FrameSummary = std::vector<std::pair<std::string, ColumnStats>>;

// Statistics of one column; false for a NULL_TYPE column, which gets no entry.
bool summarize_column(const Column& column, ColumnStats& stats);

}  // namespace tulmo
