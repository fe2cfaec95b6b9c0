// Cell text and number conversions shared by the value-converting transforms, so that a fill
// value and a cast cell obey one grammar. Locale independent: whitespace and letter case are
// fixed ASCII rules and numbers are read and written as in the classic locale.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/column.h"

namespace tulmo {

// The text of a present cell: strings unchanged, integers in decimal, doubles in fixed notation
// with six digits after the point (as std::to_string prints them), bools "true" / "false".
std::string value_to_text(const CellValue& value);

// Room for the text of one number; a double in six-digit fixed notation needs up to 317 bytes.
using TextScratch = std::array<char, 400>;

// The same texts as value_to_text, one per storage type, without allocating: the result views
// either the value itself (strings), a literal (bools) or scratch (numbers).
std::string_view value_text(std::string_view value, TextScratch& scratch);
std::string_view value_text(int64_t value, TextScratch& scratch);
std::string_view value_text(double value, TextScratch& scratch);
std::string_view value_text(bool value, TextScratch& scratch);

// Leading whitespace and one "+" skipped, then a whole base-10 64-bit integer; nothing may follow.
std::optional<int64_t> parse_int64_text(std::string_view text);

// Leading whitespace skipped, then wholly a decimal number (optional sign, digits and/or a point,
// optional exponent) or an optional sign with nan / inf in any letter case. Out of range fails.
std::optional<double> parse_float64_text(std::string_view text);

// "true" / "1" and "false" / "0", ASCII case-insensitive, no whitespace allowed.
std::optional<bool> parse_bool_text(std::string_view text);

// x as an integer when it is finite, integral and in [-2^63, 2^63); otherwise throws
// std::invalid_argument label + " must be a finite integral value within int64 range."
int64_t exact_int64_from_double(const std::string& label, double x);

}  // namespace tulmo
