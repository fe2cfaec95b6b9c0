#include "csv/tokenizer.h"

#include <cstring>
#include <stdexcept>

#include "csv/csv_error.h"
#include "csv/utf8.h"

#include "core/byte_block.h"

namespace tulmo {

uint64_t next_line_start(const std::string& path, uint64_t offset, const InterruptPoll& poll) {
  return next_line_start(InputFile(path), offset, poll);
}

namespace {

// Offset of the first line feed, carriage return, quote or NUL in [p, p + n), or n. The buffer
// holds kPadding readable bytes past p + n, so the last block is loaded whole and masked.
// Sets high_bits when a scanned block held a byte of 0x80 or above (possibly past the hit).
std::size_t find_structural(const char* p, std::size_t n, bool& high_bits) {
  for (std::size_t i = 0; i < n; i += ByteBlock::kSize) {
    const ByteBlock chunk = ByteBlock::load(p + i);
    high_bits |= chunk.high_bits() != 0;
    unsigned mask = chunk.equal('\n') | chunk.equal('\r') | chunk.equal('"') | chunk.equal('\0');
    if (mask) {
      std::size_t hit = i + static_cast<std::size_t>(__builtin_ctz(mask));
      return hit < n ? hit : n;
    }
  }
  return n;
}

[[noreturn]] void fail_nul() {
  throw CsvError("CSV input contains NUL bytes and appears to be binary or corrupted", {});
}

}  // namespace

CsvLineReader::CsvLineReader(std::istream& stream, char delimiter, uint64_t start_offset)
    : CsvLineReader(std::make_unique<StreamByteSource>(stream), nullptr, delimiter, start_offset) {}

CsvLineReader::CsvLineReader(ByteSource& source, char delimiter, uint64_t start_offset)
    : CsvLineReader(nullptr, &source, delimiter, start_offset) {}

CsvLineReader::CsvLineReader(std::unique_ptr<ByteSource> owned, ByteSource* source, char delimiter,
                             uint64_t start_offset)
    : owned_(std::move(owned)),
      source_(source ? *source : *owned_),
      buffer_(4 * kBlockSize + kPadding),
      buffer_offset_(start_offset),
      delimiter_(delimiter),
      delimiter_opens_fields_(delimiter != '"' && delimiter != '\r' && delimiter != '\n') {}

bool CsvLineReader::refill() {
  if (exhausted_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    buffer_offset_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity() - end_ < kBlockSize) buffer_.resize(2 * capacity() + kPadding);
  const std::size_t got = source_.read(buffer_.data() + end_, capacity() - end_);
  end_ += got;
  if (got == 0) exhausted_ = true;
  return got > 0;
}

bool CsvLineReader::has_byte(std::size_t offset) {
  while (begin_ + offset >= end_) {
    if (!refill()) return false;
  }
  return true;
}

bool CsvLineReader::next_record(std::string_view& record, uint64_t& line_counter, bool strip_bom) {
  const uint64_t start_line = line_counter;
  // A record that was only a mark is still a (blank) record.
  bool started = false;
  if (strip_bom && has_byte(2) && std::memcmp(buffer_.data() + begin_, "\xEF\xBB\xBF", 3) == 0) {
    begin_ += 3;
    started = true;
  }
  bool in_quotes = false;
  last_record_ascii_ = false;
  bool high_bits = false;
  std::size_t scan = 0;  // offset from begin_ of the next byte to examine
  while (true) {
    std::size_t available = end_ - begin_;
    std::size_t hit = scan + find_structural(buffer_.data() + begin_ + scan, available - scan, high_bits);
    if (hit == available) {
      scan = available;
      if (refill()) continue;
      // End of input: the rest, if any, is the last record.
      if (available == 0 && !started) return false;
      if (in_quotes) {
        throw CsvError("Unterminated quoted field starting at line " + std::to_string(start_line + 1),
                       CsvErrorFacts::of_line(start_line + 1));
      }
      record = std::string_view(buffer_.data() + begin_, available);
      last_record_ascii_ = !high_bits;
      begin_ = end_;
      ++line_counter;
      return true;
    }
    const char* window = buffer_.data() + begin_;
    const char c = window[hit];
    if (c == '\0') fail_nul();
    if (c == '"') {
      if (in_quotes) {
        // A doubled quote is literal content; a single one closes the section.
        if (has_byte(hit + 1) && buffer_[begin_ + hit + 1] == '"') {
          scan = hit + 2;
          continue;
        }
        in_quotes = false;
      } else if (hit == 0 || (delimiter_opens_fields_ && window[hit - 1] == delimiter_)) {
        in_quotes = true;
      }
      scan = hit + 1;
      continue;
    }
    // A line break: "\r\n" counts once, also when a block boundary splits it.
    std::size_t after = hit + 1;
    if (c == '\r' && has_byte(after) && buffer_[begin_ + after] == '\n') ++after;
    ++line_counter;
    if (in_quotes) {
      scan = after;
      continue;
    }
    record = std::string_view(buffer_.data() + begin_, hit);
    last_record_ascii_ = !high_bits;
    begin_ += after;
    return true;
  }
}

bool CsvLineReader::read_record(std::string& record, uint64_t& line_counter) {
  std::string_view view;
  if (!next_record(view, line_counter)) {
    record.clear();
    return false;
  }
  record.assign(view);
  return true;
}

RecordSource::RecordSource(const InputFile& input, char delimiter, SourcePosition start)
    : bytes_(input.open(start.offset)),
      lines_(*bytes_, delimiter, start.offset),
      records_(start.records),
      physical_lines_(start.lines),
      ascii_delimiter_(static_cast<unsigned char>(delimiter) < 0x80) {}

bool RecordSource::next(std::string_view& record, bool strip_bom) {
  record_line_ = physical_lines_ + 1;
  if (!lines_.next_record(record, physical_lines_, strip_bom)) return false;
  ++records_;
  return true;
}

bool RecordSource::next_non_blank(std::string_view& record) {
  while (next(record)) {
    if (!record.empty()) return true;
  }
  return false;
}

bool RecordSource::last_record_valid_utf8(std::string_view record) const {
  return lines_.last_record_ascii() || (ascii_delimiter_ && is_valid_utf8(record));
}

std::exception_ptr naming_record(const RecordSource& source, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CsvEncodingError& caught) {
    CsvEncodingError named = caught;
    named.set_record_if_unknown(source.record_number(), source.record_line());
    return std::make_exception_ptr(named);
  } catch (...) {
    return error;
  }
}

}  // namespace tulmo
