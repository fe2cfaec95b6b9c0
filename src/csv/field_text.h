// Field texts of the CSV writer, written straight into a caller's byte buffer: integers, doubles at
// precision 17 or in their shortest round-trip form, and the scan for bytes that force a text field into quotes. The writers return the
// end of their text, which is at most the k...Chars bound of its kind long.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tulmo {

constexpr std::size_t kMaxInt64Chars = 20;   // -9223372036854775808
constexpr std::size_t kMaxDoubleChars = 25;  // -1234567890123456774144.0 (shortest form)
// write_double may overwrite bytes past the end it returns, up to this many from where it starts.
constexpr std::size_t kDoubleRoom = 40;

// Decimal, with a leading minus sign for negatives.
char* write_int64(char* out, int64_t v);

// The text of "%.17g" in the classic locale (the same bytes as std::to_chars in the general format at
// precision 17), except that every NaN is "nan": at most 17 significant digits, trailing zeros and a
// trailing point dropped, exponent notation when the decimal exponent is below -4 or at least 17.
char* write_double(char* out, double x);
// The shortest text that reads back as the same double (std::to_chars without a format), with ".0"
// after a whole number written without exponent, so that it reads back as a float; every NaN is "nan",
// infinities are "inf" and "-inf".
char* write_double_shortest(char* out, double x);

// The bytes that make a text field need quotes: the delimiter, '"', '\r' and '\n'.
class QuoteTriggers {
 public:
  explicit QuoteTriggers(char delimiter);

  bool contains(char c) const { return table_[static_cast<unsigned char>(c)]; }
  // The first trigger byte in [begin, end), or end.
  const char* find(const char* begin, const char* end) const;

 private:
  char delimiter_;
  std::array<bool, 256> table_{};
};

}  // namespace tulmo
