// The whole-file reader and the schema scan over arbitrary files and configurations: failures
// carry the readers' messages, results are well formed, and a scan that sees every record agrees
// with the whole-file reader on the column types.
#pragma once

#include "csv/reader.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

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
  const std::string& path = ScratchFile::write(input);
  const CsvReader reader(setup.config);

  std::pair<Frame, std::vector<BadRow>> result;
  const bool read_ok = run_reader([&] { result = reader.read(path, setup.on_bad_lines); }, setup,
                                  ReaderKind::WHOLE_FILE, "read");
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
