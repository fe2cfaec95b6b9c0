// Reader options and the record of a skipped row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tulmo {

// Options of every CSV reader; readers keep their own copy. Nothing is validated on assignment:
// the readers interpret whatever they find, once the separators pass check_separators.
struct CsvConfig {
  char delimiter = ',';                  // field separator outside quotes
  bool has_header = true;                // first record holds the column names
  std::optional<std::vector<std::string>> usecols;  // columns to return, in this order
  std::optional<std::unordered_map<std::string, std::string>> dtype;  // forced column types
  std::optional<uint64_t> nrows;         // most data records to consume
  std::optional<uint64_t> skip_rows;     // records to discard (where depends on the reader)
  std::string encoding = "utf-8";        // the input's encoding (encoding_from_name), transcoded to UTF-8
                                         // before the record engine reads it
  bool trim_headers = true;              // strip whitespace around header names
  char decimal_separator = '.';          // decimal mark in numeric text
  std::optional<char> thousands_separator;  // digit-group separator in numeric text
  std::optional<uint64_t> sample_size;   // schema scan sample (100 when absent)
  std::optional<std::vector<std::string>> null_values;  // null tokens (absent: empty text only)
  std::string mode = "strict";           // "strict": short rows are bad; else padded
  std::string encoding_errors = "strict";  // "strict", "replace", or drop offending bytes
  unsigned threads = 0;                  // threads of the whole-file and chunked readers; 0: one per core
  std::string header_names = "strict";   // "strict": empty or repeated names fail; "dedupe": renamed
};

// std::invalid_argument when the separators of numbers could be mistaken for each other or for the
// record syntax: a thousands separator equal to the decimal separator, or either of them equal to
// the quote character. Either may equal the delimiter: such numbers are written quoted ("1,5").
// Every reader checks this when a read starts.
void check_separators(const CsvConfig& config);

// What a reader does with a data record whose field count is wrong (the on_bad_lines word).
enum class BadLinePolicy {
  RAISE,  // "error": std::runtime_error naming the record
  WARN,   // "warn": left out and reported; the schema scan also returns a warning
  SKIP,   // "skip": left out and reported
  OTHER,  // any other word: left out and reported by the readers, sampled by the schema scan
};
BadLinePolicy bad_line_policy_from_name(const std::string& word);

// How a record with too few fields is read (the mode word).
enum class RowMode {
  STRICT,  // "strict": a bad row
  PAD,     // any other word: padded with empty fields
};
RowMode row_mode_from_name(const std::string& word);

// What the readers do with header names that are empty or repeated (the header_names word).
enum class HeaderNames {
  STRICT,  // "strict": the read fails naming the first such name
  DEDUPE,  // "dedupe": an empty name becomes column_<position>, a repeat gets .1, .2, ... appended
};
// std::invalid_argument for a word other than "strict" and "dedupe".
HeaderNames header_names_from_name(const std::string& word);

// A data record skipped because its field count was wrong.
struct BadRow {
  uint64_t row = 0;       // 1-based record number from the start of the file
  uint64_t expected = 0;  // the field count every data record must have
  uint64_t actual = 0;    // the field count of this record
};

// Cells of one column that were not null tokens yet became nulls because they did not read as the
// column's type (an ambiguous or badly grouped number, a dotted value such as 10.0.0.1).
struct NulledCells {
  std::string column;
  uint64_t count = 0;
  std::string example;  // the first such cell in file order

  // Adds `other`'s cells, which come after this one's in the file.
  void add(const NulledCells& other) {
    if (count == 0) example = other.example;
    count += other.count;
  }
};

}  // namespace tulmo
