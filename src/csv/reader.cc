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

}  // namespace

std::pair<Frame, std::vector<BadRow>> CsvReader::read(const std::string& path, const std::string& on_bad_lines) const {
  const bool raise_bad = on_bad_lines == "error";
  const bool strict_mode = config_.mode == "strict";
  Layout layout;
  std::vector<BadRow> bad_rows;
  std::string repaired, scratch;
  bool inference_skipped = false;  // every selected column is forced: pass 2 collects bad rows
  uint64_t good_rows = 0;

  {  // Pass 1: layout and types.
    Pass pass(path, config_.delimiter);
    pass.skip_preamble(config_);
    if (config_.has_header && pass.source.next(pass.record, /*strip_bom=*/true)) {
      layout.fix(config_, parse_header(*this, pass.record, /*check_utf8=*/true));
      inference_skipped = layout.forced.all_selected_forced;
    }
    // Byte flags: this loop reads them for every cell.
    std::vector<uint8_t> forced_flags(layout.forced.forced.begin(), layout.forced.forced.end());
    while (!inference_skipped && pass.next_data_record(*this)) {
      auto& fields = pass.fields;
      if (!layout.known()) {
        layout.fix(config_, default_column_names(fields.size()));
        forced_flags.assign(layout.forced.forced.begin(), layout.forced.forced.end());
        if (layout.forced.all_selected_forced) {
          inference_skipped = true;
          break;
        }
      }
      ++pass.consumed;
      if (is_bad_row(fields.size(), layout.expected(), strict_mode)) {
        handle_bad_row(pass.source.record_number(), layout.expected(), fields.size(), raise_bad, bad_rows);
        continue;
      }
      fields.resize(layout.expected(), kEmptyField);
      const bool record_valid = pass.source.last_record_valid_utf8(pass.record);
      for (std::size_t j = 0; j < fields.size(); ++j) {
        if (forced_flags[j]) continue;
        std::string_view cell = checked_cell(fields[j], record_valid, *this, repaired);
        // Nothing widens STRING, so only the UTF-8 check above matters for such a column.
        if (layout.types[j] != DType::STRING) {
          layout.types[j] = promote_type(layout.types[j], infer_checked(cell, scratch));
        }
      }
      ++good_rows;
    }
  }
  if (!layout.known()) return {Frame(), std::move(bad_rows)};
  for (DType& type : layout.types) {
    if (type == DType::NULL_TYPE) type = DType::STRING;
  }

  std::vector<ColumnBuilder> builders;
  builders.reserve(layout.selected.size());
  for (std::size_t i : layout.selected) {
    builders.emplace_back(layout.names[i], layout.types[i], layout.forced.forced[i]);
    if (!inference_skipped) builders.back().reserve(good_rows);
  }

  {  // Pass 2: values.
    Pass pass(path, config_.delimiter);
    pass.skip_preamble(config_);
    if (config_.has_header) pass.source.next(pass.record, /*strip_bom=*/true);
    while (pass.next_data_record(*this)) {
      auto& fields = pass.fields;
      ++pass.consumed;
      if (is_bad_row(fields.size(), layout.expected(), strict_mode)) {
        if (inference_skipped) {
          handle_bad_row(pass.source.record_number(), layout.expected(), fields.size(), raise_bad, bad_rows);
        }
        continue;
      }
      fields.resize(layout.expected(), kEmptyField);
      const bool record_valid = pass.source.last_record_valid_utf8(pass.record);
      for (std::size_t k = 0; k < layout.selected.size(); ++k) {
        std::string_view raw = fields[layout.selected[k]];
        builders[k].append(checked_cell(raw, record_valid, *this, repaired), raw, *this, scratch);
      }
    }
  }

  std::vector<Column> columns;
  columns.reserve(builders.size());
  for (ColumnBuilder& builder : builders) columns.push_back(builder.finish());
  return {Frame(std::move(columns)), std::move(bad_rows)};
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
