// Exception translation. CsvError and CsvFileError from the engine become RuntimeError, as every
// other failure of a read or write, with the same message; the instance carries the failure's facts
// as attributes: path, record, line, column, expected, actual (None where unknown) and is_file_error
// (True for a file that could not be opened, read or written). The tulmo package raises them as its
// CsvError and CsvFileError.
//
// Messages that quote input bytes (forced tokens, chunk type mismatches, header names) may hold
// bytes that are not UTF-8. Python's default translation would fail to decode them and surface a
// UnicodeDecodeError instead of the error; such messages are raised as their usual class with the
// offending bytes shown escaped, as backslashreplace shows them.
#include <new>
#include <stdexcept>

#include "csv/csv_error.h"
#include "csv/utf8.h"
#include "python/bindings.h"

namespace tulmo::python {

namespace {

// The Python class pybind11's standard translation gives this exception.
PyObject* python_class_of(const std::exception& e) {
  if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
      dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
  return PyExc_RuntimeError;
}

// Text that may hold bytes that are not UTF-8, those shown escaped.
py::object readable_text(std::string_view text) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

py::object fact_value(const std::optional<CsvErrorValue>& value) {
  if (!value) return py::none();
  if (const uint64_t* count = std::get_if<uint64_t>(&*value)) return py::int_(*count);
  return readable_text(std::get<std::string>(*value));
}

template <typename T>
py::object optional_int(const std::optional<T>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

void raise_csv_error(const CsvError& e) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(readable_text(e.what()));
  const CsvErrorFacts& facts = e.facts();
  error.attr("path") = facts.path.empty() ? py::object(py::none())
                                          : py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                                                facts.path.data(), static_cast<Py_ssize_t>(facts.path.size())));
  error.attr("record") = optional_int(facts.record);
  error.attr("line") = optional_int(facts.line);
  error.attr("column") = facts.column ? readable_text(*facts.column) : py::object(py::none());
  error.attr("expected") = fact_value(facts.expected);
  error.attr("actual") = fact_value(facts.actual);
  error.attr("is_file_error") = py::bool_(dynamic_cast<const CsvFileError*>(&e) != nullptr);
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
}

// A new class of the module, with base and docstring, whose instances have `attributes` (None
// until set).
py::object new_class(py::module_& m, const char* name, PyObject* base, const char* doc,
                     std::initializer_list<const char*> attributes) {
  const std::string qualified = std::string("_tulmo_cpp.") + name;
  py::object cls = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr));
  if (!cls) throw py::error_already_set();
  for (const char* attribute : attributes) cls.attr(attribute) = py::none();
  m.attr(name) = cls;
  return cls;
}

}  // namespace

void register_error_translation(py::module_& m) {
  new_class(m, "NulledCellsWarning", PyExc_UserWarning,
            "Cells that did not read as their column's type and became null: column, count and example\n"
            "of the first such column; cells lists (column, type, count, example) for every one.",
            {"column", "count", "example", "cells"});
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const py::builtin_exception&) {
      throw;  // pybind11's own errors keep their translation
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const CsvError& e) {
      raise_csv_error(e);
    } catch (const std::exception& e) {
      std::string_view message = e.what();
      if (is_valid_utf8(message)) throw;
      PyErr_SetObject(python_class_of(e), readable_text(message).ptr());
    }
  });
}

}  // namespace tulmo::python
