#include "csv/parser.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/byte_block.h"
#include "csv/csv_error.h"

namespace tulmo {

CsvParser::CsvParser(const CsvConfig& config)
    : config_(config),
      utf8_policy_(utf8_policy_from_name(config.encoding_errors)),
      row_mode_(row_mode_from_name(config.mode)),
      number_format_{config.decimal_separator, config.thousands_separator},
      default_number_format_(config.decimal_separator == '.' && !config.thousands_separator) {
  special_bytes_['"'] = true;
  special_bytes_['\r'] = true;
  special_bytes_[static_cast<unsigned char>(config.delimiter)] = true;
}

// ---------------------------------------------------------------------------------------------
// Field splitting.
//
// The grammar is a two-flag machine (in quotes, at field start). A quote opens a quoted section
// only as the first byte of a field (a carriage return before it does not count); in quotes a
// doubled quote is one literal quote and a single quote closes the section; text after the
// closing quote joins the same field; outside quotes a carriage return is dropped.
//
// Most records hold no quote and no carriage return: their fields are plain slices between
// delimiters, found sixteen bytes at a time. Anything else goes through the byte machine, which
// writes field content into `unescaped` (reserved to the record's length, so views stay valid).
// ---------------------------------------------------------------------------------------------

namespace {

// Delimiter positions of a record without quotes or carriage returns, as field views.
// Returns false (fields untouched) when the record has a quote or a carriage return.
// Flattened: the append of each field is the inner loop's work and must not be a call.
[[gnu::flatten]] bool split_plain(std::string_view line, char delimiter, bool padded, std::vector<std::string_view>& fields) {
  const char* data = line.data();
  const std::size_t n = line.size();
  std::size_t field_start = 0;
  // Handles one block of up to 16 bytes at offset `base`; false on a quote or carriage return.
  auto scan_block = [&](const char* block, std::size_t base, unsigned valid) {
    const ByteBlock chunk = ByteBlock::load(block);
    if ((chunk.equal('"') | chunk.equal('\r')) & valid) return false;
    unsigned mask = chunk.equal(delimiter) & valid;
    while (mask) {
      std::size_t pos = base + static_cast<std::size_t>(__builtin_ctz(mask));
      fields.emplace_back(data + field_start, pos - field_start);
      field_start = pos + 1;
      mask &= mask - 1;
    }
    return true;
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (!scan_block(data + i, i, 0xFFFFu)) return false;
  }
  if (i < n) {
    const unsigned valid = (1u << (n - i)) - 1;
    if (padded) {
      if (!scan_block(data + i, i, valid)) return false;
    } else {
      // Without padding the tail goes through a copy, so no load reaches past the line.
      char tail[16] = {};
      std::memcpy(tail, data + i, n - i);
      if (!scan_block(tail, i, valid)) return false;
    }
  }
  fields.emplace_back(data + field_start, n - field_start);
  return true;
}

// Bit i set where an odd number of the quote bits 0..i are set: the bytes inside quotes, the
// opening quote included and the closing one not.
unsigned inside_quotes(unsigned quotes) {
  quotes ^= quotes << 1;
  quotes ^= quotes << 2;
  quotes ^= quotes << 4;
  quotes ^= quotes << 8;
  return quotes & 0xFFFFu;
}

// Splits a record whose quoted fields are simple: a field is either free of quotes and carriage
// returns, or wholly one quoted section with no quote inside ("a, b"), which becomes the view
// between its quotes. Returns false (fields left unspecified) for any other record; the byte
// machine reads those. `delimiter` is neither a quote nor a carriage return.
[[gnu::flatten]] bool split_simply_quoted(std::string_view line, char delimiter, bool padded,
                                          std::vector<std::string_view>& fields) {
  const char* data = line.data();
  const std::size_t n = line.size();
  std::size_t field_start = 0;
  unsigned carried_inside = 0;   // 0xFFFF when the previous block ended inside quotes
  unsigned after_delimiter = 1;  // bit 0: the block's first byte starts a field
  bool close_pending = false;    // the previous block ended in a closing quote
  for (std::size_t i = 0; i < n; i += ByteBlock::kSize) {
    char tail[ByteBlock::kSize] = {};
    const char* at = data + i;
    if (n - i < ByteBlock::kSize && !padded) at = static_cast<const char*>(std::memcpy(tail, at, n - i));
    const ByteBlock chunk = ByteBlock::load(at);
    const unsigned valid = n - i >= ByteBlock::kSize ? 0xFFFFu : (1u << (n - i)) - 1;
    const unsigned quotes = chunk.equal('"') & valid;
    const unsigned delimiters = chunk.equal(delimiter) & valid;
    const unsigned inside = inside_quotes(quotes) ^ carried_inside;
    if (close_pending && !(delimiters & 1u)) return false;
    const unsigned opening = quotes & inside, closing = quotes & ~inside;
    // Field ends: delimiters outside quotes, and the record's end.
    const unsigned ends = (delimiters >> 1) | (n - i <= ByteBlock::kSize ? 1u << (n - i - 1) : 0);
    if ((opening & ~(delimiters << 1 | after_delimiter)) != 0 || (closing & ~ends & 0x7FFFu) != 0) return false;
    if ((chunk.equal('\r') & valid & ~inside) != 0) return false;
    close_pending = (closing & 0x8000u) != 0 && n - i > ByteBlock::kSize;
    for (unsigned mask = delimiters & ~inside; mask != 0; mask &= mask - 1) {
      const std::size_t end = i + static_cast<std::size_t>(__builtin_ctz(mask));
      const bool quoted = data[field_start] == '"' && end > field_start;
      fields.emplace_back(data + field_start + quoted, end - field_start - 2 * quoted);
      field_start = end + 1;
    }
    carried_inside = inside & 0x8000u ? 0xFFFFu : 0;
    after_delimiter = delimiters >> 15;
  }
  if (carried_inside != 0) return false;
  const bool quoted = field_start < n && data[field_start] == '"';
  fields.emplace_back(data + field_start + quoted, n - field_start - 2 * quoted);
  return true;
}

}  // namespace

std::size_t CsvParser::parse_irregular_field(std::string_view line, std::size_t pos, std::string& out) const {
  const std::size_t n = line.size();
  const char delimiter = config_.delimiter;
  bool in_quotes = false;
  bool at_start = true;
  while (pos < n) {
    const char c = line[pos];
    if (in_quotes) {
      if (c == '"') {
        if (pos + 1 < n && line[pos + 1] == '"') {
          out.push_back('"');
          pos += 2;
        } else {
          in_quotes = false;
          ++pos;
        }
        continue;
      }
      const void* next_quote = std::memchr(line.data() + pos, '"', n - pos);
      std::size_t end = next_quote ? static_cast<std::size_t>(static_cast<const char*>(next_quote) - line.data()) : n;
      out.append(line.data() + pos, end - pos);
      pos = end;
      continue;
    }
    if (c == '"') {
      if (at_start) {
        in_quotes = true;
        at_start = false;
      } else {
        out.push_back('"');
      }
      ++pos;
    } else if (c == delimiter) {
      return pos;
    } else if (c == '\r') {
      ++pos;  // dropped; a quote after it may still open the field
    } else {
      std::size_t end = pos + 1;
      while (end < n && !special_bytes_[static_cast<unsigned char>(line[end])]) ++end;
      out.append(line.data() + pos, end - pos);
      at_start = false;
      pos = end;
    }
  }
  return pos;
}

void CsvParser::split_fields(std::string_view line, std::vector<std::string_view>& fields,
                             std::string& unescaped, bool padded) const {
  fields.clear();
  if (split_plain(line, config_.delimiter, padded, fields)) return;
  fields.clear();
  const bool views = config_.delimiter != '"' && config_.delimiter != '\r';
  if (views && split_simply_quoted(line, config_.delimiter, padded, fields)) return;
  fields.clear();
  unescaped.clear();
  unescaped.reserve(line.size());  // unquoted content is never longer, so views into it stay valid
  std::size_t pos = 0;
  while (true) {
    std::string_view field;
    pos = next_field(line, pos, field, unescaped);
    fields.push_back(field);
    if (pos >= line.size()) break;
    ++pos;  // past the delimiter
  }
}

std::size_t CsvParser::next_field(std::string_view line, std::size_t pos, std::string_view& field,
                                  std::string& unescaped) const {
  const char* data = line.data();
  const std::size_t n = line.size();
  const char delimiter = config_.delimiter;
  // A delimiter that is itself a quote or a carriage return leaves every field to the byte machine.
  const bool views = delimiter != '"' && delimiter != '\r';
  if (views && pos < n && data[pos] == '"') {
    // Quoted, and closed by the first quote after it right before a delimiter or the end.
    const void* quote = std::memchr(data + pos + 1, '"', n - pos - 1);
    if (quote) {
      const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
      if (close + 1 == n || data[close + 1] == delimiter) {
        field = std::string_view(data + pos + 1, close - pos - 1);
        return close + 1;
      }
    }
  } else if (views) {
    // Unquoted, with no quote or carriage return up to its delimiter.
    std::size_t end = pos;
    while (end < n && !special_bytes_[static_cast<unsigned char>(data[end])]) ++end;
    if (end == n || data[end] == delimiter) {
      field = std::string_view(data + pos, end - pos);
      return end;
    }
  }
  const std::size_t begin = unescaped.size();
  const std::size_t end = parse_irregular_field(line, pos, unescaped);
  field = std::string_view(unescaped.data() + begin, unescaped.size() - begin);
  return end;
}

void CsvParser::parse_line(std::string_view line, std::vector<std::string>& fields) const {
  std::vector<std::string_view> views;
  std::string unescaped;
  split_fields(line, views, unescaped);
  if (fields.size() > views.size()) fields.resize(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i < fields.size()) {
      fields[i].assign(views[i]);
    } else {
      fields.emplace_back(views[i]);
    }
  }
}

std::vector<std::string> CsvParser::parse_line(std::string_view line) const {
  std::vector<std::string> fields;
  parse_line(line, fields);
  return fields;
}

// ---------------------------------------------------------------------------------------------
// Nulls, inference and parsing.
// ---------------------------------------------------------------------------------------------

bool CsvParser::matches_null_token(std::string_view text) const {
  for (const std::string& token : *config_.null_values) {
    if (equals_ignore_case(token, text)) return true;
  }
  return false;
}

namespace {

// "true"/"false" in any ASCII case, after trimming.
bool bool_word(std::string_view text, bool& value) {
  std::string_view t = trim_whitespace(text);
  if (equals_lower_word(t, "true")) {
    value = true;
    return true;
  }
  if (equals_lower_word(t, "false")) {
    value = false;
    return true;
  }
  return false;
}

// One optional sign followed by at least one digit and nothing else.
bool is_signed_digits(std::string_view n) {
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) n.remove_prefix(1);
  if (n.empty()) return false;
  for (char c : n) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool has_leading_zero_digits(std::string_view n) {
  if (n.size() < 2 || n[0] != '0') return false;
  for (char c : n) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A thousands separator makes v a badly grouped number: no evidence for any type.
bool is_badly_grouped(std::string_view v, const NumberFormat& format) {
  const char s = *format.thousands;
  if (v.find(s) == std::string_view::npos || is_valid_grouping(v, s, format.decimal)) return false;
  std::string_view w = trim_whitespace(v);
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.remove_prefix(1);
  if (w.empty()) return false;
  for (char c : w) {
    if (!(is_digit(static_cast<unsigned char>(c)) || c == s || c == format.decimal)) return false;
  }
  return true;
}

// The first min(n, 8) bytes at p as a little-endian word (first byte lowest), zero above them.
// Reads nothing outside [p, p + n): cells need not be padded.
uint64_t load_prefix(const char* p, std::size_t n) {
  uint64_t word = 0;
  if (n >= 8) {
    std::memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
  } else if (n >= 4) {
    // Two overlapping four-byte loads; the overlap holds the same bytes in both.
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    low = __builtin_bswap32(low);
    high = __builtin_bswap32(high);
#endif
    word = low | (uint64_t{high} << (8 * (n - 4)));
  } else if (n > 0) {
    const auto byte = [p](std::size_t k) { return uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
    word = byte(0) | byte(n / 2) | byte(n - 1);
  }
  return word;
}

// 0x80 in each byte of the word that is not an ASCII digit, nothing elsewhere (no carries
// between bytes).
uint64_t non_digit_bytes(uint64_t word) {
  const uint64_t x = word ^ 0x3030303030303030;  // digits become 0..9
  return (x | ((x & 0x7F7F7F7F7F7F7F7F) + 0x7676767676767676)) & 0x8080808080808080;
}

// The value of the word's first `count` (1 to 8) bytes, all ASCII digits, the first the most
// significant.
uint64_t leading_digits_value(uint64_t word, unsigned count) {
  // Subtracting first keeps the digits exact: only bytes past them can borrow, and the shift
  // drops those, leaving zeros (leading zero digits) below.
  word = (word - 0x3030303030303030) << (8 * (8 - count));
  word = (word * 10) + (word >> 8);  // pairs
  word = (((word & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
          (((word >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >> 32;
  return word;
}

constexpr uint64_t kDigitScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Reads the digits of v from position i on into `value` (wrapping past 19 digits, as digit by
// digit would), up to eight at a time. Returns the position after the last digit.
std::size_t read_digits(std::string_view v, std::size_t i, uint64_t& value) {
  const std::size_t n = v.size();
  // Words and signs fail on their first byte: no need to load more.
  while (i < n && is_digit(static_cast<unsigned char>(v[i]))) {
    const uint64_t word = load_prefix(v.data() + i, n - i);
    const uint64_t stops = non_digit_bytes(word);  // the zeros past the text stop it too
    const unsigned count = stops == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(stops)) / 8;
    value = value * kDigitScale[count] + leading_digits_value(word, count);
    i += count;
    if (count < 8) break;
  }
  return i;
}

// The common shapes of a non-empty cell under the default number format, decided in one pass
// with the same outcome as the full rules: plain signed integers, digits around one point, and
// words that can be neither a number nor true, false, nan or inf. Anything else: nullopt.
// Numbers are read on the way into `number` where that is exact.
std::optional<DType> infer_common_shape(std::string_view v, CellNumber& number) {
  const std::size_t n = v.size();
  const bool negative = v[0] == '-';
  std::size_t i = (negative || v[0] == '+') ? 1 : 0;
  const std::size_t digits_start = i;
  uint64_t significand = 0;
  i = read_digits(v, i, significand);  // wraps only past 19 digits
  const std::size_t int_digits = i - digits_start;
  if (i == n) {
    if (int_digits == 0) return std::nullopt;
    // Up to 18 digits always fit in 64 bits; beyond that only the parse can tell.
    if (int_digits > 18) return parse_int_token(v) && !has_leading_zero_digits(v) ? DType::INT64 : DType::STRING;
    if (has_leading_zero_digits(v)) return DType::STRING;  // an identifier such as a postal code
    number.kind = CellNumber::Kind::INTEGER;
    number.integer = negative ? -static_cast<int64_t>(significand) : static_cast<int64_t>(significand);
    number.decimal = negative ? -static_cast<double>(significand) : static_cast<double>(significand);
    return DType::INT64;
  }
  if (v[i] == '.') {
    const std::size_t frac_start = ++i;
    i = read_digits(v, i, significand);
    const std::size_t frac_digits = i - frac_start;
    if (i == n) {
      if (int_digits + frac_digits == 0) return std::nullopt;
      // Digits around one point always parse unless so long that they overflow a double.
      constexpr std::size_t kSurelyFinite = 300;
      if (n > kSurelyFinite && !parse_float_token(v)) return DType::STRING;
      if (int_digits + frac_digits <= 19 &&
          exact_decimal(significand, -static_cast<int64_t>(frac_digits), negative, number.decimal)) {
        number.kind = CellNumber::Kind::DECIMAL;
      }
      return DType::FLOAT64;
    }
  }
  const unsigned char c = static_cast<unsigned char>(v[i]);
  const bool numeric_byte = is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  if (numeric_byte || is_whitespace(c)) return std::nullopt;
  // A byte no number may hold: a word, unless whitespace hides a shorter one or it could spell
  // true, false, nan or inf.
  for (std::size_t k = i + 1; k < n; ++k) {
    if (is_whitespace(static_cast<unsigned char>(v[k]))) return std::nullopt;
  }
  if (n >= 3 && n <= 5) {
    const unsigned char first = static_cast<unsigned char>(v[0]) | 0x20;
    if (first == 't' || first == 'f' || first == 'n' || first == 'i' || v[0] == '+' || v[0] == '-') {
      return std::nullopt;
    }
  }
  return DType::STRING;
}

}  // namespace

std::optional<DType> CsvParser::infer_common(std::string_view text, CellNumber& number) const {
  if (!default_number_format_ || text.empty()) return std::nullopt;
  return infer_common_shape(text, number);
}

bool CsvParser::read_plain_decimal(std::string_view cell, double& value) const {
  const std::size_t n = cell.size();
  const bool negative = n > 0 && cell[0] == '-';
  std::size_t i = negative ? 1 : 0;
  // Digits around a point always read as a number unless so many that they overflow a double.
  constexpr std::size_t kSurelyFinite = 300;
  if (!default_number_format_ || n == i || n > kSurelyFinite) return false;
  uint64_t significand = 0;  // exact up to 19 digits
  const std::size_t int_start = i;
  for (; i < n && is_digit(static_cast<unsigned char>(cell[i])); ++i) {
    significand = significand * 10 + static_cast<uint64_t>(cell[i] - '0');
  }
  const std::size_t int_digits = i - int_start;
  if (i == n) {
    // An integer: a leading zero makes an unsigned one an identifier, and more than 18 digits
    // are left to the full rules.
    if (int_digits > 18 || (cell[0] == '0' && n > 1)) return false;
    value = negative ? -static_cast<double>(significand) : static_cast<double>(significand);
    return true;
  }
  if (cell[i] != '.') return false;
  const std::size_t frac_start = ++i;
  for (; i < n && is_digit(static_cast<unsigned char>(cell[i])); ++i) {
    significand = significand * 10 + static_cast<uint64_t>(cell[i] - '0');
  }
  const std::size_t frac_digits = i - frac_start;
  if (i != n || int_digits + frac_digits == 0) return false;
  if (int_digits + frac_digits <= 19 &&
      exact_decimal(significand, -static_cast<int64_t>(frac_digits), negative, value)) {
    return true;
  }
  // The full parse, as the float rules take it.
  const auto result = std::from_chars(cell.data(), cell.data() + n, value);
  return result.ec == std::errc() && result.ptr == cell.data() + n;
}

DType CsvParser::infer_checked(std::string_view v, std::string& scratch, CellNumber* number) const {
  if (is_null_sentinel(v)) return DType::NULL_TYPE;
  CellNumber unused_number;
  if (auto shape = infer_common(v, number ? *number : unused_number)) return *shape;
  bool unused_value;
  if (bool_word(v, unused_value)) return DType::BOOL;
  std::string_view n = normalize_numeric(v, number_format_, scratch);
  if (is_nan_or_inf_word(n)) return DType::FLOAT64;
  if (parse_int_token(n)) return has_leading_zero_digits(n) ? DType::STRING : DType::INT64;
  if (is_signed_digits(n)) return DType::STRING;  // beyond 64 bits: an identifier, not a number
  if (parse_float_token(n)) return DType::FLOAT64;
  if (number_format_.thousands && is_badly_grouped(v, number_format_)) return DType::NULL_TYPE;
  if (is_ambiguous_number(v, number_format_)) return DType::NULL_TYPE;
  return DType::STRING;
}

DType CsvParser::infer_type(std::string_view text) const {
  std::string repaired, scratch;
  return infer_checked(check_utf8(text, utf8_policy_, repaired), scratch);
}

DType CsvParser::promote_type(DType a, DType b) {
  if (a == b) return a;
  if (a == DType::NULL_TYPE) return b;
  if (b == DType::NULL_TYPE) return a;
  if ((a == DType::INT64 && b == DType::FLOAT64) || (a == DType::FLOAT64 && b == DType::INT64)) {
    return DType::FLOAT64;
  }
  return DType::STRING;
}

std::string_view CsvParser::numeric_text(std::string_view text, std::string& scratch) const {
  // Under the default format normalising only trims: ambiguous text fails either way.
  return default_number_format_ ? trim_whitespace(text) : normalize_numeric(text, number_format_, scratch);
}

bool CsvParser::parse_int64_checked(std::string_view text, std::string& scratch, int64_t& out) const {
  auto value = parse_int_token(numeric_text(text, scratch));
  if (value) out = *value;
  return value.has_value();
}

bool CsvParser::parse_float64_checked(std::string_view text, std::string& scratch, double& out) const {
  auto value = parse_float_token(numeric_text(text, scratch));
  if (value) out = *value;
  return value.has_value();
}

bool CsvParser::parse_bool_checked(std::string_view text, bool& out) { return bool_word(text, out); }

std::size_t cells_keeping_type(CellColumn cells, std::size_t row, DType type, const CsvParser& parser) {
  const std::size_t rows = cells.size();
  if (type == DType::STRING) return rows;  // nothing widens text
  if (type == DType::BOOL) {
    bool value;
    while (row < rows && (parser.is_null_sentinel(cells[row]) || CsvParser::parse_bool_checked(cells[row], value))) ++row;
    return row;
  }
  if (type != DType::INT64 && type != DType::FLOAT64) return row;
  for (; row < rows; ++row) {
    const std::string_view cell = cells[row];
    if (parser.is_null_sentinel(cell)) continue;
    int64_t integer;
    double decimal;
    if (type == DType::INT64 ? parser.read_plain_integer(cell, integer) : parser.read_plain_decimal(cell, decimal)) {
      continue;
    }
    CellNumber number;
    const std::optional<DType> shape = parser.infer_common(cell, number);
    if (!(shape == type || (shape == DType::INT64 && type == DType::FLOAT64))) break;
  }
  return row;
}

void fold_column_type(CellColumn cells, DType& type, const CsvParser& parser, std::string& scratch) {
  for_each_run(
      cells.size(), [&](std::size_t row) { return cells_keeping_type(cells, row, type, parser); },
      [&](std::size_t row) {
        CellNumber number;
        fold_cell_type(cells[row], type, parser, scratch, number);
      });
}

void throw_forced_token_error(std::string_view text, DType dtype) {
  CsvErrorFacts facts;
  facts.expected = std::string(dtype_name(dtype));
  facts.actual = std::string(text);
  throw CsvError("CsvReadError: Invalid token '" + std::string(text) + "' for forced " + dtype_name(dtype) + " column",
                 std::move(facts));
}

CellValue CsvParser::parse_value(std::string_view text, DType dtype, bool forced) const {
  std::string repaired, scratch;
  std::string_view v = check_utf8(text, utf8_policy_, repaired);
  if (is_null_sentinel(v)) return std::monostate();
  switch (dtype) {
    case DType::STRING:
      return std::string(v);
    case DType::INT64: {
      int64_t value;
      if (parse_int64_checked(v, scratch, value)) return value;
      break;
    }
    case DType::FLOAT64: {
      double value;
      if (parse_float64_checked(v, scratch, value)) return value;
      break;
    }
    case DType::BOOL: {
      bool value;
      if (parse_bool_checked(v, value)) return value;
      break;
    }
    default:
      return std::monostate();
  }
  if (forced) throw_forced_token_error(text, dtype);
  return std::monostate();
}

}  // namespace tulmo
