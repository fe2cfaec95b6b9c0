/*
 * Fixes the text grammar for numbers and bools, the exact double to int64 conversion, and the text
 * form of a cell value. The three parsers answer with an empty optional when they refuse a text,
 * while exact_int64_from_double throws. Most tests are tables of input and expected result, with
 * boundary values next to the first value beyond them. Going from double to text and back can lose
 * digits, since the text has six decimals.
 */
#include "ops/conversions.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace tulmo {
namespace {

// An expected nullopt means the text must be refused, which is different from parsing to 0.
struct IntCase {
  std::string text;
  std::optional<int64_t> expected;
};

// Leading ASCII whitespace and one plus sign are skipped, and the rest must be a number up to the
// last character, so "42 " fails while "  42" passes. Numbers out of range are refused, not
// clamped to the limit. The non-breaking space literal is split in two because "\xA01" would be
// read as a single hex escape.
TEST(OpsConversions, ParseInt64Text) {
  const std::vector<IntCase> cases = {
      {"42", 42},
      {"  42", 42},
      {"+42", 42},
      {"\t-42", -42},
      {"007", 7},
      {"+-5", -5},  // the plus is skipped, then from_chars reads the minus
      {"\n\v\f\r 1", 1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // one past the largest
      {"-9223372036854775809", std::nullopt},
      {"42 ", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"\xC2\xA0" "1", std::nullopt},  // a non-breaking space is not whitespace
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int64_text(c.text), c.expected) << "text '" << c.text << "'";
  }
}

struct FloatCase {
  std::string text;
  std::optional<double> expected;  // NaN compares through std::isnan below
};

// A number too large for a double, such as 1e999, is refused and does not become infinity; only
// the word inf, in any case and with an optional sign, gives that. "infinity" is refused. Unlike
// the integer parser, which takes "+-5", this one refuses "+-1".
TEST(OpsConversions, ParseFloat64Text) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FloatCase> cases = {
      {"1.5", 1.5},
      {" 1.5", 1.5},
      {"-2", -2.0},
      {"+2.5", 2.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+2", 250.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", DBL_MAX},
      {"NaN", nan},
      {"  nan", nan},
      {"-nan", nan},
      {"INF", inf},
      {"+Inf", inf},
      {"-inf", -inf},
      {"\tiNf", inf},
      {"1.5 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"infinity", std::nullopt},
      {"Infinity", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan(1)", std::nullopt},
      {"nan ", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1 000", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = parse_float64_text(c.text);
    // An ASSERT, because the expected optional is dereferenced below and must hold a value
    // whenever the result does.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "text '" << c.text << "'";
    if (!got) continue;
    if (std::isnan(*c.expected)) {
      EXPECT_TRUE(std::isnan(*got)) << "text '" << c.text << "'";
    } else {
      // Equality is exact, so the parser must round to the same double as the compiler does for
      // literals such as 0.1 and 0.01.
      EXPECT_EQ(*got, *c.expected) << "text '" << c.text << "'";
    }
  }
}

// -0.0 == 0.0 is true, so the table above could not notice a lost sign; signbit can.
TEST(OpsConversions, ParseFloat64TextKeepsSignOfZero) {
  ASSERT_TRUE(parse_float64_text("-0").has_value());
  EXPECT_TRUE(std::signbit(*parse_float64_text("-0")));
  EXPECT_FALSE(std::signbit(*parse_float64_text("+0.0")));
}

// Case is ignored but whitespace is not skipped, so " true" fails although " 1.5" is a valid
// float. Of the digit texts only a single "0" or "1" counts; "01" and "1.0" are refused.
TEST(OpsConversions, ParseBoolText) {
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"true", true},    {"TRUE", true},      {"True", true},         {"tRuE", true},     {"1", true},
      {"false", false},  {"FALSE", false},    {"False", false},       {"0", false},       {"true ", std::nullopt},
      {" true", std::nullopt}, {"yes", std::nullopt}, {"t", std::nullopt}, {"2", std::nullopt},
      {"", std::nullopt},      {"01", std::nullopt},  {"1.0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_bool_text(text), expected) << "text '" << text << "'";
}

TEST(OpsConversions, ExactInt64FromDouble) {
  // 2^63 is one more than the largest int64, while -2^63 is exactly the smallest, so the positive
  // value must be refused and the negative one accepted. The largest int64 has no double of its
  // own and rounds up to 2^63, so comparing against it as a double would let 2^63 through.
  const double two_63 = 9223372036854775808.0;
  EXPECT_EQ(exact_int64_from_double("x", 3.0), 3);
  EXPECT_EQ(exact_int64_from_double("x", -0.0), 0);
  EXPECT_EQ(exact_int64_from_double("x", -two_63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(exact_int64_from_double("x", 9007199254740992.0), int64_t{9007199254740992});
  for (double bad : {3.5, -0.5, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), two_63, 1e19, -1e19}) {
    try {
      exact_int64_from_double("lower", bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      // The first argument is only the name that opens the message, so callers can say which value
      // was bad.
      EXPECT_STREQ(e.what(), "lower must be a finite integral value within int64 range.");
    }
  }
}

// Doubles get six decimals and no exponent: 1e-7 is written as "0.000000" and 1e20 with all its
// digits. The sign of negative zero is kept, and strings pass through byte for byte.
TEST(OpsConversions, ValueToText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<CellValue, std::string>> cases = {
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {2.0, "2.000000"},
      {1.5, "1.500000"},
      {1e20, "100000000000000000000.000000"},
      {1e-7, "0.000000"},
      {-0.0, "-0.000000"},
      {0.1234567, "0.123457"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
      {true, "true"},
      {false, "false"},
      {std::string("a b\xC3\xA9"), "a b\xC3\xA9"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value_to_text(value), expected);
}

// The six-digit text must match std::to_string exactly, also for the longest doubles.
TEST(OpsConversions, DoubleTextMatchesToString) {
  // 2.5e-7, 5e-7 and 0.0000025 put their deciding digits just past the sixth decimal, where
  // rounding could differ.
  for (double x : {0.0, 1.0 / 3.0, 2.5e-7, 5e-7, 0.0000025, 123456.789, 1e15 + 0.3, -DBL_MAX, DBL_MAX, DBL_MIN,
                   -1234.5678905, 9007199254740993.0}) {
    EXPECT_EQ(value_to_text(x), std::to_string(x)) << x;
  }
  // One sign, 309 integer digits, the point and six decimals make 317 characters. A fixed buffer
  // for this text has to hold at least that many.
  EXPECT_EQ(value_to_text(-DBL_MAX).size(), 317u);
}

}  // namespace
}  // namespace tulmo
