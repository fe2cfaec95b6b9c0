// Columns and frames handed out through the Arrow C data interface without copying their values.
//
// Types: INT64 as int64 ("l"), FLOAT64 as float64 ("g"), BOOL as boolean ("b"), STRING as utf8
// ("u") or, past 2 GiB of text, large_utf8 ("U"): the packed texts' own layout, whichever width
// their offsets have; NULL_TYPE as null ("n"); every field is nullable. An exported array points
// into the column's payload and holds a copy of the column (which shares that payload) until the
// consumer releases it, so the buffers outlive the source column and frame. Only the validity
// bitmap is built, and only when the column has nulls (bools are handed over as their own bit words
// where the standard library lays them out as Arrow does).
//
// Each function fills a caller-provided struct, which the caller then owns and must release.
// Failures (memory) throw before `out` is touched.
#pragma once

#include "core/frame.h"
#include "python/arrow_abi.h"

namespace tulmo::python {

// The column's type, named after the column.
void export_column_schema(const Column& column, ArrowSchema* out);
// The column's rows.
void export_column_array(const Column& column, ArrowArray* out);
// A struct type ("+s") with one field per column, in column order.
void export_frame_schema(const Frame& frame, ArrowSchema* out);
// A struct array of all the frame's rows, one child per column (one record batch).
void export_frame_array(const Frame& frame, ArrowArray* out);
// A stream of the frame's schema and one record batch; it holds a copy of the frame (O(columns)).
void export_frame_stream(const Frame& frame, ArrowArrayStream* out);

}  // namespace tulmo::python
