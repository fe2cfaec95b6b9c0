#include "python/arrow_export.h"

#include "python/arrow_bits.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace tulmo::python {

namespace {

// Where a buffer of the type exists but holds no bytes (an empty column): consumers may
// dereference any buffer pointer they are given, so it points at zeroed, aligned memory.
const void* non_null(const void* data) {
  alignas(64) static const uint8_t kEmpty[64] = {};
  return data != nullptr ? data : kEmpty;
}

const char* format_of(const Column& column) {
  switch (column.dtype()) {
    case DType::STRING: return column.texts().wide() ? "U" : "u";
    case DType::INT64: return "l";
    case DType::FLOAT64: return "g";
    case DType::BOOL: return "b";
    default: return "n";
  }
}

// Releases the children an exported schema or array still owns (a consumer may have moved some out).
template <typename Node>
void release_children(const std::vector<std::unique_ptr<Node>>& children) {
  for (const auto& child : children) {
    if (child->release != nullptr) child->release(child.get());
  }
}

// Owns what one exported schema allocated: its texts and its children.
struct SchemaData {
  std::string format;
  std::string name;
  std::vector<std::unique_ptr<ArrowSchema>> children;
  std::vector<ArrowSchema*> child_pointers;

  ~SchemaData() { release_children(children); }
};

void release_schema(ArrowSchema* schema) {
  delete static_cast<SchemaData*>(schema->private_data);
  schema->release = nullptr;
}

void publish_schema(std::unique_ptr<SchemaData> data, ArrowSchema* out) {
  for (const auto& child : data->children) data->child_pointers.push_back(child.get());
  *out = ArrowSchema{};
  out->format = data->format.c_str();
  out->name = data->name.c_str();
  out->flags = ARROW_FLAG_NULLABLE;
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->child_pointers.empty() ? nullptr : data->child_pointers.data();
  out->release = &release_schema;
  out->private_data = data.release();
}

// Owns what one exported array holds: the column that keeps its buffers alive, the bitmaps built
// for it, and its children.
struct ArrayData {
  Column column;
  std::vector<uint8_t> validity;
  std::vector<uint8_t> bool_bits;  // BOOL values, where they cannot be handed over as they are
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<ArrowArray>> children;
  std::vector<ArrowArray*> child_pointers;

  ~ArrayData() { release_children(children); }
};

void release_array(ArrowArray* array) {
  delete static_cast<ArrayData*>(array->private_data);
  array->release = nullptr;
}

void publish_array(std::unique_ptr<ArrayData> data, int64_t length, int64_t null_count, ArrowArray* out) {
  for (const auto& child : data->children) data->child_pointers.push_back(child.get());
  *out = ArrowArray{};
  out->length = length;
  out->null_count = null_count;
  out->n_buffers = static_cast<int64_t>(data->buffers.size());
  out->buffers = data->buffers.empty() ? nullptr : data->buffers.data();
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->child_pointers.empty() ? nullptr : data->child_pointers.data();
  out->release = &release_array;
  out->private_data = data.release();
}

// The value buffers that follow the validity bitmap, read from the held column's payload.
void add_value_buffers(ArrayData& data) {
  const Column& column = data.column;
  switch (column.dtype()) {
    case DType::STRING:
      column.texts().visit_offsets([&data](const auto& offsets) { data.buffers.push_back(offsets.data()); });
      data.buffers.push_back(non_null(column.texts().bytes().data()));
      break;
    case DType::INT64: data.buffers.push_back(non_null(column.values<int64_t>().data())); break;
    case DType::FLOAT64: data.buffers.push_back(non_null(column.values<double>().data())); break;
    default: break;
  }
}

// BOOL values: the vector's own words where their layout is Arrow's, else a built bitmap.
void add_bool_buffer(ArrayData& data) {
  const std::vector<bool>& bits = data.column.values<bool>();
  const uint8_t* view = bitmap_view(bits);
  if (view == nullptr) {
    data.bool_bits = to_bitmap(bits, false);
    view = data.bool_bits.data();
  }
  data.buffers.push_back(non_null(view));
}

}  // namespace

void export_column_schema(const Column& column, ArrowSchema* out) {
  auto data = std::make_unique<SchemaData>();
  data->format = format_of(column);
  data->name = column.name();
  publish_schema(std::move(data), out);
}

void export_column_array(const Column& column, ArrowArray* out) {
  column.assert_type_consistency();
  auto data = std::make_unique<ArrayData>();
  data->column = column;
  const auto length = static_cast<int64_t>(column.size());
  if (column.dtype() == DType::NULL_TYPE) {
    publish_array(std::move(data), length, length, out);  // the null type has no buffers
    return;
  }
  const int64_t nulls = count_set(column.null_mask());
  if (nulls != 0) data->validity = to_bitmap(column.null_mask(), true);
  data->buffers.push_back(nulls != 0 ? data->validity.data() : nullptr);
  if (column.dtype() == DType::BOOL) {
    add_bool_buffer(*data);
  } else {
    add_value_buffers(*data);
  }
  publish_array(std::move(data), length, nulls, out);
}

void export_frame_schema(const Frame& frame, ArrowSchema* out) {
  auto data = std::make_unique<SchemaData>();
  data->format = "+s";
  for (const Column& column : frame.columns()) {
    data->children.push_back(std::make_unique<ArrowSchema>());
    export_column_schema(column, data->children.back().get());
  }
  publish_schema(std::move(data), out);
  out->flags = 0;  // a batch's rows are never null themselves
}

void export_frame_array(const Frame& frame, ArrowArray* out) {
  auto data = std::make_unique<ArrayData>();
  data->buffers.push_back(nullptr);  // no row of a batch is null
  for (const Column& column : frame.columns()) {
    data->children.push_back(std::make_unique<ArrowArray>());
    export_column_array(column, data->children.back().get());
  }
  publish_array(std::move(data), static_cast<int64_t>(frame.num_rows()), 0, out);
}

namespace {

// The stream's state: the frame it hands out (sharing the columns' payloads), whether its one
// batch has gone, and the text of the last failure.
struct StreamData {
  Frame frame;
  bool batch_sent = false;
  std::string error;
};

StreamData& stream_data(ArrowArrayStream* stream) { return *static_cast<StreamData*>(stream->private_data); }

// Runs one step of a stream callback; a failure becomes an error code and a message, since no
// exception may cross the C interface.
template <typename Step>
int guarded(ArrowArrayStream* stream, Step step) {
  try {
    step(stream_data(stream));
    return 0;
  } catch (const std::exception& e) {
    stream_data(stream).error = e.what();
    return ENOMEM;
  }
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  return guarded(stream, [out](StreamData& data) { export_frame_schema(data.frame, out); });
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  return guarded(stream, [out](StreamData& data) {
    if (data.batch_sent) {
      *out = ArrowArray{};  // the end of the stream: a released array
      return;
    }
    export_frame_array(data.frame, out);
    data.batch_sent = true;
  });
}

const char* stream_last_error(ArrowArrayStream* stream) {
  const std::string& error = stream_data(stream).error;
  return error.empty() ? nullptr : error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamData*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_frame_stream(const Frame& frame, ArrowArrayStream* out) {
  auto data = std::make_unique<StreamData>();
  data->frame = frame;
  *out = ArrowArrayStream{};
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_last_error;
  out->release = &stream_release;
  out->private_data = data.release();
}

}  // namespace tulmo::python
