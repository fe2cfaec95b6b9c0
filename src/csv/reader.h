// Whole-file reader (two passes: layout and types, then values) and the bounded schema scan.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "csv/config.h"
#include "csv/parser.h"

namespace tulmo {

// (column name, type name) pairs in file order, and the warnings of skipped records.
using SchemaScan = std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::string>>;

class CsvReader : public CsvParser {
 public:
  explicit CsvReader(const CsvConfig& config) : CsvParser(config) {}

  // Reads the file into typed columns; bad rows are skipped and returned unless on_bad_lines is
  // "error". Every failure is std::runtime_error; the file is streamed, never held whole.
  std::pair<Frame, std::vector<BadRow>> read(const std::string& path, const std::string& on_bad_lines) const;
  // The same, also listing per column the cells that were not null tokens but became nulls
  // because they did not read as the column's type.
  // `poll`, when given, is called on the calling thread every tenth of a second or so; whatever
  // it throws ends the read at once and comes out of it.
  std::pair<Frame, std::vector<BadRow>> read(const std::string& path, const std::string& on_bad_lines,
                                             std::vector<NulledCells>* nulled,
                                             const std::function<void()>& poll = {}) const;

  // How small a share of the file may get a thread of its own (default 4 MiB). Tests use a
  // few bytes, so that runs start inside quoted fields and split every kind of record.
  void set_min_run_bytes(uint64_t bytes) { min_run_bytes_ = bytes; }

  // Header and up to sample_size (default 100) data records; ignores skip_rows, nrows, usecols, dtype.
  SchemaScan scan_schema(const std::string& path, const std::string& on_bad_lines) const;

 private:
  uint64_t min_run_bytes_ = uint64_t{4} << 20;
};

}  // namespace tulmo
