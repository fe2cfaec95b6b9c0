#include "csv/writer.h"

#include "core/parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "csv/csv_error.h"
#include "csv/output_file.h"

namespace tulmo {

namespace {

// Blocks are sized to about this many bytes of room: large enough that the costs per block (one
// system call, one turn of the ordering lock) vanish, small enough to stay in a core's cache.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBoolChars = 5;  // false
// Texts up to this long are copied as a whole run of this many bytes where the source has them.
constexpr std::size_t kShortText = 32;
// Room at the end of a block buffer for the bytes written past a field's end (doubles, short
// texts); the fields that follow overwrite them.
constexpr std::size_t kScratchRoom = std::max(kDoubleRoom, kShortText);
// How long a thread waiting for a free buffer sleeps between checks for an interruption.
constexpr std::chrono::milliseconds kWaitBetweenChecks{20};

char* copy_bytes(char* out, const char* data, std::size_t n) {
  if (n != 0) std::memcpy(out, data, n);  // data may be null when n is 0
  return out + n;
}

char* write_bool(char* out, bool b) { return b ? copy_bytes(out, "true", 4) : copy_bytes(out, "false", 5); }

bool starts_formula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

// Text fields under one configuration: the formula guard, then quotes where the guarded text needs
// them. A field takes at most 2 * size + 3 bytes: quotes, apostrophe, every byte a doubled quote.
class TextFields {
 public:
  TextFields(const CsvWriteConfig& config, const QuoteTriggers& triggers)
      : triggers_(triggers), guard_(config.escape_formulas), apostrophe_quotes_(triggers.contains('\'')) {}

  const QuoteTriggers& triggers() const { return triggers_; }
  bool guards(std::string_view text) const { return guard_ && starts_formula(text); }
  // Whether a text holding a trigger byte (or not) must be quoted once `guarded` is decided.
  bool quotes(bool has_trigger, bool guarded) const { return has_trigger || (guarded && apostrophe_quotes_); }

  // A text field, deciding everything from the text itself (header names, single cells).
  char* write_scanned(char* out, std::string_view text, bool guard_on) const {
    const bool guarded = guard_on && guards(text);
    const bool has_trigger = triggers_.find(text.data(), text.data() + text.size()) != text.data() + text.size();
    return write(out, text, guarded, quotes(has_trigger, guarded));
  }

  char* write(char* out, std::string_view text, bool guarded, bool quoted) const {
    if (!guarded && !quoted) return copy_bytes(out, text.data(), text.size());
    if (quoted) *out++ = '"';
    if (guarded) *out++ = '\'';
    if (!quoted) return copy_bytes(out, text.data(), text.size());
    out = copy_doubling_quotes(out, text);
    *out++ = '"';
    return out;
  }

 private:
  static char* copy_doubling_quotes(char* out, std::string_view text) {
    for (std::size_t quote; (quote = text.find('"')) != std::string_view::npos; text.remove_prefix(quote + 1)) {
      out = copy_bytes(out, text.data(), quote + 1);
      *out++ = '"';
    }
    return copy_bytes(out, text.data(), text.size());
  }

  const QuoteTriggers& triggers_;
  bool guard_;
  bool apostrophe_quotes_;
};

std::size_t text_room(std::size_t bytes, uint64_t cells) { return 2 * bytes + 3 * cells; }

// How a column's present cells are written, chosen once per write.
enum class CellKind { kNothing, kInt64, kDouble, kShortestDouble, kBool, kText, kWideText };

bool is_text(CellKind kind) { return kind == CellKind::kText || kind == CellKind::kWideText; }

struct ColumnCells {
  CellKind kind = CellKind::kNothing;
  const std::vector<bool>* nulls = nullptr;
  const int64_t* ints = nullptr;
  const double* doubles = nullptr;
  const std::vector<bool>* bools = nullptr;
  // Texts: cell r is bytes[offsets[r], offsets[r + 1]), in the offsets of the column's width.
  const int32_t* narrow_offsets = nullptr;
  const int64_t* wide_offsets = nullptr;
  const char* bytes = nullptr;
  const char* bytes_end = nullptr;
};

void set_offsets(ColumnCells& cells, const int32_t* offsets) { cells.narrow_offsets = offsets; }
void set_offsets(ColumnCells& cells, const int64_t* offsets) { cells.wide_offsets = offsets; }

ColumnCells column_cells(const Column& column, FloatFormat float_format) {
  ColumnCells cells;
  cells.nulls = &column.null_mask();
  try {
    column.assert_type_consistency();
  } catch (const std::logic_error&) {
    // Only null cells can be written from such a column; at() reports the mismatch at the first
    // present one, before anything is written.
    const auto present = std::find(cells.nulls->begin(), cells.nulls->end(), false);
    if (present != cells.nulls->end()) column.at(static_cast<uint64_t>(present - cells.nulls->begin()));
    return cells;
  }
  switch (column.dtype()) {
    case DType::STRING:
      cells.kind = column.texts().wide() ? CellKind::kWideText : CellKind::kText;
      column.texts().visit_offsets([&cells](const auto& offsets) { set_offsets(cells, offsets.data()); });
      cells.bytes = column.texts().bytes().data();
      cells.bytes_end = cells.bytes + column.texts().byte_size();
      break;
    case DType::INT64:
      cells.kind = CellKind::kInt64;
      cells.ints = column.values<int64_t>().data();
      break;
    case DType::FLOAT64:
      cells.kind = float_format == FloatFormat::SHORTEST ? CellKind::kShortestDouble : CellKind::kDouble;
      cells.doubles = column.values<double>().data();
      break;
    case DType::BOOL:
      cells.kind = CellKind::kBool;
      cells.bools = &column.values<bool>();
      break;
    default:
      break;  // NULL_TYPE: nothing to write
  }
  return cells;
}

std::size_t cell_room(CellKind kind) {
  switch (kind) {
    case CellKind::kInt64: return kMaxInt64Chars;
    case CellKind::kDouble:
    case CellKind::kShortestDouble: return kMaxDoubleChars;
    case CellKind::kBool: return kBoolChars;
    case CellKind::kText:
    case CellKind::kWideText: return text_room(0, 1);  // plus twice the text bytes, counted per block
    default: return 0;
  }
}

// Where the quote-trigger scan of one text column stands within a block: the first trigger byte at
// or after some position not beyond the current cell, and the end of the block's bytes.
struct TextScan {
  const char* next_trigger = nullptr;
  const char* end = nullptr;
};

// Formats blocks of rows into a caller's buffer, row by row and cell by cell, each column with the
// writer of its kind. Holds views of the frame's storage; any number of threads may format at once.
class RowBlocks {
 public:
  RowBlocks(const Frame& frame, const CsvWriteConfig& config, const TextFields& texts)
      : texts_(texts), delimiter_(config.delimiter), terminator_(config.line_terminator), rows_(frame.num_rows()) {
    for (const Column& column : frame.columns()) columns_.push_back(column_cells(column, config.float_format));
    const std::size_t count = columns_.size();
    row_room_ = terminator_.size() + (count > 0 ? count - 1 : 0) + (count == 1 ? 2 : 0);
    for (const ColumnCells& cells : columns_) row_room_ += cell_room(cells.kind);
  }

  uint64_t rows() const { return rows_; }
  std::size_t columns() const { return columns_.size(); }

  // Bytes that rows [first, last) take at most, with the scratch room at the end.
  std::size_t room(uint64_t first, uint64_t last) const {
    std::size_t room = row_room_ * (last - first) + kScratchRoom;
    for (const ColumnCells& cells : columns_) {
      if (is_text(cells.kind)) room += text_room(text_bytes(cells, first, last), 0);
    }
    return room;
  }

  // Rows per block: about kBlockBytes of room each, from the average row.
  uint64_t block_rows() const {
    if (rows_ == 0) return 1;
    const std::size_t average = std::max<std::size_t>(1, (room(0, rows_) - kScratchRoom) / rows_);
    return std::max<uint64_t>(1, kBlockBytes / average);
  }

  // Writes rows [first, last) at out, which has room(first, last) bytes; returns the end. `scans`
  // is the caller's scratch, one entry per column.
  char* format(char* out, uint64_t first, uint64_t last, std::vector<TextScan>& scans) const {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const ColumnCells& cells = columns_[c];
      if (!is_text(cells.kind)) continue;
      const char* begin = cells.bytes + text_offset(cells, first);
      scans[c].end = cells.bytes + text_offset(cells, last);
      scans[c].next_trigger = texts_.triggers().find(begin, scans[c].end);
    }
    for (uint64_t row = first; row < last; ++row) out = format_row(out, row, scans);
    return out;
  }

 private:
  static std::size_t text_bytes(const ColumnCells& cells, uint64_t first, uint64_t last) {
    return static_cast<std::size_t>(text_offset(cells, last) - text_offset(cells, first));
  }

  static uint64_t text_offset(const ColumnCells& cells, uint64_t row) {
    return cells.kind == CellKind::kWideText ? static_cast<uint64_t>(cells.wide_offsets[row])
                                             : static_cast<uint64_t>(cells.narrow_offsets[row]);
  }

  char* format_row(char* out, uint64_t row, std::vector<TextScan>& scans) const {
    char* const row_start = out;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (c > 0) *out++ = delimiter_;
      out = format_cell(out, columns_[c], row, scans[c]);
    }
    // A lone empty field would make a blank line, which readers pass over: the row would be lost.
    if (columns_.size() == 1 && out == row_start) out = copy_bytes(out, "\"\"", 2);
    return copy_bytes(out, terminator_.data(), terminator_.size());
  }

  char* format_cell(char* out, const ColumnCells& cells, uint64_t row, TextScan& scan) const {
    if ((*cells.nulls)[row]) return out;
    switch (cells.kind) {
      case CellKind::kInt64: return write_int64(out, cells.ints[row]);
      case CellKind::kDouble: return write_double(out, cells.doubles[row]);
      case CellKind::kShortestDouble: return write_double_shortest(out, cells.doubles[row]);
      case CellKind::kBool: return write_bool(out, (*cells.bools)[row]);
      case CellKind::kText: return format_text(out, cells, cells.narrow_offsets, row, scan);
      case CellKind::kWideText: return format_text(out, cells, cells.wide_offsets, row, scan);
      default: return out;
    }
  }

  // The trigger scan runs over the block's bytes once, from one trigger to the next, so a cell
  // holds a trigger exactly when the next one found lies before its end.
  template <typename Offset>
  char* format_text(char* out, const ColumnCells& cells, const Offset* offsets, uint64_t row, TextScan& scan) const {
    const char* begin = cells.bytes + offsets[row];
    const std::size_t size = static_cast<std::size_t>(offsets[row + 1] - offsets[row]);
    if (scan.next_trigger < begin) scan.next_trigger = texts_.triggers().find(begin, scan.end);
    const std::string_view text(begin, size);
    const bool guarded = texts_.guards(text);
    const bool quoted = texts_.quotes(scan.next_trigger < begin + size, guarded);
    if (guarded || quoted) return texts_.write(out, text, guarded, quoted);
    if (size <= kShortText && cells.bytes_end - begin >= static_cast<std::ptrdiff_t>(kShortText)) {
      std::memcpy(out, begin, kShortText);  // one fixed-size copy; the bytes past the text are scratch
      return out + size;
    }
    return copy_bytes(out, begin, size);
  }

  const TextFields& texts_;
  const char delimiter_;
  const std::string& terminator_;
  const uint64_t rows_;
  std::vector<ColumnCells> columns_;
  std::size_t row_room_ = 0;  // room of a row without its text bytes
};

// Blocks of rows formatted by several threads and written in row order. A thread takes a free
// buffer, then the next block, formats it and hands it in; the thread that hands in the block due
// next writes it and every block after it that is ready. So no thread waits for another to finish
// a block, which matters when the machine is busy and a waiting thread is slow to wake. Two buffers
// per thread bound the memory; a thread waits only when all of them hold unwritten blocks. The first
// failure (a failed write, an exception, an interruption) stops every thread.
class OrderedBlocks {
 public:
  OrderedBlocks(const RowBlocks& rows, uint64_t block_rows, unsigned threads, OutputFile& file,
                const std::function<void(uint64_t)>& progress, InterruptCheck& check)
      : rows_(rows),
        block_rows_(block_rows),
        blocks_((rows.rows() + block_rows - 1) / block_rows),
        threads_(static_cast<unsigned>(std::min<uint64_t>(threads, blocks_))),
        file_(file),
        progress_(progress),
        check_(check),
        slots_(2 * std::size_t{threads_}) {}

  // Runs the blocks on the calling thread and up to threads - 1 more. Returns whether every block
  // was written; rethrows the interruption, else an exception of a thread.
  bool run() {
    {
      std::vector<std::thread> helpers;
      helpers.reserve(threads_ - 1);
      for (unsigned t = 1; t < threads_; ++t) {
        try {
          helpers.emplace_back([this] { work(); });
        } catch (...) {
          break;  // a thread that cannot start is not needed: the running ones take every block
        }
      }
      work();
      for (std::thread& helper : helpers) helper.join();
    }
    if (auto interruption = check_.interruption()) std::rethrow_exception(interruption);
    if (error_) std::rethrow_exception(error_);
    return written_ == blocks_;
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;  // left uninitialised: every byte written out is formatted first
    std::size_t capacity = 0;
    std::size_t size = 0;
  };

  void work() {
    try {
      std::vector<TextScan> scans(rows_.columns());
      uint64_t block;
      for (std::unique_ptr<Buffer> buffer; claim(block, buffer);) {
        check_();
        const uint64_t first = block * block_rows_;
        const uint64_t last = std::min(rows_.rows(), first + block_rows_);
        const std::size_t room = rows_.room(first, last);
        if (room > buffer->capacity) {
          buffer->bytes.reset(new char[room]);
          buffer->capacity = room;
        }
        buffer->size = static_cast<std::size_t>(rows_.format(buffer->bytes.get(), first, last, scans) -
                                                buffer->bytes.get());
        hand_in(block, std::move(buffer));
      }
    } catch (...) {
      stop(std::current_exception());
    }
  }

  // A free buffer (made while fewer than the slots exist), then the next block. Taking the buffer
  // first means every claimed block can be finished, so the block due next always arrives. A thread
  // waiting for a buffer checks for an interruption now and then, so the calling thread keeps
  // polling while a slow file holds every buffer.
  bool claim(uint64_t& block, std::unique_ptr<Buffer>& buffer) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto ready = [&] {
      return stopped_ || next_block_ == blocks_ || !free_.empty() || buffers_made_ < slots_.size();
    };
    while (!buffer_freed_.wait_for(lock, kWaitBetweenChecks, ready)) {
      lock.unlock();
      check_();
      lock.lock();
    }
    if (stopped_ || next_block_ == blocks_) return false;
    if (free_.empty()) {
      buffer = std::make_unique<Buffer>();
      ++buffers_made_;
    } else {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
    block = next_block_++;
    return true;
  }

  // Blocks not yet written each hold a buffer, so there are at most slots_.size() of them, all
  // following the one due: each has its own slot. Where the file is slower than the formatting, the
  // writing thread stays here for many blocks in a row, so it checks for an interruption before each.
  void hand_in(uint64_t block, std::unique_ptr<Buffer> buffer) {
    std::unique_lock<std::mutex> lock(lock_);
    slots_[block % slots_.size()] = std::move(buffer);
    if (writing_) return;  // the writing thread will find it
    writing_ = true;
    for (std::unique_ptr<Buffer>* due; !stopped_ && *(due = &slots_[written_ % slots_.size()]);) {
      std::unique_ptr<Buffer> current = std::move(*due);
      lock.unlock();
      check_();  // throwing leaves writing_ set, which no longer matters: work() stops every thread
      const bool written = file_.write(current->bytes.get(), current->size);
      // Only the writing thread changes written_, so it can be read without the lock.
      if (written && progress_) progress_(std::min(rows_.rows(), (written_ + 1) * block_rows_));
      lock.lock();
      free_.push_back(std::move(current));
      stopped_ = stopped_ || !written;
      written_ += written ? 1 : 0;
      buffer_freed_.notify_all();
    }
    writing_ = false;
  }

  void stop(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!error_) error_ = error;
    stopped_ = true;
    buffer_freed_.notify_all();
  }

  const RowBlocks& rows_;
  const uint64_t block_rows_;
  const uint64_t blocks_;
  const unsigned threads_;
  OutputFile& file_;
  const std::function<void(uint64_t)>& progress_;
  InterruptCheck& check_;
  std::mutex lock_;
  std::condition_variable buffer_freed_;
  std::vector<std::unique_ptr<Buffer>> slots_;  // formatted blocks by block number modulo their count
  std::vector<std::unique_ptr<Buffer>> free_;
  std::size_t buffers_made_ = 0;
  uint64_t next_block_ = 0;  // the next block to claim
  uint64_t written_ = 0;     // blocks written, so also the one due next
  bool writing_ = false;     // a thread is writing the due blocks
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace

CsvWriter::CsvWriter(CsvWriteConfig config)
    : config_(std::move(config)), triggers_(config_.delimiter), compression_(compression_from_name(config_.compression)) {}

std::string CsvWriter::quote_field(const std::string& text) const {
  std::string out(text_room(text.size(), 1), '\0');
  out.resize(static_cast<std::size_t>(TextFields(config_, triggers_).write_scanned(out.data(), text, false) - out.data()));
  return out;
}

std::string CsvWriter::escape_formula_field(const std::string& text) const {
  return TextFields(config_, triggers_).guards(text) ? "'" + text : text;
}

std::string CsvWriter::cell_to_string(const Frame& frame, uint64_t row, uint64_t col) const {
  const Column& column = frame.column(col);
  if (column.is_null(row)) return std::string();
  const CellValue value = column.at(row);
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string out(text_room(text->size(), 1), '\0');
    out.resize(static_cast<std::size_t>(TextFields(config_, triggers_).write_scanned(out.data(), *text, true) - out.data()));
    return out;
  }
  char buffer[kDoubleRoom];
  char* end = buffer;
  if (const auto* i = std::get_if<int64_t>(&value)) end = write_int64(buffer, *i);
  if (const auto* d = std::get_if<double>(&value)) {
    end = config_.float_format == FloatFormat::SHORTEST ? write_double_shortest(buffer, *d) : write_double(buffer, *d);
  }
  if (const auto* b = std::get_if<bool>(&value)) end = write_bool(buffer, *b);
  return std::string(buffer, end);
}

std::string CsvWriter::header_line(const Frame& frame) const {
  const TextFields texts(config_, triggers_);
  const std::vector<std::string> names = frame.column_names();
  std::size_t room = config_.line_terminator.size() + names.size();
  for (const std::string& name : names) room += text_room(name.size(), 1);
  std::string line(room, '\0');
  char* out = line.data();
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (c > 0) *out++ = config_.delimiter;
    out = texts.write_scanned(out, names[c], false);
  }
  out = copy_bytes(out, config_.line_terminator.data(), config_.line_terminator.size());
  line.resize(static_cast<std::size_t>(out - line.data()));
  return line;
}

void CsvWriter::write(const Frame& frame, const std::string& path, const std::function<void(uint64_t)>& progress,
                      const InterruptPoll& poll) const {
  InterruptCheck check(poll);
  OutputFile file(path, compression_);
  const TextFields texts(config_, triggers_);
  const RowBlocks rows(frame, config_, texts);
  const std::string header = config_.write_header ? header_line(frame) : std::string();
  bool written = file.write(header.data(), header.size());
  if (written && rows.rows() > 0) {
    OrderedBlocks blocks(rows, config_.block_rows != 0 ? config_.block_rows : rows.block_rows(),
                         resolve_thread_count(config_.threads), file, progress, check);
    written = blocks.run();
  }
  if (!written) throw CsvFileError("Failed to write CSV file: " + path, CsvErrorFacts::of_path(path));
  file.commit();
}

}  // namespace tulmo
