#include "csv/tokenizer.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <emmintrin.h>

namespace tulmo {

std::ifstream open_input_file(const std::string& path) {
  std::error_code ec;
  std::ifstream file;
  if (!std::filesystem::is_directory(path, ec)) file.open(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("Cannot open file: " + path);
  return file;
}

namespace {

// Offset of the first line feed, carriage return, quote or NUL in [p, p + n), or n.
std::size_t find_structural(const char* p, std::size_t n) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i nul = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)),
                                _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, nul)));
    int mask = _mm_movemask_epi8(hits);
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < n; ++i) {
    char c = p[i];
    if (c == '\n' || c == '\r' || c == '"' || c == '\0') return i;
  }
  return n;
}

[[noreturn]] void fail_nul() {
  throw std::runtime_error("CSV input contains NUL bytes and appears to be binary or corrupted");
}

}  // namespace

CsvLineReader::CsvLineReader(std::istream& stream, char delimiter)
    : stream_(stream),
      buffer_(4 * kBlockSize),
      delimiter_(delimiter),
      delimiter_opens_fields_(delimiter != '"' && delimiter != '\r' && delimiter != '\n') {}

bool CsvLineReader::refill() {
  if (exhausted_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kBlockSize) buffer_.resize(2 * buffer_.size());
  stream_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
  const auto got = static_cast<std::size_t>(stream_.gcount());
  end_ += got;
  if (got == 0) exhausted_ = true;  // a short or failed read ends the input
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
  std::size_t scan = 0;  // offset from begin_ of the next byte to examine
  while (true) {
    std::size_t available = end_ - begin_;
    std::size_t hit = scan + find_structural(buffer_.data() + begin_ + scan, available - scan);
    if (hit == available) {
      scan = available;
      if (refill()) continue;
      // End of input: the rest, if any, is the last record.
      if (available == 0 && !started) return false;
      if (in_quotes) {
        throw std::runtime_error("Unterminated quoted field starting at line " +
                                 std::to_string(start_line + 1));
      }
      record = std::string_view(buffer_.data() + begin_, available);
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

RecordSource::RecordSource(const std::string& path, char delimiter)
    : file_(open_input_file(path)), lines_(file_, delimiter) {}

bool RecordSource::next(std::string_view& record, bool strip_bom) {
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

}  // namespace tulmo
