// Writes a frame as delimited text: minimal quoting and an optional spreadsheet-formula guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/column.h"
#include "core/frame.h"
#include "core/parallel.h"
#include "csv/compression.h"
#include "csv/field_text.h"

namespace tulmo {

// How doubles are written: at 17 significant digits ("%.17g"), or as the shortest text that reads
// back as the same double, with ".0" on whole numbers.
enum class FloatFormat { SIGNIFICANT_17, SHORTEST };

// Writer options; the writer keeps its own copy. Nothing is validated: any byte is a
// delimiter and any string a line terminator.
struct CsvWriteConfig {
  char delimiter = ',';                // written between fields; text containing it is quoted
  bool write_header = true;            // first line holds the column names
  std::string line_terminator = "\n";  // written verbatim after the header and every row
  bool escape_formulas = false;        // prefix text starting with = + - @ tab or CR with "'"
  unsigned threads = 0;                // threads formatting rows: 0 one per core, 1 the caller alone
  FloatFormat float_format = FloatFormat::SIGNIFICANT_17;
  std::size_t block_rows = 0;          // rows per block (0: sized by bytes); C++ only, for tests
  std::string compression = "none";    // "none", "gzip", "zstd", "bz2" or "xz": the file is compressed
};

// The file is the same for every `threads` and `block_rows`: blocks of rows are formatted on
// worker threads started for the call and written in row order.
class CsvWriter {
 public:
  // std::invalid_argument for an unknown compression word.
  explicit CsvWriter(CsvWriteConfig config);

  // Writes the header (if on) and every row to the file at path, creating it or replacing it whole.
  // Throws CsvFileError (a std::runtime_error) "Could not open file for writing: " + path (followed,
  // where the file is refused, by the reason in parentheses) or "Failed to write CSV file: " + path, and
  // std::logic_error for a column whose type and storage disagree at a present cell. The rows go to
  // a temporary file beside the file (beside a symbolic link's final target, so the link stays),
  // which is flushed to the disk and renamed over it when complete: after any failure the file
  // keeps its old content (or does not exist) and no temporary is left. A file with several hard
  // links, and a directory where no temporary file can be made, are refused before anything is
  // written. Devices and pipes (such as /dev/stdout) are written where they are.
  // `progress`, when given, is called with the rows written so far after each block of rows reaches
  // the file, on whichever thread wrote it; whatever it throws stops the write as a failure does.
  // `poll`, when given, is called on the calling thread every tenth of a second or so; what it
  // throws stops every thread at its next block and comes out of the call, as a failure does.
  void write(const Frame& frame, const std::string& path,
             const std::function<void(uint64_t rows_written)>& progress = {}, const InterruptPoll& poll = {}) const;

  // The text enclosed in double quotes (inner quotes doubled) when it holds the delimiter,
  // a double quote, CR or LF; otherwise unchanged. The empty text stays empty.
  std::string quote_field(const std::string& text) const;
  // "'" + text when escape_formulas is on and the first byte is a formula trigger.
  std::string escape_formula_field(const std::string& text) const;
  // The text written for one cell: empty for null, guarded and quoted text, numbers and
  // booleans unquoted. Out-of-range positions throw std::out_of_range.
  std::string cell_to_string(const Frame& frame, uint64_t row, uint64_t col) const;

 private:
  std::string header_line(const Frame& frame) const;

  CsvWriteConfig config_;
  QuoteTriggers triggers_;
  Compression compression_;
};

}  // namespace tulmo
