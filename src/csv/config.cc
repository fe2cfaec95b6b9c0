#include "csv/config.h"

#include <stdexcept>

namespace tulmo {

BadLinePolicy bad_line_policy_from_name(const std::string& word) {
  if (word == "error") return BadLinePolicy::RAISE;
  if (word == "warn") return BadLinePolicy::WARN;
  if (word == "skip") return BadLinePolicy::SKIP;
  return BadLinePolicy::OTHER;
}

HeaderNames header_names_from_name(const std::string& word) {
  if (word == "strict") return HeaderNames::STRICT;
  if (word == "dedupe") return HeaderNames::DEDUPE;
  throw std::invalid_argument("Unknown header_names '" + word + "': expected strict or dedupe");
}

RowMode row_mode_from_name(const std::string& word) { return word == "strict" ? RowMode::STRICT : RowMode::PAD; }

}  // namespace tulmo
