// The Arrow C data interface: the three ABI structs by which columnar data crosses between
// libraries in one process without copying, written from the published format.
//
// Ownership rules of the format, which every producer and consumer here follows:
// - A struct is live while its `release` is non-null. Whoever holds a live struct must call
//   `release` exactly once; release frees what the producer allocated (through private_data) and
//   sets `release` to null. Moving a struct is a bitwise copy followed by nulling the source's
//   `release`.
// - A parent's release also releases every child (and dictionary) that is still live; a consumer
//   may move a child out first, after which the parent leaves it alone.
// - Buffers stay valid until the array's release runs, however long that takes.
#pragma once

#include <cstdint>

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {

// The type of an array: a format string ("l" int64, "U" large_utf8, "+s" struct, ...), a name,
// and the children of nested types.
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

// The data of an array: `length` logical rows starting at row `offset` of the buffers. The first
// buffer of most types is the validity bitmap (bit set = valid, least significant bit first),
// which may be null when no row is null. null_count -1 means "not computed".
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

extern "C" {

// A sequence of arrays of one schema (for tables: struct arrays, one per record batch).
// get_next fills `out` with a released array (release == null) at the end of the stream. The
// callbacks return 0 or an errno value; get_last_error then describes the failure.
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_STREAM_INTERFACE

namespace tulmo::python {

// Holds one ABI struct received from a producer and releases it, if still live, on scope exit.
template <typename T>
struct OwnedArrow {
  T value{};
  OwnedArrow() = default;
  OwnedArrow(const OwnedArrow&) = delete;
  OwnedArrow& operator=(const OwnedArrow&) = delete;
  ~OwnedArrow() {
    if (value.release != nullptr) value.release(&value);
  }
};

}  // namespace tulmo::python
