// Writes a frame as delimited text: minimal quoting and an optional spreadsheet-formula guard.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  bool formula_guard_applies(std::string_view text) const;
  bool requires_quotes(std::string_view text) const;
  // Appends a text field, guarded (when asked and applicable) and then quoted as needed.
  void append_text_field(std::string& out, std::string_view text, bool guard) const;
  void append_value(std::string& out, const CellValue& value) const;
  void append_stored_value(std::string& out, const ColumnData& data, uint64_t row) const;
  void append_header(std::string& out, const Frame& frame) const;
  // storages[c] is column c's storage, or null when the column must be read through at().
  void append_row(std::string& out, const Frame& frame, const std::vector<const ColumnData*>& storages,
                  uint64_t row) const;

  CsvWriteConfig config_;
  // Bytes that force a text field into quotes: the delimiter, '"', '\r' and '\n'.
  std::array<bool, 256> quote_trigger_{};
};

}  // namespace tulmo
