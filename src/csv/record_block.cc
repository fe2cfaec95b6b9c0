#include "csv/record_block.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "core/byte_block.h"
#include "csv/tokenizer.h"

namespace tulmo {

namespace {

bool views_into(std::string_view field, std::string_view text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(field.data());
  return at >= begin && at + field.size() <= begin + text.size();
}

}  // namespace

bool RecordBlock::make_room(std::size_t bytes) {
  if (used_ + bytes + kPadding > bytes_.size()) {
    if (rows_ > 0) return false;
    bytes_.resize(bytes + kPadding);
  }
  const std::size_t cells = (rows_ + 1) * columns_ + kScanBytes;  // see add_plain
  if (cells > cells_.size()) cells_.resize(std::max(cells, 2 * cells_.size()));
  return true;
}

bool RecordBlock::add(std::string_view record, const std::vector<std::string_view>& fields,
                      std::string_view unescaped) {
  const bool unquoted = !unescaped.empty() && std::any_of(fields.begin(), fields.end(), [&](std::string_view field) {
    return views_into(field, unescaped);
  });
  const std::size_t bytes = record.size() + (unquoted ? unescaped.size() : 0);
  if (!make_room(bytes)) return false;
  char* const record_copy = bytes_.data() + used_;
  char* const unescaped_copy = record_copy + record.size();
  if (!record.empty()) std::memcpy(record_copy, record.data(), record.size());
  if (unquoted) std::memcpy(unescaped_copy, unescaped.data(), unescaped.size());
  used_ += bytes;
  std::string_view* cell = cells_.data() + rows_ * columns_;
  for (const std::string_view field : fields) {
    if (views_into(field, record)) {
      *cell++ = std::string_view(record_copy + (field.data() - record.data()), field.size());
    } else if (unquoted && views_into(field, unescaped)) {
      *cell++ = std::string_view(unescaped_copy + (field.data() - unescaped.data()), field.size());
    } else {
      *cell++ = field;
    }
  }
  ++rows_;
  return true;
}

static_assert(CsvLineReader::kPadding >= RecordBlock::kScanBytes, "records are scanned in whole blocks");

RecordBlock::Plain RecordBlock::add_plain(std::string_view record, char delimiter) {
  const std::size_t n = record.size();
  if (!make_room(n)) return Plain::FULL;
  char* copy = bytes_.data() + used_;
  std::string_view* cell = cells_.data() + rows_ * columns_;
  std::string_view* const last_cell = cell + columns_ - 1;
  std::size_t field_start = 0;
  // 64 bytes at a time, copied as they are scanned: a record's delimiters are found in one or two
  // loops over a 64-bit mask rather than a loop per 16 bytes, whose ends the branch predictor
  // misses. The bytes copied past the record land in the padding.
  for (std::size_t i = 0; i < n; i += kScanBytes) {
    uint64_t delimiters = 0, stops = 0;
    for (unsigned part = 0; part < kScanBytes / ByteBlock::kSize; ++part) {
      const std::size_t at = i + part * ByteBlock::kSize;
      const ByteBlock chunk = ByteBlock::load(record.data() + at);
      chunk.store(copy + at);
      delimiters |= uint64_t{chunk.equal(delimiter)} << (part * ByteBlock::kSize);
      stops |= uint64_t{chunk.equal('"') | chunk.equal('\r')} << (part * ByteBlock::kSize);
    }
    const uint64_t valid = n - i >= kScanBytes ? ~uint64_t{0} : (uint64_t{1} << (n - i)) - 1;
    if (stops & valid) return Plain::NOT_PLAIN;
    // The cells have room for a step's delimiters past the record's own: too many are counted once
    // per step rather than tested once per delimiter.
    for (uint64_t mask = delimiters & valid; mask != 0; mask &= mask - 1) {
      const std::size_t end = i + static_cast<std::size_t>(__builtin_ctzll(mask));
      *cell++ = std::string_view(copy + field_start, end - field_start);
      field_start = end + 1;
    }
    if (cell > last_cell) return Plain::NOT_PLAIN;  // more fields than the block's
  }
  if (cell != last_cell) return Plain::NOT_PLAIN;  // fewer fields
  *cell = std::string_view(copy + field_start, n - field_start);
  used_ += n;
  ++rows_;
  return Plain::ADDED;
}

void RecordBlock::clear() {
  rows_ = 0;
  used_ = 0;
}

}  // namespace tulmo
