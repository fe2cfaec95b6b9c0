/*
 * Formats numbers with std::to_chars into stack buffers, which ignores the locale and writes no
 * terminator, so result.ptr marks the end of the text.
 */
#include "core/text_format.h"

#include <charconv>

namespace tulmo {

namespace {
// "%.6f" of 1e308 has 309 integer digits; 400 bytes covers every double.
constexpr std::size_t kFixedBufferSize = 400;
// The longest text takes 24 characters: sign, 17 digits, point and an exponent such as e-308.
constexpr std::size_t kGeneralBufferSize = 32;
}  // namespace

std::string format_fixed6(double x) {
  char buffer[kFixedBufferSize];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 6);
  return std::string(buffer, result.ptr);
}

void append_general17(std::string& out, double x) {
  char buffer[kGeneralBufferSize];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 17);
  out.append(buffer, result.ptr);
}

std::string format_general17(double x) {
  std::string out;
  append_general17(out, x);
  return out;
}

void append_int64(std::string& out, int64_t v) {
  // The lowest int64_t takes 20 characters, sign included.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

}  // namespace tulmo
