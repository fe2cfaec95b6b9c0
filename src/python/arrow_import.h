// Frames built from data given through the Arrow C data interface.
//
// Types: int8 to int64 and the unsigned integers become INT64 (a uint64 value above the int64
// range is refused), float16/32/64 become FLOAT64, boolean BOOL, utf8, large_utf8 and
// string_view STRING, null NULL_TYPE; dictionary-encoded columns are decoded to their values'
// type. Any other type is refused with std::invalid_argument naming the column and its format, and
// so is text that is not UTF-8, naming the column and the row.
// Nulls come across exactly; array offsets, null_count -1 and validity on struct parents are
// honoured. Values are copied: the result does not refer to the producer's buffers.
#pragma once

#include "core/frame.h"
#include "core/parallel.h"
#include "python/arrow_abi.h"

namespace tulmo::python {

// All batches of a stream of struct arrays, one column per field. A stream of another type gives
// one column named after its schema. The stream is read to its end but not released.
// `poll` is called every tenth of a second or so; what it throws ends the import.
Frame import_arrow_stream(ArrowArrayStream* stream, const InterruptPoll& poll = {});
// One array: a struct array gives one column per field, any other array one column named after
// the schema. Neither struct is released.
Frame import_arrow_array(const ArrowSchema& schema, const ArrowArray& array, const InterruptPoll& poll = {});

}  // namespace tulmo::python
