/*
 * Turns engine text and cells into Python values and back, and reads or sets the fields of
 * configuration objects by name. Outgoing cells are chosen by variant index, incoming ones by a
 * chain of type checks whose order matters. Both field functions follow one rule: a field is a
 * Python property on the object's class.
 */
#include "python/conversions.h"

namespace tulmo::python {

py::str name_to_python(const std::string& name) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace"));
}

py::object cell_to_python(const CellValue& cell) {
  // The case numbers are positions in the CellValue variant and must follow its order: an int64_t
  // 7 has index 2 and becomes int 7.
  switch (cell.index()) {
    case 1: return py::str(std::get<std::string>(cell));
    case 2: return py::int_(std::get<int64_t>(cell));
    case 3: return py::float_(std::get<double>(cell));
    case 4: return py::bool_(std::get<bool>(cell));
    default: return py::none();
  }
}

namespace {
bool is_exact_bool(const py::handle& value) { return Py_TYPE(value.ptr()) == &PyBool_Type; }
}  // namespace

CellValue python_to_appended_cell(const py::handle& value) {
  // bool is a subclass of int, so PyLong_Check accepts True as well; tested after it, True would
  // be stored as 1.
  if (is_exact_bool(value)) return value.cast<bool>();
  if (PyLong_Check(value.ptr())) return value.cast<int64_t>();
  if (PyFloat_Check(value.ptr())) return value.cast<double>();
  return value.cast<std::string>();
}

CellValue python_to_fill_cell(const py::handle& value) {
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  if (is_exact_bool(value)) return value.cast<bool>();
  if (PyLong_Check(value.ptr())) return value.cast<int64_t>();
  if (PyFloat_Check(value.ptr())) return value.cast<double>();
  return CellValue();
}

py::dict config_fields(const py::handle& config) {
  const py::handle type = py::type::handle_of(config);
  py::dict fields;
  // Reads the type's own __dict__, so a property inherited from a base class is left out.
  for (const auto& [name, attribute] : py::dict(type.attr("__dict__"))) {
    if (PyObject_IsInstance(attribute.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type)) == 1) {
      fields[name] = config.attr(name);
    }
  }
  return fields;
}

void assign_fields(const py::handle& config, const py::kwargs& fields) {
  const py::handle type = py::type::handle_of(config);
  for (const auto& [key, value] : fields) {
    // An unknown name gives None, which is not a property, so it meets the same TypeError as the
    // name of a method.
    const py::object field = py::getattr(type, key, py::none());
    if (PyObject_IsInstance(field.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type)) != 1) {
      PyErr_Clear();
      throw py::type_error(py::str("{}() got an unexpected keyword argument '{}'")
                               .format(type.attr("__name__"), key)
                               .cast<std::string>());
    }
    py::setattr(config, key, value);
  }
}

void throw_cast_error(const py::handle& value) {
  const std::string type_text = py::str(py::type::handle_of(value)).cast<std::string>();
  throw py::cast_error("Unable to cast Python instance of type " + type_text +
                       " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for "
                       "details)");
}

}  // namespace tulmo::python
