#include "csv/reader.h"

#include <optional>
#include <stdexcept>

#include "csv/column_builder.h"
#include "csv/layout.h"
#include "csv/tokenizer.h"

namespace tulmo {

namespace {

constexpr std::string_view kEmptyField("", 0);

// Column layout fixed by the header or by the first data record.
struct Layout {
  std::vector<std::string> names;
  std::vector<DType> types;
  std::vector<std::size_t> selected;
  ForcedColumns forced;

  bool known() const { return !names.empty(); }
  uint64_t expected() const { return names.size(); }

  void fix(const CsvConfig& config, std::vector<std::string> column_names) {
    names = std::move(column_names);
    types.assign(names.size(), DType::NULL_TYPE);
    selected = resolve_usecols(config, names);
    forced = apply_dtype_overrides(config, names, selected, types);
  }
};

// Per-pass working state: the record source and the data records consumed so far.
struct Pass {
  RecordSource source;
  uint64_t consumed = 0;
  std::string_view record;
  std::vector<std::string_view> fields;
  std::string unescaped;

  Pass(const std::string& path, char delimiter) : source(path, delimiter) {}

  // Discards the skip_rows records that precede the header.
  void skip_preamble(const CsvConfig& config) {
    for (uint64_t i = 0; i < config.skip_rows.value_or(0); ++i) {
      if (!source.next(record)) return;
    }
  }

  // The next data record within nrows, split into fields.
  bool next_data_record(const CsvParser& parser) {
    const auto& nrows = parser.config().nrows;
    if (nrows && consumed >= *nrows) return false;
    if (!source.next_non_blank(record)) return false;
    parser.split_fields(record, fields, unescaped, /*padded=*/true);
    return true;
  }
};

bool is_bad_row(std::size_t actual, uint64_t expected, bool strict_mode) {
  return actual > expected || (actual < expected && strict_mode);
}

// Applies on_bad_lines to a bad row: "error" throws, anything else records it.
void handle_bad_row(uint64_t row, uint64_t expected, uint64_t actual, bool raise, std::vector<BadRow>& bad_rows) {
  if (raise) check_field_count(row, expected, actual);
  bad_rows.push_back(BadRow{row, expected, actual});
}

// A cell after its UTF-8 check; records already known to be well formed skip the per-cell check.
std::string_view checked_cell(std::string_view field, bool record_valid, const CsvParser& parser,
                              std::string& repaired) {
  return record_valid ? field : check_utf8(field, parser.utf8_policy(), repaired);
}

// A selected column built during the first pass under the type inferred so far. When that type
// does not change once the column has its first value, the draft is the final column and the
// second pass can leave it alone; otherwise the second pass rebuilds it from the file.
class DraftColumn {
 public:
  DraftColumn(std::string name, DType forced_type)
      : name_(std::move(name)), forced_(forced_type != DType::NULL_TYPE), type_(forced_type),
        builder_(name_, forced_type, forced_) {}

  bool forced() const { return forced_; }

  // Room for the expected number of rows, kept for the builders that replace this one, and
  // for text bytes growing at the rate of the rows so far.
  void reserve(std::size_t rows, double growth) {
    reserved_rows_ = rows;
    builder_.reserve(rows);
    builder_.reserve_text_bytes(static_cast<std::size_t>(double(builder_.text_bytes()) * growth));
  }

  // Appends a non-forced cell under the column type inferred after seeing it; `number` is what
  // the inference already read off the cell.
  void append_inferred(std::string_view cell, DType type_now, const CellNumber& number, const CsvParser& parser,
                       std::string& scratch) {
    if (!usable_) return;
    if (type_now == DType::NULL_TYPE) {
      // No type yet: the cell is a null token, or text that reads as null in a numeric column
      // and as itself in a text column, which only the final type decides.
      ++leading_nulls_;
      unresolved_ |= !parser.is_null_sentinel(cell);
      return;
    }
    if (type_ == DType::NULL_TYPE) start_typed(type_now);
    if (type_ != type_now) retype(type_now);
    if (!usable_) return;
    if (type_ == DType::INT64) {
      if (number.kind == CellNumber::Kind::INTEGER && is_plain_integer(cell)) {
        builder_.append_int64(number.integer);
      } else if (builder_.append(cell, cell, parser, scratch) != ColumnBuilder::CellOutcome::NULL_TOKEN) {
        plain_integers_ = false;
      }
    } else if (type_ == DType::FLOAT64 && number.kind != CellNumber::Kind::NONE) {
      builder_.append_double(number.decimal);
    } else {
      builder_.append(cell, cell, parser, scratch);
    }
  }

  // Appends a cell of a forced column; errors are kept for after the first pass, where the
  // two-pass order raises them.
  void append_forced(std::string_view field, bool record_valid, const CsvParser& parser, std::string& repaired,
                     std::string& scratch, std::exception_ptr& deferred) {
    if (!usable_) return;
    try {
      builder_.append(checked_cell(field, record_valid, parser, repaired), field, parser, scratch);
    } catch (const std::runtime_error&) {
      if (!deferred) deferred = std::current_exception();
      abandon();
    }
  }

  // The finished column if the draft holds it under final_type.
  std::optional<Column> finish(DType final_type) {
    if (!usable_) return std::nullopt;
    if (type_ == DType::NULL_TYPE) {
      if (unresolved_) return std::nullopt;
      start_typed(final_type);
    }
    if (type_ != final_type) return std::nullopt;
    return builder_.finish();
  }

 private:
  // Text as std::to_string writes an integer: its decimal text is the value's. A plus sign, a
  // signed zero or a leading zero after a minus (-012) would not come back from the value.
  static bool is_plain_integer(std::string_view cell) {
    if (cell[0] == '+') return false;
    const std::size_t first_digit = cell[0] == '-' ? 1 : 0;
    return cell[first_digit] != '0' || cell.size() == 1;
  }

  // Integers whose texts the values give back exactly convert to the wider type; anything
  // else is rebuilt from the file.
  void retype(DType type) {
    if (type_ == DType::INT64 && plain_integers_ && (type == DType::FLOAT64 || type == DType::STRING)) {
      builder_.retype_integers(type);
      type_ = type;
    } else {
      abandon();
    }
  }

  void start_typed(DType type) {
    // Text that was no evidence must read as itself in a text column: rebuild instead.
    if (unresolved_ && type == DType::STRING) {
      abandon();
      return;
    }
    plain_integers_ = !unresolved_;
    type_ = type;
    builder_ = ColumnBuilder(name_, type, false);
    builder_.reserve(reserved_rows_);
    for (uint64_t i = 0; i < leading_nulls_; ++i) builder_.append_null();
  }

  void abandon() {
    usable_ = false;
    builder_ = ColumnBuilder(name_, DType::NULL_TYPE, false);
  }

  std::string name_;
  bool forced_;
  DType type_;  // the type the builder holds values of; NULL_TYPE before the first value
  ColumnBuilder builder_;
  uint64_t leading_nulls_ = 0;
  std::size_t reserved_rows_ = 0;
  bool unresolved_ = false;
  bool plain_integers_ = true;  // every INT64 value so far reads back as its cell's text
  bool usable_ = true;
};

// Rows after which the drafts reserve room for the whole file, estimated from its size.
constexpr uint64_t kRowsBeforeEstimate = 4096;

// One call of CsvReader::read. The first pass fixes the layout, infers every column's type and
// drafts each selected column under the type known so far; the second pass reads the file again
// only when some column's draft could not be carried over (or when every selected column is
// forced, and the first pass had nothing to infer).
class WholeFileRead {
 public:
  WholeFileRead(const CsvParser& parser, const std::string& path, const std::string& on_bad_lines)
      : parser_(parser),
        config_(parser.config()),
        path_(path),
        raise_bad_(on_bad_lines == "error"),
        strict_mode_(config_.mode == "strict") {}

  std::pair<Frame, std::vector<BadRow>> run() {
    first_pass();
    if (deferred_) std::rethrow_exception(deferred_);
    if (!layout_.known()) return {Frame(), std::move(bad_rows_)};
    for (DType& type : layout_.types) {
      if (type == DType::NULL_TYPE) type = DType::STRING;
    }
    std::vector<std::optional<Column>> columns = finish_drafts();
    if (!rebuild_.empty() || inference_skipped_) second_pass(columns);
    std::vector<Column> result;
    result.reserve(columns.size());
    for (auto& column : columns) result.push_back(std::move(*column));
    return {Frame(std::move(result)), std::move(bad_rows_)};
  }

 private:
  void first_pass() {
    Pass pass(path_, config_.delimiter);
    pass.skip_preamble(config_);
    if (config_.has_header && pass.source.next(pass.record, /*strip_bom=*/true)) {
      start_layout(parse_header(parser_, pass.record, /*check_utf8=*/true));
    }
    while (!inference_skipped_ && pass.next_data_record(parser_)) {
      if (!layout_.known()) {
        start_layout(default_column_names(pass.fields.size()));
        if (inference_skipped_) break;  // the second pass reads this record again
      }
      ++pass.consumed;
      if (is_bad_row(pass.fields.size(), layout_.expected(), strict_mode_)) {
        handle_bad_row(pass.source.record_number(), layout_.expected(), pass.fields.size(), raise_bad_, bad_rows_);
        continue;
      }
      pass.fields.resize(layout_.expected(), kEmptyField);
      draft_record(pass.fields, pass.source.last_record_valid_utf8(pass.record));
      if (++good_rows_ == kRowsBeforeEstimate) reserve_estimated_rows(pass);
    }
  }

  void start_layout(std::vector<std::string> names) {
    layout_.fix(config_, std::move(names));
    inference_skipped_ = layout_.forced.all_selected_forced;
    forced_flags_.assign(layout_.forced.forced.begin(), layout_.forced.forced.end());
    drafts_.reserve(layout_.selected.size());
    for (std::size_t i : layout_.selected) {
      DType forced_type = layout_.types[i] == DType::NULL_TYPE ? DType::STRING : layout_.types[i];
      drafts_.emplace_back(layout_.names[i], forced_flags_[i] ? forced_type : DType::NULL_TYPE);
    }
  }

  // Infers every non-forced position of a well-formed record, then appends to the drafts.
  void draft_record(const std::vector<std::string_view>& fields, bool record_valid) {
    checked_.resize(fields.size());
    numbers_.assign(fields.size(), CellNumber());
    if (!record_valid) repaired_cells_.resize(fields.size());
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (forced_flags_[j]) continue;
      checked_[j] = record_valid ? fields[j] : check_utf8(fields[j], parser_.utf8_policy(), repaired_cells_[j]);
      // Nothing widens STRING, so only the UTF-8 check above matters for such a column.
      if (layout_.types[j] != DType::STRING) {
        layout_.types[j] =
            CsvParser::promote_type(layout_.types[j], parser_.infer_checked(checked_[j], scratch_, &numbers_[j]));
      }
    }
    for (std::size_t k = 0; k < drafts_.size(); ++k) {
      const std::size_t i = layout_.selected[k];
      if (drafts_[k].forced()) {
        drafts_[k].append_forced(fields[i], record_valid, parser_, repaired_, scratch_, deferred_);
      } else {
        drafts_[k].append_inferred(checked_[i], layout_.types[i], numbers_[i], parser_, scratch_);
      }
    }
  }

  // Room for the whole file, estimated from its size and the records read so far.
  void reserve_estimated_rows(Pass& pass) {
    const uint64_t consumed = pass.source.bytes_consumed();
    const uint64_t size = pass.source.file_size();
    if (consumed == 0 || size <= consumed) return;
    // A little headroom, since later records may be shorter than the first ones.
    const double growth = 1.1 * double(size) / double(consumed);
    uint64_t rows = static_cast<uint64_t>(growth * double(good_rows_));
    if (config_.nrows) rows = std::min(rows, *config_.nrows);
    for (DraftColumn& draft : drafts_) draft.reserve(rows, growth);
  }

  // The drafts that hold their final column; the others are listed in rebuild_.
  std::vector<std::optional<Column>> finish_drafts() {
    std::vector<std::optional<Column>> columns(layout_.selected.size());
    for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
      const std::size_t i = layout_.selected[k];
      if (!inference_skipped_) columns[k] = drafts_[k].finish(layout_.types[i]);
      if (columns[k]) continue;
      rebuild_.push_back(k);
      rebuilders_.emplace_back(layout_.names[i], layout_.types[i], layout_.forced.forced[i]);
      if (!inference_skipped_) rebuilders_.back().reserve(good_rows_);
    }
    drafts_.clear();
    return columns;
  }

  void second_pass(std::vector<std::optional<Column>>& columns) {
    Pass pass(path_, config_.delimiter);
    pass.skip_preamble(config_);
    if (config_.has_header) pass.source.next(pass.record, /*strip_bom=*/true);
    while (pass.next_data_record(parser_)) {
      ++pass.consumed;
      if (is_bad_row(pass.fields.size(), layout_.expected(), strict_mode_)) {
        // The first pass already met it, unless it had nothing to infer.
        if (inference_skipped_) {
          handle_bad_row(pass.source.record_number(), layout_.expected(), pass.fields.size(), raise_bad_, bad_rows_);
        }
        continue;
      }
      pass.fields.resize(layout_.expected(), kEmptyField);
      const bool record_valid = pass.source.last_record_valid_utf8(pass.record);
      for (std::size_t b = 0; b < rebuild_.size(); ++b) {
        std::string_view raw = pass.fields[layout_.selected[rebuild_[b]]];
        rebuilders_[b].append(checked_cell(raw, record_valid, parser_, repaired_), raw, parser_, scratch_);
      }
    }
    for (std::size_t b = 0; b < rebuild_.size(); ++b) columns[rebuild_[b]] = rebuilders_[b].finish();
  }

  const CsvParser& parser_;
  const CsvConfig& config_;
  const std::string& path_;
  const bool raise_bad_;
  const bool strict_mode_;
  Layout layout_;
  std::vector<BadRow> bad_rows_;
  bool inference_skipped_ = false;  // every selected column is forced: pass 2 collects bad rows
  uint64_t good_rows_ = 0;
  std::vector<uint8_t> forced_flags_;  // byte flags: read for every cell
  std::vector<DraftColumn> drafts_;
  std::exception_ptr deferred_;  // the first error the second pass would raise
  std::vector<std::size_t> rebuild_;  // selection positions the second pass rebuilds
  std::vector<ColumnBuilder> rebuilders_;
  // Per-record buffers, reused: cells after their UTF-8 check, the numbers inference read off
  // them, and repairs of cells in the rare invalid record.
  std::vector<std::string_view> checked_;
  std::vector<CellNumber> numbers_;
  std::vector<std::string> repaired_cells_;
  std::string repaired_, scratch_;
};

}  // namespace

std::pair<Frame, std::vector<BadRow>> CsvReader::read(const std::string& path, const std::string& on_bad_lines) const {
  return WholeFileRead(*this, path, on_bad_lines).run();
}

SchemaScan CsvReader::scan_schema(const std::string& path, const std::string& on_bad_lines) const {
  RecordSource source(path, config_.delimiter);
  std::string_view record;
  if (!source.next(record, /*strip_bom=*/true)) return {};
  std::vector<std::string_view> fields;
  std::string unescaped;
  split_fields(record, fields, unescaped, /*padded=*/true);

  std::vector<std::string> names = config_.has_header ? parse_header(*this, record, /*check_utf8=*/true)
                                                      : default_column_names(fields.size());
  const std::size_t n = names.size();
  std::vector<DType> types(n, DType::NULL_TYPE);
  auto sample = [&](const std::vector<std::string_view>& cells) {
    for (std::size_t j = 0; j < n && j < cells.size(); ++j) {
      types[j] = promote_type(types[j], infer_type(cells[j]));
    }
  };

  const uint64_t limit = config_.sample_size.value_or(100);
  uint64_t sampled = 0;
  if (!config_.has_header) {
    sample(fields);
    ++sampled;
  }
  std::vector<std::string> warnings;
  const bool strict_mode = config_.mode == "strict";
  while (sampled < limit && source.next_non_blank(record)) {
    split_fields(record, fields, unescaped, /*padded=*/true);
    const std::size_t count = fields.size();
    if (count < n && !strict_mode) fields.resize(n, kEmptyField);
    if (count != n && is_bad_row(count, n, strict_mode)) {
      if (on_bad_lines == "error") check_field_count(source.record_number(), n, count);
      if (on_bad_lines == "warn") warnings.push_back(field_count_message(source.record_number(), n, count));
      if (on_bad_lines == "warn" || on_bad_lines == "skip") continue;
    }
    sample(fields);
    ++sampled;
  }

  SchemaScan result;
  result.second = std::move(warnings);
  for (std::size_t j = 0; j < n; ++j) {
    DType type = types[j] == DType::NULL_TYPE ? DType::STRING : types[j];
    result.first.emplace_back(std::move(names[j]), dtype_name(type));
  }
  return result;
}

}  // namespace tulmo
