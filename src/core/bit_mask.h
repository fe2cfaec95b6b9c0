// Word-level access to std::vector<bool>, the storage of null masks and boolean values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tulmo {

// Word w of a mask: bit k is entry 64 w + k; bits past the end are clear. The standard library
// keeps vector<bool> in such words; where it is known, they are read directly, else bit by bit.
inline uint64_t mask_word(const std::vector<bool>& mask, std::size_t w) {
  const std::size_t first = 64 * w;
  const std::size_t count = std::min<std::size_t>(64, mask.size() - first);
#if defined(__GLIBCXX__)
  static_assert(sizeof(std::_Bit_type) == sizeof(uint64_t), "64-bit mask words");
  uint64_t word = mask.begin()._M_p[w];
  return count == 64 ? word : word & ((uint64_t{1} << count) - 1);
#else
  uint64_t word = 0;
  for (std::size_t k = 0; k < count; ++k) word |= uint64_t{mask[first + k]} << k;
  return word;
#endif
}

inline std::size_t mask_words(const std::vector<bool>& mask) { return (mask.size() + 63) / 64; }

// Appends the bits of `more` to `bits`, a word at a time where the library's words are known
// (inserting a range of bits goes bit by bit).
inline void append_bits(std::vector<bool>& bits, const std::vector<bool>& more) {
#if defined(__GLIBCXX__)
  const std::size_t old = bits.size();
  bits.resize(old + more.size());  // the new bits are clear
  uint64_t* words = bits.begin()._M_p;
  const std::size_t first = old / 64, last = mask_words(bits);
  const unsigned shift = old % 64;
  for (std::size_t w = 0; w < mask_words(more); ++w) {
    const uint64_t word = mask_word(more, w);
    words[first + w] |= word << shift;
    if (shift != 0 && first + w + 1 < last) words[first + w + 1] |= word >> (64 - shift);
  }
#else
  bits.insert(bits.end(), more.begin(), more.end());
#endif
}

}  // namespace tulmo
