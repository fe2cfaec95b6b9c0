// BadRow, CsvConfig and the readers. Reading runs without the interpreter lock; results are
// converted once it is held again.
#include <pybind11/stl.h>

#include <filesystem>
#include <mutex>

#include "csv/chunk_reader.h"
#include "csv/csv_error.h"
#include "csv/layout.h"
#include "csv/reader.h"
#include "csv/tokenizer.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/python_file.h"

namespace tulmo::python {

namespace {

using ReadResult = std::pair<Frame, std::vector<BadRow>>;

// Takes the result by rvalue so the frame is moved into its Python object instead of copied. Needs
// the interpreter lock, so callers run it after their release scope has ended. With no bad rows
// the list is empty, not None.
py::tuple read_result_to_python(ReadResult&& result) {
  py::list bad_rows;
  for (const BadRow& row : result.second) bad_rows.append(py::cast(row));
  return py::make_tuple(py::cast(std::move(result.first)), bad_rows);
}

// What a long read calls now and then: Python's signal handlers (Ctrl-C raises KeyboardInterrupt
// there), then progress(done, total) unless progress is None (total 0: the size is unknown).
std::function<void(uint64_t)> poll_signals(const py::object& progress, uint64_t total) {
  // progress is captured by reference: the callback must not outlive the caller's object, and
  // copying it without the interpreter lock touches no Python reference count. total is a plain
  // copy.
  return [&progress, total](uint64_t done) {
    py::gil_scoped_acquire lock;
    // A handler that raised has left its Python exception set; throwing it here unwinds the reader
    // and stops the read. Python runs handlers on the main thread only, so on other threads this
    // check finds nothing.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // done is capped because a file can grow after its size was taken: with total 1000, a done of
    // 1200 is passed as 1000. With total 0 it goes through uncapped.
    if (!progress.is_none()) progress(total > 0 ? std::min(done, total) : done, total);
  };
}

// Failure becomes 0 instead of an exception, which is also how the progress callback is told that
// the size is unknown. An empty file gives 0 as well.
uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// One NulledCellsWarning (a UserWarning) for a read that turned cells into nulls that were not null
// tokens, so that a wrong decimal or thousands separator does not lose data without a word.
void warn_about_nulled_cells(const Frame& frame, const std::vector<NulledCells>& nulled) {
  if (nulled.empty()) return;
  std::string message = "cells that did not read as their column's type became null:";
  py::list cells_list;
  for (const NulledCells& cells : nulled) {
    const char* type = frame.has_column(cells.column) ? dtype_name(frame.column(cells.column).dtype()) : "?";
    // Each column adds a part that ends in ';', and the last one is turned into '.' below: 3 cells
    // of a float64 column price, the first being 1,5, add " column 'price' (float64): 3 cells,
    // first '1,5';".
    message += " column '" + cells.column + "' (" + type + "): " + std::to_string(cells.count) +
               (cells.count == 1 ? " cell" : " cells") + ", first '" + cells.example + "';";
    cells_list.append(py::make_tuple(name_to_python(cells.column), type, cells.count, name_to_python(cells.example)));
  }
  message.back() = '.';
  py::object warning = py::module_::import("_tulmo_cpp").attr("NulledCellsWarning")(name_to_python(message));
  // column, count and example describe the first entry only, while cells has a tuple of column,
  // type, count and example for every entry. front() relies on the early return for an empty list.
  const NulledCells& first = nulled.front();
  warning.attr("column") = name_to_python(first.column);
  warning.attr("count") = first.count;
  warning.attr("example") = name_to_python(first.example);
  warning.attr("cells") = cells_list;
  // A warnings filter set to 'error' makes this call raise, and the exception then leaves the read
  // in place of its result. Stack level 1 is the Python line that called the binding, as C++
  // functions add no Python frame.
  py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
}

// Runs a reader call; a CsvError it throws names the file.
template <typename Call>
auto naming_file(const std::string& path, Call&& call) {
  // Caught by reference and rethrown with a bare throw, so the same exception object carries the
  // path on. Other exceptions, such as those from Python callbacks, pass untouched. The plain
  // return also serves calls that give void, as open does.
  try {
    return call();
  } catch (CsvError& error) {
    error.set_path_if_unknown(path);
    throw;
  }
}

template <typename Call>
auto naming_file(const PathArg& path, Call&& call) {
  return naming_file(path.text, std::forward<Call>(call));
}

// The pattern the bindings below share: gather what needs Python, release the lock for the read
// alone, then warn and convert with the lock back. The result and the nulled cells are declared
// outside the release scope so that they outlive it.
py::tuple read(const CsvReader& reader, const PathArg& path, const std::string& on_bad_lines,
               const py::object& progress) {
  ReadResult result;
  std::vector<NulledCells> nulled;
  // The size is looked up only when someone will be told about it; without a progress callable the
  // poll still checks for signals.
  const auto poll = poll_signals(progress, progress.is_none() ? 0 : file_size_or_zero(path.text));
  {
    py::gil_scoped_release release;
    result = naming_file(path, [&] { return reader.read(path.text, on_bad_lines, &nulled, poll); });
  }
  // Has to come before the conversion, which moves the frame away while the warning still needs
  // its column types.
  warn_about_nulled_cells(result.first, nulled);
  return read_result_to_python(std::move(result));
}

// Same steps as read, for a file object. The source takes the interpreter lock itself for each
// call into Python, so the read can run without it.
py::tuple read_stream(const CsvReader& reader, const py::object& file, const std::string& on_bad_lines,
                      const py::object& progress, const std::optional<std::string>& name) {
  InputStream stream = python_file_stream(file, name);
  // Copied because the stream is moved into the reader below, while naming_file still needs the
  // name if the read fails.
  const std::string label = stream.name;
  ReadResult result;
  std::vector<NulledCells> nulled;
  const auto poll = poll_signals(progress, 0);
  {
    py::gil_scoped_release release;
    result = naming_file(label, [&] { return reader.read(std::move(stream), on_bad_lines, &nulled, poll); });
  }
  warn_about_nulled_cells(result.first, nulled);
  return read_result_to_python(std::move(result));
}

// The dict keeps the order in which the scan lists its columns. A name listed twice would leave
// one key, holding the later type.
py::tuple schema_to_python(const SchemaScan& scan) {
  py::dict columns;
  for (const auto& [name, type] : scan.first) columns[py::str(name)] = py::str(type);
  py::list warnings;
  for (const std::string& warning : scan.second) warnings.append(py::str(warning));
  return py::make_tuple(columns, warnings);
}

py::tuple scan_schema(const CsvReader& reader, const PathArg& path, const std::string& on_bad_lines) {
  SchemaScan scan;
  {
    py::gil_scoped_release release;
    scan = naming_file(path, [&] { return reader.scan_schema(path.text, on_bad_lines, check_signals); });
  }
  return schema_to_python(scan);
}

// The file object is read from its current position and is not rewound, so a later read of the
// same object goes on from where the scan left it.
py::tuple scan_schema_stream(const CsvReader& reader, const py::object& file, const std::string& on_bad_lines,
                             const std::optional<std::string>& name) {
  InputStream stream = python_file_stream(file, name);
  const std::string label = stream.name;
  SchemaScan scan;
  {
    py::gil_scoped_release release;
    scan = naming_file(label, [&] { return reader.scan_schema(std::move(stream), on_bad_lines, check_signals); });
  }
  return schema_to_python(scan);
}

uint64_t next_line_start_of(const PathArg& path, uint64_t offset) {
  py::gil_scoped_release release;
  return next_line_start(path.text, offset, check_signals);
}

py::dict range_scan_to_python(const RangeScan& scan) {
  py::list names, types, bad_rows;
  for (const std::string& name : scan.names) names.append(name_to_python(name));
  for (DType type : scan.types) types.append(py::str(dtype_name(type)));
  for (const BadRow& row : scan.bad_rows) bad_rows.append(py::cast(row));
  py::dict result;
  result["names"] = names;
  result["types"] = types;
  result["first_record"] = scan.first_record;
  result["records"] = scan.records;
  result["rows"] = scan.rows;
  result["start"] = scan.start;
  result["stop"] = scan.stop;
  result["bad_rows"] = bad_rows;
  return result;
}

// start must be a record start. A line break inside a quoted field is not one, so an offset from
// next_line_start is a candidate and not proof.
py::dict scan_range(const CsvReader& reader, const PathArg& path, uint64_t start, uint64_t end,
                    const std::string& on_bad_lines) {
  RangeScan scan;
  {
    py::gil_scoped_release release;
    scan = naming_file(path, [&] { return reader.scan_range(path.text, start, end, on_bad_lines, check_signals); });
  }
  return range_scan_to_python(scan);
}

py::tuple read_range_inferred(const CsvReader& reader, const PathArg& path, uint64_t start, uint64_t end,
                              const std::string& on_bad_lines) {
  std::pair<RangeScan, Frame> result;
  std::vector<NulledCells> nulled;
  {
    py::gil_scoped_release release;
    result = naming_file(path, [&] { return reader.read_range_inferred(path.text, start, end, on_bad_lines, &nulled, check_signals); });
  }
  warn_about_nulled_cells(result.second, nulled);
  return py::make_tuple(range_scan_to_python(result.first), py::cast(std::move(result.second)));
}

py::tuple read_range(const CsvReader& reader, const PathArg& path, uint64_t start, uint64_t stop,
                     const std::vector<std::string>& type_names, uint64_t first_record,
                     const std::string& on_bad_lines) {
  std::vector<DType> types;
  // Names become DType values before the lock is released, in the order given: ['int64', 'string']
  // makes the first file column int64 and the second string. Types and first_record come from the
  // caller, so ranges read separately can agree on column types and number their records from the
  // start of the file.
  for (const std::string& name : type_names) types.push_back(dtype_from_name(name));
  ReadResult result;
  std::vector<NulledCells> nulled;
  {
    py::gil_scoped_release release;
    result = naming_file(path, [&] {
      return reader.read_range(path.text, start, stop, types, first_record, on_bad_lines, &nulled,
                               check_signals);
    });
  }
  warn_about_nulled_cells(result.first, nulled);
  return read_result_to_python(std::move(result));
}

// A chunk reader that Python threads may share. Every call holds the reader's mutex for its whole
// run, so calls on one reader run one at a time, and close() waits for a
// chunk under way. The mutex is waited for without the interpreter lock: the call that holds it may
// need the lock (to run signal handlers) before it can finish.
class SharedChunkReader {
 public:
  explicit SharedChunkReader(const CsvConfig& config) : reader_(config) {}
  // A stream's thread that reads ahead may be waiting for the interpreter lock: it is let go first.
  ~SharedChunkReader() {
    // reader_ is destroyed after this body, when the lock is held again, so the closing has to be
    // done here and not left to its destructor. No mutex is taken: a call under way holds a
    // reference to the object, which keeps it from being destroyed.
    py::gil_scoped_release release;
    reader_.close();
  }
  SharedChunkReader(const SharedChunkReader&) = delete;
  SharedChunkReader& operator=(const SharedChunkReader&) = delete;

  // Runs op(reader) holding the mutex, without the interpreter lock; gives op's result.
  template <typename Op>
  auto locked(Op&& op) {
    // The order of these two lines matters. Taking the mutex first would let this thread wait for
    // it with the interpreter lock held, while its holder waits for that same lock. On the way out
    // the mutex is freed first, then the interpreter lock is taken back.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    // op must use no Python objects without taking the lock itself, and must not call locked on
    // the same reader again, since std::mutex is not recursive. The result is returned by value,
    // made before the mutex is freed.
    return op(reader_);
  }

 private:
  std::mutex mutex_;
  CsvChunkReader reader_;
};

// Everything after locked runs with the mutex free, so Python code that the warning sets off can
// call this reader again.
py::object next_chunk(SharedChunkReader& shared, uint64_t chunksize, const std::string& on_bad_lines) {
  std::vector<NulledCells> nulled;
  std::optional<ReadResult> chunk = shared.locked([&](CsvChunkReader& reader) {
    auto result = reader.next_chunk(chunksize, on_bad_lines, check_signals);
    // Copied under the same hold of the mutex as the chunk; in a separate call another thread's
    // next_chunk could have replaced the list in between.
    nulled = reader.last_nulled_cells();
    return result;
  });
  if (!chunk) return py::none();
  warn_about_nulled_cells(chunk->first, nulled);
  return read_result_to_python(std::move(*chunk));
}

void close_reader(SharedChunkReader& shared) {
  shared.locked([](CsvChunkReader& reader) { reader.close(); });
}

// Rows per chunk when a chunk reader is iterated without iter_chunks.
constexpr uint64_t kIterationChunkRows = 65536;

// iter(callable, None): calls next_chunk with these arguments until it returns None.
py::object iter_chunks(const py::object& reader, uint64_t chunksize, const std::string& on_bad_lines) {
  // partial holds the bound method and with it the reader, so the reader lives as long as the
  // iterator. Iteration goes on from the reader's current position, and chunks taken elsewhere
  // from the same reader are missing from it.
  py::object partial = py::module_::import("functools").attr("partial");
  py::object next = partial(reader.attr("next_chunk"), chunksize, on_bad_lines);
  // iter with a sentinel stops at the first result equal to None; chunks are tuples, which never
  // are.
  return py::module_::import("builtins").attr("iter")(next, py::none());
}

py::object next_iterated_chunk(SharedChunkReader& reader) {
  // Plain iteration has no way to pass on_bad_lines, so a bad record raises here; iter_chunks is
  // the way to skip such records in a loop.
  py::object chunk = next_chunk(reader, kIterationChunkRows, "error");
  if (chunk.is_none()) throw py::stop_iteration();
  return chunk;
}

}  // namespace

// CsvConfig has to be registered before the readers: their default argument CsvConfig() is
// converted to a Python object while they are being defined, which fails for an unknown type.
void register_reader_classes(py::module_& m) {
  py::class_<BadRow>(m, "BadRow",
                     "A record the reader skipped: its row number and the field counts expected and found.")
      .def_readonly("row", &BadRow::row)
      .def_readonly("expected", &BadRow::expected)
      .def_readonly("actual", &BadRow::actual);

  py::class_<CsvConfig> config(m, "CsvConfig",
                        "Reader options. CsvConfig(**fields) sets any of them by keyword, as assigning them does:\n"
                        "delimiter=',', has_header=True, dtype=None (column name to 'string', 'int64', 'float64'\n"
                        "or 'bool'), usecols=None, nrows=None, skip_rows=None, encoding='utf-8' (also 'utf-8-sig',\n"
                        "'latin-1', 'cp1252', 'utf-16', 'utf-16-le', 'utf-16-be', the 'utf-32' forms, or 'auto': a\n"
                        "byte-order mark, else UTF-8 if the whole text is, else cp1252; other words raise ValueError\n"
                        "when reading), trim_headers=True, decimal_separator='.', thousands_separator=None, sample_size=None,\n"
                        "mode='strict' (other words pad short rows), encoding_errors='strict' ('replace'\n"
                        "gives U+FFFD, other words drop invalid bytes), null_values=None, threads=0 (threads of\n"
                        "the whole-file and the chunked reads; 0: one per core). Files compressed with gzip, zstd,\n"
                        "bzip2 or xz are decompressed as they are read, whatever their name. header_names='strict'\n"
                        "(empty or repeated header names fail) or 'dedupe' (empty names become column_<position>,\n"
                        "repeats get .1, .2, ...). Configurations compare and pickle by their fields.");
  // pybind11/stl.h converts standard containers by copying, so for a field of such a type,
  // changing the list or dict got from it leaves the configuration as it was; the whole field has
  // to be assigned.
  config.def(keyword_init<CsvConfig>(), "A configuration with the defaults, then each keyword set as its field.")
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
      .def_readwrite("threads", &CsvConfig::threads)
      .def_readwrite("header_names", &CsvConfig::header_names);
  add_field_state<CsvConfig>(config);

  py::class_<CsvReader>(m, "CsvReader",
                        "Reads a whole CSV file into a frame, inferring each column's type from every row.")
      .def(py::init<const CsvConfig&>(), py::arg("config") = CsvConfig(), "A reader with a copy of the configuration.")
      .def("read", &read, py::arg("path"), py::arg("on_bad_lines") = "error", py::kw_only(),
           py::arg("progress") = py::none(),
           "(frame, bad_rows) from the file at path (str or os.PathLike). on_bad_lines: 'error' raises\n"
           "on a record with the wrong field count, 'skip' and 'warn' leave it out and report it.\n"
           "progress: None, or a callable that gets (bytes read, file size) every tenth of a second or so.")
      .def("read_stream", &read_stream, py::arg("file"), py::arg("on_bad_lines") = "error", py::kw_only(),
           py::arg("progress") = py::none(), py::arg("name") = py::none(),
           "(frame, bad_rows) from a binary file object (readinto() or read() giving bytes), read once in\n"
           "blocks of 1 MiB; compressed and encoded text as for a path. Its text is held in memory for the\n"
           "read. name: what messages call it (default: its name attribute, else '<file object>'). What\n"
           "the file object raises comes out unchanged; a text file object raises TypeError. progress:\n"
           "as for read, with 0 for the unknown size.")
      .def("scan_schema", &scan_schema, py::arg("path"), py::arg("on_bad_lines") = "error",
           "(column name to type name, warnings) from a bounded sample of the file at path.")
      .def("scan_schema_stream", &scan_schema_stream, py::arg("file"), py::arg("on_bad_lines") = "error",
           py::kw_only(), py::arg("name") = py::none(),
           "scan_schema of a binary file object, read no further than the sample needs.")
      .def("scan_range", &scan_range, py::arg("path"), py::arg("start"), py::arg("end"),
           py::arg("on_bad_lines") = "error",
           "Folds each column's type over the data records that start in the byte range [start, end)\n"
           "(start: a record start). Gives a dict: names, types ('null' where no cell gave evidence),\n"
           "first_record (records before start, known for the first range only), records, rows (the\n"
           "records neither blank nor bad), start, stop (just past the last record read) and bad_rows\n"
           "(numbered from first_record).")
      .def("read_range_inferred", &read_range_inferred, py::arg("path"), py::arg("start"), py::arg("end"),
           py::arg("on_bad_lines") = "error",
           "(scan, frame): scan_range of [start, end) and its records read with the types that scan folds\n"
           "(a column with no type evidence as string), in one pass where it can. With types joined across\n"
           "ranges equal to these, the frame is what read_range gives.")
      .def("read_range", &read_range, py::arg("path"), py::arg("start"), py::arg("stop"), py::arg("types"),
           py::arg("first_record"), py::arg("on_bad_lines") = "error",
           "(frame, bad_rows) of the data records that start in [start, stop), read with the given\n"
           "types (one type name per column of the file, as scan_range folds and promote joins them);\n"
           "first_record counts the file's records before start, for record numbers.");
  m.def(
      "promote_type",
      [](const std::string& a, const std::string& b) {
        // Names on both sides spare Python the enum: 'int64' and 'float64' become DType values,
        // are joined as a read would join them and come back as 'float64'.
        return std::string(dtype_name(CsvParser::promote_type(dtype_from_name(a), dtype_from_name(b))));
      },
      py::arg("a"), py::arg("b"),
      "The type that holds cells of both types, as a whole-file read folds them ('null' joins as\n"
      "nothing; int64 and float64 give float64; other pairs give string).");
  m.def(
      "file_compression",
      [](const PathArg& path) {
        py::gil_scoped_release release;
        return std::string(compression_name(InputFile(path.text).compression()));
      },
      py::arg("path"),
      "The compression of the file at path, told by its first bytes: 'none', 'gzip', 'zstd', 'bzip2' or 'xz'.");
  m.def("next_line_start", &next_line_start_of, py::arg("path"), py::arg("offset"),
        "The offset just past the first line break at or after offset (a possible record start).");

  // Python's CsvChunkReader is the locking wrapper, not the C++ class of that name; each method
  // that touches the file goes through locked.
  py::class_<SharedChunkReader>(m, "CsvChunkReader",
                             "Reads a CSV file in chunks of rows. After open(path), next_chunk(n) gives (frame,\n"
                             "bad_rows) until None; iterating the reader gives the same pairs (chunks of 65536\n"
                             "rows, or as iter_chunks says), and 'with' closes the file at the end of the block.\n"
                             "\n"
                             "The first chunks fix the types: while some selected column has no value yet, each chunk\n"
                             "refines the types (a column with no value so far comes as all-null 'string', and a type\n"
                             "can still widen); from the chunk in which every selected column has a type on, the types\n"
                             "are final, and a later cell that does not fit its column's type raises RuntimeError\n"
                             "\"Type mismatch in chunk for column '...'\". Force types with CsvConfig.dtype, or read\n"
                             "the whole file (CsvReader.read, tulmo.read_csv), where types come from every row.\n"
                             "Threads may share a reader: its calls run one at a time, and close() waits for a\n"
                             "chunk under way.")
      .def(py::init<const CsvConfig&>(), py::arg("config") = CsvConfig(),
           "A closed reader with a copy of the configuration.")
      .def("open", [](SharedChunkReader& shared, const PathArg& path) {
             shared.locked([&](CsvChunkReader& reader) {
               naming_file(path, [&] { reader.open(path.text, check_signals); });
             });
           },
           "Opens the file at path (str or os.PathLike) and reads its header.")
      .def("open_stream", [](SharedChunkReader& shared, const py::object& file, const std::optional<std::string>& name) {
             // Made before locked gives up the interpreter lock, because python_file_stream looks
             // up attributes of the file object.
             InputStream stream = python_file_stream(file, name);
             const std::string label = stream.name;
             shared.locked([&](CsvChunkReader& reader) {
               naming_file(label, [&] { reader.open(std::move(stream), check_signals); });
             });
           },
           py::arg("file"), py::kw_only(), py::arg("name") = py::none(),
           "Opens a binary file object (read once, front to back, in blocks of 1 MiB; held until close)\n"
           "and reads its header.")
      .def("next_chunk", &next_chunk, py::arg("chunksize"), py::arg("on_bad_lines") = "error",
           "(frame, bad_rows) of up to chunksize more rows, or None once the file is exhausted. Once the\n"
           "types are final, a cell that does not fit raises RuntimeError \"Type mismatch in chunk ...\".")
      .def("close", &close_reader, "Closes the file (once a call under way has finished); the reader can be opened again.")
      .def("bytes_read", [](SharedChunkReader& shared) {
             // Waits for the mutex as the other calls do, so a second thread gets its answer
             // between chunks and not during one.
             return shared.locked([](CsvChunkReader& reader) { return reader.bytes_read(); });
           },
           "Bytes of the file read so far; 0 while closed.")
      .def("iter_chunks", &iter_chunks, py::arg("chunksize") = kIterationChunkRows, py::arg("on_bad_lines") = "error",
           "An iterator of (frame, bad_rows) chunks of up to chunksize rows, to the end of the file.")
      .def("__iter__", [](const py::object& self) { return self; }, "The reader itself, an iterator of chunks.")
      .def("__next__", &next_iterated_chunk,
           "The next (frame, bad_rows) chunk of up to 65536 rows; StopIteration at the end of the file.")
      .def("__enter__", [](const py::object& self) { return self; }, "The reader itself.")
      .def("__exit__", [](SharedChunkReader& reader, const py::args&) { close_reader(reader); },
           "Closes the file; exceptions propagate.");
}

}  // namespace tulmo::python
