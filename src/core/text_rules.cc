#include "core/text_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tulmo {

namespace {
inline unsigned char lower(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + 32 : b; }
}  // namespace

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

SpecialFloat special_float_word(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return SpecialFloat::NONE;
  if (equals_lower_word(text, "nan")) return SpecialFloat::NAN_VALUE;
  if (equals_lower_word(text, "inf") || equals_lower_word(text, "+inf")) return SpecialFloat::POS_INF;
  if (equals_lower_word(text, "-inf")) return SpecialFloat::NEG_INF;
  return SpecialFloat::NONE;
}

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
    if (group_index == 0 ? group.size() > 3 : group.size() != 3) return false;
    if (cut == std::string_view::npos) return true;
    integer.remove_prefix(cut + 1);
    ++group_index;
  }
}

std::string_view normalize_numeric(std::string_view text, const NumberFormat& format, std::string& scratch) {
  std::string_view n = trim_whitespace(text);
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
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Powers of ten held exactly by a 64-bit significand (5^27 < 2^64).
constexpr long double kExtendedPowersOfTen[] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
    1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
constexpr int64_t kExtendedExponents = 27;

// significand * 10^exponent (|exponent| at most 27) correctly rounded to a double, where extended
// precision has a 64-bit significand: the significand and the power are exact there, so one
// operation rounds the value once, to 64 bits. Rounding that to 53 bits gives the value's own
// rounding unless it lies exactly halfway between two doubles (its 11 lowest bits 10000000000),
// where the value itself may lie on either side: false then, and false without such a type.
bool extended_decimal(uint64_t significand, int64_t exponent, double& magnitude) {
  if constexpr (std::numeric_limits<long double>::digits != 64) {
    return false;
  } else {
    if (exponent < -kExtendedExponents || exponent > kExtendedExponents) return false;
    const long double exact = static_cast<long double>(significand);
    const long double rounded =
        exponent < 0 ? exact / kExtendedPowersOfTen[-exponent] : exact * kExtendedPowersOfTen[exponent];
    uint64_t bits;  // the 64-bit significand comes first in the extended format
    std::memcpy(&bits, &rounded, sizeof bits);
    if ((bits & 0x7FF) == 0x400) return false;
    magnitude = static_cast<double>(rounded);
    return true;
  }
}

}  // namespace

bool exact_decimal(uint64_t significand, int64_t exponent, bool negative, double& value) {
  constexpr uint64_t kExactSignificand = uint64_t{1} << 53;
  double magnitude = static_cast<double>(significand);
  if (significand != 0) {
    if (significand <= kExactSignificand && exponent >= -22 && exponent <= 22) {
      magnitude = exponent < 0 ? magnitude / kPowersOfTen[-exponent] : magnitude * kPowersOfTen[exponent];
    } else if (!extended_decimal(significand, exponent, magnitude)) {
      return false;
    }
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

namespace {

enum class DecimalKind { INVALID, EXACT, NEEDS_FULL_PARSE };

struct DecimalScan {
  DecimalKind kind = DecimalKind::INVALID;
  // EXACT: the number. NEEDS_FULL_PARSE: the signed zero the text reads as when it underflows.
  double value = 0.0;
  // The magnitude is below 1, so a result out of range underflows rather than overflows.
  bool below_one = false;
};

// Checks that the text is wholly one decimal number in the classic C form (leading whitespace,
// sign, digits with at most one point and at least one digit, an exponent with at least one
// digit; no hexadecimal, no words), and computes it when that is exact: a significand of at most
// 2^53 scaled by at most 10^22 is one correctly rounded IEEE operation away.
DecimalScan scan_decimal(std::string_view t) {
  std::size_t i = 0, n = t.size();
  while (i < n && is_whitespace(static_cast<unsigned char>(t[i]))) ++i;
  bool negative = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  uint64_t significand = 0;
  std::size_t digits = 0, significant_digits = 0;
  int64_t exponent = 0;
  auto take_digit = [&](char c) {
    ++digits;
    if (significant_digits == 0 && c == '0') return;
    if (significant_digits < 19) significand = significand * 10 + static_cast<uint64_t>(c - '0');
    ++significant_digits;
  };
  for (; i < n && is_digit(static_cast<unsigned char>(t[i])); ++i) take_digit(t[i]);
  if (i < n && t[i] == '.') {
    for (++i; i < n && is_digit(static_cast<unsigned char>(t[i])); ++i) {
      take_digit(t[i]);
      --exponent;
    }
  }
  if (digits == 0) return {};
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative_exponent = t[i++] == '-';
    int64_t written = 0;
    std::size_t exponent_digits = 0;
    for (; i < n && is_digit(static_cast<unsigned char>(t[i])); ++i, ++exponent_digits) {
      if (written < 100000) written = written * 10 + (t[i] - '0');
    }
    if (exponent_digits == 0) return {};
    exponent += negative_exponent ? -written : written;
  }
  if (i != n) return {};
  DecimalScan scan;
  if (significant_digits <= 19 && exact_decimal(significand, exponent, negative, scan.value)) {
    scan.kind = DecimalKind::EXACT;
    return scan;
  }
  scan.kind = DecimalKind::NEEDS_FULL_PARSE;
  scan.value = negative ? -0.0 : 0.0;
  // The leading significant digit stands at 10^(significant_digits - 1 + exponent).
  scan.below_one = static_cast<int64_t>(significant_digits) - 1 + exponent < 0;
  return scan;
}

}  // namespace

std::optional<double> parse_float_token(std::string_view text) {
  if (text.empty()) return std::nullopt;
  switch (special_float_word(text)) {
    case SpecialFloat::NAN_VALUE: return std::numeric_limits<double>::quiet_NaN();
    case SpecialFloat::POS_INF: return std::numeric_limits<double>::infinity();
    case SpecialFloat::NEG_INF: return -std::numeric_limits<double>::infinity();
    case SpecialFloat::NONE: break;
  }
  // The grammar check rejects hexadecimal forms and everything else from_chars would take beyond it.
  const DecimalScan scan = scan_decimal(text);
  switch (scan.kind) {
    case DecimalKind::INVALID: return std::nullopt;
    case DecimalKind::EXACT: return scan.value;
    case DecimalKind::NEEDS_FULL_PARSE: break;
  }
  std::string_view t = trim_whitespace(text);
  if (t[0] == '+') t.remove_prefix(1);
  double value = 0.0;
  auto result = std::from_chars(t.data(), t.data() + t.size(), value);
  if (result.ptr != t.data() + t.size()) return std::nullopt;
  if (result.ec == std::errc()) return value;
  // Out of range means the correctly rounded result is zero or infinite (subnormals are in range):
  // an underflow reads as a signed zero, an overflow is not a number.
  if (result.ec == std::errc::result_out_of_range && scan.below_one) return scan.value;
  return std::nullopt;
}

}  // namespace tulmo
