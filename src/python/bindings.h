// Registration steps of the _tulmo_cpp module, run in this order by the module initialiser.
#pragma once

#include <pybind11/pybind11.h>

#include "core/frame.h"

namespace tulmo::python {

namespace py = pybind11;

void register_error_translation(py::module_& m);  // readable messages for non-UTF-8 input bytes
void register_dtype(py::module_& m);
void register_column(py::module_& m);   // basic methods, then data exchange
void register_frame(py::module_& m);    // basic methods, then describe and from_dict
void register_reader_classes(py::module_& m);  // BadRow, CsvConfig, CsvReader, CsvChunkReader
void register_writer_classes(py::module_& m);  // CsvWriteConfig, CsvWriter
void register_transforms(py::module_& m);      // the twelve module-level functions
void register_memory(py::module_& m);          // keep_memory, release_memory

// The Arrow PyCapsule protocol, added by register_column and register_frame (arrow_bindings.cc).
void add_column_arrow_methods(py::class_<Column>& cls);
void add_frame_arrow_methods(py::class_<Frame>& cls);  // with the static from_arrow

}  // namespace tulmo::python
