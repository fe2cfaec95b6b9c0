#include "csv/field_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/byte_block.h"


namespace tulmo {

namespace {

// "00" to "99", two bytes each, so that one table look-up writes two digits.
struct DigitPairs {
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
  char text[200];
};
constexpr DigitPairs kDigitPairs;

template <typename T, int N>
struct Powers {
  constexpr explicit Powers(T base) : value() {
    value[0] = 1;
    for (int i = 1; i < N; ++i) value[i] = value[i - 1] * base;
  }
  T value[N];
};
constexpr Powers<uint64_t, 20> kPow10(10);  // 10^0 .. 10^19
constexpr Powers<uint64_t, 28> kPow5(5);    // 5^0 .. 5^27, each below 2^63

void put_pair(char* out, uint64_t v) { std::memcpy(out, kDigitPairs.text + 2 * v, 2); }

int decimal_digits(uint64_t u) {
  // 1233 / 4096 is just above log10(2): the estimate from the bit length is the count or one less.
  // u | 1 counts 0 as one digit and changes no other count (10^k - 1 is odd).
  const uint64_t v = u | 1;
  const int estimate = ((64 - __builtin_clzll(v)) * 1233) >> 12;
  return estimate + (v >= kPow10.value[estimate] ? 1 : 0);
}

void write_8_digits(char* out, uint64_t v) {
  const uint64_t high = v / 10000;
  const uint64_t low = v % 10000;
  put_pair(out, high / 100);
  put_pair(out + 2, high % 100);
  put_pair(out + 4, low / 100);
  put_pair(out + 6, low % 100);
}

// One to eight digits, written from the last pair backwards.
char* write_below_1e8(char* out, uint64_t v) {
  char* const end = out + decimal_digits(v);
  char* p = end;
  while (v >= 100) {
    p -= 2;
    put_pair(p, v % 100);
    v /= 100;
  }
  if (v >= 10) {
    put_pair(p - 2, v);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Eight-digit groups are written independently of each other, which keeps the chain of divisions short.
char* write_uint64(char* out, uint64_t u) {
  constexpr uint64_t k1e8 = 100000000;
  if (u < k1e8) return write_below_1e8(out, u);
  if (u < k1e8 * k1e8) {
    out = write_below_1e8(out, u / k1e8);
  } else {
    out = write_below_1e8(out, u / (k1e8 * k1e8));
    write_8_digits(out, u / k1e8 % k1e8);
    out += 8;
  }
  write_8_digits(out, u % k1e8);
  return out + 8;
}

// Exactly 17 digits, leading zeros included.
void write_17_digits(char* out, uint64_t v) {
  const uint64_t high = v / 100000000;
  out[0] = static_cast<char>('0' + high / 100000000);
  write_8_digits(out + 1, high % 100000000);
  write_8_digits(out + 9, v % 100000000);
}

// Trailing '0' digits of 17 (the first one is never '0').
int trailing_zero_digits(const char* digits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kZeros = 0x3030303030303030;
  uint64_t head;
  uint64_t tail;
  std::memcpy(&head, digits + 1, 8);
  std::memcpy(&tail, digits + 9, 8);
  // The last digit of a group sits in its top byte: leading zero bits count trailing '0' digits.
  if ((tail ^ kZeros) != 0) return __builtin_clzll(tail ^ kZeros) / 8;
  return 8 + ((head ^ kZeros) != 0 ? __builtin_clzll(head ^ kZeros) / 8 : 8);
#else
  int count = 0;
  while (digits[16 - count] == '0') ++count;
  return count;
#endif
}

// A double rounded to 17 significant digits: digits in [10^16, 10^17) and the decimal exponent of the
// first one, so the value is digits * 10^(exponent - 16).
struct Decimal17 {
  uint64_t digits;
  int exponent;
};

// Exact rounding (half to even, as printf does) by integer arithmetic alone, for a normal double
// m * 2^e whose decimal exponent lies in [kFastMinExponent, kFastMaxExponent]: there the scaled value
// m * 5^s * 2^(e + s), s = 16 - exponent, fits in 128 bits with its remainder. Others return false.
constexpr int kFastMinExponent = -11;
constexpr int kFastMaxExponent = 16;

bool round_to_17_digits(uint64_t m, int e, Decimal17& result) {
  using u128 = unsigned __int128;
  // floor(b * log10(2)) for the binary exponent b: the decimal exponent or one less.
  int exponent = ((e + 52) * 78913) >> 18;
  if (exponent < kFastMinExponent || exponent > kFastMaxExponent) return false;
  const int s = 16 - exponent;
  const u128 scaled = static_cast<u128>(m) * kPow5.value[s];
  const int shift = e + s;
  // The scaled value is digits + rest / 2^-shift; with shift >= 0 it is an integer below 10^18.
  uint64_t digits;
  u128 rest = 0;
  u128 half = 0;
  if (shift >= 0) {
    digits = static_cast<uint64_t>(scaled << shift);
  } else {
    digits = static_cast<uint64_t>(scaled >> -shift);
    rest = scaled & ((static_cast<u128>(1) << -shift) - 1);
    half = static_cast<u128>(1) << (-shift - 1);
  }
  bool round_up;
  if (digits >= kPow10.value[17]) {
    // The estimate was one low: an eighteenth digit came out, and with the rest it decides the rounding.
    const uint64_t dropped = digits % 10;
    digits /= 10;
    ++exponent;
    round_up = dropped > 5 || (dropped == 5 && (rest != 0 || (digits & 1) != 0));
  } else {
    round_up = shift < 0 && (rest > half || (rest == half && (digits & 1) != 0));
  }
  digits += round_up ? 1 : 0;
  if (digits == kPow10.value[17]) {  // 99...9.5 rounds up to the next power of ten
    digits = kPow10.value[16];
    ++exponent;
  }
  result = {digits, exponent};
  return true;
}

// Lays out 17 digits in the general format: fixed notation for exponents in [-4, 16], else d.ddde+XX;
// trailing zeros and a trailing point dropped. Fixed-size copies place the digits and the end is then
// set where the text stops, so bytes up to out + kDoubleRoom are overwritten.
char* write_general(char* out, bool negative, Decimal17 value) {
  char digits[40] = {};  // 17 digits, then room for the fixed-size copies to read
  write_17_digits(digits, value.digits);
  const int count = 17 - trailing_zero_digits(digits);
  *out = '-';
  out += negative ? 1 : 0;
  const int exponent = value.exponent;
  if (exponent >= 0 && exponent < 17) {
    const int whole = exponent + 1;
    std::memcpy(out, digits, 17);
    out[whole] = '.';
    std::memcpy(out + whole + 1, digits + whole, 16);
    return out + (count > whole ? count + 1 : whole);
  }
  if (exponent >= -4 && exponent < 0) {
    std::memcpy(out, "0.000", 5);
    out += 1 - exponent;
    std::memcpy(out, digits, 17);
    return out + count;
  }
  out[0] = digits[0];
  out[1] = '.';
  std::memcpy(out + 2, digits + 1, 16);
  out += count > 1 ? count + 1 : 1;
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
  put_pair(out, static_cast<uint64_t>(magnitude % 100));
  return out + 2;
}

}  // namespace

char* write_int64(char* out, int64_t v) {
  // No branch on the sign: it is as often one as the other in many columns.
  const bool negative = v < 0;
  *out = '-';
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);  // the minimum too
  return write_uint64(out + (negative ? 1 : 0), magnitude);
}

char* write_double(char* out, double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased_exponent == 0x7ff && fraction != 0) return static_cast<char*>(std::memcpy(out, "nan", 3)) + 3;
  Decimal17 value;
  if (biased_exponent != 0 && biased_exponent != 0x7ff &&
      round_to_17_digits(fraction | (uint64_t{1} << 52), biased_exponent - 1075, value)) {
    return write_general(out, negative, value);
  }
  // Zeros, subnormals, infinities and far exponents: the standard conversion, which is exact too.
  return std::to_chars(out, out + kMaxDoubleChars, x, std::chars_format::general, 17).ptr;
}

char* write_double_shortest(char* out, double x) {
  if (x != x) return static_cast<char*>(std::memcpy(out, "nan", 3)) + 3;
  char* end = std::to_chars(out, out + kMaxDoubleChars, x).ptr;
  const bool whole = std::isfinite(x) && std::find_if(out, end, [](char c) { return c == '.' || c == 'e'; }) == end;
  if (whole) end = static_cast<char*>(std::memcpy(end, ".0", 2)) + 2;
  return end;
}

QuoteTriggers::QuoteTriggers(char delimiter) : delimiter_(delimiter) {
  for (char c : {delimiter, '"', '\r', '\n'}) table_[static_cast<unsigned char>(c)] = true;
}

const char* QuoteTriggers::find(const char* begin, const char* end) const {
  for (; end - begin >= ByteBlock::kSize; begin += ByteBlock::kSize) {
    const ByteBlock block = ByteBlock::load(begin);
    const unsigned hits = block.equal(delimiter_) | block.equal('"') | block.equal('\r') | block.equal('\n');
    if (hits != 0) return begin + __builtin_ctz(hits);
  }
  while (begin != end && !contains(*begin)) ++begin;
  return begin;
}

}  // namespace tulmo
