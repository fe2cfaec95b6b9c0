#include "csv/config.h"

namespace tulmo {

BadLinePolicy bad_line_policy_from_name(const std::string& word) {
  if (word == "error") return BadLinePolicy::RAISE;
  if (word == "warn") return BadLinePolicy::WARN;
  if (word == "skip") return BadLinePolicy::SKIP;
  return BadLinePolicy::OTHER;
}

RowMode row_mode_from_name(const std::string& word) { return word == "strict" ? RowMode::STRICT : RowMode::PAD; }

}  // namespace tulmo
