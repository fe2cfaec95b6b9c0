// Failures of reads and writes that carry, besides their message, what they concern.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace tulmo {

// Field counts of a bad row, or a type name and a cell's text for a value that does not read as its type.
using CsvErrorValue = std::variant<uint64_t, std::string>;

// What a failure is known to concern; an absent part is unknown.
struct CsvErrorFacts {
  std::string path;                     // empty when unknown
  std::optional<uint64_t> record;       // the record number, as bad rows count them
  std::optional<uint64_t> line;         // the 1-based physical line where the record starts
  std::optional<std::string> column;    // the column's name
  std::optional<CsvErrorValue> expected;
  std::optional<CsvErrorValue> actual;

  static CsvErrorFacts of_path(std::string path) {
    CsvErrorFacts facts;
    facts.path = std::move(path);
    return facts;
  }
  static CsvErrorFacts of_line(uint64_t line) {
    CsvErrorFacts facts;
    facts.line = line;
    return facts;
  }
  static CsvErrorFacts of_column(std::string column) {
    CsvErrorFacts facts;
    facts.column = std::move(column);
    return facts;
  }
  // A cell of `column` whose text does not read as the type it must have.
  static CsvErrorFacts of_cell(std::string column, std::string type, std::string text) {
    CsvErrorFacts facts = of_column(std::move(column));
    facts.expected = std::move(type);
    facts.actual = std::move(text);
    return facts;
  }
};

// A failure of the input or output of a read or write; what() is the message, facts() the parts of it.
class CsvError : public std::runtime_error {
 public:
  CsvError(const std::string& message, CsvErrorFacts facts) : std::runtime_error(message), facts_(std::move(facts)) {}

  const CsvErrorFacts& facts() const noexcept { return facts_; }
  // Names the file the failure concerns, unless it already names one.
  void set_path_if_unknown(const std::string& path) {
    if (facts_.path.empty()) facts_.path = path;
  }
  // Names the record (and the physical line where it starts, 0: unknown) the failure concerns,
  // unless it already names one.
  void set_record_if_unknown(uint64_t record, uint64_t line) {
    if (facts_.record) return;
    facts_.record = record;
    if (line != 0) facts_.line = line;
  }

 private:
  CsvErrorFacts facts_;
};

// Text that is not valid in its encoding: invalid UTF-8, or bytes of a transcoded encoding that
// stand for no character (the transcoder marks them with bytes that are never UTF-8). The readers
// name the record it was met in.
class CsvEncodingError : public CsvError {
 public:
  using CsvError::CsvError;
};

// A file that could not be opened, read or written.
class CsvFileError : public CsvError {
 public:
  using CsvError::CsvError;
};

}  // namespace tulmo
