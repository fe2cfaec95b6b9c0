#include "python/arrow_bits.h"

#include <algorithm>
#include <cstring>

namespace tulmo::python {

namespace {

// libstdc++ keeps a vector<bool> as 64-bit words with entry i at bit i % 64 of word i / 64, which
// on a little-endian machine is the Arrow bitmap layout.
#if defined(__GLIBCXX__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordBits = true;
const uint64_t* words_of(const std::vector<bool>& bits) { return bits.begin()._M_p; }
uint64_t* words_of(std::vector<bool>& bits) { return bits.begin()._M_p; }
#else
constexpr bool kWordBits = false;
const uint64_t* words_of(const std::vector<bool>&) { return nullptr; }
uint64_t* words_of(std::vector<bool>&) { return nullptr; }
#endif

bool bit_at(const uint8_t* bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

// Up to 64 bits of a bitmap from bit `position`, in the low bits of the result (higher bits are
// whatever follows). Reads no byte past the last one holding a requested bit.
uint64_t load_bits(const uint8_t* bitmap, int64_t position, int64_t count) {
  const uint8_t* bytes = bitmap + position / 8;
  const int shift = static_cast<int>(position % 8);
  const auto needed = static_cast<std::size_t>((shift + count + 7) / 8);
  uint64_t low = 0;
  std::memcpy(&low, bytes, std::min<std::size_t>(needed, 8));
  uint64_t value = low >> shift;
  if (needed > 8) value |= static_cast<uint64_t>(bytes[8]) << (64 - shift);
  return value;
}

uint64_t low_bits(int64_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// ORs the bits of a bitmap (inverted when `invert`) into vector entries first .. first + count - 1.
void or_bits(std::vector<bool>& out, uint64_t first, const uint8_t* bitmap, int64_t offset, int64_t count,
             bool invert) {
  if constexpr (kWordBits) {
    uint64_t* words = words_of(out);
    for (int64_t i = 0; i < count; i += 64) {
      const int64_t n = std::min<int64_t>(64, count - i);
      uint64_t chunk = load_bits(bitmap, offset + i, n);
      chunk = (invert ? ~chunk : chunk) & low_bits(n);
      const uint64_t position = first + static_cast<uint64_t>(i);
      const unsigned shift = position % 64;
      words[position / 64] |= chunk << shift;
      if (shift != 0 && shift + static_cast<uint64_t>(n) > 64) words[position / 64 + 1] |= chunk >> (64 - shift);
    }
  } else {
    for (int64_t i = 0; i < count; ++i) {
      if (bit_at(bitmap, offset + i) != invert) out[first + static_cast<uint64_t>(i)] = true;
    }
  }
}

}  // namespace

int64_t count_set(const std::vector<bool>& bits) {
  if constexpr (kWordBits) {
    const uint64_t* words = words_of(bits);
    const std::size_t full = bits.size() / 64;
    int64_t count = 0;
    for (std::size_t w = 0; w < full; ++w) count += __builtin_popcountll(words[w]);
    const std::size_t tail = bits.size() % 64;
    if (tail != 0) count += __builtin_popcountll(words[full] & low_bits(static_cast<int64_t>(tail)));
    return count;
  }
  return std::count(bits.begin(), bits.end(), true);
}

std::vector<uint8_t> to_bitmap(const std::vector<bool>& bits, bool invert) {
  const std::size_t words = (bits.size() + 63) / 64;
  std::vector<uint8_t> out(words * 8, 0);
  if constexpr (kWordBits) {
    const uint64_t* in = words_of(bits);
    const uint64_t flip = invert ? ~uint64_t{0} : 0;
    for (std::size_t w = 0; w < words; ++w) {
      const uint64_t word = in[w] ^ flip;
      std::memcpy(out.data() + w * 8, &word, 8);
    }
  } else {
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (bits[i] != invert) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
    }
  }
  return out;
}

const uint8_t* bitmap_view(const std::vector<bool>& bits) {
  return kWordBits ? reinterpret_cast<const uint8_t*>(words_of(bits)) : nullptr;
}

void append_bitmap(std::vector<bool>& out, const uint8_t* bitmap, int64_t offset, int64_t count, bool invert) {
  const uint64_t first = out.size();
  out.resize(first + static_cast<uint64_t>(count), false);
  or_bits(out, first, bitmap, offset, count, invert);
}

void or_invalid(std::vector<bool>& mask, uint64_t first, const uint8_t* validity, int64_t offset, int64_t count) {
  or_bits(mask, first, validity, offset, count, true);
}

void clear_masked(std::vector<bool>& values, const std::vector<bool>& mask, uint64_t first) {
  if constexpr (kWordBits) {
    // Entries before `first` in the first word were cleared by earlier calls: clearing them again
    // changes nothing.
    uint64_t* value_words = words_of(values);
    const uint64_t* mask_words = words_of(mask);
    for (std::size_t w = first / 64; w < (values.size() + 63) / 64; ++w) value_words[w] &= ~mask_words[w];
  } else {
    for (std::size_t i = first; i < values.size(); ++i) {
      if (mask[i]) values[i] = false;
    }
  }
}

}  // namespace tulmo::python
