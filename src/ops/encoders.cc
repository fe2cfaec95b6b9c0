#include "ops/encoders.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "ops/column_build.h"
#include "ops/value_codes.h"

namespace tulmo {

namespace {

// The listed columns, each checked to exist and to be STRING before anything else happens.
std::vector<const Column*> string_columns(const Frame& frame, const std::vector<std::string>& names,
                                          const std::string& encoder, const std::string& encoding) {
  std::vector<const Column*> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    const Column& column = frame.column(name);
    if (column.dtype() != DType::STRING) {
      throw std::invalid_argument(encoder + ": column '" + name + "' is not STRING dtype. " + encoding +
                                  " encoding only supports STRING columns.");
    }
    columns.push_back(&column);
  }
  return columns;
}

// Registers a generated name, refusing one that an input column or an earlier plan entry has.
void plan_name(const Frame& frame, std::unordered_set<std::string>& plan, const std::string& name) {
  if (frame.has_column(name) || !plan.insert(name).second) {
    throw std::invalid_argument("encode_categorical: generated column name '" + name +
                                "' conflicts with an existing or generated column.");
  }
}

std::vector<Column> copy_columns(const Frame& frame, std::size_t extra) {
  std::vector<Column> columns;
  columns.reserve(frame.num_cols() + extra);
  for (const Column& column : frame.columns()) columns.push_back(column.clone());
  return columns;
}

// A column's distinct non-null values (categories) in ascending byte order, with the value code of
// each, so an indicator column is one integer comparison per row.
struct Categories {
  ValueCodes codes;
  std::vector<std::string_view> values;  // ascending; views into the column's storage
  std::vector<uint32_t> code_of_value;   // the value code of values[k]
};

Categories categorize(const Column& column, InterruptCheck& check) {
  const PackedTexts& cells = column.texts();
  Categories categories{encode_values(column, check), {}, {}};
  const std::vector<uint64_t>& first_row = categories.codes.first_row;
  std::vector<uint32_t> order(first_row.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return cells[first_row[a]] < cells[first_row[b]]; });
  for (uint32_t k : order) {
    categories.values.push_back(cells[first_row[k]]);
    categories.code_of_value.push_back(k + 1);
  }
  return categories;
}

std::string one_hot_name(const Column& column, std::string_view category) {
  std::string name = column.name();
  name += '_';
  name += category;
  return name;
}

// Reads 1 for each row whose value code is `code` and 0 for the others, so that an indicator column
// is built in one pass over fresh memory, without zeroing it first.
class IndicatorCursor {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = int64_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const int64_t*;
  using reference = int64_t;

  IndicatorCursor(const uint32_t* row_code, uint32_t code) : row_code_(row_code), code_(code) {}
  int64_t operator*() const { return *row_code_ == code_ ? 1 : 0; }
  IndicatorCursor& operator++() {
    ++row_code_;
    return *this;
  }
  IndicatorCursor operator++(int) { return IndicatorCursor(row_code_++, code_); }
  IndicatorCursor& operator--() {
    --row_code_;
    return *this;
  }
  IndicatorCursor& operator+=(difference_type n) {
    row_code_ += n;
    return *this;
  }
  IndicatorCursor operator+(difference_type n) const { return IndicatorCursor(row_code_ + n, code_); }
  difference_type operator-(const IndicatorCursor& other) const { return row_code_ - other.row_code_; }
  bool operator==(const IndicatorCursor& other) const { return row_code_ == other.row_code_; }
  bool operator!=(const IndicatorCursor& other) const { return row_code_ != other.row_code_; }

 private:
  const uint32_t* row_code_;
  uint32_t code_;
};

// The indicator columns of one source, in category order: one pass over the row codes each.
void append_indicator_columns(const Column& source, const Categories& categories, std::vector<Column>& columns,
                              InterruptCheck& check) {
  const std::vector<uint32_t>& code_of_row = categories.codes.code_of_row;
  for (std::size_t i = 0; i < categories.values.size(); ++i) {
    const uint32_t code = categories.code_of_value[i];
    const uint32_t* rows = code_of_row.data();
    PooledVector<int64_t> values = reserved_values<int64_t>(code_of_row.size());
    for_row_blocks(code_of_row.size(), check, [&](uint64_t begin, uint64_t end) {
      values.insert(values.end(), IndicatorCursor(rows + begin, code), IndicatorCursor(rows + end, code));
    });
    columns.push_back(Column(one_hot_name(source, categories.values[i]), DType::INT64, std::move(values),
                             std::vector<bool>(code_of_row.size(), false)));
  }
}

// The code of every distinct value, looked up once per value; distinct values are numbered in
// order of first appearance, so the first one without an entry is the first in row order.
std::vector<int64_t> mapped_codes(const Column& source, const ValueCodes& codes,
                                  const std::unordered_map<std::string, int64_t>& mapping) {
  const PackedTexts& cells = source.texts();
  std::vector<int64_t> mapped(codes.first_row.size() + 1, 0);  // index 0: the null code
  std::string value;
  for (std::size_t k = 0; k < codes.first_row.size(); ++k) {
    value.assign(cells[codes.first_row[k]]);
    auto code = mapping.find(value);
    if (code == mapping.end()) {
      throw std::invalid_argument("encode_ordinal_native: value '" + value + "' in column '" + source.name() +
                                  "' has no mapping entry.");
    }
    mapped[k + 1] = code->second;
  }
  return mapped;
}

Column ordinal_column(const Column& source, const OrdinalMappings& ordinal_mappings, InterruptCheck& check) {
  auto mapping = ordinal_mappings.find(source.name());
  if (mapping == ordinal_mappings.end()) {
    throw std::invalid_argument("encode_ordinal_native: no ordinal mapping provided for column '" +
                                source.name() + "'.");
  }
  const ValueCodes codes = encode_values(source, check);
  const std::vector<int64_t> mapped = mapped_codes(source, codes, mapping->second);
  PooledVector<int64_t> values;
  values.reserve(codes.code_of_row.size());
  for_row_blocks(codes.code_of_row.size(), check, [&](uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) values.push_back(mapped[codes.code_of_row[r]]);
  });
  return Column(source.name() + "_ordinal", DType::INT64, std::move(values), source.null_mask());
}

}  // namespace

Frame encode_one_hot_native(const Frame& frame, const std::vector<std::string>& column_names,
                            const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<const Column*> sources =
      string_columns(frame, column_names, "encode_one_hot_native", "One-Hot");
  std::vector<Categories> categories;
  categories.reserve(sources.size());
  std::unordered_set<std::string> plan;
  for (const Column* source : sources) {
    categories.push_back(categorize(*source, check));
    for (std::string_view category : categories.back().values) plan_name(frame, plan, one_hot_name(*source, category));
  }
  std::vector<Column> columns = copy_columns(frame, plan.size());
  for (std::size_t k = 0; k < sources.size(); ++k) append_indicator_columns(*sources[k], categories[k], columns, check);
  return Frame(std::move(columns));
}

Frame encode_ordinal_native(const Frame& frame, const std::vector<std::string>& column_names,
                            const OrdinalMappings& ordinal_mappings, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<const Column*> sources =
      string_columns(frame, column_names, "encode_ordinal_native", "Ordinal");
  std::unordered_set<std::string> plan;
  for (const Column* source : sources) plan_name(frame, plan, source->name() + "_ordinal");
  std::vector<Column> columns = copy_columns(frame, sources.size());
  for (const Column* source : sources) columns.push_back(ordinal_column(*source, ordinal_mappings, check));
  return Frame(std::move(columns));
}

}  // namespace tulmo
