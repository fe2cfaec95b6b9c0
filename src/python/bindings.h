// Registration steps of the _tulmo_cpp module, run in this order by the module initialiser.
#pragma once

#include <pybind11/pybind11.h>

namespace tulmo::python {

namespace py = pybind11;

void register_error_translation(py::module_& m);  // readable messages for non-UTF-8 input bytes
void register_dtype(py::module_& m);
void register_column(py::module_& m);   // basic methods, then data exchange
void register_frame(py::module_& m);    // basic methods, then describe and from_dict
void register_reader_classes(py::module_& m);  // BadRow, CsvConfig, CsvReader, CsvChunkReader
void register_writer_classes(py::module_& m);  // CsvWriteConfig, CsvWriter
void register_transforms(py::module_& m);      // the twelve module-level functions

}  // namespace tulmo::python
