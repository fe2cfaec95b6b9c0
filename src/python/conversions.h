// Conversions between Python objects and cells shared by the binding files.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/column.h"

namespace tulmo::python {

namespace py = pybind11;

// A file path given by Python: str, bytes or any os.PathLike (pathlib.Path), as the text the
// readers and the writer take.
struct PathArg {
  std::string text;
};

// Sets each keyword as the field of that name on a configuration object, as an assignment would
// (same conversions and errors); a keyword that names no field raises TypeError.
void assign_fields(const py::handle& config, const py::kwargs& fields);

// The keyword constructor of a configuration class: the defaults, then each keyword as its field.
template <typename Config>
auto keyword_init() {
  return py::init([](const py::kwargs& fields) {
    Config config;
    assign_fields(py::cast(&config, py::return_value_policy::reference), fields);
    return config;
  });
}

// The fields of a configuration object, by name, as a dict.
py::dict config_fields(const py::handle& config);

// Equality and pickling of a configuration class through the dict of its fields (config_fields):
// unpickling sets them on a default configuration as keyword_init does.
template <typename Config, typename Class>
void add_field_state(Class& cls) {
  cls.def(
         "__eq__",
         [](const py::object& self, const py::object& other) {
           return py::type::handle_of(self).is(py::type::handle_of(other)) &&
                  config_fields(self).equal(config_fields(other));
         },
         py::arg("other"), "Whether other is a configuration of this class with equal fields.")
      .def(py::pickle([](const py::object& self) { return config_fields(self); },
                      [](const py::dict& fields) {
                        Config config;
                        assign_fields(py::cast(&config, py::return_value_policy::reference),
                                      py::reinterpret_borrow<py::kwargs>(fields));
                        return config;
                      }));
}

// A name (or another engine text shown to people, such as a repr) as str; bytes that are not
// UTF-8 (names the chunked reader takes as they stand) are shown escaped rather than making every
// name unreadable.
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

namespace pybind11::detail {

// str, bytes and bytearray convert as std::string does; any other object goes through
// os.fspath first. An object that is none of these does not match (TypeError).
template <>
struct type_caster<tulmo::python::PathArg> {
  PYBIND11_TYPE_CASTER(tulmo::python::PathArg, const_name("str | os.PathLike"));

  bool load(handle source, bool convert) {
    object text = reinterpret_borrow<object>(source);
    if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) && !PyByteArray_Check(source.ptr())) {
      text = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
      if (!text) {
        PyErr_Clear();
        return false;
      }
    }
    make_caster<std::string> inner;
    if (!inner.load(text, convert)) return false;
    value.text = cast_op<std::string&&>(std::move(inner));
    return true;
  }

  static handle cast(const tulmo::python::PathArg& path, return_value_policy policy, handle parent) {
    return make_caster<std::string>::cast(path.text, policy, parent);
  }
};

}  // namespace pybind11::detail
