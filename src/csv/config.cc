/*
 * Turns option words of a CsvConfig into enum values and rejects separators that would make
 * numbers ambiguous. An unknown bad-line or mode word falls into a catch-all value, while an
 * unknown header_names word throws. Nothing here keeps state or changes the config.
 */
#include "csv/config.h"

#include <stdexcept>

namespace tulmo {

namespace {

// A separator that is the quote character cannot be told apart from the record syntax.
void check_not_quote(const char* field, char separator) {
  if (separator != '"') return;
  throw std::invalid_argument(std::string(field) + " '\"' is also the quote character");
}

}  // namespace

void check_separators(const CsvConfig& config) {
  const char decimal = config.decimal_separator;
  // Runs first, so a config whose two separators are both the quote character is reported as a
  // decimal_separator error.
  check_not_quote("decimal_separator", decimal);
  if (!config.thousands_separator) return;
  const char thousands = *config.thousands_separator;
  if (thousands == decimal) {
    throw std::invalid_argument(std::string("thousands_separator and decimal_separator are both '") + thousands +
                                "', so 1" + thousands + "5 could be either number");
  }
  check_not_quote("thousands_separator", thousands);
}

BadLinePolicy bad_line_policy_from_name(const std::string& word) {
  if (word == "error") return BadLinePolicy::RAISE;
  if (word == "warn") return BadLinePolicy::WARN;
  if (word == "skip") return BadLinePolicy::SKIP;
  // Matching is exact, case included, so "Error" ends up here too.
  return BadLinePolicy::OTHER;
}

HeaderNames header_names_from_name(const std::string& word) {
  if (word == "strict") return HeaderNames::STRICT;
  if (word == "dedupe") return HeaderNames::DEDUPE;
  throw std::invalid_argument("Unknown header_names '" + word + "': expected strict or dedupe");
}

RowMode row_mode_from_name(const std::string& word) { return word == "strict" ? RowMode::STRICT : RowMode::PAD; }

}  // namespace tulmo
