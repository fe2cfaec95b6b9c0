#include "ops/numeric.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ops/column_build.h"
#include "ops/conversions.h"

namespace tulmo {

namespace {

Column clip_int64(const Column& source, std::optional<double> lower, std::optional<double> upper,
                  InterruptCheck& check) {
  const int64_t low = lower ? exact_int64_from_double("lower", *lower) : std::numeric_limits<int64_t>::min();
  const int64_t high = upper ? exact_int64_from_double("upper", *upper) : std::numeric_limits<int64_t>::max();
  return map_present_values<int64_t, int64_t>(source, DType::INT64,
                                              [=](int64_t v) { return std::min(std::max(v, low), high); }, check);
}

Column clip_float64(const Column& source, std::optional<double> lower, std::optional<double> upper,
                    InterruptCheck& check) {
  // Absent bounds become NaN, which no comparison passes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double low = lower.value_or(nan), high = upper.value_or(nan);
  return map_present_values<double, double>(source, DType::FLOAT64, [=](double x) {
    if (x < low) x = low;
    if (x > high) x = high;
    return x;
  }, check);
}

// a if pick, else b, chosen by bit masks: zero denominators fall at random in real data, where a
// branch would often be mispredicted. Dividing by zero first is harmless (inf or NaN, no trap).
inline double select(bool pick, double a, double b) {
  uint64_t a_bits, b_bits;
  std::memcpy(&a_bits, &a, sizeof a);
  std::memcpy(&b_bits, &b, sizeof b);
  const uint64_t mask = uint64_t{0} - uint64_t{pick};
  const uint64_t bits = (a_bits & mask) | (b_bits & ~mask);
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// The nearest double to x, as static_cast<double> rounds it, in steps that vector units without a
// 64-bit integer conversion (SSE2, AVX2) can take: each 32-bit half converts exactly, the high one
// scaled by 2^32 stays exact, and their sum is rounded once.
inline double as_double(int64_t x) {
  const double high = static_cast<double>(static_cast<int32_t>(x >> 32)) * 4294967296.0;
  const double low =
      static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(x) ^ 0x80000000u)) + 2147483648.0;
  return high + low;
}
inline double as_double(double x) { return x; }

// n / d per row, fill_value where an operand is null or d is zero; integers take part as the
// nearest double. Every row is divided in one branch-free loop; null rows are then filled.
// GCC on x86-64 builds the loop for wide vector units too and picks one at run time (not under
// ThreadSanitizer, whose runtime is not up yet when the picking runs at load time).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TULMO_WIDE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TULMO_WIDE_VECTOR_CLONES
#endif

template <typename N, typename D>
TULMO_WIDE_VECTOR_CLONES void divide_rows(const N* n, const D* d, double* out, std::size_t rows, double fill_value) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double divisor = as_double(d[r]);
    out[r] = select(divisor == 0.0, fill_value, as_double(n[r]) / divisor);
  }
}

template <typename N, typename D>
PooledVector<double> quotients(const PooledVector<N>& n, const std::vector<bool>& n_nulls, const PooledVector<D>& d,
                              const std::vector<bool>& d_nulls, double fill_value, InterruptCheck& check) {
  PooledVector<double> out = reserved_values<double>(n.size());
  // Grown a block at a time, each row written once, and null rows filled while their block is
  // still in cache.
  for_row_blocks(n.size(), check, [&](uint64_t begin, uint64_t end) {
    append_unwritten(out, end - begin);
    divide_rows(n.data() + begin, d.data() + begin, out.data() + begin, end - begin, fill_value);
    for_each_set_in(n_nulls, begin, end, [&](std::size_t r) { out[r] = fill_value; });
    for_each_set_in(d_nulls, begin, end, [&](std::size_t r) { out[r] = fill_value; });
  });
  return out;
}

// Both operands were checked to be INT64 or FLOAT64.
template <typename N>
PooledVector<double> divide_by(const PooledVector<N>& n, const Column& numerator, const Column& denominator,
                              double fill_value, InterruptCheck& check) {
  if (denominator.dtype() == DType::INT64) {
    return quotients(n, numerator.null_mask(), denominator.values<int64_t>(), denominator.null_mask(), fill_value,
                     check);
  }
  return quotients(n, numerator.null_mask(), denominator.values<double>(), denominator.null_mask(), fill_value,
                   check);
}

PooledVector<double> divide(const Column& numerator, const Column& denominator, double fill_value,
                           InterruptCheck& check) {
  if (numerator.dtype() == DType::INT64) {
    return divide_by(numerator.values<int64_t>(), numerator, denominator, fill_value, check);
  }
  return divide_by(numerator.values<double>(), numerator, denominator, fill_value, check);
}

bool is_numeric(DType dtype) { return dtype == DType::INT64 || dtype == DType::FLOAT64; }

}  // namespace

Frame clip_numeric(const Frame& frame, std::optional<double> lower, std::optional<double> upper,
                   const std::optional<std::vector<std::string>>& subset, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<bool> selected = selected_columns(frame, subset);
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (std::size_t i = 0; i < frame.num_cols(); ++i) {
    const Column& source = frame.column(i);
    if (selected[i] && source.dtype() == DType::INT64) {
      columns.push_back(clip_int64(source, lower, upper, check));
    } else if (selected[i] && source.dtype() == DType::FLOAT64) {
      columns.push_back(clip_float64(source, lower, upper, check));
    } else {
      columns.push_back(source.clone());
    }
  }
  return Frame(std::move(columns));
}

Frame safe_divide_columns(const Frame& frame, const std::string& numerator, const std::string& denominator,
                          const std::string& output_column, double fill_value, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const Column& top = frame.column(numerator);
  const Column& bottom = frame.column(denominator);
  if (!is_numeric(top.dtype()) || !is_numeric(bottom.dtype())) {
    throw std::invalid_argument("safe_divide_columns native path requires INT64 or FLOAT64 columns");
  }
  PooledVector<double> values = divide(top, bottom, fill_value, check);
  const std::size_t num_rows = values.size();
  Column result(output_column, DType::FLOAT64, std::move(values), std::vector<bool>(num_rows, false));

  std::vector<Column> columns;
  columns.reserve(frame.num_cols() + 1);
  bool replaced = false;
  for (const Column& column : frame.columns()) {
    const bool is_output = column.name() == output_column;
    columns.push_back(is_output ? result.clone() : column.clone());
    replaced = replaced || is_output;
  }
  if (!replaced) columns.push_back(std::move(result));
  return Frame(std::move(columns));
}

}  // namespace tulmo
