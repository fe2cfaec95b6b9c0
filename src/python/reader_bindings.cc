// BadRow, CsvConfig and the readers. Reading runs without the interpreter lock; results are
// converted once it is held again.
#include <pybind11/stl.h>

#include "csv/chunk_reader.h"
#include "csv/reader.h"
#include "python/bindings.h"

namespace tulmo::python {

namespace {

using ReadResult = std::pair<Frame, std::vector<BadRow>>;

py::tuple read_result_to_python(ReadResult&& result) {
  py::list bad_rows;
  for (const BadRow& row : result.second) bad_rows.append(py::cast(row));
  return py::make_tuple(py::cast(std::move(result.first)), bad_rows);
}

// Runs Python's signal handlers (Ctrl-C raises KeyboardInterrupt there) during a long read.
void poll_signals() {
  py::gil_scoped_acquire lock;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// One UserWarning for a read that turned cells into nulls that were not null tokens, so that a
// wrong decimal or thousands separator does not lose data without a word.
void warn_about_nulled_cells(const Frame& frame, const std::vector<NulledCells>& nulled) {
  if (nulled.empty()) return;
  std::string message = "cells that did not read as their column's type became null:";
  for (const NulledCells& cells : nulled) {
    const char* type = frame.has_column(cells.column) ? dtype_name(frame.column(cells.column).dtype()) : "?";
    message += " column '" + cells.column + "' (" + type + "): " + std::to_string(cells.count) +
               (cells.count == 1 ? " cell" : " cells") + ", first '" + cells.example + "';";
  }
  message.back() = '.';
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
  if (!text || PyErr_WarnEx(PyExc_UserWarning, py::str(text).cast<std::string>().c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

py::tuple read(const CsvReader& reader, const std::string& path, const std::string& on_bad_lines) {
  ReadResult result;
  std::vector<NulledCells> nulled;
  {
    py::gil_scoped_release release;
    result = reader.read(path, on_bad_lines, &nulled, poll_signals);
  }
  warn_about_nulled_cells(result.first, nulled);
  return read_result_to_python(std::move(result));
}

py::tuple scan_schema(const CsvReader& reader, const std::string& path, const std::string& on_bad_lines) {
  SchemaScan scan;
  {
    py::gil_scoped_release release;
    scan = reader.scan_schema(path, on_bad_lines);
  }
  py::dict columns;
  for (const auto& [name, type] : scan.first) columns[py::str(name)] = py::str(type);
  py::list warnings;
  for (const std::string& warning : scan.second) warnings.append(py::str(warning));
  return py::make_tuple(columns, warnings);
}

py::object next_chunk(CsvChunkReader& reader, uint64_t chunksize, const std::string& on_bad_lines) {
  std::optional<ReadResult> chunk;
  {
    py::gil_scoped_release release;
    chunk = reader.next_chunk(chunksize, on_bad_lines);
  }
  if (!chunk) return py::none();
  warn_about_nulled_cells(chunk->first, reader.last_nulled_cells());
  return read_result_to_python(std::move(*chunk));
}

}  // namespace

void register_reader_classes(py::module_& m) {
  py::class_<BadRow>(m, "BadRow")
      .def_readonly("row", &BadRow::row)
      .def_readonly("expected", &BadRow::expected)
      .def_readonly("actual", &BadRow::actual);

  py::class_<CsvConfig>(m, "CsvConfig")
      .def(py::init<>())
      .def_readwrite("delimiter", &CsvConfig::delimiter)
      .def_readwrite("has_header", &CsvConfig::has_header)
      .def_readwrite("dtype", &CsvConfig::dtype)
      .def_readwrite("usecols", &CsvConfig::usecols)
      .def_readwrite("nrows", &CsvConfig::nrows)
      .def_readwrite("skip_rows", &CsvConfig::skip_rows)
      .def_readwrite("encoding", &CsvConfig::encoding)
      .def_readwrite("trim_headers", &CsvConfig::trim_headers)
      .def_readwrite("decimal_separator", &CsvConfig::decimal_separator)
      .def_readwrite("thousands_separator", &CsvConfig::thousands_separator)
      .def_readwrite("sample_size", &CsvConfig::sample_size)
      .def_readwrite("mode", &CsvConfig::mode)
      .def_readwrite("encoding_errors", &CsvConfig::encoding_errors)
      .def_readwrite("null_values", &CsvConfig::null_values)
      .def_readwrite("threads", &CsvConfig::threads);

  py::class_<CsvReader>(m, "CsvReader")
      .def(py::init<const CsvConfig&>(), py::arg("config") = CsvConfig())
      .def("read", &read, py::arg("path"), py::arg("on_bad_lines") = "error")
      .def("scan_schema", &scan_schema, py::arg("path"), py::arg("on_bad_lines") = "error");

  py::class_<CsvChunkReader>(m, "CsvChunkReader")
      .def(py::init<const CsvConfig&>(), py::arg("config") = CsvConfig())
      .def("open", &CsvChunkReader::open, py::call_guard<py::gil_scoped_release>())
      .def("next_chunk", &next_chunk, py::arg("chunksize"), py::arg("on_bad_lines") = "error")
      .def("close", &CsvChunkReader::close);
}

}  // namespace tulmo::python
