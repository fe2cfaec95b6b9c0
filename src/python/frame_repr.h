// The texts that repr() shows for frames and columns: shape, types and the first rows, laid out
// as other frame libraries do. Cells are shown, not round-tripped: floats at six significant
// digits, long texts cut with an ellipsis, control characters escaped, nulls as "null".
#pragma once

#include <string>

#include "core/frame.h"

namespace tulmo::python {

// A header line with the shape, then one line of names, one of types and one per shown row
// (the first ten; a closing line counts the rest). Wide frames show their first columns and
// count the others.
std::string frame_repr(const Frame& frame);
// The column's name, type and length, then its first values in brackets (texts quoted).
std::string column_repr(const Column& column);

}  // namespace tulmo::python
