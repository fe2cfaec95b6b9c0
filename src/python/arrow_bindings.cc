// The Arrow PyCapsule protocol on Column and Frame, and Frame.from_arrow. Capsules own the ABI
// struct they carry: a capsule that no consumer took releases its struct when Python drops it.
#include <memory>

#include "python/arrow_export.h"
#include "python/arrow_import.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace tulmo::python {

namespace {

// Capsule names and destructors as the protocol fixes them.
template <typename T>
struct CapsuleKind;
// The primary template is only declared, so making or opening a capsule for a type without a
// specialisation here fails to compile.
template <>
struct CapsuleKind<ArrowSchema> {
  // PyCapsule_New stores this pointer and does not copy the text, so the name must outlive each
  // capsule; a string literal does.
  static constexpr const char* name = "arrow_schema";
};
template <>
struct CapsuleKind<ArrowArray> {
  static constexpr const char* name = "arrow_array";
};
template <>
struct CapsuleKind<ArrowArrayStream> {
  static constexpr const char* name = "arrow_array_stream";
};

// Python runs this when the last reference to a capsule goes. The heap struct is deleted whether
// or not a consumer has moved its contents out.
template <typename T>
void destroy_capsule(PyObject* capsule) {
  auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, CapsuleKind<T>::name));
  // A null pointer comes with a Python error set. A destructor has no caller to raise to, so the
  // error is reported as unraisable.
  if (value == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  // A null callback means take_from_capsule or another consumer moved the contents out and now
  // owes the release.
  if (value->release != nullptr) value->release(value);
  // Frees only the struct allocated in to_capsule; what its fields point to is the release
  // callback's business.
  delete value;
}

// Exports into a new struct and wraps it in a capsule; nothing leaks if either step fails.
template <typename T, typename Source>
py::object to_capsule(void (*exporter)(const Source&, T*), const Source& source) {
  // On the heap because the capsule keeps the address after this call returns. It starts zeroed,
  // so release is null until the exporter sets it.
  auto value = std::make_unique<T>();
  exporter(source, value.get());
  PyObject* capsule = PyCapsule_New(value.get(), CapsuleKind<T>::name, &destroy_capsule<T>);
  if (capsule == nullptr) {
    // No capsule exists to run destroy_capsule, so the exported contents are released here;
    // unwinding then frees the struct itself.
    value->release(value.get());
    throw py::error_already_set();
  }
  // This is unique_ptr's release, not the ABI callback: it gives up ownership without freeing,
  // since destroy_capsule will delete the struct. Otherwise it would be deleted twice.
  value.release();
  // PyCapsule_New returned a new reference; borrowing instead of stealing would add a second one
  // and the capsule would never be destroyed.
  return py::reinterpret_steal<py::object>(capsule);
}

// Moves the struct out of a producer's capsule: from then on this side releases it.
template <typename T>
void take_from_capsule(const py::handle& capsule, T* out) {
  // The name is checked along with the type, so a capsule of another kind fails here before its
  // memory is read as a T.
  auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule.ptr(), CapsuleKind<T>::name));
  if (value == nullptr) throw py::error_already_set();
  if (value->release == nullptr) {
    throw py::value_error(std::string(CapsuleKind<T>::name) + " capsule was already consumed");
  }
  *out = *value;
  // Must follow the copy, or out would receive a null callback too. Left set, it would let the
  // capsule's destructor release what out now owns.
  value->release = nullptr;
}

// The stream is tried first, so an object offering both methods, such as a Frame, is read through
// its stream.
Frame from_arrow(const py::object& obj) {
  if (py::hasattr(obj, "__arrow_c_stream__")) {
    OwnedArrow<ArrowArrayStream> stream;
    // The temporary capsule dies at the end of this statement; by then its struct has been
    // emptied, so the stream stays live in the local owner.
    take_from_capsule(obj.attr("__arrow_c_stream__")(), &stream.value);
    return import_arrow_stream(&stream.value, check_signals);
  }
  if (py::hasattr(obj, "__arrow_c_array__")) {
    py::tuple capsules = obj.attr("__arrow_c_array__")();
    OwnedArrow<ArrowSchema> schema;
    OwnedArrow<ArrowArray> array;
    take_from_capsule(capsules[0], &schema.value);
    // If this throws, the schema already taken is released by its owner during unwinding.
    take_from_capsule(capsules[1], &array.value);
    return import_arrow_array(schema.value, array.value, check_signals);
  }
  throw py::type_error("Frame.from_arrow takes an object with __arrow_c_stream__ or __arrow_c_array__, not " +
                       py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
}

// requested_schema is accepted as the protocol asks and not acted on: the data come in their own
// types, which the consumer may cast.
#define TULMO_REQUESTED_SCHEMA_NOTE "requested_schema is accepted and ignored: the types are always these."

}  // namespace

void add_column_arrow_methods(py::class_<Column>& cls) {
  cls.def(
         "__arrow_c_schema__", [](const Column& c) { return to_capsule(&export_column_schema, c); },
         "The column's Arrow type as an 'arrow_schema' PyCapsule (Arrow PyCapsule interface).")
      .def(
          "__arrow_c_array__",
          [](const Column& c, const py::object& /*requested_schema*/) {
            // Each capsule owns a separate export, so a consumer may take one and drop the other.
            // If the second export throws, dropping the first capsule releases its struct.
            return py::make_tuple(to_capsule(&export_column_schema, c), to_capsule(&export_column_array, c));
          },
          py::arg("requested_schema") = py::none(),
          "The column as a pair of 'arrow_schema' and 'arrow_array' PyCapsules, without copying:\n"
          "int64, float64, boolean, utf8 (large_utf8 past 2 GiB of text) or null. The array keeps\n"
          "the column's data alive until the consumer releases it. " TULMO_REQUESTED_SCHEMA_NOTE);
}

void add_frame_arrow_methods(py::class_<Frame>& cls) {
  cls.def(
         "__arrow_c_schema__", [](const Frame& f) { return to_capsule(&export_frame_schema, f); },
         "The frame's Arrow schema (a struct of its columns) as an 'arrow_schema' PyCapsule.")
      .def(
          "__arrow_c_array__",
          [](const Frame& f, const py::object& /*requested_schema*/) {
            // Each call exports afresh, so consuming one pair of capsules does not stop the same
            // frame from being exported again.
            return py::make_tuple(to_capsule(&export_frame_schema, f), to_capsule(&export_frame_array, f));
          },
          py::arg("requested_schema") = py::none(),
          "The frame as one record batch: 'arrow_schema' and 'arrow_array' PyCapsules of a\n"
          "struct array, one field per column, without copying. " TULMO_REQUESTED_SCHEMA_NOTE)
      .def(
          "__arrow_c_stream__",
          [](const Frame& f, const py::object& /*requested_schema*/) { return to_capsule(&export_frame_stream, f); },
          py::arg("requested_schema") = py::none(),
          "The frame as an 'arrow_array_stream' PyCapsule of one record batch, without copying,\n"
          "so pyarrow.table(frame), polars.DataFrame(frame) and DuckDB read it directly.\n"
          "INT64 is int64, FLOAT64 float64, BOOL boolean, STRING utf8 (large_utf8 past 2 GiB of text),\n"
          "NULL_TYPE null; the stream keeps the columns' data alive until the consumer releases it.\n"
          TULMO_REQUESTED_SCHEMA_NOTE)
      .def_static("from_arrow", &from_arrow, py::arg("obj"),
                  "A new frame from any object with __arrow_c_stream__ or __arrow_c_array__ (a pyarrow\n"
                  "table or record batch, a polars or pandas frame). Integers that fit become INT64\n"
                  "(uint64 values above the int64 range raise ValueError), floats FLOAT64, boolean BOOL,\n"
                  "utf8, large_utf8 and string_view STRING, null NULL_TYPE; dictionary-encoded columns are\n"
                  "decoded. Any other Arrow type raises ValueError naming the column and its format, and so\n"
                  "does text that is not UTF-8, naming the column and the row. Nulls\n"
                  "come across exactly; values are copied.");
}

}  // namespace tulmo::python
