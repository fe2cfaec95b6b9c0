/*
 * Computes per-column statistics in one pass over the null mask and the values side by side.
 * Frame::describe hands each column to summarize_column, which picks the tally by dtype; columns
 * it declines are left out, and the others keep their order.
 */
#include "core/summary.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/column.h"
#include "core/frame.h"

namespace tulmo {

namespace {

// Running totals over the non-null values of a numeric column. Non-finite values are counted but
// kept out of sum, min and max: 1, NaN, 3 give count 3, non_finite 1 and mean 4 / 2 = 2.
struct NumericTally {
  uint64_t count = 0;
  uint64_t nulls = 0;
  uint64_t finite = 0;
  uint64_t non_finite = 0;
  double sum = 0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();

  void add(double x) {
    ++count;
    if (!std::isfinite(x)) {
      ++non_finite;
      return;
    }
    ++finite;
    sum += x;
    if (x < min) min = x;  // strict comparisons keep the first of equal values
    if (x > max) max = x;
  }

  ColumnStats stats() const {
    // Without a finite value the mean would be 0 / 0 and the extremes still their starting
    // infinities, so all three are reported as 0.
    const bool any = finite > 0;
    return {{"count", double(count)},
            {"nulls", double(nulls)},
            {"non_finite", double(non_finite)},
            {"mean", any ? sum / double(finite) : 0.0},
            {"min", any ? min : 0.0},
            {"max", any ? max : 0.0}};
  }
};

template <typename T>
ColumnStats numeric_stats(const PooledVector<T>& values, const std::vector<bool>& mask) {
  NumericTally tally;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) {
      ++tally.nulls;
    } else {
      // Integers beyond 2^53 in magnitude may be rounded here, so their min and max can be
      // approximate.
      tally.add(static_cast<double>(values[i]));
    }
  }
  return tally.stats();
}

ColumnStats string_stats(const PackedTexts& values, const std::vector<bool>& mask) {
  uint64_t count = 0;
  uint64_t nulls = 0;
  // The views point into the packed bytes, so no text is copied; `values` must stay unchanged
  // while the set lives.
  std::unordered_set<std::string_view> distinct;
  distinct.reserve(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) {
      ++nulls;
    } else {
      ++count;
      distinct.insert(values[i]);
    }
  }
  return {{"count", double(count)}, {"nulls", double(nulls)}, {"unique", double(distinct.size())}};
}

ColumnStats bool_stats(const std::vector<bool>& values, const std::vector<bool>& mask) {
  uint64_t count = 0, nulls = 0, trues = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) {
      ++nulls;
    } else {
      ++count;
      trues += values[i] ? 1 : 0;
    }
  }
  // Nulls stay out of the ratio: true, false, true, null give 2 / 3. A column with no non-null
  // value gets 0 instead of a division by zero.
  const double ratio = count > 0 ? double(trues) / double(count) : 0.0;
  return {{"count", double(count)},
          {"nulls", double(nulls)},
          {"true", double(trues)},
          {"false", double(count - trues)},
          {"true_ratio", ratio}};
}

}  // namespace

// On false, `stats` is left as it was passed in.
bool summarize_column(const Column& column, ColumnStats& stats) {
  column.assert_type_consistency();
  const auto& mask = column.null_mask();
  switch (column.dtype()) {
    case DType::STRING: stats = string_stats(column.texts(), mask); return true;
    case DType::INT64: stats = numeric_stats(column.values<int64_t>(), mask); return true;
    case DType::FLOAT64: stats = numeric_stats(column.values<double>(), mask); return true;
    case DType::BOOL: stats = bool_stats(column.values<bool>(), mask); return true;
    default: return false;
  }
}

FrameSummary Frame::describe() const {
  FrameSummary summary;
  for (const Column& column : columns_) {
    ColumnStats stats;
    if (summarize_column(column, stats)) summary.emplace_back(column.name(), std::move(stats));
  }
  return summary;
}

}  // namespace tulmo
