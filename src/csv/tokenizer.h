// Record splitting: bytes from a stream cut into records at line breaks outside quoted fields.
#pragma once

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel.h"
#include "csv/byte_source.h"
#include "csv/csv_error.h"

namespace tulmo {

// The offset just past the first line break at or after `offset` (a "\r\n" pair counts as one), or
// the file's end. Quoting is not considered: a record may start there, which the caller verifies.
// A regular file is read no further than its size when the call starts, so a file that grows
// meanwhile cannot keep it going; other inputs (devices, pipes) are read until a line break or
// their end, and `poll` (called every tenth of a second or so) can stop the call by throwing.
uint64_t next_line_start(const std::string& path, uint64_t offset, const InterruptPoll& poll = {});

// Pulls records from a byte source read in blocks of at least 64 KiB. Records are views into a buffer
// followed by at least kPadding readable bytes, so scans may load whole 64-byte blocks. A record ends at a line break
// ("\n", "\r\n" or a lone "\r") outside quotes; a quoted field may hold line breaks, which stay
// in the record byte for byte. NUL bytes in the consumed input and end of input inside quotes
// are errors. Bytes past the last record returned are never examined.
class CsvLineReader {
 public:
  static constexpr std::size_t kBlockSize = 65536;
  // Readable bytes kept past the data so that scans may load whole 64-byte blocks.
  static constexpr std::size_t kPadding = 64;

  // `start_offset` is the source's position in the file, so that bytes_consumed() counts from
  // the start of the file. The source stays the caller's.
  CsvLineReader(ByteSource& source, char delimiter, uint64_t start_offset = 0);
  // The bytes of a stream (which stays the caller's).
  CsvLineReader(std::istream& stream, char delimiter, uint64_t start_offset = 0);

  // The next record, viewing the reader's buffer (valid until the next call); false at the end.
  // line_counter grows by the physical lines the record spans. With strip_bom, a leading
  // byte-order mark is removed before the record's quoting is assessed, so a quote right
  // after it still opens the first field.
  bool next_record(std::string_view& record, uint64_t& line_counter, bool strip_bom = false);
  // The same record copied into the caller's text.
  bool read_record(std::string& record, uint64_t& line_counter);
  // True when the last record is known to be plain ASCII (false means: not known).
  bool last_record_ascii() const { return last_record_ascii_; }
  // Bytes of the stream consumed by the records returned so far.
  uint64_t bytes_consumed() const { return buffer_offset_ + begin_; }

 private:
  CsvLineReader(std::unique_ptr<ByteSource> owned, ByteSource* source, char delimiter, uint64_t start_offset);
  // Keeps the unread bytes, reads another block behind them; false when the input is exhausted.
  bool refill();
  // Whether the byte at offset (from the window start) is available, refilling if needed.
  bool has_byte(std::size_t offset);
  std::size_t capacity() const { return buffer_.size() - kPadding; }

  std::unique_ptr<ByteSource> owned_;  // the stream's source, when made from a stream
  ByteSource& source_;
  std::vector<char> buffer_;
  uint64_t buffer_offset_ = 0;  // stream offset of the buffer's first byte
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last valid byte
  bool exhausted_ = false;
  bool last_record_ascii_ = false;
  char delimiter_;
  bool delimiter_opens_fields_;  // false when the quote or a line break takes precedence over it
};

// Where a record source starts: a record start in the file, and the records and physical lines
// before it (so that numbers in messages count from the start of the file).
struct SourcePosition {
  uint64_t offset = 0;
  uint64_t records = 0;
  uint64_t lines = 0;
};

// One pass over a file: its byte source, line reader and the counts of records and physical lines
// read from the start of the file.
class RecordSource {
 public:
  // Reads from `start`, taken as the start of a record.
  RecordSource(const InputFile& input, char delimiter, SourcePosition start = {});
  RecordSource(const RecordSource&) = delete;
  RecordSource& operator=(const RecordSource&) = delete;

  // The next record, blank or not.
  bool next(std::string_view& record, bool strip_bom = false);
  // The next record that is not blank; blank records are counted and passed over.
  bool next_non_blank(std::string_view& record);
  // 1-based number of the last record read.
  uint64_t record_number() const { return records_; }
  // 1-based physical line where the last record read starts.
  uint64_t record_line() const { return record_line_; }
  // Where the next record starts.
  SourcePosition position() const { return {bytes_consumed(), records_, physical_lines_}; }
  // Whether every cell of the last record is well-formed UTF-8, known from the record as a whole
  // (quick for ASCII records); false when only the cells themselves can tell.
  bool last_record_valid_utf8(std::string_view record) const;
  // Offset in the file just past the last record read.
  uint64_t bytes_consumed() const { return lines_.bytes_consumed(); }
  // Where the text ends, as an offset from the start of the file: an estimate for text decoded
  // as it is read, 0 when it cannot be told.
  uint64_t end_hint() const { return bytes_consumed() + bytes_->remaining_hint(); }

 private:
  std::unique_ptr<ByteSource> bytes_;
  CsvLineReader lines_;
  uint64_t records_ = 0;
  uint64_t physical_lines_ = 0;
  uint64_t record_line_ = 0;
  // A delimiter of 0x80 or above may split a character, so a well-formed record can hold broken
  // cells; with any other delimiter the cells of a well-formed record are well formed.
  bool ascii_delimiter_;
};

// Runs `call` on the record `source` read last; an encoding error it throws names that record.
template <typename Call>
auto naming_record(const RecordSource& source, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (CsvEncodingError& error) {
    error.set_record_if_unknown(source.record_number(), source.record_line());
    throw;
  }
}

// The same for a failure kept to be raised later: an encoding error comes back naming the record.
std::exception_ptr naming_record(const RecordSource& source, std::exception_ptr error);

}  // namespace tulmo
