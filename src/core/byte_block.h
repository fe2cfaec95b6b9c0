// Sixteen bytes at a time: bit masks of the positions holding given bytes. The one seam between
// the scanners and the machine: SSE2 on x86-64, a plain loop elsewhere (same masks, bit i for
// byte i), so the code builds and gives the same results on every architecture.
#pragma once

#include <cstdint>

#if defined(__SSE2__) && !defined(TULMO_SCALAR_SCAN)
#include <emmintrin.h>
#define TULMO_BYTE_BLOCK_SSE2 1
#endif

namespace tulmo {

class ByteBlock {
 public:
  static constexpr unsigned kSize = 16;

  // Reads kSize bytes at p (all must be readable).
  static ByteBlock load(const char* p) {
    ByteBlock block;
#ifdef TULMO_BYTE_BLOCK_SSE2
    block.bytes_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
    for (unsigned i = 0; i < kSize; ++i) block.bytes_[i] = static_cast<unsigned char>(p[i]);
#endif
    return block;
  }

  // Writes the kSize bytes at p (all must be writable).
  void store(char* p) const {
#ifdef TULMO_BYTE_BLOCK_SSE2
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes_);
#else
    for (unsigned i = 0; i < kSize; ++i) p[i] = static_cast<char>(bytes_[i]);
#endif
  }

  // Bit i set where byte i equals c.
  unsigned equal(char c) const {
#ifdef TULMO_BYTE_BLOCK_SSE2
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes_, _mm_set1_epi8(c))));
#else
    unsigned mask = 0;
    for (unsigned i = 0; i < kSize; ++i) mask |= unsigned(bytes_[i] == static_cast<unsigned char>(c)) << i;
    return mask;
#endif
  }

  // Bit i set where byte i lies in [lo, hi].
  unsigned in_range(unsigned char lo, unsigned char hi) const {
#ifdef TULMO_BYTE_BLOCK_SSE2
    const __m128i offset = _mm_sub_epi8(bytes_, _mm_set1_epi8(static_cast<char>(lo)));
    const __m128i inside = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(hi - lo))), offset);
    return static_cast<unsigned>(_mm_movemask_epi8(inside));
#else
    unsigned mask = 0;
    for (unsigned i = 0; i < kSize; ++i) mask |= unsigned(bytes_[i] >= lo && bytes_[i] <= hi) << i;
    return mask;
#endif
  }

  // Bit i set where byte i is 0x80 or above.
  unsigned high_bits() const {
#ifdef TULMO_BYTE_BLOCK_SSE2
    return static_cast<unsigned>(_mm_movemask_epi8(bytes_));
#else
    unsigned mask = 0;
    for (unsigned i = 0; i < kSize; ++i) mask |= unsigned(bytes_[i] >> 7) << i;
    return mask;
#endif
  }

 private:
#ifdef TULMO_BYTE_BLOCK_SSE2
  __m128i bytes_;
#else
  unsigned char bytes_[kSize];
#endif
};

}  // namespace tulmo
