/*
 * Turns cell values into text and text back into values. Writing goes through value_to_text, which
 * picks the value_text overload for the type held and copies the view it gets. The parsers strip
 * what their grammar lets them skip, then demand that the rest be used up, and report bad text as
 * nullopt so the caller chooses the error. exact_int64_from_double throws instead, using the
 * caller's label.
 */
#include "ops/conversions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/text_rules.h"

namespace tulmo {

std::string_view value_text(std::string_view value, TextScratch& /*scratch*/) { return value; }

std::string_view value_text(int64_t value, TextScratch& scratch) {
  // The error code is not checked because the longest int64_t, -9223372036854775808, takes 20
  // characters and always fits.
  auto result = std::to_chars(scratch.data(), scratch.data() + scratch.size(), value);
  return std::string_view(scratch.data(), static_cast<std::size_t>(result.ptr - scratch.data()));
}

std::string_view value_text(double value, TextScratch& scratch) {
  // 0.1 becomes "0.100000"; infinities and NaN come out as words that parse_float64_text reads
  // back.
  auto result = std::to_chars(scratch.data(), scratch.data() + scratch.size(), value, std::chars_format::fixed, 6);
  return std::string_view(scratch.data(), static_cast<std::size_t>(result.ptr - scratch.data()));
}

std::string_view value_text(bool value, TextScratch& /*scratch*/) { return value ? "true" : "false"; }

std::string value_to_text(const CellValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        // A null becomes an empty string, the same result as an empty text cell, so callers that
        // must tell them apart have to test for null first.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return std::string();
        } else {
          TextScratch scratch;
          return std::string(value_text(v, scratch));
        }
      },
      value);
}

namespace {

std::string_view skip_leading_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_whitespace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

bool starts_number_body(char c) { return is_digit(static_cast<unsigned char>(c)) || c == '.'; }

}  // namespace

std::optional<int64_t> parse_int64_text(std::string_view text) {
  text = skip_leading_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses leftovers such as the space in "12 ", and ec catches overflow such as
  // 9223372036854775808.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float64_text(std::string_view text) {
  text = skip_leading_whitespace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // The sign is kept aside and applied last, so it also covers nan and inf, and "-0" gives -0.0.
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  if (equals_ignore_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (equals_ignore_case(text, "inf")) {
    value = std::numeric_limits<double>::infinity();
  } else {
    // from_chars would also take its own words (infinity, nan(...)) and a second sign; only a
    // digit or a point may start the number proper.
    if (!starts_number_body(text.front())) return std::nullopt;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  if (text == "1" || equals_ignore_case(text, "true")) return true;
  if (text == "0" || equals_ignore_case(text, "false")) return false;
  return std::nullopt;
}

int64_t exact_int64_from_double(const std::string& label, double x) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // 2^63 itself is excluded because int64_t ends at 2^63 - 1 and casting a double outside the
  // range is undefined behaviour.
  if (!std::isfinite(x) || std::floor(x) != x || x < -kTwoTo63 || x >= kTwoTo63) {
    throw std::invalid_argument(label + " must be a finite integral value within int64 range.");
  }
  return static_cast<int64_t>(x);
}

}  // namespace tulmo
