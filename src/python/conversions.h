// Conversions between Python objects and cells shared by the binding files.
#pragma once

#include <pybind11/pybind11.h>

#include "core/column.h"

namespace tulmo::python {

namespace py = pybind11;

// A name as str; bytes that are not UTF-8 (names the chunked reader takes as they stand) are
// shown escaped rather than making every name unreadable.
py::str name_to_python(const std::string& name);

// A cell as a Python value: None, str (strict UTF-8), int, float or bool.
py::object cell_to_python(const CellValue& cell);

// The appending conversion of Column.push_back: bool, int, float, else text (bytes allowed);
// anything else raises pybind11's cast error. None is handled by the caller.
CellValue python_to_appended_cell(const py::handle& value);

// The fill conversion of fill_nulls: str, bool, int, float; anything else is the null cell.
CellValue python_to_fill_cell(const py::handle& value);

// Raises pybind11's cast error ("Unable to cast Python instance of type ...") for value.
[[noreturn]] void throw_cast_error(const py::handle& value);

// An instance of a bound class; any other object fails with the cast error. pybind11 alone would
// load None as a null instance and report it as an argument mismatch (TypeError) instead.
template <typename T>
const T& cast_instance(const py::handle& value) {
  if (value.is_none()) throw_cast_error(value);
  return value.cast<const T&>();
}

}  // namespace tulmo::python
