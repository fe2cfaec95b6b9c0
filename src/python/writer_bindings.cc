// CsvWriteConfig and CsvWriter. Writing runs without the interpreter lock, on a snapshot of the frame.
#include "csv/writer.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace tulmo::python {

namespace {

// The snapshot is taken with the lock held and costs O(columns), since columns share their payloads;
// another Python thread that changes the caller's frame meanwhile cannot reach it.
// progress: None, or a callable that gets (rows written, rows) after each block of rows.
void write_without_lock(const CsvWriter& writer, const Frame& frame, const PathArg& path, const py::object& progress) {
  const Frame snapshot = frame;
  const uint64_t rows = snapshot.num_rows();
  std::function<void(uint64_t)> report;
  if (!progress.is_none()) {
    report = [&progress, rows](uint64_t written) {
      py::gil_scoped_acquire lock;
      progress(written, rows);
    };
  }
  py::gil_scoped_release release;
  writer.write(snapshot, path.text, report, check_signals);
}

}  // namespace

const char* float_format_word(FloatFormat format) {
  return format == FloatFormat::SHORTEST ? "shortest" : "17g";
}

FloatFormat float_format_from_word(const std::string& word) {
  if (word == "17g") return FloatFormat::SIGNIFICANT_17;
  if (word == "shortest") return FloatFormat::SHORTEST;
  throw py::value_error("float_format must be '17g' or 'shortest', not '" + word + "'");
}

void register_writer_classes(py::module_& m) {
  py::class_<CsvWriteConfig> config(m, "CsvWriteConfig",
                             "Writer options. CsvWriteConfig(**fields) sets any of them by keyword: delimiter=',',\n"
                             "write_header=True, line_terminator='\\n', escape_formulas=False (guards cells that\n"
                             "spreadsheets would run as formulas), threads=0 (0: one per core), float_format='17g'\n"
                             "(17 significant digits; 'shortest': the shortest text that reads back as the same\n"
                             "double, with '.0' on whole numbers), compression='none' ('gzip', 'zstd', 'bz2' or 'xz'\n"
                             "compress the file; CsvWriter raises ValueError for other words). Configurations compare\n"
                             "and pickle by their fields.");
  config.def(keyword_init<CsvWriteConfig>(), "A configuration with the defaults, then each keyword set as its field.")
      .def_readwrite("delimiter", &CsvWriteConfig::delimiter)
      .def_readwrite("write_header", &CsvWriteConfig::write_header)
      .def_readwrite("line_terminator", &CsvWriteConfig::line_terminator)
      .def_readwrite("escape_formulas", &CsvWriteConfig::escape_formulas)
      .def_readwrite("threads", &CsvWriteConfig::threads)
      .def_property(
          "float_format", [](const CsvWriteConfig& c) { return float_format_word(c.float_format); },
          [](CsvWriteConfig& c, const std::string& word) { c.float_format = float_format_from_word(word); })
      .def_readwrite("compression", &CsvWriteConfig::compression);
  add_field_state<CsvWriteConfig>(config);

  // The constructor copies its configuration, so later changes to it do not reach the writer.
  py::class_<CsvWriter>(m, "CsvWriter", "Writes frames as CSV with minimal quoting.")
      .def(py::init<CsvWriteConfig>(), py::arg("config") = CsvWriteConfig(),
           "A writer with a copy of the configuration.")
      .def("write", &write_without_lock, py::arg("frame"), py::arg("path"), py::pos_only(), py::kw_only(),
           py::arg("progress") = py::none(),
           "Writes the frame to path (str or os.PathLike), replacing the file once it is complete: the rows go\n"
           "to a temporary file beside it (beside a symbolic link's final target, so the link stays), flushed\n"
           "to the disk and renamed over it. On any failure (RuntimeError) the file keeps its old content and\n"
           "no temporary is left. A file with several hard links, or in a directory where no temporary file\n"
           "can be made (read-only, no free inode), is refused with RuntimeError before anything is written.\n"
           "Devices and pipes such as /dev/stdout are written where they are. progress: None, or a callable\n"
           "that gets (rows written, rows) after each block of rows.");
}

}  // namespace tulmo::python
