/*
 * Checks how the text of a cell becomes a typed value: the type inferred for a token, the type two
 * types combine to, the conversion of a token, and the reading of floating-point numbers. The
 * rules are pinned by tables of tokens and results. Number reading is compared with independent
 * references instead: the C library, std::from_chars and bit patterns written out in full. The
 * random inputs come from generators with fixed seeds, so a failing run can be repeated.
 */
#include "core/text_rules.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "csv/parser.h"
#include "test_files.h"

namespace tulmo {
namespace {

// An absent null list and an empty one differ. With nullopt the empty text is inferred as null,
// while with an empty list nothing counts as a null token and the same text is a string.
CsvParser parser_with(std::optional<char> thousands = std::nullopt, char decimal = '.',
                      std::optional<std::vector<std::string>> nulls = std::nullopt) {
  CsvConfig config;
  config.thousands_separator = thousands;
  config.decimal_separator = decimal;
  config.null_values = std::move(nulls);
  return CsvParser(config);
}

struct InferCase {
  std::string text;
  DType type;
};

void expect_inferred(const CsvParser& parser, const std::vector<InferCase>& cases) {
  // The token is printed in quotes so that blanks and the empty text can be seen in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(parser.infer_type(c.text), c.type) << "'" << c.text << "'";
}

TEST(InferType, DefaultRules) {
  // Several results are easy to break. An integer with a leading zero, such as 042, stays text,
  // and so does one just past the int64 range, which does not fall back to FLOAT64. An overflowing
  // 1e400 is text, but 1e-400 underflows and is still a number. More than one decimal point, as in
  // 1.2.3, gives NULL_TYPE.
  expect_inferred(parser_with(), {
      {"", DType::NULL_TYPE}, {"  ", DType::STRING}, {"NA", DType::STRING}, {"None", DType::STRING},
      {"true", DType::BOOL}, {"TRUE", DType::BOOL}, {"True", DType::BOOL}, {" false ", DType::BOOL},
      {"yes", DType::STRING}, {"t", DType::STRING}, {"1", DType::INT64}, {"0", DType::INT64},
      {"42", DType::INT64}, {"+42", DType::INT64}, {"-42", DType::INT64}, {"-0", DType::INT64},
      {" 42 ", DType::INT64}, {"042", DType::STRING}, {"00", DType::STRING}, {"0000", DType::STRING},
      {"9223372036854775807", DType::INT64}, {"-9223372036854775808", DType::INT64},
      {"9223372036854775808", DType::STRING}, {"-9223372036854775809", DType::STRING},
      {"123456789012345678901234567890", DType::STRING},
      {"1.5", DType::FLOAT64}, {"-1.5", DType::FLOAT64}, {".5", DType::FLOAT64}, {"5.", DType::FLOAT64},
      {"1e5", DType::FLOAT64}, {"1E-3", DType::FLOAT64}, {"nan", DType::FLOAT64}, {"NaN", DType::FLOAT64},
      {"inf", DType::FLOAT64}, {"-Inf", DType::FLOAT64}, {"+INF", DType::FLOAT64},
      {"infinity", DType::STRING}, {"0x1A", DType::STRING}, {"1e400", DType::STRING}, {"1e-400", DType::FLOAT64},
      {"1.5x", DType::STRING}, {"1,5", DType::STRING}, {"1,234", DType::STRING}, {"1.2.3", DType::NULL_TYPE},
      {"192.168.0.1", DType::NULL_TYPE}, {"-", DType::STRING}, {".", DType::STRING}, {"e5", DType::STRING},
      {"1e", DType::STRING}, {"+-5", DType::INT64}, {"alpha", DType::STRING}, {"a very long word", DType::STRING},
      {"\x1F", DType::STRING}, {std::string(400, '9') + ".5", DType::STRING}});
}

TEST(InferType, SeparatorsAndNullTokens) {
  // Groups after the first need exactly three digits: 1,234 is a number, while 12,34 and 1,2345
  // give NULL_TYPE. A token with a letter in it, such as 1,234x, is ordinary text.
  expect_inferred(parser_with(','), {{"1,234", DType::INT64}, {"1,234,567.89", DType::FLOAT64},
                                     {"12,34", DType::NULL_TYPE}, {"1,2345", DType::NULL_TYPE},
                                     {"-1,234", DType::INT64}, {"1,234x", DType::STRING}});
  expect_inferred(parser_with('.', ','), {{"1.234,5", DType::FLOAT64}, {"1,5", DType::FLOAT64}});
  expect_inferred(parser_with(std::nullopt, ','), {{"1,5", DType::FLOAT64}, {"1.5", DType::NULL_TYPE}});
  // Null tokens match in any letter case, so "na" meets "NA", but blanks around them count and "NA
  // " is a string. A given list replaces the default, so the empty text is no longer null here.
  expect_inferred(parser_with(std::nullopt, '.', std::vector<std::string>{"NA", "null"}),
                  {{"NA", DType::NULL_TYPE}, {"na", DType::NULL_TYPE}, {"NULL", DType::NULL_TYPE},
                   {"NA ", DType::STRING}, {"", DType::STRING}});
  expect_inferred(parser_with(std::nullopt, '.', std::vector<std::string>{}), {{"", DType::STRING}});
}

TEST(InferType, InvalidUtf8FollowsThePolicy) {
  CsvConfig config;
  // The config is untouched at this point, so this also pins the default policy, which is to
  // throw.
  EXPECT_EQ(testing::runtime_error_of([&] { CsvParser(config).infer_type("\xFF"); }),
            "Invalid UTF-8 sequence encountered");
  config.encoding_errors = "ignore";
  EXPECT_EQ(CsvParser(config).infer_type("\xFF"), DType::NULL_TYPE);  // emptied, then null
  // The bad byte is dropped before the type is inferred, leaving 42. The literal is in two parts
  // because a hex escape takes in all hex digits that follow, so the 2 would otherwise become part
  // of it.
  EXPECT_EQ(CsvParser(config).infer_type("4\xFF" "2"), DType::INT64);
}

TEST(PromoteType, Table) {
  const DType S = DType::STRING, I = DType::INT64, F = DType::FLOAT64, B = DType::BOOL, N = DType::NULL_TYPE;
  // NULL_TYPE gives way to the other type, INT64 with FLOAT64 widens to FLOAT64, and other unequal
  // pairs fall back to STRING. Some pairs appear in both orders because the result must not depend
  // on which type comes first.
  const std::vector<std::tuple<DType, DType, DType>> cases = {
      {I, I, I}, {N, I, I}, {F, N, F}, {I, F, F}, {F, I, F}, {I, B, S}, {B, F, S}, {S, I, S}, {N, N, N}};
  for (auto [a, b, result] : cases) EXPECT_EQ(CsvParser::promote_type(a, b), result);
}

TEST(ParseValue, ConvertsOrNullsOrThrowsWhenForced) {
  const CsvParser parser = parser_with();
  // Conversion is laxer than inference: 007 would be inferred as text, yet it reads as 7 once the
  // column is known to be INT64.
  EXPECT_EQ(parser.parse_value("007", DType::INT64, false), CellValue(int64_t{7}));
  EXPECT_EQ(parser.parse_value(" 42 ", DType::INT64, false), CellValue(int64_t{42}));
  // Blanks are ignored for numbers and booleans, but a STRING column keeps them as part of the
  // value.
  EXPECT_EQ(parser.parse_value(" 42 ", DType::STRING, false), CellValue(std::string(" 42 ")));
  EXPECT_EQ(parser.parse_value("  ", DType::INT64, false), CellValue());
  // An empty token is a null even when the type is forced. Forcing makes a difference only for
  // text that cannot be converted, which throws instead of turning into a null.
  EXPECT_EQ(parser.parse_value("", DType::INT64, true), CellValue());
  EXPECT_EQ(parser.parse_value("1.2.3", DType::FLOAT64, false), CellValue());
  EXPECT_EQ(parser.parse_value(" TRUE ", DType::BOOL, false), CellValue(true));
  EXPECT_EQ(parser.parse_value("abc", DType::INT64, false), CellValue());
  EXPECT_EQ(parser.parse_value("x", DType::NULL_TYPE, true), CellValue());
  const std::vector<std::pair<DType, std::string>> forced = {
      {DType::INT64, "CsvReadError: Invalid token 'abc' for forced int64 column"},
      {DType::FLOAT64, "CsvReadError: Invalid token 'abc' for forced float64 column"},
      {DType::BOOL, "CsvReadError: Invalid token 'abc' for forced bool column"}};
  for (const auto& [type, message] : forced) {
    EXPECT_EQ(testing::runtime_error_of([&] { parser.parse_value("abc", type, true); }), message);
  }
  const CsvParser comma = parser_with('.', ',');
  EXPECT_EQ(comma.parse_value("1.234,5", DType::FLOAT64, false), CellValue(1234.5));
  const CsvParser decimal_comma = parser_with(std::nullopt, ',');
  // A point is neither the decimal nor the thousands separator here, so 1.5 must be refused rather
  // than read as 1.5 or 15.
  EXPECT_EQ(decimal_comma.parse_value("1.5", DType::FLOAT64, false), CellValue());
  EXPECT_EQ(testing::runtime_error_of([&] { decimal_comma.parse_value("1.5", DType::FLOAT64, true); }),
            "CsvReadError: Invalid token '1.5' for forced float64 column");
}

// The C library's correctly rounded conversion in the classic locale, the whole text consumed,
// an overflow refused: what every build must read, whichever C++ runtime it carries.
std::optional<double> read_with_strtod(const std::string& text) {
  // A locale object of its own keeps the reference independent of the process locale. It is owned
  // by this function and has to be freed before the return.
  locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, classic);
  freelocale(classic);
  // The end pointer tells whether anything was read and whether anything is left. strtod skips
  // leading blanks, so " 1.5" has a value, while "1.5 " leaves a blank behind and has none.
  // Underflow is accepted as a zero or a subnormal.
  if (end == text.c_str() || *end != '\0' || std::isinf(value)) return std::nullopt;
  return value;
}

// The exact fast path and the full parse must agree bit for bit with the C library.
TEST(ParseFloatToken, AgreesWithTheCLibrary) {
  std::vector<std::string> texts = {"0",    "-0",    "0.1",     "1e22",  "1e23",   "9007199254740993",
                                    "1.7976931348623157e308", "1e-320", "4.9e-324", "2.2250738585072014e-308",
                                    "123456789012345678901", "0.30000000000000004", "+.5", "-5.", "1e+5",
                                    "00012.5000", "1e400", "-1e400", " 1.5", "1.5 ", "1..5", "1e5.5", "e5",
                                    "1e-400", "-1e-400", "0.0000000000000000000123", "-0.000e-999999",
                                    "2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623159e308",
                                    "179769313486231580793728971405303415079934132710037826936173778980444968"
                                    "292764750946649017977587207096330286416692887910946555547851940402630657"
                                    "488671505820681908902000708383676273854845817711531764475730270069855571"
                                    "366959622842914819860834936475292719074168444365510704342711559699508093"
                                    "0428168175e-16"};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uniform_int_distribution<int> digits(1, 22), exponent(-30, 30);
    std::string t;
    int n = digits(rng);
    for (int k = 0; k < n; ++k) t.push_back(static_cast<char>('0' + rng() % 10));
    // The point may land at either end, giving texts such as ".12" and "12.". It goes in before
    // the exponent is appended, so it never falls inside the exponent, and the minus sign comes
    // last so that it stays in front.
    if (rng() % 2) t.insert(rng() % (t.size() + 1), ".");
    if (rng() % 3 == 0) t += "e" + std::to_string(exponent(rng));
    if (rng() % 4 == 0) t.insert(0, "-");
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    auto fast = parse_float_token(t);
    auto reference = read_with_strtod(t);
    // This has to be an ASSERT, as the reference is dereferenced below on the strength of it.
    ASSERT_EQ(fast.has_value(), reference.has_value()) << t;
    if (fast) {
      // The sign is compared separately because == treats -0.0 and 0.0 as equal.
      EXPECT_EQ(std::signbit(*fast), std::signbit(*reference)) << t;
      EXPECT_EQ(*fast, *reference) << t;
    }
  }
}

uint64_t bits_of(double value) {
  uint64_t bits = 0;
  // Copying the bytes is the well-defined way to see a double as an integer. Unlike ==, comparing
  // the bits tells the two zeros apart.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Whenever exact_decimal gives a value it is the one the full parse gives, bit for bit: random
// significands of up to 20 digits with exponents around the fast paths' limits, and integers that
// lie exactly halfway between two doubles or next to such a point.
TEST(ExactDecimal, GivesTheCorrectlyRoundedValueOrNone) {
  std::vector<std::pair<uint64_t, int64_t>> cases;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t digits = 1 + rng() % 20;
    uint64_t significand = rng();
    // With 20 digits the raw 64-bit value is kept, since 10^20 does not fit in a uint64_t; 10^19
    // still does.
    if (digits < 20) significand %= static_cast<uint64_t>(std::pow(10.0, static_cast<double>(digits)));
    cases.emplace_back(significand, static_cast<int64_t>(rng() % 61) - 30);
  }
  for (int i = 0; i < 20000; ++i) {
    const unsigned shift = 1 + static_cast<unsigned>(rng() % 11);  // doubles from 2^53 on are 2^shift apart
    // The shifted 52 random bits plus the set bit 52 form a full 53-bit significand, and adding
    // half the spacing lands midway to the next double. The smallest such value, with shift 1, is
    // 2^53 + 1, between 2^53 and 2^53 + 2. With shift 11 the result just fills 64 bits.
    const uint64_t halfway = (((rng() >> 12) | (uint64_t{1} << 52)) << shift) + (uint64_t{1} << (shift - 1));
    // The number below the midpoint must give the lower double, the one above it the upper double,
    // and the midpoint itself the even one.
    for (const uint64_t near : {halfway - 1, halfway, halfway + 1}) cases.emplace_back(near, 0);
  }
  uint64_t given_beyond_2_53 = 0;
  for (const auto& [significand, exponent] : cases) {
    double value = 0.0;
    // Declining is allowed, because the caller can still do the full parse. The counter below
    // keeps the test from passing with a function that declines nearly everything.
    if (!exact_decimal(significand, exponent, false, value)) continue;
    const std::string text = std::to_string(significand) + "e" + std::to_string(exponent);
    double reference = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), reference);
    ASSERT_EQ(bits_of(value), bits_of(reference)) << text;
    if (significand > (uint64_t{1} << 53)) ++given_beyond_2_53;
  }
  // Where extended precision has a 64-bit significand, most long significands take that way.
  if (std::numeric_limits<long double>::digits == 64) {
    // There are 200000 random cases and 3 * 20000 around midpoints, so more than 65000 of the
    // 260000 must be long significands that were given a value.
    EXPECT_GT(given_beyond_2_53, cases.size() / 4);
  }
}

// Numbers at the ends of the double range, as IEEE 754 rounds them to nearest: underflows read as
// signed zeros or subnormals, overflows are no number.
TEST(ParseFloatToken, ReadsTheEndsOfTheRangeAsIeeeRoundsThem) {
  // Bits 1 stand for the smallest subnormal, and the values near 2.47e-324 lie on either side of
  // half of it. The table then crosses from the largest subnormal to the smallest normal number.
  // At the top, 1.7976931348623158e308 is still nearer to the largest finite double, while a last
  // digit of 9 passes the midpoint and overflows.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"1e-400", 0},
      {"-1e-400", 0x8000000000000000},
      {"0.0000000000000000000000000000001e-300", 0},
      {"5e-324", 1},
      {"-5e-324", 0x8000000000000001},
      {"2.4703282292062327e-324", 0},
      {"2.4703282292062328e-324", 1},
      {"1e-320", 0x7e8},
      {"1e-310", 0x12688b70e62b},
      {"2.2250738585072011e-308", 0x000fffffffffffff},
      {"2.2250738585072014e-308", 0x0010000000000000},
      {"1.7976931348623157e308", 0x7fefffffffffffff},
      {"1.7976931348623158e308", 0x7fefffffffffffff},
      {"1.7976931348623159e308", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"1000000000000000000000000000000000000000000000e300", std::nullopt},
  };
  for (const auto& [text, bits] : cases) {
    auto value = parse_float_token(text);
    ASSERT_EQ(value.has_value(), bits.has_value()) << text;
    if (value) {
      EXPECT_EQ(bits_of(*value), *bits) << text;
    }
  }
}

TEST(ParseTokens, IgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The name is copied because a later setlocale call may overwrite the storage behind the
  // returned pointer.
  std::string saved = previous ? previous : "C";
  // German uses a decimal comma, so a reader that followed the process locale would take 1,5 as a
  // number and stop at the point in 1.5. The fallback serves machines without that locale.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) std::setlocale(LC_NUMERIC, "C.UTF-8");
  EXPECT_EQ(parse_float_token("1.5"), std::optional<double>(1.5));
  EXPECT_EQ(parse_float_token("1,5"), std::nullopt);
  EXPECT_EQ(parse_int_token("+42"), std::optional<int64_t>(42));
  // The locale is shared by the whole process, so it is put back for later tests. The checks above
  // are EXPECTs, which let a failing run reach this line.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace tulmo
