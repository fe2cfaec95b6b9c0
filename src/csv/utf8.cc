#include "csv/utf8.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/byte_block.h"
#include "csv/csv_error.h"

namespace tulmo {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at p (0 when the byte at p is offending).
std::size_t sequence_length(const unsigned char* p, std::size_t available) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return length;
}

// Bit k set when byte i + k is 0x80 or above, for the up to 16 bytes from i on. A short tail is
// read as the last 16 bytes of the text, shifted, so that no load reaches past it.
unsigned high_bits_from(const unsigned char* p, std::size_t i, std::size_t n) {
  const auto* text = reinterpret_cast<const char*>(p);
  if (i + 16 <= n) return ByteBlock::load(text + i).high_bits();
  if (n >= 16) return ByteBlock::load(text + n - 16).high_bits() >> (16 - (n - i));
  char tail[16] = {};
  std::memcpy(tail, text + i, n - i);
  return ByteBlock::load(tail).high_bits();
}

// Index of the first offending byte, or n when the text is well formed. Blocks of ASCII are
// skipped whole; a run of multi-byte sequences (an accented word) is checked in one go.
std::size_t first_offending(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned high = high_bits_from(p, i, n);
    if (high == 0) {
      i += 16;
      continue;
    }
    i += static_cast<std::size_t>(__builtin_ctz(high));
    do {
      const std::size_t length = sequence_length(p + i, n - i);
      if (length == 0) return i;
      i += length;
    } while (i < n && p[i] >= 0x80);
  }
  return n;
}

// One block of text checked for UTF-8: the continuation bytes its lead bytes expect of the bytes
// after them must be exactly the continuation bytes there. Bit i of a mask stands for byte i of the
// block; bits from 16 on fall in the next block.
class Utf8Blocks {
 public:
  // Checks the block whose masks are taken `shift` bits down (a text's tail read as its last 16 bytes).
  void check(const ByteBlock& block, unsigned shift) {
    const uint32_t high = block.high_bits() >> shift;
    const uint32_t continuations = block.in_range(0x80, 0xBF) >> shift;
    uint32_t expected = (high & ~continuations) << 1;  // two-byte leads, unless rare bytes say otherwise
    const uint32_t rare = (block.in_range(0xE0, 0xFF) | block.in_range(0xC0, 0xC1)) >> shift;
    if ((rare | carried_rules_) != 0) expected = check_rare(block, shift, high & ~continuations, continuations);
    errors_ |= ((expected | carried_) & 0xFFFFu) ^ continuations;
    carried_ = expected >> 16;
  }
  bool well_formed() const { return errors_ == 0 && carried_ == 0; }

 private:
  // Blocks with three- and four-byte leads or bytes that never occur: the continuations expected,
  // and the rules on the byte after E0, ED, F0 and F4 (no overlong form, surrogate or code point
  // past U+10FFFF).
  uint32_t check_rare(const ByteBlock& block, unsigned shift, uint32_t leads, uint32_t continuations) {
    const uint32_t lead3 = block.in_range(0xE0, 0xEF) >> shift;
    const uint32_t lead4 = block.in_range(0xF0, 0xF4) >> shift;
    errors_ |= (block.in_range(0xC0, 0xC1) | block.in_range(0xF5, 0xFF)) >> shift;
    const uint32_t after_e0 = (block.equal('\xE0') >> shift) << 1 | (carried_rules_ & 1);
    const uint32_t after_ed = (block.equal('\xED') >> shift) << 1 | (carried_rules_ >> 1 & 1);
    const uint32_t after_f0 = (block.equal('\xF0') >> shift) << 1 | (carried_rules_ >> 2 & 1);
    const uint32_t after_f4 = (block.equal('\xF4') >> shift) << 1 | (carried_rules_ >> 3 & 1);
    const uint32_t below_a0 = block.in_range(0x80, 0x9F) >> shift, below_90 = block.in_range(0x80, 0x8F) >> shift;
    errors_ |= (after_e0 & below_a0) | (after_ed & continuations & ~below_a0);
    errors_ |= (after_f0 & below_90) | (after_f4 & continuations & ~below_90);
    errors_ &= 0xFFFFu;
    carried_rules_ = (after_e0 >> 16) | (after_ed >> 16) << 1 | (after_f0 >> 16) << 2 | (after_f4 >> 16) << 3;
    return leads << 1 | (lead3 | lead4) << 2 | lead4 << 3;
  }

  uint32_t carried_ = 0;        // continuations the previous block expects of this one
  uint32_t carried_rules_ = 0;  // the previous block ended in E0, ED, F0 or F4 (bits 0 to 3)
  uint32_t errors_ = 0;
};

// Whether the text is well-formed UTF-8, checked 16 bytes at a time with no branch on the bytes
// but for the rare ones.
bool well_formed_blocks(const unsigned char* p, std::size_t n) {
  const char* text = reinterpret_cast<const char*>(p);
  Utf8Blocks blocks;
  std::size_t i = 0;
  // Blocks of ASCII before the first other byte leave the check as it starts: they are passed over.
  while (i + ByteBlock::kSize <= n && ByteBlock::load(text + i).high_bits() == 0) i += ByteBlock::kSize;
  for (; i + ByteBlock::kSize <= n; i += ByteBlock::kSize) blocks.check(ByteBlock::load(text + i), 0);
  if (i < n && n >= ByteBlock::kSize) {
    blocks.check(ByteBlock::load(text + n - ByteBlock::kSize), static_cast<unsigned>(ByteBlock::kSize - (n - i)));
  } else if (i < n) {
    char tail[ByteBlock::kSize] = {};
    std::memcpy(tail, text + i, n - i);
    blocks.check(ByteBlock::load(tail), 0);
  }
  return blocks.well_formed();
}

[[noreturn]] void fail_invalid() { throw CsvEncodingError("Invalid UTF-8 sequence encountered", {}); }

// Writes the repair of text (from its first offending byte on) into out.
void repair_into(const unsigned char* p, std::size_t n, std::size_t first_bad, Utf8Policy policy,
                 std::string& out) {
  out.assign(reinterpret_cast<const char*>(p), first_bad);
  std::size_t i = first_bad;
  while (i < n) {
    std::size_t length = sequence_length(p + i, n - i);
    if (length == 0) {
      if (policy == Utf8Policy::STRICT) fail_invalid();
      if (policy == Utf8Policy::REPLACE) out.append(kReplacement, 3);
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), length);
    i += length;
  }
}

}  // namespace

Utf8Policy utf8_policy_from_name(const std::string& encoding_errors) {
  if (encoding_errors == "strict") return Utf8Policy::STRICT;
  if (encoding_errors == "replace") return Utf8Policy::REPLACE;
  return Utf8Policy::DROP;
}

bool is_ascii(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); i += 16) {
    if (high_bits_from(p, i, text.size()) != 0) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  return well_formed_blocks(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string_view check_utf8(std::string_view text, Utf8Policy policy, std::string& repaired) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (well_formed_blocks(p, text.size())) return text;
  const std::size_t bad = first_offending(p, text.size());
  if (policy == Utf8Policy::STRICT) fail_invalid();
  repair_into(p, text.size(), bad, policy, repaired);
  return repaired;
}

std::string validate_utf8(std::string_view text, const std::string& encoding_errors) {
  std::string repaired;
  return std::string(check_utf8(text, utf8_policy_from_name(encoding_errors), repaired));
}

void strip_utf8_bom(std::string& record) {
  if (record.size() >= 3 && record.compare(0, 3, "\xEF\xBB\xBF") == 0) record.erase(0, 3);
}

std::string_view strip_utf8_bom(std::string_view record) {
  if (record.size() >= 3 && record.substr(0, 3) == "\xEF\xBB\xBF") record.remove_prefix(3);
  return record;
}

}  // namespace tulmo
