/*
 * Tells whether a field's text is a number and parses it into an int64_t or a double.
 * normalize_numeric brings a text to the form parse_int_token and parse_float_token take: trimmed,
 * valid thousands separators removed, a point as the decimal mark. A text that could be read in
 * more than one way comes back as kAmbiguityMarker instead. The parsers must consume the whole
 * text; otherwise they return an empty optional. No state is kept between calls: the only shared
 * buffer is the scratch string the caller passes in.
 */
#include "csv/inference.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <locale>
#include <sstream>

namespace tulmo {

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_whitespace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_whitespace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

namespace {
// ASCII letters only, whatever the locale: bytes from 80 up, such as those of UTF-8 characters,
// have to match exactly.
inline unsigned char lower(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + 32 : b; }
}  // namespace

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Nothing is trimmed, so " nan" has an accepted length but matches no word. Signs go with "inf"
// only: "+nan" is NONE.
SpecialFloat special_float_word(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return SpecialFloat::NONE;
  if (equals_ignore_case(text, "nan")) return SpecialFloat::NAN_VALUE;
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "+inf")) return SpecialFloat::POS_INF;
  if (equals_ignore_case(text, "-inf")) return SpecialFloat::NEG_INF;
  return SpecialFloat::NONE;
}

// Checks characters, not structure: after one optional sign, digits and marks may come in any
// order and number, so "1,2,3" passes with ',' as decimal mark. Letters fail, the 'e' of an
// exponent included.
bool looks_numeric(std::string_view text, const NumberFormat& format, bool allow_point) {
  std::string_view t = trim_whitespace(text);
  if (t.empty()) return false;
  if (t[0] == '+' || t[0] == '-') {
    t.remove_prefix(1);
    if (t.empty()) return false;
  }
  bool any_digit = false;
  for (char c : t) {
    if (is_digit(static_cast<unsigned char>(c))) {
      any_digit = true;
    } else if (!(c == format.decimal || (format.thousands && c == *format.thousands) ||
                 (allow_point && c == '.'))) {
      return false;
    }
  }
  return any_digit;
}

bool is_ambiguous_number(std::string_view text, const NumberFormat& format) {
  std::string_view t = trim_whitespace(text);
  if (t.empty()) return false;
  if (format.decimal != '.' && t.find('.') != std::string_view::npos && looks_numeric(t, format, true)) {
    return true;
  }
  // A repeated decimal mark matters only in text that otherwise looks numeric: with '.',
  // "01.02.2024" is ambiguous and "1.2.x" is not.
  if (std::count(t.begin(), t.end(), format.decimal) > 1) return looks_numeric(t, format, false);
  return false;
}

bool is_valid_grouping(std::string_view text, char thousands, char decimal) {
  std::string_view integer = text.substr(0, text.find(decimal));
  if (!integer.empty() && (integer[0] == '+' || integer[0] == '-')) integer.remove_prefix(1);
  std::size_t group_index = 0;
  while (true) {
    std::size_t cut = integer.find(thousands);
    std::string_view group = integer.substr(0, cut);
    if (group.empty()) return false;
    for (char c : group) {
      if (!is_digit(static_cast<unsigned char>(c))) return false;
    }
    // The first group has one to three digits, each later one exactly three: with ',' as separator
    // "1,234,567" passes, "1234,567" and "1,23" do not.
    if (group_index == 0 ? group.size() > 3 : group.size() != 3) return false;
    if (cut == std::string_view::npos) return true;
    integer.remove_prefix(cut + 1);
    ++group_index;
  }
}

// The result may view text, scratch or the marker, so scratch must stay unchanged for as long as
// the result is used.
std::string_view normalize_numeric(std::string_view text, const NumberFormat& format, std::string& scratch) {
  std::string_view n = trim_whitespace(text);
  // Separators go before the ambiguity test. With '.' for thousands and ',' as decimal mark,
  // "1.234,5" becomes "1234,5" here and "1234.5" below, while "1.23" is no valid grouping, keeps
  // its point and ends as ambiguous.
  if (format.thousands && n.find(*format.thousands) != std::string_view::npos &&
      is_valid_grouping(n, *format.thousands, format.decimal)) {
    scratch.clear();
    for (char c : n) {
      if (c != *format.thousands) scratch.push_back(c);
    }
    n = scratch;
  }
  if (is_ambiguous_number(n, format)) return kAmbiguityMarker;
  if (format.decimal != '.' && n.find(format.decimal) != std::string_view::npos) {
    // After separators were removed, n already views scratch and the text is in place; only a view
    // of the caller's text needs copying.
    if (n.data() != scratch.data()) scratch.assign(n);
    std::replace(scratch.begin(), scratch.end(), format.decimal, '.');
    n = scratch;
  }
  return n;
}

std::optional<int64_t> parse_int_token(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '+' && text.size() > 1) text.remove_prefix(1);
  int64_t value = 0;
  // from_chars accepts no leading '+', hence the prefix removal above, and skips no whitespace. A
  // value beyond int64_t sets ec; "12x" stops short of the end.
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Whether the text is wholly one decimal number as the classic-locale stream extraction takes it:
// leading whitespace, sign, digits with at most one point and at least one digit, and an
// exponent with at least one digit.
bool is_stream_decimal(std::string_view t) {
  std::size_t i = 0, n = t.size();
  while (i < n && is_whitespace(static_cast<unsigned char>(t[i]))) ++i;
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < n && is_digit(static_cast<unsigned char>(t[i]))) ++i, ++mantissa_digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(static_cast<unsigned char>(t[i]))) ++i, ++mantissa_digits;
  }
  // "5." and ".5" have a digit and pass; a lone "." does not.
  if (mantissa_digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && is_digit(static_cast<unsigned char>(t[i]))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

}  // namespace

std::optional<double> parse_float_with_stream(std::string_view text) {
  std::istringstream stream{std::string(text)};
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  // Reaching the end of the text proves that all of it was read: "1.5 " leaves its space behind
  // and is refused.
  if (stream.fail() || !stream.eof()) return std::nullopt;
  return value;
}

std::optional<double> parse_float_token(std::string_view text) {
  if (text.empty()) return std::nullopt;
  switch (special_float_word(text)) {
    case SpecialFloat::NAN_VALUE: return std::numeric_limits<double>::quiet_NaN();
    case SpecialFloat::POS_INF: return std::numeric_limits<double>::infinity();
    case SpecialFloat::NEG_INF: return -std::numeric_limits<double>::infinity();
    case SpecialFloat::NONE: break;
  }
  // The grammar check rejects hexadecimal forms and everything else the extraction refuses.
  if (!is_stream_decimal(text)) return std::nullopt;
  std::string_view t = trim_whitespace(text);
  // t[0] exists because the grammar check found a digit. The '+' has to go since from_chars
  // refuses it.
  if (t[0] == '+') t.remove_prefix(1);
  double value = 0.0;
  auto result = std::from_chars(t.data(), t.data() + t.size(), value);
  if (result.ec == std::errc() && result.ptr == t.data() + t.size()) return value;
  // Out-of-range results are rare; the stream decides them exactly (overflow fails, underflow reads).
  return parse_float_with_stream(text);
}

}  // namespace tulmo
