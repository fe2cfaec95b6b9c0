// CsvWriteConfig and CsvWriter. Writing holds the interpreter lock throughout.
#include "csv/writer.h"
#include "python/bindings.h"

namespace tulmo::python {

void register_writer_classes(py::module_& m) {
  py::class_<CsvWriteConfig>(m, "CsvWriteConfig")
      .def(py::init<>())
      .def_readwrite("delimiter", &CsvWriteConfig::delimiter)
      .def_readwrite("write_header", &CsvWriteConfig::write_header)
      .def_readwrite("line_terminator", &CsvWriteConfig::line_terminator)
      .def_readwrite("escape_formulas", &CsvWriteConfig::escape_formulas);

  // The constructor copies its configuration, so later changes to it do not reach the writer.
  py::class_<CsvWriter>(m, "CsvWriter")
      .def(py::init<CsvWriteConfig>(), py::arg("config") = CsvWriteConfig())
      .def("write", &CsvWriter::write);
}

}  // namespace tulmo::python
