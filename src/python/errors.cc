// Messages that quote input bytes (forced tokens, chunk type mismatches, header names) may hold
// bytes that are not UTF-8. Python's default translation would fail to decode them and surface a
// UnicodeDecodeError instead of the error; such messages are raised as their usual class with the
// offending bytes shown escaped, as backslashreplace shows them.
#include <new>
#include <stdexcept>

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

}  // namespace

void register_error_translation(py::module_& /*m*/) {
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const py::builtin_exception&) {
      throw;  // pybind11's own errors keep their translation
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      std::string_view message = e.what();
      if (is_valid_utf8(message)) throw;
      py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
      PyErr_SetObject(python_class_of(e), text.ptr());
    }
  });
}

}  // namespace tulmo::python
