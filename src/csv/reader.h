// Whole-file reader (two passes: layout and types, then values) and the bounded schema scan.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"
#include "csv/byte_source.h"
#include "csv/config.h"
#include "csv/parser.h"

namespace tulmo {

// (column name, type name) pairs in file order, and the warnings of skipped records.
using SchemaScan = std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::string>>;

// What scan_range found in a byte range: the file's column names, each column's type folded over
// the range's cells (NULL_TYPE where no cell gave evidence; forced types as forced), and where the
// range really started and ended.
struct RangeScan {
  std::vector<std::string> names;
  std::vector<DType> types;
  uint64_t first_record = 0;  // records before `start`: known for the first range only, else 0
  uint64_t records = 0;       // records read, blank ones included
  uint64_t rows = 0;          // rows they give: the records neither blank nor bad
  uint64_t start = 0;         // file offset of the first record read
  uint64_t stop = 0;          // file offset just past the last record read
  std::vector<BadRow> bad_rows;  // numbered from first_record
};

class CsvReader {
 public:
  explicit CsvReader(const CsvConfig& config) : parser_(config) {}

  const CsvConfig& config() const { return parser_.config(); }

  // Reads the file into typed columns; bad rows are skipped and returned unless on_bad_lines is
  // "error". Every failure is std::runtime_error; the file is streamed, never held whole.
  std::pair<Frame, std::vector<BadRow>> read(const std::string& path, const std::string& on_bad_lines) const;
  // The same, also listing per column the cells that were not null tokens but became nulls
  // because they did not read as the column's type.
  // `poll`, when given, is called on the calling thread every tenth of a second or so with the bytes
  // of the file the read has got through (a share of the file's size: some bytes are read twice when
  // runs start inside quoted fields or a failure sends the read back to one run); whatever it throws
  // ends the read at once and comes out of it. The range reads and the schema scan take a poll
  // without the count.
  std::pair<Frame, std::vector<BadRow>> read(const std::string& path, const std::string& on_bad_lines,
                                             std::vector<NulledCells>* nulled,
                                             const std::function<void(uint64_t bytes_done)>& poll = {}) const;
  // The same from a stream read once (the file a path names is read the same way): its text is
  // loaded into memory before the read, as the second pass may need it again.
  std::pair<Frame, std::vector<BadRow>> read(InputStream stream, const std::string& on_bad_lines,
                                             std::vector<NulledCells>* nulled,
                                             const std::function<void(uint64_t bytes_done)>& poll = {}) const;

  // Byte ranges, for reading one file in pieces on several machines. A range [start, end) holds
  // the data records that start in it; `start` must be a record start (or at most the first data
  // record's offset, which means the first data record). The header always comes from the file's
  // start. Types join across ranges with promote_type; reading each range with the joined types
  // gives, put together, what read() gives. nrows cannot be applied to a range.
  RangeScan scan_range(const std::string& path, uint64_t start, uint64_t end, const std::string& on_bad_lines,
                       const InterruptPoll& poll = {}) const;
  // The records that start in [start, stop), where stop is a scan's stop; `types` has one entry per
  // column of the file; first_record counts the file's records before `start`, so that bad rows
  // and messages carry the file's record numbers.
  std::pair<Frame, std::vector<BadRow>> read_range(const std::string& path, uint64_t start, uint64_t stop,
                                                   const std::vector<DType>& types, uint64_t first_record,
                                                   const std::string& on_bad_lines,
                                                   std::vector<NulledCells>* nulled = nullptr,
                                                   const InterruptPoll& poll = {}) const;

  // scan_range and a read of the same range with the types its own cells give (NULL_TYPE read as
  // text), in one pass where the drafts hold. When the joined types equal the range's own, the
  // frame is what read_range gives with them, so a caller can skip the second read.
  std::pair<RangeScan, Frame> read_range_inferred(const std::string& path, uint64_t start, uint64_t end,
                                                  const std::string& on_bad_lines,
                                                  std::vector<NulledCells>* nulled = nullptr,
                                                  const InterruptPoll& poll = {}) const;

  // How small a share of the file may get a thread of its own (default 4 MiB). Tests use a
  // few bytes, so that runs start inside quoted fields and split every kind of record.
  void set_min_run_bytes(uint64_t bytes) { min_run_bytes_ = bytes; }

  // Header and up to sample_size (default 100) data records; ignores skip_rows, nrows, usecols, dtype.
  SchemaScan scan_schema(const std::string& path, const std::string& on_bad_lines,
                         const InterruptPoll& poll = {}) const;
  // The same from a stream, read no further than the sample.
  SchemaScan scan_schema(InputStream stream, const std::string& on_bad_lines, const InterruptPoll& poll = {}) const;

 private:
  SchemaScan scan_schema_of(const InputFile& input, const std::string& on_bad_lines, const InterruptPoll& poll) const;

  CsvParser parser_;  // the tokenizer and cell rules of the configuration
  uint64_t min_run_bytes_ = uint64_t{4} << 20;
};

}  // namespace tulmo
