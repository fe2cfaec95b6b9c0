// DType, Column and Frame: basic methods and data exchange with Python containers and NumPy.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>

#include "core/frame.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace tulmo::python {

namespace {

void column_push_back(Column& column, const py::object& value) {
  if (value.is_none()) {
    column.push_null();
    return;
  }
  column.push_back(python_to_appended_cell(value));
}

py::object column_at(const Column& column, uint64_t i) {
  if (column.is_null(i)) return py::none();
  return cell_to_python(column.at(i));
}

// Copies a typed storage vector into a new one-dimensional NumPy array.
template <typename T>
py::array copy_to_array(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  auto view = array.template mutable_unchecked<1>();
  if (!values.empty()) std::memcpy(view.mutable_data(0), values.data(), values.size() * sizeof(T));
  return std::move(array);
}

py::array bits_to_array(const std::vector<bool>& bits) {
  py::array_t<bool> array(static_cast<py::ssize_t>(bits.size()));
  auto view = array.mutable_unchecked<1>();
  for (std::size_t i = 0; i < bits.size(); ++i) view(static_cast<py::ssize_t>(i)) = bits[i];
  return std::move(array);
}

py::array to_numpy_float(const Column& column) {
  if (column.dtype() != DType::FLOAT64) throw std::runtime_error("Not a FLOAT64 column");
  return copy_to_array(column.values<double>());
}

py::array to_numpy_int(const Column& column) {
  if (column.dtype() != DType::INT64) throw std::runtime_error("Not an INT64 column");
  return copy_to_array(column.values<int64_t>());
}

py::array to_numpy_bool(const py::object& self) {
  const Column& column = cast_instance<Column>(self);
  if (column.dtype() != DType::BOOL) throw std::runtime_error("Not a BOOL column");
  return bits_to_array(column.values<bool>());
}

py::list to_python_list(const Column& column) {
  column.assert_type_consistency();
  py::list result(static_cast<py::ssize_t>(column.size()));
  const auto& mask = column.null_mask();
  auto fill = [&](auto cell) {
    for (std::size_t i = 0; i < mask.size(); ++i) {
      result[static_cast<py::ssize_t>(i)] = mask[i] ? py::none() : cell(i);
    }
  };
  switch (column.dtype()) {
    case DType::STRING: {
      const PackedTexts& texts = column.texts();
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

py::list column_names(const Frame& frame) {
  py::list names;
  for (const Column& column : frame.columns()) names.append(name_to_python(column.name()));
  return names;
}

py::dict dtypes(const Frame& frame) {
  py::dict result;
  for (const auto& [name, type] : frame.dtypes()) result[name_to_python(name)] = py::str(type);
  return result;
}

py::dict describe(const Frame& frame) {
  py::dict result;
  for (const auto& [name, stats] : frame.describe()) {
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
      if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return int64_t(v);
        PyErr_Clear();
      }
      return value.cast<int64_t>();
    case DType::FLOAT64:
      if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
      return value.cast<double>();
    case DType::BOOL:
      return value.cast<bool>();
    default:
      if (PyUnicode_CheckExact(value.ptr())) return value.cast<std::string>();
      return py::str(value).cast<std::string>();
  }
}

Frame from_dict(const py::dict& cols_dict, const py::dict& dtype_hints, const py::object& row_count) {
  const bool has_row_count = !row_count.is_none();
  const uint64_t n = has_row_count ? row_count.cast<uint64_t>() : 0;
  Frame frame = has_row_count ? Frame(n) : Frame();
  for (const auto& [key, raw_values] : cols_dict) {
    std::string name = key.cast<std::string>();
    py::list values = PyList_Check(raw_values.ptr()) ? py::reinterpret_borrow<py::list>(raw_values)
                                                     : py::list(py::reinterpret_borrow<py::object>(raw_values));
    py::str hint_key(name);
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
    frame.add_column(std::move(column));
  }
  return frame;
}

}  // namespace

void register_dtype(py::module_& m) {
  py::enum_<DType>(m, "DType")
      .value("STRING", DType::STRING)
      .value("INT64", DType::INT64)
      .value("FLOAT64", DType::FLOAT64)
      .value("BOOL", DType::BOOL)
      .value("NULL_TYPE", DType::NULL_TYPE)
      .export_values();
}

void register_column(py::module_& m) {
  py::class_<Column>(m, "Column")
      .def(py::init<std::string, DType>(), py::arg("name"), py::arg("dtype"))
      .def("name", [](const Column& c) { return name_to_python(c.name()); })
      .def("dtype", &Column::dtype)
      .def("size", &Column::size)
      .def("is_null", &Column::is_null)
      .def("memory_usage", &Column::memory_usage)
      .def("push_null", &Column::push_null)
      .def("push_back", &column_push_back)
      .def("at", &column_at)
      .def("to_numpy_float", &to_numpy_float)
      .def("to_numpy_int", &to_numpy_int)
      .def("to_numpy_bool", &to_numpy_bool)
      .def("to_python_list", &to_python_list)
      .def("get_null_mask", [](const Column& c) { return bits_to_array(c.null_mask()); });
}

void register_frame(py::module_& m) {
  py::class_<Frame>(m, "Frame")
      .def("select_columns", &Frame::select_columns)
      .def("select_rows", &Frame::select_rows)
      .def(py::init<>())
      .def(py::init<uint64_t>(), py::arg("row_count"))
      .def("shape", &Frame::shape)
      .def("num_rows", &Frame::num_rows)
      .def("num_cols", &Frame::num_cols)
      .def("column_names", &column_names)
      .def("dtypes", &dtypes)
      .def("memory_usage", &Frame::memory_usage)
      .def("has_column", &Frame::has_column)
      .def("column_by_index", [](const Frame& f, uint64_t i) { return f.column(i); })
      .def("column_by_name", [](const Frame& f, const std::string& name) { return f.column(name); })
      .def("add_column", [](Frame& f, const Column& c) { f.add_column(c); })
      .def("clone", &Frame::clone)
      .def("describe", &describe)
      .def_static("from_dict", &from_dict, py::arg("cols_dict"), py::arg("dtype_hints") = py::dict(),
                  py::arg("row_count") = py::none());
}

}  // namespace tulmo::python
