// Hashing, equality and dense integer codes for cell values, shared by duplicate removal and the
// encoders. Values are equal under the duplicate rule: nulls equal nulls only, NaN equals NaN,
// 0.0 equals -0.0, strings compare byte for byte.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/parallel.h"

namespace tulmo {

// The hash term of one value: a 64-bit multiply-fold hash of a string's bytes, an integer's bit
// pattern, a bool as 1 / 0, a double's bit pattern with every NaN as 0xFFFFFFFFDEADBEEF and both
// zeros as 0. Equal values (in the sense of values_equal) get equal terms.
// Inline: the hash is taken once per row in the hot loops.
namespace hash_detail {

// The 64 x 64 -> 128-bit product folded to 64 bits: a fast, thorough mixer.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}
inline uint64_t load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}
inline uint64_t load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

}  // namespace hash_detail

// Whole 8-byte words, then the last 1 to 8 bytes read as one or two overlapping loads, so short
// texts (the usual keys) cost no loop and no byte-by-byte tail.
inline uint64_t value_hash(std::string_view value) {
  using namespace hash_detail;
  constexpr uint64_t kOdd1 = 0xA0761D6478BD642Full, kOdd2 = 0xE7037ED1A0B428DBull;
  const char* p = value.data();
  const std::size_t n = value.size();
  uint64_t h = n ^ kOdd1;
  std::size_t i = 0;
  for (; i + 8 < n; i += 8) h = fold_multiply(h ^ load64(p + i), kOdd2);
  const std::size_t rest = n - i;  // 0 to 8 bytes
  uint64_t a = 0, b = 0;
  if (rest >= 4) {
    a = load32(p + i);
    b = load32(p + n - 4);
  } else if (rest > 0) {
    a = (uint64_t{static_cast<unsigned char>(p[i])} << 16) |
        (uint64_t{static_cast<unsigned char>(p[i + rest / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  return fold_multiply(fold_multiply(h ^ a, kOdd1 ^ (b << 32 | b)), kOdd2);
}

inline uint64_t value_hash(int64_t value) { return static_cast<uint64_t>(value); }
inline uint64_t value_hash(bool value) { return value ? 1 : 0; }
inline uint64_t value_hash(double value) {
  if (std::isnan(value)) return 0xFFFFFFFFDEADBEEFull;
  if (value == 0.0) return 0;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Byte equality of two texts. Short keys are the common case: up to 16 bytes are compared as two
// overlapping loads of each text, which never read outside it, instead of a call to memcmp.
inline bool texts_equal(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16 || n < 4) return std::memcmp(a.data(), b.data(), n) == 0;
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8) {
    return load(a.data(), uint64_t{}) == load(b.data(), uint64_t{}) &&
           load(a.data() + n - 8, uint64_t{}) == load(b.data() + n - 8, uint64_t{});
  }
  return load(a.data(), uint32_t{}) == load(b.data(), uint32_t{}) &&
         load(a.data() + n - 4, uint32_t{}) == load(b.data() + n - 4, uint32_t{});
}

// Equality of two present values: NaN equals NaN, 0.0 equals -0.0, otherwise plain ==.
inline bool values_equal(std::string_view a, std::string_view b) { return texts_equal(a, b); }
inline bool values_equal(int64_t a, int64_t b) { return a == b; }
inline bool values_equal(bool a, bool b) { return a == b; }
inline bool values_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Values copied densely out of a column, so that comparing many rows against a few of them stays
// in cache instead of touching the column's storage at scattered places.
template <typename T>
class ValueStore {
 public:
  bool equals(std::size_t index, const T& value) const { return values_equal(T(values_[index]), value); }
  void add(const T& value) { values_.push_back(value); }

 private:
  std::vector<T> values_;
};

// Texts go into one byte buffer with offsets, so no value costs an allocation of its own.
template <>
class ValueStore<std::string_view> {
 public:
  bool equals(std::size_t index, std::string_view value) const {
    const std::size_t begin = ends_[index], end = ends_[index + 1];
    return texts_equal(std::string_view(bytes_.data() + begin, end - begin), value);
  }
  void add(std::string_view value) {
    bytes_ += value;
    ends_.push_back(bytes_.size());
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_{0};
};

// Open-addressing map from keys to the dense codes 0, 1, 2, ... in order of first appearance.
// The caller hashes its keys and says, through same_as(code), whether a code stands for the key.
// A slot keeps 32 well-mixed bits of the hash beside the code, so the table stays small enough
// for the cache and most probes that miss never call same_as. More than 2^31 codes throw
// std::length_error.
class CodeTable {
 public:
  CodeTable() { resize(kInitialBits); }

  // The code of the key, and whether it was new.
  template <typename SameAs>
  std::pair<uint32_t, bool> find_or_add(uint64_t hash, SameAs same_as) {
    const uint32_t tag = mixed_bits(hash);
    for (std::size_t i = tag >> shift_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.code == kEmpty) {
        slot = {tag, size_};
        ++size_;
        if (2 * std::size_t{size_} > slots_.size()) grow();
        return {size_ - 1, true};
      }
      if (slot.tag == tag && same_as(slot.code)) return {slot.code, false};
    }
  }

  // Starts loading the first slot a later find_or_add with this hash will read, so lookups in
  // tables larger than the cache overlap their memory latency.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[mixed_bits(hash) >> shift_]); }

  uint32_t size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  static constexpr unsigned kInitialBits = 6;
  struct Slot {
    uint32_t tag;
    uint32_t code;
  };

  // Integer hashes and the row formula cluster in their low bits; the high half of the product
  // with the golden ratio (Fibonacci hashing) mixes every bit in.
  static uint32_t mixed_bits(uint64_t hash) { return static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32); }
  void resize(unsigned bits);
  void grow();

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned bits_ = 0;
  unsigned shift_ = 0;
  uint32_t size_ = 0;
};

// A column's values as codes: 0 for a null row, otherwise 1 + the index of the value among the
// column's distinct values in order of first appearance.
struct ValueCodes {
  static constexpr uint32_t kNullCode = 0;
  std::vector<uint32_t> code_of_row;
  std::vector<uint64_t> first_row;   // per distinct value: the row where it first appears
  std::vector<uint64_t> value_hash;  // per distinct value: its hash term
};

// Codes for every row of the column (type consistency is checked first). `check` is called every
// few thousand rows; what it throws ends the coding.
ValueCodes encode_values(const Column& column, InterruptCheck& check);
ValueCodes encode_values(const Column& column);
// The same, or nullopt as soon as the column shows more than max_distinct distinct values.
std::optional<ValueCodes> encode_values_within(const Column& column, uint64_t max_distinct, InterruptCheck& check);

}  // namespace tulmo
