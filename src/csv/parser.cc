#include "csv/parser.h"

#include <cstring>
#include <stdexcept>

#include <emmintrin.h>

namespace tulmo {

CsvParser::CsvParser(const CsvConfig& config)
    : config_(config),
      utf8_policy_(utf8_policy_from_name(config.encoding_errors)),
      number_format_{config.decimal_separator, config.thousands_separator} {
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
bool split_plain(std::string_view line, char delimiter, std::vector<std::string_view>& fields) {
  const char* data = line.data();
  const std::size_t n = line.size();
  const __m128i delim = _mm_set1_epi8(delimiter);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r');
  std::size_t field_start = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    int irregular = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, cr)));
    if (irregular) return false;
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, delim)));
    while (mask) {
      std::size_t pos = i + static_cast<std::size_t>(__builtin_ctz(mask));
      fields.emplace_back(data + field_start, pos - field_start);
      field_start = pos + 1;
      mask &= mask - 1;
    }
  }
  for (; i < n; ++i) {
    char c = data[i];
    if (c == '"' || c == '\r') return false;
    if (c == delimiter) {
      fields.emplace_back(data + field_start, i - field_start);
      field_start = i + 1;
    }
  }
  fields.emplace_back(data + field_start, n - field_start);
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
                             std::string& unescaped) const {
  fields.clear();
  if (split_plain(line, config_.delimiter, fields)) return;
  fields.clear();
  unescaped.clear();
  unescaped.reserve(line.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t begin = unescaped.size();
    pos = parse_irregular_field(line, pos, unescaped);
    fields.emplace_back(unescaped.data() + begin, unescaped.size() - begin);
    if (pos >= line.size()) break;
    ++pos;  // past the delimiter
  }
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

bool CsvParser::is_null_sentinel(std::string_view text) const {
  if (!config_.null_values) return text.empty();
  for (const std::string& token : *config_.null_values) {
    if (equals_ignore_case(token, text)) return true;
  }
  return false;
}

namespace {

// "true"/"false" in any ASCII case, after trimming.
bool bool_word(std::string_view text, bool& value) {
  std::string_view t = trim_whitespace(text);
  if (t.size() == 4 && equals_ignore_case(t, "true")) {
    value = true;
    return true;
  }
  if (t.size() == 5 && equals_ignore_case(t, "false")) {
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

}  // namespace

DType CsvParser::infer_checked(std::string_view v, std::string& scratch) const {
  if (is_null_sentinel(v)) return DType::NULL_TYPE;
  bool ignored;
  if (bool_word(v, ignored)) return DType::BOOL;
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

bool CsvParser::parse_int64_checked(std::string_view text, std::string& scratch, int64_t& out) const {
  auto value = parse_int_token(normalize_numeric(text, number_format_, scratch));
  if (!value) return false;
  out = *value;
  return true;
}

bool CsvParser::parse_float64_checked(std::string_view text, std::string& scratch, double& out) const {
  auto value = parse_float_token(normalize_numeric(text, number_format_, scratch));
  if (!value) return false;
  out = *value;
  return true;
}

bool CsvParser::parse_bool_checked(std::string_view text, bool& out) { return bool_word(text, out); }

void throw_forced_token_error(std::string_view text, DType dtype) {
  throw std::runtime_error("CsvReadError: Invalid token '" + std::string(text) + "' for forced " +
                           dtype_name(dtype) + " column");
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
