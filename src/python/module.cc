// Entry point of the _tulmo_cpp extension module.
#include "python/bindings.h"

namespace py = pybind11;

// The engine relies on the interpreter lock and keeps per-interpreter type registrations.
PYBIND11_MODULE(_tulmo_cpp, m, py::mod_gil_used(), py::multiple_interpreters::not_supported()) {
  m.doc() = "tulmo C++ backend";
  m.attr("__version__") = TULMO_VERSION;
  tulmo::python::register_error_translation(m);
  tulmo::python::register_dtype(m);
  tulmo::python::register_column(m);
  tulmo::python::register_frame(m);
  tulmo::python::register_reader_classes(m);
  tulmo::python::register_writer_classes(m);
  tulmo::python::register_transforms(m);
  tulmo::python::register_memory(m);
}
