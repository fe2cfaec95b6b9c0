/*
 * Settles which columns a CSV input has, which of them are read and which types are forced. Names
 * come from a header record through parse_header or are made from positions by
 * default_column_names; Layout::fix takes a finished list and derives types, selection and forced
 * flags from it. Column positions index the full list of names, not the selection. Faults in the
 * header or in a row's field count throw CsvError, while configured columns that do not exist
 * throw std::runtime_error.
 */
#include "csv/layout.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "core/text_rules.h"
#include "csv/csv_error.h"

namespace tulmo {

std::vector<std::string> default_column_names(uint64_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (uint64_t i = 0; i < n; ++i) names.push_back("col_" + std::to_string(i));
  return names;
}

std::string field_count_message(uint64_t row, uint64_t expected, uint64_t actual) {
  return "CSV row " + std::to_string(row) + " has " + std::to_string(actual) + " fields; expected " +
         std::to_string(expected);
}

void check_field_count(uint64_t row, uint64_t expected, uint64_t actual, uint64_t line) {
  if (actual == expected) return;
  CsvErrorFacts facts;
  facts.record = row;
  if (line != 0) facts.line = line;
  facts.expected = expected;
  facts.actual = actual;
  throw CsvError(field_count_message(row, expected, actual), std::move(facts));
}

void validate_header_names(const std::vector<std::string>& names) {
  // Both sets hold views into names, which therefore must not change while they are in use.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> seen_trimmed;
  seen.reserve(names.size());
  seen_trimmed.reserve(names.size());
  for (const std::string& name : names) {
    if (name.empty()) throw CsvError("CSV header contains an empty column name", {});
    // The exact comparison comes first, so "a" twice gets this message and only pairs such as "a"
    // and " a" reach the one about trimming.
    if (!seen.insert(name).second) throw CsvError("Duplicate column name: " + name, CsvErrorFacts::of_column(name));
    std::string_view trimmed = trim_whitespace(name);
    if (!seen_trimmed.insert(trimmed).second) {
      throw CsvError("Duplicate column name after trimming whitespace: \"" + std::string(trimmed) + "\"",
                     CsvErrorFacts::of_column(std::string(trimmed)));
    }
  }
}

// Makes names unique by the same trimmed comparison that validate_header_names applies. The first
// holder keeps its name: "a", "a", "a.1" become "a", "a.1", "a.1.1", because the third collides
// with the name just given to the second. Empty names take their zero-based position first, so
// that these made-up names are checked for collisions too.
void dedupe_header_names(std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) names[i] = "column_" + std::to_string(i);
  }
  // Owned strings, not views: the names are rewritten while the set is in use.
  std::unordered_set<std::string> seen;  // trimmed forms of the names kept so far
  seen.reserve(names.size());
  for (std::string& name : names) {
    const std::string base = name;
    for (uint64_t suffix = 1; seen.count(std::string(trim_whitespace(name))) > 0; ++suffix) {
      name = base + "." + std::to_string(suffix);
    }
    seen.insert(std::string(trim_whitespace(name)));
  }
}

std::vector<std::string> parse_header(const CsvParser& parser, std::string_view record, bool check_utf8) {
  std::vector<std::string> names = parser.parse_line(record);
  std::string repaired;
  for (std::string& name : names) {
    // The function is qualified because the parameter of the same name hides it. The result is
    // copied into the name before the next round reuses the repaired buffer.
    if (check_utf8) name = std::string(tulmo::check_utf8(name, parser.utf8_policy(), repaired));
    // Trimming can leave a name empty, so it has to precede the deduplication, which fills empty
    // names, and the validation, which rejects them.
    if (parser.config().trim_headers) name = std::string(trim_whitespace(name));
  }
  if (header_names_from_name(parser.config().header_names) == HeaderNames::DEDUPE) dedupe_header_names(names);
  validate_header_names(names);
  return names;
}

namespace {
// Position of the first name equal to wanted, or names.size().
std::size_t find_name(const std::vector<std::string>& names, const std::string& wanted) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), wanted) - names.begin());
}
}  // namespace

std::vector<std::size_t> resolve_usecols(const CsvConfig& config, const std::vector<std::string>& names) {
  std::vector<std::size_t> selected;
  if (!config.usecols) {
    selected.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) selected[i] = i;
    return selected;
  }
  selected.reserve(config.usecols->size());
  // The selection follows the order of usecols, not of the file: names a, b, c with usecols c, a
  // give 2, 0. Matching is exact, and a list that is present but empty selects nothing.
  for (const std::string& wanted : *config.usecols) {
    std::size_t pos = find_name(names, wanted);
    if (pos == names.size()) throw std::runtime_error("Column not found: " + wanted);
    selected.push_back(pos);
  }
  return selected;
}

ForcedColumns apply_dtype_overrides(const CsvConfig& config, const std::vector<std::string>& names,
                                    const std::vector<std::size_t>& selected, std::vector<DType>& types) {
  ForcedColumns result;
  // Sized before the early return, so the flags can be indexed by any column position even without
  // a dtype mapping.
  result.forced.assign(names.size(), false);
  if (!config.dtype) return result;
  for (const auto& [key, value] : *config.dtype) {
    std::size_t pos = find_name(names, key);
    if (pos == names.size()) throw std::runtime_error("Column not found in dtype mapping: " + key);
    if (std::find(selected.begin(), selected.end(), pos) == selected.end()) {
      throw std::runtime_error("dtype specified for non-selected column: " + key);
    }
    // types needs an entry for each name before this call, since it is written by position here.
    types[pos] = dtype_from_name(value);
    result.forced[pos] = true;
  }
  result.all_selected_forced =
      !selected.empty() &&
      std::all_of(selected.begin(), selected.end(), [&](std::size_t i) { return result.forced[i]; });
  return result;
}

// The order matters: types gets its size before the overrides write into it, and the selection
// must exist before they are checked against it. An exception from either step leaves the layout
// partly replaced.
void Layout::fix(const CsvConfig& config, std::vector<std::string> column_names) {
  names = std::move(column_names);
  types.assign(names.size(), DType::NULL_TYPE);
  selected = resolve_usecols(config, names);
  forced = apply_dtype_overrides(config, names, selected, types);
}

}  // namespace tulmo
