#include "csv/column_builder.h"

#include "core/bit_mask.h"
#include "core/text_format.h"

namespace tulmo {

ColumnBuilder::ColumnBuilder(std::string name, DType dtype, bool forced)
    : name_(std::move(name)), dtype_(dtype), forced_(forced) {
  nulled_.column = name_;
}

void ColumnBuilder::reserve(std::size_t rows) {
  null_mask_.reserve(rows);
  switch (dtype_) {
    case DType::STRING: strings_.reserve(rows, 0); break;
    case DType::INT64: ints_.reserve(rows); break;
    case DType::FLOAT64: doubles_.reserve(rows); break;
    case DType::BOOL: bools_.reserve(rows); break;
    default: break;
  }
}

void ColumnBuilder::append_null() {
  null_mask_.push_back(true);
  switch (dtype_) {
    case DType::STRING: strings_.push_empty(); break;
    case DType::INT64: ints_.push_back(0); break;
    case DType::FLOAT64: doubles_.push_back(0.0); break;
    case DType::BOOL: bools_.push_back(false); break;
    default: break;
  }
}

ColumnBuilder::CellOutcome ColumnBuilder::append(std::string_view checked, std::string_view raw,
                                                 const CsvParser& parser, std::string& scratch) {
  if (parser.is_null_sentinel(checked)) {
    append_null();
    return CellOutcome::NULL_TOKEN;
  }
  bool parsed = false;
  switch (dtype_) {
    case DType::STRING:
      strings_.push_back(checked);
      parsed = true;
      break;
    case DType::INT64: {
      int64_t value = 0;
      parsed = parser.parse_int64_checked(checked, scratch, value);
      if (parsed) ints_.push_back(value);
      break;
    }
    case DType::FLOAT64: {
      double value = 0.0;
      parsed = parser.parse_float64_checked(checked, scratch, value);
      if (parsed) doubles_.push_back(value);
      break;
    }
    case DType::BOOL: {
      bool value = false;
      parsed = CsvParser::parse_bool_checked(checked, value);
      if (parsed) bools_.push_back(value);
      break;
    }
    default:
      append_null();
      return CellOutcome::NULL_TOKEN;
  }
  if (parsed) {
    null_mask_.push_back(false);
    return CellOutcome::VALUE;
  }
  if (forced_) throw_forced_token_error(raw, dtype_);
  if (nulled_.count++ == 0) nulled_.example = std::string(checked);
  append_null();
  return CellOutcome::UNPARSEABLE;
}

void ColumnBuilder::retype_integers(DType to) {
  if (to == DType::FLOAT64) {
    doubles_.assign(ints_.begin(), ints_.end());
  } else {
    strings_.reserve(ints_.size(), ints_.size() * 4);
    std::string text;
    for (std::size_t i = 0; i < ints_.size(); ++i) {
      text.clear();
      if (!null_mask_[i]) tulmo::append_int64(text, ints_[i]);
      strings_.push_back(text);
    }
  }
  ints_ = PooledVector<int64_t>();
  dtype_ = to;
}

void ColumnBuilder::restart(DType dtype, bool forced) {
  dtype_ = dtype;
  forced_ = forced;
  null_mask_.clear();
  strings_.clear();
  ints_.clear();
  doubles_.clear();
  bools_.clear();
  nulled_ = NulledCells{name_, 0, {}};
}

void ColumnBuilder::append_builder(const ColumnBuilder& other) {
  append_bits(null_mask_, other.null_mask_);
  switch (dtype_) {
    case DType::STRING: strings_.append(other.strings_); break;
    case DType::INT64: ints_.insert(ints_.end(), other.ints_.begin(), other.ints_.end()); break;
    case DType::FLOAT64: doubles_.insert(doubles_.end(), other.doubles_.begin(), other.doubles_.end()); break;
    case DType::BOOL: append_bits(bools_, other.bools_); break;
    default: break;
  }
  nulled_.add(other.nulled_);
}

Column ColumnBuilder::finish() {
  ColumnData data;
  switch (dtype_) {
    case DType::STRING: return Column(std::move(name_), std::move(strings_), std::move(null_mask_));
    case DType::INT64: data = std::move(ints_); break;
    case DType::FLOAT64: data = std::move(doubles_); break;
    case DType::BOOL: data = std::move(bools_); break;
    default: break;
  }
  return Column(std::move(name_), dtype_, std::move(data), std::move(null_mask_));
}

}  // namespace tulmo
