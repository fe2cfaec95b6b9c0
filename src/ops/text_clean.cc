#include "ops/text_clean.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/text_format.h"
#include "core/text_rules.h"
#include "ops/column_build.h"

namespace tulmo {

namespace {

using ColumnRewrite = Column (*)(const Column&, InterruptCheck&);

// Replaces the selected STRING columns by their rewritten cells; every other column is shared.
Frame rewrite_text_columns(const Frame& frame, const std::vector<bool>& selected, ColumnRewrite rewrite,
                           InterruptCheck& check) {
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (std::size_t i = 0; i < frame.num_cols(); ++i) {
    const Column& source = frame.column(i);
    columns.push_back(selected[i] && source.dtype() == DType::STRING ? rewrite(source, check) : source.clone());
  }
  return Frame(std::move(columns));
}

// The whitespace bytes of an 8-byte word as the high bit of each byte: space, or 0x09 to 0x0D,
// and never a byte of 0x80 or above. Each byte's high bit is cleared first, so the additions below
// cannot carry into the next byte.
inline uint64_t whitespace_bits(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t low = word & ~kHigh;
  const uint64_t at_least_9 = low + kOnes * (0x80 - 0x09);
  const uint64_t at_least_14 = low + kOnes * (0x80 - 0x0E);
  const uint64_t not_space = (low ^ (kOnes * 0x20)) + kOnes * 0x7F;
  return ((at_least_9 & ~at_least_14) | ~not_space) & ~word & kHigh;
}

inline uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bytes [begin, end) of `bytes` (whose whole length is size) without leading and trailing
// whitespace. Words of 8 bytes are tested at once where they lie inside the buffer (bytes of a
// neighbouring cell may be read but never count), so a pad costs no branch per byte.
std::string_view trimmed(const char* bytes, uint64_t size, uint64_t begin, uint64_t end) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    while (begin < end && begin + 8 <= size) {
      const uint64_t kept = ~whitespace_bits(load_word(bytes + begin)) & kHigh;
      const uint64_t skip = kept == 0 ? 8 : static_cast<uint64_t>(__builtin_ctzll(kept)) / 8;
      begin += std::min(skip, end - begin);
      if (skip < 8) break;
    }
    while (end > begin && end >= 8) {
      const uint64_t kept = ~whitespace_bits(load_word(bytes + end - 8)) & kHigh;
      const uint64_t skip = kept == 0 ? 8 : static_cast<uint64_t>(__builtin_clzll(kept)) / 8;
      end -= std::min(skip, end - begin);
      if (skip < 8) break;
    }
  }
  return trim_whitespace(std::string_view(bytes + begin, end - begin));
}

// Whether some present cell starts or ends with whitespace: only then is there anything to trim.
bool has_padding(const PackedTexts& texts, const std::vector<bool>& mask, InterruptCheck& check) {
  const char* bytes = texts.bytes().data();
  return texts.visit_offsets([&](const auto& offsets) {
    for (std::size_t r = 0; r < texts.size(); ++r) {
      check.at_row(r);
      const int64_t begin = offsets[r], end = offsets[r + 1];
      if (end > begin && !mask[r] &&
          (is_whitespace(static_cast<unsigned char>(bytes[begin])) ||
           is_whitespace(static_cast<unsigned char>(bytes[end - 1])))) {
        return true;
      }
    }
    return false;
  });
}

// Trimming only shortens cells, so the source's byte count bounds the result's. A column with
// nothing to trim is shared as it is. The trimmed views of a block of rows (null rows empty) are
// collected first, then appended in one step.
Column stripped(const Column& source, InterruptCheck& check) {
  constexpr uint64_t kBlockRows = 4096;
  const PackedTexts& texts = source.texts();
  const std::vector<bool>& mask = source.null_mask();
  if (!has_padding(texts, mask, check)) return source.clone();
  PackedTexts out;
  out.reserve(texts.size(), texts.byte_size());
  std::vector<std::string_view> cells;
  cells.reserve(kBlockRows);
  texts.visit_offsets([&](const auto& offsets) {
    for (uint64_t begin = 0; begin < texts.size(); begin += kBlockRows) {
      const uint64_t end = std::min(begin + kBlockRows, texts.size());
      check.at_row(begin);
      cells.clear();
      for (uint64_t r = begin; r < end; ++r) {
        cells.push_back(mask[r] ? std::string_view()
                                : trimmed(texts.bytes().data(), texts.byte_size(), static_cast<uint64_t>(offsets[r]),
                                          static_cast<uint64_t>(offsets[r + 1])));
      }
      out.append_views(cells);
    }
  });
  return Column(source.name(), std::move(out), mask);
}

// Branch-free byte maps so the compiler can run them over many bytes at once.
inline char shifted_if_in(char c, char first, char delta) {
  const unsigned char offset = static_cast<unsigned char>(c - first);
  return static_cast<char>(c + (offset < 26 ? delta : 0));
}
inline char lower_byte(char c) { return shifted_if_in(c, 'A', 'a' - 'A'); }
inline char upper_byte(char c) { return shifted_if_in(c, 'a', 'A' - 'a'); }

void lower_bytes(char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = lower_byte(bytes[i]);
}

void upper_bytes(char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = upper_byte(bytes[i]);
}

bool is_ascii_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
bool starts_word_after(unsigned char b) {
  return is_whitespace(b) || b == '-' || b == '.' || b == '/' || b == '_';
}

// One cell: word-initial ASCII letters upper, other ASCII letters lower. Digits and ASCII
// punctuation at a word start leave it pending ("1st" gives "1St"); a byte of 0x80 or above ends it.
void title_bytes(char* bytes, std::size_t n) {
  bool at_word_start = true;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    const unsigned char b = static_cast<unsigned char>(c);
    if (starts_word_after(b)) {
      at_word_start = true;
    } else if (at_word_start && is_ascii_letter(b)) {
      bytes[i] = upper_byte(c);
      at_word_start = false;
    } else {
      bytes[i] = lower_byte(c);
      at_word_start = at_word_start && b < 0x80;
    }
  }
}

// Rewrites n bytes in place.
using ByteMap = void (*)(char* bytes, std::size_t n);

// Appends rows [begin, end) of `texts` to `out`, null rows (set in mask) as empty cells: each run of
// present rows is one copy of its bytes and offsets. begin is a multiple of 64.
void append_present(PackedTexts& out, const PackedTexts& texts, const std::vector<bool>& mask, uint64_t begin,
                    uint64_t end) {
  uint64_t run = begin;
  for_each_set_in(mask, begin, end, [&](std::size_t r) {
    out.append_range(texts, run, r);
    out.push_empty();
    run = r + 1;
  });
  out.append_range(texts, run, end);
}

// Case changes keep every cell's length: a block of cells is copied, then its bytes are mapped in
// place while they are still in cache. Lower and upper case treat every byte alike, so one run covers
// the block; title case starts afresh in every cell.
template <ByteMap kMap, bool kPerCell>
Column case_mapped(const Column& source, InterruptCheck& check) {
  constexpr uint64_t kBlockRows = 4096;
  const PackedTexts& texts = source.texts();
  const std::vector<bool>& mask = source.null_mask();
  PackedTexts out;
  out.reserve(texts.size(), texts.byte_size());
  for (uint64_t begin = 0; begin < texts.size(); begin += kBlockRows) {
    const uint64_t end = std::min(begin + kBlockRows, texts.size());
    check.at_row(begin);
    const uint64_t first_byte = out.byte_size();
    append_present(out, texts, mask, begin, end);
    char* bytes = out.mutable_bytes();
    if constexpr (kPerCell) {
      out.visit_offsets([&](const auto& offsets) {
        for (uint64_t r = begin; r < end; ++r) {
          kMap(bytes + offsets[r], static_cast<std::size_t>(offsets[r + 1] - offsets[r]));
        }
      });
    } else {
      kMap(bytes + first_byte, static_cast<std::size_t>(out.byte_size() - first_byte));
    }
  }
  return Column(source.name(), std::move(out), mask);
}

ColumnRewrite case_rewrite(const std::string& case_type) {
  if (case_type == "lower") return case_mapped<lower_bytes, false>;
  if (case_type == "upper") return case_mapped<upper_bytes, false>;
  if (case_type == "title") return case_mapped<title_bytes, true>;
  throw std::invalid_argument("case must be 'lower', 'upper', or 'title'");
}

// Cell renderings of combine_columns.
void append_rendered(std::string& out, int64_t v) { append_int64(out, v); }
void append_rendered(std::string& out, bool v) { out += v ? "True" : "False"; }
// "%.17g", with ".0" added when the text shows no point, exponent, nan or inf.
void append_rendered(std::string& out, double v) {
  const std::size_t start = out.size();
  append_general17(out, v);
  if (out.find_first_of(".eEni", start) == std::string::npos) out += ".0";
}

// A non-text column's cells rendered as texts, column at a time; null rows get the empty text.
template <typename Values>
PackedTexts rendered_texts(const Values& values, const std::vector<bool>& mask, InterruptCheck& check) {
  PackedTexts texts;
  texts.reserve(values.size(), 0);
  std::string cell;
  for (std::size_t r = 0; r < values.size(); ++r) {
    check.at_row(r);
    if (mask[r]) {
      texts.push_empty();
      continue;
    }
    cell.clear();
    append_rendered(cell, static_cast<typename Values::value_type>(values[r]));
    texts.push_back(cell);
  }
  return texts;
}

// One listed column as texts: a STRING column's own, any other rendered into `rendered`.
// A NULL_TYPE column contributes no text (nullptr).
const PackedTexts* part_texts(const Column& column, PackedTexts& rendered, InterruptCheck& check) {
  return visit_storage(column, [&](const auto& values) -> const PackedTexts* {
    using Storage = std::decay_t<decltype(values)>;
    if constexpr (is_null_storage<Storage>) {
      return nullptr;
    } else if constexpr (std::is_same_v<Storage, PackedTexts>) {
      return &values;
    } else {
      rendered = rendered_texts(values, column.null_mask(), check);
      return &rendered;
    }
  });
}

// The joined column: each row's parts and separators are assembled in one reused buffer and
// appended once; a row whose listed cells are all null is null.
Column joined_column(const Frame& frame, const std::vector<std::size_t>& positions, const std::string& separator,
                     const std::string& output_column, InterruptCheck& check) {
  std::vector<PackedTexts> rendered(positions.size());
  std::vector<const PackedTexts*> parts;
  std::vector<const std::vector<bool>*> masks;
  uint64_t bytes = 0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const Column& column = frame.column(positions[k]);
    parts.push_back(part_texts(column, rendered[k], check));
    masks.push_back(&column.null_mask());
    if (parts.back() != nullptr) bytes += parts.back()->byte_size();
  }
  const uint64_t num_rows = frame.num_rows();
  if (!parts.empty()) bytes += (parts.size() - 1) * separator.size() * num_rows;
  PackedTexts texts;
  texts.reserve(num_rows, bytes);
  std::vector<bool> mask(num_rows, false);
  std::string row;
  for (uint64_t r = 0; r < num_rows; ++r) {
    check.at_row(r);
    row.clear();
    bool any_present = false;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) row += separator;
      if (parts[k] != nullptr && !(*masks[k])[r]) {
        row += (*parts[k])[r];
        any_present = true;
      }
    }
    if (any_present) {
      texts.push_back(row);
    } else {
      texts.push_empty();
      mask[r] = true;
    }
  }
  return Column(output_column, std::move(texts), std::move(mask));
}

}  // namespace

Frame strip_whitespace(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                       const InterruptPoll& poll) {
  InterruptCheck check(poll);
  return rewrite_text_columns(frame, selected_columns(frame, subset), stripped, check);
}

Frame normalize_case(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                     const std::string& case_type, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<bool> selected = selected_columns(frame, subset);
  return rewrite_text_columns(frame, selected, case_rewrite(case_type), check);
}

Frame combine_columns(const Frame& frame, const std::vector<std::string>& subset, const std::string& separator,
                      const std::string& output_column, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  const std::vector<std::size_t> positions = resolve_columns(frame, subset);
  Column joined = joined_column(frame, positions, separator, output_column, check);
  std::vector<Column> columns;
  columns.reserve(frame.num_cols() + 1);
  for (const Column& column : frame.columns()) columns.push_back(column.clone());
  columns.push_back(std::move(joined));
  return Frame(frame.num_rows(), std::move(columns));
}

}  // namespace tulmo
