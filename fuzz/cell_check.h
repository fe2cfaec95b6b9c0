// Per-cell rules (null tokens, type inference, value parsing) against a plain model written
// rule by rule, with no shortcuts: the parser's fast paths for common shapes must agree with it
// under every number format.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

#include "csv/parser.h"
#include "fuzz_support.h"
#include "utf8_check.h"

namespace tulmo::fuzz {

namespace model {

// Spelled out for ASCII (space, and tab through carriage return) so that no locale can change the
// model's answer.
inline bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline std::string trim(std::string_view t) {
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return std::string(t);
}

inline std::string lower(std::string t) {
  // Only A to Z change; bytes of 0x80 or above pass through, so accented letters compare exactly.
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return t;
}

// Holds the configuration by reference, so the CsvConfig must outlive it.
struct Rules {
  const CsvConfig& config;

  char d() const { return config.decimal_separator; }

  bool is_null(const std::string& t) const {
    // The text is compared untrimmed. Without a list only the empty cell is null; with an empty
    // list nothing is, not even the empty cell.
    if (!config.null_values) return t.empty();
    for (const std::string& token : *config.null_values) {
      if (lower(token) == lower(t)) return true;
    }
    return false;
  }

  // A loose test of shape: one optional sign, at least one digit, and separators in any number and
  // place. Grouping is left to valid_grouping.
  bool looks_numeric(const std::string& text, bool allow_point) const {
    std::string t = trim(text);
    if (t.empty()) return false;
    if (t[0] == '+' || t[0] == '-') t.erase(0, 1);
    if (t.empty()) return false;
    bool any_digit = false;
    for (char c : t) {
      if (digit(c)) {
        any_digit = true;
      } else if (!(c == d() || (config.thousands_separator && c == *config.thousands_separator) ||
                   (allow_point && c == '.'))) {
        return false;
      }
    }
    return any_digit;
  }

  // Tells numbers whose decimal mark cannot be settled: "1.5" when the decimal separator is ',',
  // or "1.2.3" when it is '.'.
  bool is_ambiguous(const std::string& text) const {
    const std::string t = trim(text);
    if (t.empty()) return false;
    if (d() != '.' && t.find('.') != std::string::npos && looks_numeric(t, true)) return true;
    if (std::count(t.begin(), t.end(), d()) > 1) return looks_numeric(t, false);
    return false;
  }

  // Needs thousands_separator to be set, since it is dereferenced unchecked. "1,234,567.89" splits
  // into 1, 234 and 567 and passes; "1,23" fails on its last group. Plain "1234" fails too, as one
  // group of four digits, which is harmless because normalize then has no separator to remove.
  bool valid_grouping(const std::string& t) const {
    const char s = *config.thousands_separator;
    std::string integer = t.substr(0, t.find(d()));
    if (!integer.empty() && (integer[0] == '+' || integer[0] == '-')) integer.erase(0, 1);
    // Starting with one empty group makes an empty integer part, as in ".5", fail the check below.
    std::vector<std::string> groups(1);
    for (char c : integer) {
      if (c == s) {
        groups.emplace_back();
      } else {
        groups.back().push_back(c);
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].empty() || !std::all_of(groups[g].begin(), groups[g].end(), digit)) return false;
      if (g == 0 ? groups[g].size() > 3 : groups[g].size() != 3) return false;
    }
    return true;
  }

  std::string normalize(const std::string& t) const {
    std::string n = trim(t);
    // Grouping goes before the ambiguity test. With decimal ',' and thousands '.', "1.234,5"
    // becomes "1234,5" and then "1234.5"; tested first, its point would make it ambiguous.
    if (config.thousands_separator && valid_grouping(n)) {
      n.erase(std::remove(n.begin(), n.end(), *config.thousands_separator), n.end());
    }
    // A lone control character stands for an ambiguous number: neither parse_int nor parse_float
    // accepts it, and unlike an empty string it is still a text.
    if (is_ambiguous(n)) return "\x1F";
    if (d() != '.') std::replace(n.begin(), n.end(), d(), '.');
    return n;
  }
};

inline bool nan_or_inf(const std::string& lowered) {
  return lowered == "nan" || lowered == "inf" || lowered == "+inf" || lowered == "-inf";
}

inline std::optional<int64_t> parse_int(std::string n) {
  if (n.empty()) return std::nullopt;
  // from_chars takes a minus sign but no plus, so the plus is removed first.
  if (n[0] == '+' && n.size() > 1) n.erase(0, 1);
  int64_t value = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), value);
  // Refuses values outside int64_t as well as trailing characters, so "12a" is not 12.
  if (r.ec != std::errc() || r.ptr != n.data() + n.size()) return std::nullopt;
  return value;
}

inline std::optional<double> parse_float(const std::string& n) {
  if (n.empty()) return std::nullopt;
  const std::string l = lower(n);
  if (l == "nan") return std::nan("");
  if (l == "inf" || l == "+inf") return HUGE_VAL;
  if (l == "-inf") return -HUGE_VAL;
  // Hexadecimal is refused up front, so the result does not hang on how the stream library treats
  // it.
  if (l.rfind("0x", 0) == 0 || l.rfind("+0x", 0) == 0 || l.rfind("-0x", 0) == 0) return std::nullopt;
  std::istringstream stream(n);
  // The classic locale fixes '.' as the decimal point, which is what normalize produces.
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  // Requiring the end of the stream refuses a number with a tail, such as "1,23", where reading
  // stops at the comma. An overflow such as "1e999" sets the fail bit.
  if (stream.fail() || !stream.eof()) return std::nullopt;
  return value;
}

// The type a checked cell text suggests; the rules in their order.
inline DType infer(const Rules& rules, const std::string& v) {
  if (rules.is_null(v)) return DType::NULL_TYPE;
  const std::string word = lower(trim(v));
  if (word == "true" || word == "false") return DType::BOOL;
  const std::string n = rules.normalize(v);
  if (nan_or_inf(lower(n))) return DType::FLOAT64;
  if (parse_int(n)) {
    // "007" stays text so that its zeros survive, while "0" is an integer. A signed "-007" does
    // not start with '0' and counts as INT64.
    const bool leading_zero = n.size() >= 2 && n[0] == '0' && std::all_of(n.begin(), n.end(), digit);
    return leading_zero ? DType::STRING : DType::INT64;
  }
  std::string unsigned_part = n;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) unsigned_part.erase(0, 1);
  // Digits that parse_int refused are out of range, such as 9223372036854775808. This must come
  // before parse_float, which would accept them and lose digits.
  if (!unsigned_part.empty() && std::all_of(unsigned_part.begin(), unsigned_part.end(), digit)) {
    return DType::STRING;
  }
  if (parse_float(n)) return DType::FLOAT64;
  // Digits with misplaced separators, such as "1,23" with thousands ',', yield NULL_TYPE instead
  // of STRING. No digit is required, so a lone "," ends here too.
  if (const auto& s = rules.config.thousands_separator;
      s && v.find(*s) != std::string::npos && !rules.valid_grouping(v)) {
    std::string w = trim(v);
    if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.erase(0, 1);
    if (!w.empty() && std::all_of(w.begin(), w.end(), [&](char c) { return digit(c) || c == *s || c == rules.d(); })) {
      return DType::NULL_TYPE;
    }
  }
  if (rules.is_ambiguous(v)) return DType::NULL_TYPE;
  return DType::STRING;
}

// The value of a checked, non-null cell text in dtype; nullopt when it does not convert.
inline std::optional<CellValue> convert(const Rules& rules, const std::string& v, DType dtype) {
  switch (dtype) {
    case DType::STRING: return CellValue(v);
    case DType::INT64:
      // Conversion is wider than inference: "007" infers as STRING but converts to 7 when INT64 is
      // asked for.
      if (auto i = parse_int(rules.normalize(v))) return CellValue(*i);
      return std::nullopt;
    case DType::FLOAT64:
      if (auto f = parse_float(rules.normalize(v))) return CellValue(*f);
      return std::nullopt;
    case DType::BOOL: {
      const std::string word = lower(trim(v));
      if (word == "true" || word == "false") return CellValue(word == "true");
      return std::nullopt;
    }
    // An engaged optional holding an empty value: for NULL_TYPE no cell counts as failing to
    // convert, even when forced.
    default: return CellValue();
  }
}

}  // namespace model

// Input: a number format, null tokens and policy, a dtype with its forced flag, then the cell.
// The parser of the drawn configuration and the default one are both checked.
inline void check_cell(const uint8_t* data, std::size_t size) {
  ByteSource bytes(data, size);
  CsvConfig config;
  // Three control bytes come before the cell text. Changing their order or number changes what
  // every saved input means.
  const uint8_t format = bytes.take();
  static const char kDecimals[] = {'.', ',', '\'', ' '};
  static const char kThousands[] = {0, ',', '.', ' ', '\'', '_'};
  // The remainder picks the decimal separator and the quotient the thousands separator, 0 meaning
  // none: 9 gives ',' (9 % 4 = 1) and '.' (9 / 4 = 2). Nothing keeps the two apart; 5 gives ','
  // for both.
  config.decimal_separator = kDecimals[format % 4];
  if (char thousands = kThousands[(format / 4) % 6]) config.thousands_separator = thousands;
  const uint8_t nulls = bytes.take();
  static const char* const kEncodingErrors[] = {"strict", "replace", "ignore"};
  config.encoding_errors = kEncodingErrors[nulls % 3];
  if (nulls & 4) config.null_values = std::vector<std::string>{"", "NA", "N/A", " "};
  // Bit 8 overrides bit 4 because it is applied last. The empty list it sets differs from leaving
  // null_values unset.
  if (nulls & 8) config.null_values = std::vector<std::string>{};
  const uint8_t target = bytes.take();
  static const DType kDtypes[] = {DType::STRING, DType::INT64, DType::FLOAT64, DType::BOOL, DType::NULL_TYPE};
  const DType dtype = kDtypes[target % 5];
  const bool forced = target & 8;
  const std::string text(bytes.rest());

  for (const CsvConfig& cfg : {config, CsvConfig{}}) {
    const CsvParser parser(cfg);
    const model::Rules rules{cfg};
    auto context = [&] {
      return " for " + escaped(text) + " (decimal " + escaped(std::string(1, cfg.decimal_separator)) +
                                ", thousands " +
                                escaped(cfg.thousands_separator ? std::string(1, *cfg.thousands_separator) : "none") +
                                ", dtype " + dtype_name(dtype) + (forced ? " forced)" : ")");
    };
    const std::optional<std::string> checked =
        model::validate(text, utf8_policy_from_name(cfg.encoding_errors));
    // Asked of the raw text, whereas the expectations below use the text after UTF-8 repair.
    FUZZ_EXPECT(parser.is_null_sentinel(text) == rules.is_null(text), "is_null_sentinel differs" + context());

    std::string failure;
    DType inferred = DType::NULL_TYPE;
    try {
      inferred = parser.infer_type(text);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    // No value here means that the encoding policy refuses the text, so both parser calls must
    // fail with this exact message.
    if (!checked) {
      FUZZ_EXPECT(failure == "Invalid UTF-8 sequence encountered", "infer_type did not fail" + context());
    } else {
      FUZZ_EXPECT(failure.empty(), "infer_type failed: " + failure + context());
      const DType expected = model::infer(rules, *checked);
      FUZZ_EXPECT(inferred == expected, std::string("infer_type gives ") + dtype_name(inferred) + ", expected " +
                                       dtype_name(expected) + context());
    }

    // Without the reset, an error left by infer_type would hide a parse_value that wrongly
    // succeeded.
    failure.clear();
    CellValue value;
    try {
      value = parser.parse_value(text, dtype, forced);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    if (!checked) {
      FUZZ_EXPECT(failure == "Invalid UTF-8 sequence encountered", "parse_value did not fail" + context());
      continue;
    }
    // Two levels of absence: an empty CellValue is a null cell, while an empty optional is a cell
    // that does not convert.
    std::optional<CellValue> expected =
        rules.is_null(*checked) ? CellValue() : model::convert(rules, *checked, dtype);
    // Only a forced column turns a failed conversion into an error, and the message quotes the raw
    // text, not the repaired one.
    if (!expected && forced) {
      // what() is a C string: a cell holding a NUL byte (which no reader passes on) cuts it short.
      const std::string message =
          ("CsvReadError: Invalid token '" + text + "' for forced " + dtype_name(dtype) + " column").c_str();
      FUZZ_EXPECT(failure == message, "parse_value failed with '" + escaped(failure) + "'" + context());
      continue;
    }
    FUZZ_EXPECT(failure.empty(), "parse_value failed: " + escaped(failure) + context());
    // In a column that is not forced, a cell that does not convert is expected to become null.
    FUZZ_EXPECT(same_cell(value, expected.value_or(CellValue())), "parse_value differs" + context());
  }
}

}  // namespace tulmo::fuzz
