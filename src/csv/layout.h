// Header and column-selection rules shared by the whole-file reader, schema scan and chunked reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "csv/config.h"
#include "csv/parser.h"

namespace tulmo {

// col_0 ... col_(n-1).
std::vector<std::string> default_column_names(uint64_t n);

// CsvError "CSV row <row> has <actual> fields; expected <expected>" when they differ, with the record,
// the line where it starts (0: unknown) and both counts as its facts.
void check_field_count(uint64_t row, uint64_t expected, uint64_t actual, uint64_t line = 0);
std::string field_count_message(uint64_t row, uint64_t expected, uint64_t actual);

// Header names of a record: fields, each UTF-8 checked when check_utf8 is set, trimmed when the
// configuration says so, deduplicated when header_names says so, then validated.
std::vector<std::string> parse_header(const CsvParser& parser, std::string_view record, bool check_utf8);

// Empty names, exact duplicates and duplicates after trimming, checked name by name.
void validate_header_names(const std::vector<std::string>& names);

// Names made unique: an empty name becomes column_<position> (from 0), and a name met before
// (exactly or after trimming) gets the first of .1, .2, ... that gives a name not met yet.
void dedupe_header_names(std::vector<std::string>& names);

// Positions to return, in output order ("Column not found: " + name for an unknown usecols name).
std::vector<std::size_t> resolve_usecols(const CsvConfig& config, const std::vector<std::string>& names);

struct ForcedColumns {
  std::vector<bool> forced;          // one flag per column position
  bool all_selected_forced = false;  // the selection is non-empty and wholly forced
};

// Applies config.dtype to types; fails on keys that are not (selected) columns.
ForcedColumns apply_dtype_overrides(const CsvConfig& config, const std::vector<std::string>& names,
                                    const std::vector<std::size_t>& selected, std::vector<DType>& types);

// Fits a data record's fields to the layout's count: a short record is padded with empty fields
// in lenient mode. False for a bad row (too many fields, or too few in strict mode), whose fields
// are left as they are.
inline bool fit_fields(std::vector<std::string_view>& fields, uint64_t expected, bool strict_mode) {
  if (fields.size() == expected) return true;
  if (fields.size() > expected || strict_mode) return false;
  fields.resize(expected, std::string_view("", 0));
  return true;
}

// A file's columns as the header (or the first data record) fixes them: names, the selected
// positions in output order, and the forced types (NULL_TYPE where a column's type is inferred).
struct Layout {
  std::vector<std::string> names;
  std::vector<DType> types;
  std::vector<std::size_t> selected;
  ForcedColumns forced;

  bool known() const { return !names.empty(); }
  uint64_t expected() const { return names.size(); }
  // Fixes the layout of these names under the configuration's selection and forced types.
  void fix(const CsvConfig& config, std::vector<std::string> column_names);
};

}  // namespace tulmo
