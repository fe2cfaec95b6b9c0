// Renaming and type casting. Casting converts every cell through its text form, with a policy
// for cells that do not convert.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"

namespace tulmo {

// What happens to a cell that does not convert.
enum class CastErrors : int32_t {
  RAISE = 0,   // the call throws std::invalid_argument
  COERCE = 1,  // the cell becomes null
  REPORT = 2,  // the cell becomes null and a CastFailure is recorded
};

// One cell that did not convert under REPORT.
struct CastFailure {
  std::string column;        // the column's name
  uint64_t row = 0;          // row position, counted from 0
  std::string value;         // the cell's text (value_to_text) that failed to parse
  std::string target_dtype;  // the target type name as the mapping gave it
};

// Copies the frame, renaming columns whose input name is a key of mapping (all at once, so a
// mapping a->b, b->a swaps them). Unknown keys are ignored; new names are not validated.
Frame rename_columns(const Frame& frame, const std::unordered_map<std::string, std::string>& mapping);

// Casts the columns named in mapping to the types "string", "int64", "float64" or "bool".
// Any other target on an existing column throws std::invalid_argument "Unknown target dtype for
// column '<name>': <target>" when that column is reached; keys naming no column are ignored.
// Failed cells are handled by errors; the failures (REPORT only) come sorted by row, then name.
std::pair<Frame, std::vector<CastFailure>> cast_types(const Frame& frame,
                                                      const std::unordered_map<std::string, std::string>& mapping,
                                                      CastErrors errors, const InterruptPoll& poll = {});

}  // namespace tulmo
