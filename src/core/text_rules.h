// Text rules shared by the readers and the transforms: whitespace, case, number shapes,
// separators and token parsing. Pure functions over views; nothing depends on the process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulmo {

// The six ASCII whitespace bytes; nothing at or above 0x80.
inline bool is_whitespace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
inline bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

inline std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_whitespace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_whitespace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// ASCII case-insensitive equality.
bool equals_ignore_case(std::string_view a, std::string_view b);
// Equality with a lower-case ASCII word, ignoring the case of the text's letters.
inline bool equals_lower_word(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // OR-ing 0x20 lowers a letter and maps no other byte onto a lower-case letter.
    if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(lower_word[i])) return false;
  }
  return true;
}

// The one-byte text (0x1F) that stands for an ambiguous number: no parse accepts it.
inline constexpr std::string_view kAmbiguityMarker{"\x1F", 1};

struct NumberFormat {
  char decimal = '.';
  std::optional<char> thousands;
};

enum class SpecialFloat { NONE, NAN_VALUE, POS_INF, NEG_INF };
// nan, inf, +inf and -inf in any ASCII letter case.
SpecialFloat special_float_word(std::string_view text);
inline bool is_nan_or_inf_word(std::string_view text) { return special_float_word(text) != SpecialFloat::NONE; }

bool looks_numeric(std::string_view text, const NumberFormat& format, bool allow_point);
bool is_ambiguous_number(std::string_view text, const NumberFormat& format);
bool is_valid_grouping(std::string_view text, char thousands, char decimal);

// Trimmed numeric text with valid group separators removed and the decimal mark made a point,
// or kAmbiguityMarker. The result views text, scratch, or the marker.
std::string_view normalize_numeric(std::string_view text, const NumberFormat& format, std::string& scratch);

// significand * 10^exponent (negated when negative), correctly rounded, when a few floating-point
// operations tell it: a significand of at most 2^53 and |exponent| at most 22, a zero significand,
// or, where extended precision has a 64-bit significand, |exponent| at most 27 unless the value
// lies too near halfway between two doubles. False otherwise: the full parse decides.
bool exact_decimal(uint64_t significand, int64_t exponent, bool negative, double& value);

// Base-10 64-bit integer: optional "+" (then what from_chars accepts), whole text consumed.
std::optional<int64_t> parse_int_token(std::string_view text);
// nan/inf words, or a decimal number (optional leading whitespace and sign, digits with at most
// one point, optional exponent; no hexadecimal; whole text consumed) correctly rounded to the
// nearest double, whatever the C++ runtime: an underflow reads as a signed zero or a subnormal,
// an overflow is not a number.
std::optional<double> parse_float_token(std::string_view text);

}  // namespace tulmo
