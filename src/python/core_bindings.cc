// DType, Column and Frame: basic methods and data exchange with Python containers and NumPy.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <limits>

#include "core/frame.h"
#include "core/memory.h"
#include "python/arrow_bits.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/frame_repr.h"

namespace tulmo::python {

namespace {

void column_push_back(Column& column, const py::object& value) {
  if (value.is_none()) {
    column.push_null();
    return;
  }
  // The kind of cell follows the Python value, not the column: 3 is passed on as an int64_t cell
  // even when the column is FLOAT64, and fitting it to the column is left to Column::push_back.
  column.push_back(python_to_appended_cell(value));
}

py::object column_at(const Column& column, uint64_t i) {
  // is_null also serves as the range check: an i past the end raises IndexError here, before the
  // value is read.
  if (column.is_null(i)) return py::none();
  return cell_to_python(column.at(i));
}

// Copies a typed storage vector into a new one-dimensional NumPy array.
template <typename T>
py::array copy_to_array(const PooledVector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  auto view = array.template mutable_unchecked<1>();
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(view.mutable_data(0), values.data(), values.size() * sizeof(T));
  return std::move(array);
}

// std::vector<bool> may pack its elements into bits and has no data() to copy from, so each
// element is written on its own instead of going through copy_to_array.
py::array bits_to_array(const std::vector<bool>& bits) {
  py::array_t<bool> array(static_cast<py::ssize_t>(bits.size()));
  auto view = array.mutable_unchecked<1>();
  for (std::size_t i = 0; i < bits.size(); ++i) view(static_cast<py::ssize_t>(i)) = bits[i];
  return std::move(array);
}

// The exports below take their column by value: pybind11 copies it (O(1), the copy shares the
// payload) with the interpreter lock held, before the body runs. Building Python objects can let
// other Python code run (NumPy's first import lets the lock go; an allocation may run a finalizer),
// and whatever that code does to the caller's column cannot reach the copy.
py::array to_numpy_float(Column column) {
  // Null rows are exported as whatever the storage holds for them, with no marking; a caller tells
  // them apart with get_null_mask. A column of another type is refused rather than converted.
  if (column.dtype() != DType::FLOAT64) throw std::runtime_error("Not a FLOAT64 column");
  return copy_to_array(column.values<double>());
}

py::array to_numpy_int(Column column) {
  if (column.dtype() != DType::INT64) throw std::runtime_error("Not an INT64 column");
  return copy_to_array(column.values<int64_t>());
}

py::array to_numpy_bool(const py::object& self) {
  // self arrives as a plain object so that cast_instance can turn None into the cast error.
  // Assigning to a Column, not a reference, takes the same protective copy that the other exports
  // get from their by-value parameter.
  const Column column = cast_instance<Column>(self);
  if (column.dtype() != DType::BOOL) throw std::runtime_error("Not a BOOL column");
  return bits_to_array(column.values<bool>());
}

py::list to_python_list(Column column) {
  column.assert_type_consistency();
  // The list starts with unset slots, and fill sets one for each mask entry, so the mask must be
  // as long as the column.
  py::list result(static_cast<py::ssize_t>(column.size()));
  const auto& mask = column.null_mask();
  // cell(i) runs for non-null rows only, so what the storage holds under a null is never
  // converted. The lambdas passed in declare py::object as their result so that both arms of the
  // conditional have a common type.
  auto fill = [&](auto cell) {
    for (std::size_t i = 0; i < mask.size(); ++i) {
      result[static_cast<py::ssize_t>(i)] = mask[i] ? py::none() : cell(i);
    }
  };
  switch (column.dtype()) {
    case DType::STRING: {
      const PackedTexts& texts = column.texts();
      // Decodes as strict UTF-8, so a text with other bytes raises instead of being escaped as
      // names are. Passing the size keeps texts that contain zero bytes whole.
      fill([&](std::size_t i) -> py::object { return py::str(texts[i].data(), texts[i].size()); });
      break;
    }
    case DType::INT64: fill([&, &v = column.values<int64_t>()](std::size_t i) -> py::object { return py::int_(v[i]); }); break;
    case DType::FLOAT64: fill([&, &v = column.values<double>()](std::size_t i) -> py::object { return py::float_(v[i]); }); break;
    case DType::BOOL: fill([&, &v = column.values<bool>()](std::size_t i) -> py::object { return py::bool_(v[i]); }); break;
    default: fill([](std::size_t) -> py::object { return py::none(); }); break;
  }
  return result;
}


// FLOAT64 nulls read as NaN; INT64 and BOOL with nulls become masked arrays so their values stay
// exact; texts and the null type become object arrays holding None for nulls.
py::object to_numpy(Column column) {
  switch (column.dtype()) {
    case DType::FLOAT64: {
      py::array array = copy_to_array(column.values<double>());
      // The element type must be named because array is an untyped py::array, and it has to match
      // what copy_to_array made. Writing NaN touches only this new array, not the column's data.
      auto view = array.mutable_unchecked<double, 1>();
      const auto& mask = column.null_mask();
      for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i]) view(static_cast<py::ssize_t>(i)) = std::numeric_limits<double>::quiet_NaN();
      }
      return std::move(array);
    }
    case DType::INT64:
    case DType::BOOL: {
      py::array values = column.dtype() == DType::INT64 ? copy_to_array(column.values<int64_t>())
                                                        : bits_to_array(column.values<bool>());
      // The class of the result depends on the data: [1, 2] gives a plain int64 array, while [1,
      // None, 3] gives a MaskedArray with mask [False, True, False].
      if (count_set(column.null_mask()) == 0) return std::move(values);
      py::array mask = bits_to_array(column.null_mask());
      return py::module_::import("numpy.ma").attr("MaskedArray")(values, py::arg("mask") = mask);
    }
    default:
      // The dtype is forced because NumPy would otherwise choose a fixed-width text type for a
      // list of str without nulls.
      return py::module_::import("numpy").attr("array")(to_python_list(column), py::arg("dtype") = "object");
  }
}

// The names are copied out before any Python object is made.
py::list column_names(const Frame& frame) {
  py::list names;
  // A name that is not UTF-8 is listed escaped, so the listed text is not the stored name: the
  // single byte 0xFF appears as four characters. Such a column can still be reached by position.
  for (const std::string& name : frame.column_names()) names.append(name_to_python(name));
  return names;
}

// frame[key]: a column by name or by position (negative positions count from the end).
Column frame_item(const Frame& frame, const py::object& key) {
  if (py::isinstance<py::str>(key)) {
    const std::string name = key.cast<std::string>();
    // Tested first so that a missing name raises KeyError, as a dict would; column(name) on its
    // own reports it as IndexError, which is what column_by_name gives.
    if (!frame.has_column(name)) throw py::key_error(name);
    return frame.column(name);
  }
  if (PyLong_Check(key.ptr())) {
    const auto count = static_cast<long long>(frame.num_cols());
    int overflow = 0;
    // With 3 columns, -1 becomes 2 and is accepted, while -4 becomes -1 and is refused. An int too
    // large for long long is returned as -1, which would also turn into 2, so the overflow flag
    // has to be tested as well.
    long long i = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (i < 0) i += count;
    if (overflow != 0 || i < 0 || i >= count) throw std::out_of_range("Column index out of range");
    return frame.column(static_cast<uint64_t>(i));
  }
  throw py::type_error("Frame indices are column names (str) or positions (int), not " +
                       py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
}

py::dict dtypes(const Frame& frame) {
  py::dict result;
  for (const auto& [name, type] : frame.dtypes()) result[name_to_python(name)] = py::str(type);
  return result;
}

py::dict describe(const Frame& frame) {
  py::dict result;
  for (const auto& [name, stats] : frame.describe()) {
    // Made anew for each column because result stores a reference, not a copy; one shared dict
    // would end up showing the last column's numbers under every name.
    py::dict entry;
    for (const auto& [stat, value] : stats) entry[py::str(stat)] = py::float_(value);
    result[name_to_python(name)] = entry;
  }
  return result;
}

// Type of a from_dict column without a hint: from its first non-None element.
DType infer_python_dtype(const py::list& values) {
  for (const py::handle& value : values) {
    if (value.is_none()) continue;
    if (Py_TYPE(value.ptr()) == &PyBool_Type) return DType::BOOL;
    if (PyLong_Check(value.ptr())) return DType::INT64;
    if (PyFloat_Check(value.ptr())) return DType::FLOAT64;
    return DType::STRING;
  }
  return DType::STRING;
}

// Converts one non-None element to the cell of a from_dict column of the given type.
CellValue element_to_cell(const py::handle& value, DType dtype) {
  switch (dtype) {
    case DType::INT64:
      // Direct path for plain ints. The function returns -1 both for the value -1 and for an
      // error, so PyErr_Occurred tells them apart. An int outside the int64 range falls through to
      // the cast below, which raises the cast error.
      if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return int64_t(v);
        PyErr_Clear();
      }
      // Takes what is not exactly an int: True becomes 1 and an object with __index__ gives its
      // integer, but a float is refused rather than truncated.
      return value.cast<int64_t>();
    case DType::FLOAT64:
      if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
      return value.cast<double>();
    case DType::BOOL:
      return value.cast<bool>();
    default:
      if (PyUnicode_CheckExact(value.ptr())) return value.cast<std::string>();
      // Everything else is stored as its str() text, so 5 in a STRING column becomes "5". This may
      // run the object's own __str__, one of the calls that from_dict guards against by reading
      // copies.
      return py::str(value).cast<std::string>();
  }
}

// A new list of the items (or elements) as they are now, holding a reference to each. Converting an
// element may call back into Python (__str__, __index__, __float__), and such code may change the
// caller's dict or lists; the copies cannot change under the loops that read them.
py::list new_list(PyObject* list) {
  // A null result means the C API call has already set a Python error, which is passed on.
  // Otherwise the call returned a new reference, and stealing it avoids a leak.
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}
py::list own_items(const py::dict& dict) { return new_list(PyDict_Items(dict.ptr())); }
py::list own_elements(const py::handle& values) {
  // A real list needs the slice because py::list(object) keeps an existing list as it is and
  // copies nothing. The upper bound is cut to the list's length. Other iterables are read into a
  // new list by the last line.
  if (PyList_Check(values.ptr())) return new_list(PyList_GetSlice(values.ptr(), 0, PY_SSIZE_T_MAX));
  return py::list(py::reinterpret_borrow<py::object>(values));
}

// Builds one column at a time: copy the values, settle the type from the hint or the first value,
// convert each element, then add the column. The frame is returned only at the end, so a failure
// at any element yields no partial frame.
Frame from_dict(const py::dict& cols_dict, const py::dict& dtype_hints, const py::object& row_count) {
  const bool has_row_count = !row_count.is_none();
  // None and 0 differ: None lets the first column fix the row count, while 0 fixes it at zero
  // rows. A count also gives an empty dict a frame of that many rows. A negative count fails the
  // cast.
  const uint64_t n = has_row_count ? row_count.cast<uint64_t>() : 0;
  Frame frame = has_row_count ? Frame(n) : Frame();
  const py::list items = own_items(cols_dict);
  for (const py::handle& item : items) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // Keys must be str or bytes; unlike the elements of a STRING column, they are not passed
    // through str(), so an int key raises the cast error.
    std::string name = pair[0].cast<std::string>();
    const py::list values = own_elements(pair[1]);
    py::str hint_key(name);
    // A hint replaces inference entirely, and a hint that is not a DType, None included, raises
    // the cast error.
    DType dtype = dtype_hints.contains(hint_key) ? cast_instance<DType>(dtype_hints[hint_key])
                                                 : infer_python_dtype(values);
    Column column(name, dtype);
    if (has_row_count) column.reserve(n);
    for (const py::handle& value : values) {
      if (value.is_none()) {
        column.push_null();
      } else {
        column.push_back(element_to_cell(value, dtype));
      }
    }
    // Lengths are checked here, not in the loop above: a column that does not match the frame's
    // row count is refused with ValueError. The move hands over the finished column, which is not
    // used again.
    frame.add_column(std::move(column));
  }
  return frame;
}

}  // namespace

void register_dtype(py::module_& m) {
  // export_values also puts the members on the module itself, so both DType.INT64 and INT64 work.
  // The type is registered before Column and Frame so that their generated signatures can name it.
  py::enum_<DType>(m, "DType", "Type of a column: STRING, INT64, FLOAT64, BOOL or NULL_TYPE (every row null).")
      .value("STRING", DType::STRING)
      .value("INT64", DType::INT64)
      .value("FLOAT64", DType::FLOAT64)
      .value("BOOL", DType::BOOL)
      .value("NULL_TYPE", DType::NULL_TYPE)
      .export_values();
}

void register_column(py::module_& m) {
  py::class_<Column> cls(m, "Column",
                         "A named, typed, nullable column. Copies share their data until one of them is\n"
                         "written, so taking a column from a frame costs nothing.");
  // Free functions bound here receive self as their first parameter. Those that build arrays or
  // lists, get_null_mask included, work on their own copy of the column; a new export should do
  // the same.
  cls.def(py::init<std::string, DType>(), py::arg("name"), py::arg("dtype"), "An empty column of the given type.")
      .def("name", [](const Column& c) { return name_to_python(c.name()); }, "The column's name.")
      .def("dtype", &Column::dtype, "The column's DType.")
      .def("size", &Column::size, "The number of rows.")
      .def("is_null", &Column::is_null, "Whether row i is null; IndexError past the end.")
      .def("memory_usage", &Column::memory_usage, "Bytes the column holds (buffers counted by capacity).")
      .def("push_null", &Column::push_null, "Appends a null row.")
      .def("push_back", &column_push_back,
           "Appends one value (None, bool, int, float, str or bytes), converted to the column's type.")
      .def("at", &column_at, "The value of row i, or None for a null row; IndexError past the end.")
      .def("to_numpy_float", &to_numpy_float, "A new float64 array of the values (FLOAT64 columns only).")
      .def("to_numpy_int", &to_numpy_int, "A new int64 array of the values (INT64 columns only).")
      .def("to_numpy_bool", &to_numpy_bool, "A new bool array of the values (BOOL columns only).")
      .def("to_python_list", &to_python_list, "A list of the values, None for null rows.")
      .def("get_null_mask", [](Column c) { return bits_to_array(c.null_mask()); },
           "A new bool array, True where the row is null.")
      .def("to_numpy", &to_numpy,
           "A new NumPy array of the values in the type that fits the column. FLOAT64: float64 with\n"
           "NaN for nulls. INT64 and BOOL: int64 or bool; with nulls a numpy.ma.MaskedArray whose mask\n"
           "marks them (values stay exact). STRING: object array of str with None for nulls. NULL_TYPE:\n"
           "object array of None.")
      .def("__len__", &Column::size, "The number of rows.")
      .def("__repr__", [](const Column& c) { return name_to_python(column_repr(c)); },
           "The name, type, length and first values.");
  add_column_arrow_methods(cls);
}

void register_frame(py::module_& m) {
  py::class_<Frame> cls(m, "Frame",
                        "A table of equal-length columns with unique names. len(frame) is the row count;\n"
                        "frame['name'] and frame[i] give a column (KeyError / IndexError otherwise); 'name' in\n"
                        "frame tests for a column; iterating gives the column names. Frames speak Arrow:\n"
                        "pyarrow.table(frame), polars.DataFrame(frame) and Frame.from_arrow(table).");
  // The default dtype_hints dict is created once, here, and shared by every call of from_dict,
  // which must therefore not write to it. The column getters return by value, so Python owns its
  // Column and can keep it after the frame is gone.
  cls.def("select_columns", &Frame::select_columns, "A new frame of the named columns, in the order given.")
      .def("select_rows", &Frame::select_rows, "A new frame of rows [start, start + count), clamped to the end.")
      .def(py::init<>(), "An empty frame; the first column added fixes its row count.")
      .def(py::init<uint64_t>(), py::arg("row_count"), "An empty frame with its row count fixed.")
      .def("shape", &Frame::shape, "(rows, columns).")
      .def("num_rows", &Frame::num_rows, "The number of rows.")
      .def("num_cols", &Frame::num_cols, "The number of columns.")
      .def("column_names", &column_names, "The column names, in column order.")
      .def("dtypes", &dtypes, "A dict of column name to type name (string, int64, float64, bool, null).")
      .def("memory_usage", &Frame::memory_usage, "Bytes the frame and its columns hold.")
      .def("has_column", &Frame::has_column, "Whether a column of that name exists.")
      .def("column_by_index", [](const Frame& f, uint64_t i) { return f.column(i); },
           "The column at position i (a copy that shares its data); IndexError past the end.")
      .def("column_by_name", [](const Frame& f, const std::string& name) { return f.column(name); },
           "The column of that name (a copy that shares its data); IndexError if there is none.")
      .def("add_column", [](Frame& f, const Column& c) { f.add_column(c); },
           "Appends a copy of the column; ValueError for a taken name or a wrong length.")
      .def("clone", &Frame::clone, "A copy of the frame (sharing its columns' data until written).")
      .def("describe", &describe, "Per-column summary statistics: name to a dict of statistic to float.")
      .def_static("from_dict", &from_dict, py::arg("cols_dict"), py::arg("dtype_hints") = py::dict(),
                  py::arg("row_count") = py::none(),
                  "A new frame from a dict of column name to values; types are inferred from the first\n"
                  "non-None value unless dtype_hints names a DType.")
      .def("__len__", &Frame::num_rows, "The number of rows.")
      .def("__getitem__", &frame_item, py::arg("key"),
           "The column of a name (KeyError if none) or of a position, negative counting from the end\n"
           "(IndexError out of range).")
      .def("__contains__", [](const Frame& f, const py::object& key) {
             // The type test comes first so that a key of another type, as in 3 in frame, answers
             // False instead of failing in the cast.
             return py::isinstance<py::str>(key) && f.has_column(key.cast<std::string>());
           },
           py::arg("key"), "Whether a column of that name exists.")
      .def("__iter__", [](const Frame& f) { return py::iter(column_names(f)); }, "Iterates over the column names.")
      .def("__repr__", [](const Frame& f) { return name_to_python(frame_repr(f)); },
           "The shape, then the names, types and first rows.");
  add_frame_arrow_methods(cls);
}

void register_memory(py::module_& m) {
  // The returned previous setting lets a caller restore it: old = keep_memory(False), then
  // keep_memory(old) when done.
  m.def(
      "keep_memory", [](bool keep) { return MemoryPool::instance().set_keeping(keep); }, py::arg("keep"),
      "Whether freed column buffers of 1 MiB or more are kept for reuse (on at start); the previous\n"
      "setting. Kept buffers let repeated reads and transforms reuse their pages instead of faulting\n"
      "fresh ones in; at most twice the most in use at once is kept, and it goes back to the system\n"
      "after 10 s without use, on release_memory(), or when keeping is turned off.");
  m.def(
      "release_memory", [] { return MemoryPool::instance().release(); },
      "Returns the buffers kept for reuse to the system; the bytes returned.");
}

}  // namespace tulmo::python
