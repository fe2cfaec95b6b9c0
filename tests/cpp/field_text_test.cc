#include "csv/field_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text_format.h"

namespace tulmo {
namespace {

// The text a writer gives; also checks that it stays within its bounds and touches nothing past
// kDoubleRoom.
template <typename Writer, typename T>
std::string field_text(Writer writer, T value, std::size_t max_chars) {
  char buffer[kDoubleRoom + 8];
  std::memset(buffer, '#', sizeof buffer);
  char* end = writer(buffer, value);
  EXPECT_EQ(std::string(buffer + kDoubleRoom, 8), "########") << value;
  EXPECT_LE(static_cast<std::size_t>(end - buffer), max_chars) << value;
  return std::string(buffer, end);
}

std::string int_text(int64_t v) { return field_text(write_int64, v, kMaxInt64Chars); }
std::string double_text(double x) { return field_text(write_double, x, kMaxDoubleChars); }

// The general-17 text every other part of the engine prints, with NaN as "nan".
std::string reference_text(double x) { return std::isnan(x) ? "nan" : format_general17(x); }

double from_bits(uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

TEST(WriteInt64, MatchesToString) {
  std::vector<int64_t> values = {0, 7, -7, 10, -10, 99, 100, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max()};
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) values.insert(values.end(), {v, -v});
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? 1 : -1));
  for (int64_t v : values) ASSERT_EQ(int_text(v), std::to_string(v));
}

TEST(WriteDouble, FixedCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.1, "0.10000000000000001"},
      {100.0, "100"},
      {1e-7, "9.9999999999999995e-08"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.0001, "0.0001"},                      // the smallest exponent in fixed notation
      {0.00001, "1.0000000000000001e-05"},     // and the first in exponent notation
      {99999999999999999.0, "1e+17"},          // rounds to the next power of ten
      {std::ldexp(1.0, -25), "2.9802322387695312e-08"},  // an exact tie, kept even
      {std::ldexp(3.0, -25), "8.9406967163085938e-08"},  // a tie rounded up to even
      {123456789.125, "123456789.125"},
      {5e-324, "4.9406564584124654e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-std::nan(""), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(double_text(c.x), c.text) << c.text;
}

// Random doubles across and around the exponents that the integer rounding covers, values with short
// mantissas (where exact ties happen), and neighbours of powers of ten, against the standard conversion.
TEST(WriteDouble, MatchesTheGeneral17Conversion) {
  std::vector<double> values;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300000; ++i) {
    const uint64_t exponent = 1023 - 60 + rng() % 130;  // binary exponents -60 to 69
    values.push_back(from_bits((rng() >> 12) | exponent << 52 | (rng() & 1) << 63));
  }
  for (int b = -60; b <= 70; ++b) {
    for (uint64_t m = 1; m < 512; ++m) values.push_back(std::ldexp(static_cast<double>(m), b));
  }
  for (int k = -14; k <= 19; ++k) {
    double below = std::pow(10.0, k);
    double above = below;
    for (int i = 0; i < 50; ++i) {
      values.insert(values.end(), {below, above});
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e300);
    }
  }
  for (int cents = 0; cents < 100000; ++cents) values.push_back(cents / 100.0);
  for (double x : values) ASSERT_EQ(double_text(x), reference_text(x)) << std::hexfloat << x;
}

// The SSE2 scan and its scalar tail against a plain loop: every start and length in a buffer with
// triggers at assorted places, for a few delimiters.
TEST(QuoteTriggers, FindsTheFirstTriggerByte) {
  std::string buffer(80, 'a');
  for (std::size_t i : {3, 16, 17, 31, 47, 64, 79}) buffer[i] = "\"\r\n,;\t\x80"[i % 7];
  buffer[40] = '\0';
  for (char delimiter : {',', ';', '\t', '\0', '\x80'}) {
    const QuoteTriggers triggers(delimiter);
    auto plain = [&](const char* p, const char* end) {
      while (p != end && *p != delimiter && *p != '"' && *p != '\r' && *p != '\n') ++p;
      return p;
    };
    for (std::size_t begin = 0; begin <= buffer.size(); ++begin) {
      for (std::size_t end = begin; end <= buffer.size(); ++end) {
        const char* b = buffer.data() + begin;
        const char* e = buffer.data() + end;
        ASSERT_EQ(triggers.find(b, e), plain(b, e)) << int(delimiter) << " " << begin << " " << end;
      }
    }
  }
}

}  // namespace
}  // namespace tulmo

namespace tulmo {
namespace {

std::string shortest_text(double x) { return field_text(write_double_shortest, x, kMaxDoubleChars); }

TEST(WriteDoubleShortest, WritesTheShortestTextThatReadsBack) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"}, {12.8, "12.8"}, {1.0, "1.0"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1e300, "1e+300"},
      {5e-324, "5e-324"}, {123.0, "123.0"}, {1e16, "1e+16"}, {-1.2345678901234568e21, "-1234567890123456774144.0"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"}, {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.value), c.text) << c.text;
}

TEST(WriteDoubleShortest, RandomDoublesReadBackExactlyWithinTheBound) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const double x = from_bits(rng());
    if (std::isnan(x)) continue;
    const std::string text = shortest_text(x);
    ASSERT_LE(text.size(), kMaxDoubleChars) << text;
    double back = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf", &back), 1) << text;
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
    ASSERT_NE(text.find_first_of(".en"), std::string::npos) << text;  // never reads back as an integer
  }
}

}  // namespace
}  // namespace tulmo
