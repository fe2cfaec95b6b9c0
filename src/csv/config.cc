#include "csv/config.h"

#include <stdexcept>

namespace tulmo {

namespace {

// What a separator character clashes with, if anything.
const char* clash_of(char separator, char delimiter) {
  if (separator == delimiter) return "the delimiter";
  if (separator == '"') return "the quote character";
  return nullptr;
}

[[noreturn]] void throw_clash(const char* field, char separator, const char* other) {
  throw std::invalid_argument(std::string(field) + " '" + separator + "' is also " + other +
                              ", so numbers cannot be told apart from the record syntax");
}

}  // namespace

void check_separators(const CsvConfig& config) {
  const char decimal = config.decimal_separator;
  if (const char* clash = clash_of(decimal, config.delimiter)) throw_clash("decimal_separator", decimal, clash);
  if (!config.thousands_separator) return;
  const char thousands = *config.thousands_separator;
  if (thousands == decimal) {
    throw std::invalid_argument(std::string("thousands_separator and decimal_separator are both '") + thousands +
                                "', so 1" + thousands + "5 could be either number");
  }
  if (const char* clash = clash_of(thousands, config.delimiter)) throw_clash("thousands_separator", thousands, clash);
}

BadLinePolicy bad_line_policy_from_name(const std::string& word) {
  if (word == "error") return BadLinePolicy::RAISE;
  if (word == "warn") return BadLinePolicy::WARN;
  if (word == "skip") return BadLinePolicy::SKIP;
  return BadLinePolicy::OTHER;
}

RowMode row_mode_from_name(const std::string& word) { return word == "strict" ? RowMode::STRICT : RowMode::PAD; }

}  // namespace tulmo
