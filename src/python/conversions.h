// Conversions between Python objects and cells shared by the binding files.
#pragma once

#include <pybind11/pybind11.h>

#include "core/column.h"

namespace tulmo::python {

namespace py = pybind11;

// A cell as a Python value: None, str (strict UTF-8), int, float or bool.
py::object cell_to_python(const CellValue& cell);

// The appending conversion of Column.push_back: bool, int, float, else text (bytes allowed);
// anything else raises pybind11's cast error. None is handled by the caller.
CellValue python_to_appended_cell(const py::handle& value);

// The fill conversion of fill_nulls: str, bool, int, float; anything else is the null cell.
CellValue python_to_fill_cell(const py::handle& value);

}  // namespace tulmo::python
