// Writes a frame as delimited text: minimal quoting and an optional spreadsheet-formula guard.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/column.h"
#include "core/frame.h"

namespace tulmo {

// Writer options; the writer keeps its own copy. Nothing is validated: any byte is a
// delimiter and any string a line terminator.
struct CsvWriteConfig {
  char delimiter = ',';                // written between fields; text containing it is quoted
  bool write_header = true;            // first line holds the column names
  std::string line_terminator = "\n";  // written verbatim after the header and every row
  bool escape_formulas = false;        // prefix text starting with = + - @ tab or CR with "'"
};

class CsvWriter {
 public:
  explicit CsvWriter(CsvWriteConfig config);

  // Creates or truncates the file at path and writes the header (if on) and every row.
  // Throws std::runtime_error "Could not open file for writing: " + path or
  // "Failed to write CSV file: " + path; a failure midway leaves the partial file behind.
  void write(const Frame& frame, const std::string& path) const;

  // The text enclosed in double quotes (inner quotes doubled) when it holds the delimiter,
  // a double quote, CR or LF; otherwise unchanged. The empty text stays empty.
  std::string quote_field(const std::string& text) const;
  // "'" + text when escape_formulas is on and the first byte is a formula trigger.
  std::string escape_formula_field(const std::string& text) const;
  // The text written for one cell: empty for null, guarded and quoted text, numbers and
  // booleans unquoted. Out-of-range positions throw std::out_of_range.
  std::string cell_to_string(const Frame& frame, uint64_t row, uint64_t col) const;

 private:
  CsvWriteConfig config_;
  // Bytes that force a text field into quotes: the delimiter, '"', '\r' and '\n'.
  std::array<bool, 256> quote_trigger_{};
};

}  // namespace tulmo
