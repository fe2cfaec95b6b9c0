// CsvWriteConfig and CsvWriter. Writing runs without the interpreter lock, on a snapshot of the frame.
#include "csv/writer.h"
#include "python/bindings.h"

namespace tulmo::python {

namespace {

// The snapshot is taken with the lock held and costs O(columns), since columns share their payloads;
// another Python thread that changes the caller's frame meanwhile cannot reach it.
void write_without_lock(const CsvWriter& writer, const Frame& frame, const std::string& path) {
  const Frame snapshot = frame;
  py::gil_scoped_release release;
  writer.write(snapshot, path);
}

}  // namespace

void register_writer_classes(py::module_& m) {
  py::class_<CsvWriteConfig>(m, "CsvWriteConfig")
      .def(py::init<>())
      .def_readwrite("delimiter", &CsvWriteConfig::delimiter)
      .def_readwrite("write_header", &CsvWriteConfig::write_header)
      .def_readwrite("line_terminator", &CsvWriteConfig::line_terminator)
      .def_readwrite("escape_formulas", &CsvWriteConfig::escape_formulas)
      .def_readwrite("threads", &CsvWriteConfig::threads);

  // The constructor copies its configuration, so later changes to it do not reach the writer.
  py::class_<CsvWriter>(m, "CsvWriter")
      .def(py::init<CsvWriteConfig>(), py::arg("config") = CsvWriteConfig())
      .def("write", &write_without_lock);
}

}  // namespace tulmo::python
