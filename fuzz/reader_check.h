// The whole-file reader and the schema scan over arbitrary files and configurations: failures
// carry the readers' messages, results are well formed, the whole-file reader gives exactly what
// a plain two-pass model of it gives (frame, bad rows, or the same failure), and a scan that sees
// every record agrees with it on the column types.
#pragma once

#include "csv/layout.h"
#include "csv/reader.h"
#include "csv/tokenizer.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

namespace model {

// The whole-file reader as its two passes are laid down, one cell value at a time, with none of
// the reader's shortcuts: pass 1 fixes the layout and infers every unforced position of every
// data record, pass 2 reads the file again and parses the selected cells.
class TwoPassRead {
 public:
  TwoPassRead(const CsvConfig& config, const std::string& path, const std::string& on_bad_lines)
      : parser_(config), config_(config), path_(path), raise_(on_bad_lines == "error") {}

  // The frame and bad rows, or the message of the first failure.
  std::string run(Frame& frame, std::vector<BadRow>& bad_rows) {
    try {
      first_pass();
      if (names_.empty()) return "";
      frame = second_pass();
      bad_rows = bad_rows_;
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

 private:
  struct Source {
    std::unique_ptr<tulmo::ByteSource> file;
    CsvLineReader lines;
    uint64_t records = 0, physical_lines = 0, consumed = 0;
    explicit Source(const std::string& path, char delimiter) : file(InputFile(path).open()), lines(*file, delimiter) {}
    // A byte-order mark goes before the record's quoting is assessed, so a quote after it opens.
    bool next(std::string& record, bool strip_bom = false) {
      std::string_view view;
      if (!lines.next_record(view, physical_lines, strip_bom)) return false;
      record.assign(view);
      ++records;
      return true;
    }
  };

  void skip_preamble(Source& source) {
    std::string record;
    for (uint64_t i = 0; i < config_.skip_rows.value_or(0) && source.next(record); ++i) {
    }
  }

  // The next non-blank data record within nrows, split.
  bool next_data_record(Source& source, std::vector<std::string>& fields) {
    if (config_.nrows && source.consumed >= *config_.nrows) return false;
    std::string record;
    do {
      if (!source.next(record)) return false;
    } while (record.empty());
    fields = parser_.parse_line(record);
    return true;
  }

  void fix_layout(std::vector<std::string> names) {
    names_ = std::move(names);
    types_.assign(names_.size(), DType::NULL_TYPE);
    selected_ = resolve_usecols(config_, names_);
    forced_ = apply_dtype_overrides(config_, names_, selected_, types_);
  }

  bool is_bad(std::size_t count) const {
    return count > names_.size() || (count < names_.size() && config_.mode == "strict");
  }
  void bad_row(const Source& source, std::size_t count) {
    if (raise_) check_field_count(source.records, names_.size(), count);
    bad_rows_.push_back(BadRow{source.records, names_.size(), count});
  }

  void first_pass() {
    Source source(path_, config_.delimiter);
    skip_preamble(source);
    std::string record;
    if (config_.has_header && source.next(record, /*strip_bom=*/true)) {
      std::vector<std::string> names = parser_.parse_line(record);
      for (std::string& name : names) {
        name = validate_utf8(name, config_.encoding_errors);
        if (config_.trim_headers) name = std::string(trim_whitespace(name));
      }
      validate_header_names(names);
      fix_layout(std::move(names));
    }
    inference_skipped_ = !names_.empty() && forced_.all_selected_forced;
    std::vector<std::string> fields;
    while (!inference_skipped_ && next_data_record(source, fields)) {
      if (names_.empty()) {
        fix_layout(default_column_names(fields.size()));
        if ((inference_skipped_ = forced_.all_selected_forced)) break;
      }
      ++source.consumed;
      if (is_bad(fields.size())) {
        bad_row(source, fields.size());
        continue;
      }
      fields.resize(names_.size());
      for (std::size_t j = 0; j < fields.size(); ++j) {
        if (!forced_.forced[j]) types_[j] = CsvParser::promote_type(types_[j], parser_.infer_type(fields[j]));
      }
    }
    for (DType& type : types_) {
      if (type == DType::NULL_TYPE) type = DType::STRING;
    }
  }

  Frame second_pass() {
    std::vector<Column> columns;
    for (std::size_t i : selected_) columns.emplace_back(names_[i], types_[i]);
    Source source(path_, config_.delimiter);
    skip_preamble(source);
    std::string record;
    if (config_.has_header) source.next(record, /*strip_bom=*/true);
    std::vector<std::string> fields;
    while (next_data_record(source, fields)) {
      ++source.consumed;
      if (is_bad(fields.size())) {
        if (inference_skipped_) bad_row(source, fields.size());
        continue;
      }
      fields.resize(names_.size());
      for (std::size_t k = 0; k < selected_.size(); ++k) {
        const std::size_t i = selected_[k];
        columns[k].push_back(parser_.parse_value(fields[i], types_[i], forced_.forced[i]));
      }
    }
    return Frame(std::move(columns));
  }

  CsvParser parser_;
  const CsvConfig& config_;
  const std::string& path_;
  bool raise_;
  std::vector<std::string> names_;
  std::vector<DType> types_;
  std::vector<std::size_t> selected_;
  ForcedColumns forced_;
  bool inference_skipped_ = false;
  std::vector<BadRow> bad_rows_;
};

}  // namespace model

// The reader's outcome equals the model's: the same failure, or the same columns, cells and bad rows.
inline void expect_same_read(bool read_ok, const std::string& read_error, const std::pair<Frame, std::vector<BadRow>>& result,
                             const ReaderSetup& setup, const std::string& path) {
  Frame frame;
  std::vector<BadRow> bad_rows;
  const std::string model_error = model::TwoPassRead(setup.config, path, setup.on_bad_lines).run(frame, bad_rows);
  FUZZ_EXPECT(read_error == model_error,
              "read failed with '" + escaped(read_error) + "', the two-pass model with '" + escaped(model_error) + "'");
  if (!read_ok) return;
  expect_same_frame(result.first, frame, "read and the two-pass model");
  expect_same_bad_rows(result.second, bad_rows, "read and the two-pass model");
}

inline void check_scan_result(const SchemaScan& scan, const ReaderSetup& setup) {
  for (const auto& [name, type] : scan.first) {
    FUZZ_EXPECT(type == "string" || type == "int64" || type == "float64" || type == "bool",
           "scan reported type " + escaped(type) + " for " + escaped(name));
  }
  FUZZ_EXPECT(setup.on_bad_lines == "warn" || scan.second.empty(), "scan warnings without \"warn\"");
  for (const std::string& warning : scan.second) {
    FUZZ_EXPECT(detail::is_field_count_message(warning), "scan warning of unexpected shape: " + escaped(warning));
  }
}

// Whether the scan reads every record the whole-file reader infers, with the same rules.
inline bool scan_sees_what_read_infers(const ReaderSetup& setup, std::string_view input) {
  const CsvConfig& c = setup.config;
  // Without a header the scan takes the first record even when it is blank or starts with a
  // byte-order mark, where the whole-file reader passes over blanks and keeps the mark.
  const bool plain_first_record =
      !input.empty() && input[0] != '\n' && input[0] != '\r' && input.substr(0, 3) != "\xEF\xBB\xBF";
  return !c.usecols && !c.dtype && !c.nrows && c.skip_rows.value_or(0) == 0 &&
         (setup.on_bad_lines == "error" || setup.on_bad_lines == "skip") && (c.has_header || plain_first_record);
}

inline void check_reader(const uint8_t* data, std::size_t size) {
  ByteSource bytes(data, size);
  const ReaderSetup setup = draw_reader_setup(bytes);
  const std::string_view input = bytes.rest();
  if (!is_plain_text(input)) return;
  const std::string& path = ScratchFile::write(input);
  const CsvReader reader(setup.config);

  std::pair<Frame, std::vector<BadRow>> result;
  std::string read_error;
  const bool read_ok = run_reader(
      [&] {
        try {
          result = reader.read(path, setup.on_bad_lines);
        } catch (const std::runtime_error& e) {
          read_error = e.what();
          throw;
        }
      },
      setup, ReaderKind::WHOLE_FILE, "read");
  expect_same_read(read_ok, read_error, result, setup, path);
  if (read_ok) {
    expect_well_formed(result.first, "read");
    expect_bad_rows_ordered(result.second, setup.on_bad_lines, "read");
    if (setup.config.nrows) {
      FUZZ_EXPECT(result.first.num_rows() + result.second.size() <= *setup.config.nrows, "read passed nrows");
    }
    if (setup.config.usecols) {
      FUZZ_EXPECT(result.first.num_cols() == setup.config.usecols->size() || result.first.num_cols() == 0,
             "read returned a column count other than usecols");
    }
  }

  SchemaScan scan;
  if (run_reader([&] { scan = reader.scan_schema(path, setup.on_bad_lines); }, setup, ReaderKind::SCHEMA_SCAN,
                 "scan_schema")) {
    check_scan_result(scan, setup);
  }

  if (!read_ok || !scan_sees_what_read_infers(setup, input)) return;
  CsvConfig unlimited = setup.config;
  unlimited.sample_size = UINT64_MAX;
  SchemaScan full;
  if (!run_reader([&] { full = CsvReader(unlimited).scan_schema(path, setup.on_bad_lines); }, setup,
                  ReaderKind::SCHEMA_SCAN, "scan_schema without limit")) {
    throw InvariantFailure{"read succeeded where a scan of every record failed"};
  }
  const Frame& frame = result.first;
  FUZZ_EXPECT(full.first.size() == frame.num_cols(), "scan and read disagree on the column count");
  for (std::size_t j = 0; j < frame.num_cols(); ++j) {
    const Column& column = frame.column(j);
    FUZZ_EXPECT(full.first[j].first == column.name() && full.first[j].second == dtype_name(column.dtype()),
           "column " + std::to_string(j) + ": read gives " + escaped(column.name()) + " " +
               dtype_name(column.dtype()) + ", scan " + escaped(full.first[j].first) + " " + full.first[j].second);
  }
}

}  // namespace tulmo::fuzz
