// CsvParser: the field tokenizer and the per-cell rules (nulls, inference, parsing) of a reader
// configuration. Stateless after construction; every operation is const and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "csv/config.h"
#include "csv/record_block.h"
#include "core/text_rules.h"
#include "csv/utf8.h"

namespace tulmo {

// A number the type inference already read off a cell, so that the cell need not be parsed again.
struct CellNumber {
  enum class Kind { NONE, INTEGER, DECIMAL };
  Kind kind = Kind::NONE;
  int64_t integer = 0;   // INTEGER: the value
  double decimal = 0.0;  // INTEGER and DECIMAL: the value as the float parser reads the text
};

class CsvParser {
 public:
  explicit CsvParser(const CsvConfig& config);

  const CsvConfig& config() const { return config_; }

  // Splits one record into fields (quotes resolved), reusing the caller's strings.
  void parse_line(std::string_view line, std::vector<std::string>& fields) const;
  std::vector<std::string> parse_line(std::string_view line) const;

  // Splits one record into views of the record (a quoted field's content between its quotes, where
  // it stands there as it is) or of `unescaped`, which holds the content of fields that needed
  // unquoting. Both keep their capacity across calls. `padded` promises 15
  // readable bytes past the line's end (as records of CsvLineReader have).
  void split_fields(std::string_view line, std::vector<std::string_view>& fields, std::string& unescaped,
                    bool padded = false) const;

  bool is_null_sentinel(std::string_view text) const {
    return config_.null_values ? matches_null_token(text) : text.empty();
  }
  // Type evidence of one cell (NULL_TYPE: no evidence); checks UTF-8 first.
  DType infer_type(std::string_view text) const;
  static DType promote_type(DType a, DType b);
  // The cell's value in dtype; an unparseable value is null unless forced, which throws.
  CellValue parse_value(std::string_view text, DType dtype, bool forced) const;

  // Variants for text whose UTF-8 has already been checked and which is not a null token;
  // `scratch` is reused storage. The parsers return false when the text does not parse.
  // `number`, when given, receives the value the inference read on the way (or Kind::NONE).
  DType infer_checked(std::string_view text, std::string& scratch, CellNumber* number = nullptr) const;
  // The type of a cell of a common shape (plain integers, digits around a point, plain words) read
  // in one pass, as infer_checked decides it, with `number` as infer_checked gives it; nullopt for
  // any other cell. The cell is checked UTF-8, not empty and not a null token.
  std::optional<DType> infer_common(std::string_view text, CellNumber& number) const;
  // The plainest cells of a number column, read in one short loop with infer_checked's outcome:
  // under the default number format, "0" or a minus and/or up to 18 digits without a leading zero
  // is an INT64 cell whose text is its value's; such digits, or digits around one point, are a cell
  // a FLOAT64 column reads as `value`. False for any other cell.
  bool read_plain_integer(std::string_view cell, int64_t& value) const {
    const std::size_t n = cell.size();
    const bool negative = n > 0 && cell[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    if (!default_number_format_ || n == first || n - first > 18) return false;
    if (cell[first] == '0') {
      value = 0;
      return n == 1;
    }
    uint64_t magnitude = 0;
    for (std::size_t i = first; i < n; ++i) {
      const unsigned digit = static_cast<unsigned char>(cell[i]) - unsigned{'0'};
      if (digit > 9) return false;
      magnitude = magnitude * 10 + digit;
    }
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }
  bool read_plain_decimal(std::string_view cell, double& value) const;
  bool parse_int64_checked(std::string_view text, std::string& scratch, int64_t& out) const;
  bool parse_float64_checked(std::string_view text, std::string& scratch, double& out) const;
  static bool parse_bool_checked(std::string_view text, bool& out);
  Utf8Policy utf8_policy() const { return utf8_policy_; }
  RowMode row_mode() const { return row_mode_; }
  const NumberFormat& number_format() const { return number_format_; }

 protected:
  CsvConfig config_;
  std::array<bool, 256> special_bytes_{};  // quote, carriage return and the delimiter

 private:
  // Field content of a quoted or otherwise irregular field, from `pos` up to its end.
  std::size_t parse_irregular_field(std::string_view line, std::size_t pos, std::string& out) const;
  // The field that starts at `pos` of a record that is not plain: a view of the record where its
  // content stands there unchanged, else its content written to `unescaped`. Returns the position of
  // the delimiter after it, or the record's end.
  std::size_t next_field(std::string_view line, std::size_t pos, std::string_view& field, std::string& unescaped) const;

  bool matches_null_token(std::string_view text) const;
  // The text a numeric parse reads: trimmed, separators resolved (views text or scratch).
  std::string_view numeric_text(std::string_view text, std::string& scratch) const;

  Utf8Policy utf8_policy_;
  RowMode row_mode_;
  NumberFormat number_format_;
  bool default_number_format_;  // decimal point, no thousands separator: enables shape shortcuts
};

// The row of the first cell of `cells` from `row` on that may change the column's inferred type
// `type` (cells.size() when none may): each cell before it is null, or of a common shape whose type
// `type` takes in without change. Cells are checked UTF-8.
std::size_t cells_keeping_type(CellColumn cells, std::size_t row, DType type, const CsvParser& parser);

// Folds a checked cell into its column's inferred type `type`; `number` receives what the
// inference read off the cell (Kind::NONE for a STRING column, which nothing widens).
inline void fold_cell_type(std::string_view cell, DType& type, const CsvParser& parser, std::string& scratch,
                           CellNumber& number) {
  if (type != DType::STRING) type = CsvParser::promote_type(type, parser.infer_checked(cell, scratch, &number));
}

// Folds every cell of `cells` into `type`, taking the runs that keep it a column at a time.
void fold_column_type(CellColumn cells, DType& type, const CsvParser& parser, std::string& scratch);

// "CsvReadError: Invalid token '<text>' for forced <type> column".
[[noreturn]] void throw_forced_token_error(std::string_view text, DType dtype);

// A cell after its UTF-8 check; records already known to be well formed skip the per-cell check.
inline std::string_view checked_cell(std::string_view field, bool record_valid, const CsvParser& parser,
                                     std::string& repaired) {
  return record_valid ? field : check_utf8(field, parser.utf8_policy(), repaired);
}

}  // namespace tulmo
