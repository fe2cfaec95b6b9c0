// Shared pieces of the fuzz harnesses: invariant failures, the configuration drawn from the
// front of an input, a per-process scratch file and the shapes of the readers' error messages.
// Header-only, so the replay test of tests/cpp compiles the same checks as the fuzzers.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.h"
#include "csv/compression.h"
#include "csv/config.h"

namespace tulmo::fuzz {

// A broken invariant. Deliberately not a std::runtime_error, so that it never passes for a
// reader failure that a check tolerates.
struct InvariantFailure {
  std::string what;
};

// Checks an invariant; the description is only built when it fails.
#define FUZZ_EXPECT(condition, description)                                      \
  do {                                                                           \
    if (!(condition)) throw ::tulmo::fuzz::InvariantFailure{std::string(description)}; \
  } while (false)

// Printable form of bytes for failure reports.
inline std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Takes configuration bytes from the front of the input; past its end every byte reads as 0.
class ByteSource {
 public:
  ByteSource(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t take() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T, std::size_t N>
  const T& pick(const T (&options)[N]) {
    return options[take() % N];
  }
  // Everything not taken yet.
  std::string_view rest() const {
    return pos_ < size_ ? std::string_view(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_)
                        : std::string_view();
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Delimiters worth trying: the usual ones, bytes that also occur in numbers and words, a control
// byte, the three that the grammar gives precedence over it, and bytes of 0x80 or above: one that
// never occurs in UTF-8, a continuation byte and a lead byte (both split characters apart).
inline constexpr char kDelimiters[] = {',', ',',  ';',    '\t', '|',  ' ',  '.',   'a',
                                       '0', '\x1F', '\xFF', '"',  '\r', '\n', '\xA9', '\xC3'};

// A reader configuration and per-call arguments, drawn from six bytes.
struct ReaderSetup {
  CsvConfig config;
  std::string on_bad_lines;
  uint64_t chunksize = 1;
};

inline ReaderSetup draw_reader_setup(ByteSource& bytes) {
  static const char* const kBadLinePolicies[] = {"error", "skip", "warn", "other"};
  static const char* const kEncodingErrors[] = {"strict", "replace", "ignore"};
  static const char* const kDtypeNames[] = {"int64", "float64", "bool", "string", "date"};
  ReaderSetup setup;
  CsvConfig& config = setup.config;
  config.delimiter = bytes.pick(kDelimiters);

  const uint8_t separators = bytes.take();
  static const char kDecimals[] = {'.', '.', ',', '\''};
  static const char kThousands[] = {0, ',', '.', ' ', '\'', '_'};
  config.decimal_separator = kDecimals[separators % 4];
  if (char thousands = kThousands[(separators / 4) % 6]) config.thousands_separator = thousands;
  // Separators that clash are refused when a read starts; draw only configurations that read.
  try {
    check_separators(config);
  } catch (const std::invalid_argument&) {
    config.thousands_separator.reset();
  }

  const uint8_t flags = bytes.take();
  config.has_header = flags & 1;
  config.trim_headers = !(flags & 2);
  config.mode = (flags & 4) ? "strict" : "lenient";
  if (flags & 8) config.null_values = std::vector<std::string>{"", "NA", "null"};
  if (flags & 16) config.null_values = std::vector<std::string>{};
  config.encoding_errors = kEncodingErrors[(flags >> 5) % 3];

  const uint8_t limits = bytes.take();
  setup.on_bad_lines = kBadLinePolicies[limits % 4];
  setup.chunksize = 1 + (limits >> 2) % 8;
  if (limits & 0x20) config.nrows = (limits >> 6) * 2;
  if (limits & 0x40) config.skip_rows = (limits >> 4) % 3;
  if (limits & 0x80) config.sample_size = (limits >> 2) % 5;

  // Column selection and forced types name the generated names and short header names.
  const uint8_t columns = bytes.take();
  static const char* const kNames[] = {"col_0", "col_1", "a", "b"};
  if (columns & 1) config.usecols = std::vector<std::string>{kNames[(columns >> 1) % 4]};
  if (columns & 8) {
    if (!config.usecols) config.usecols.emplace();
    config.usecols->push_back(kNames[(columns >> 4) % 4]);
  }
  const uint8_t forced = bytes.take();
  if (forced & 1) {
    config.dtype.emplace();
    (*config.dtype)[kNames[(forced >> 1) % 4]] = kDtypeNames[(forced >> 3) % 5];
  }
  return setup;
}

// Whether the reader takes `bytes` as text as it stands: input that opens with a compressed format's
// magic bytes is decoded first, which the byte-source tests cover and the reference models do not.
inline bool is_plain_text(std::string_view bytes) {
  return compression_from_magic(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ==
         Compression::NONE;
}

// One scratch file per process, rewritten for every input and removed at exit.
class ScratchFile {
 public:
  static const std::string& write(std::string_view bytes) {
    static ScratchFile file;
    std::ofstream out(file.path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FUZZ_EXPECT(!out.fail(), "cannot write the scratch file " + file.path_);
    return file.path_;
  }

 private:
  ScratchFile()
      : path_((std::filesystem::temp_directory_path() / ("tulmo_fuzz_" + std::to_string(::getpid()) + ".csv"))
                  .string()) {}
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string path_;
};

// Which reader produced a message, so that messages only one of them may raise are told apart.
enum class ReaderKind { WHOLE_FILE, SCHEMA_SCAN, CHUNKED };

namespace detail {

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
// Reads a decimal number (no sign, no leading zero unless it is 0) at the front of text.
inline bool take_decimal(std::string_view& text, uint64_t& value) {
  std::size_t n = 0;
  value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n == 0 || n > 19 || (n > 1 && text[0] == '0')) return false;
  text.remove_prefix(n);
  return true;
}
inline bool take_literal(std::string_view& text, std::string_view literal) {
  if (!starts_with(text, literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}
inline bool is_field_count_message(std::string_view m) {
  uint64_t row, actual, expected;
  return take_literal(m, "CSV row ") && take_decimal(m, row) && row > 0 && take_literal(m, " has ") &&
         take_decimal(m, actual) && take_literal(m, " fields; expected ") && take_decimal(m, expected) &&
         m.empty() && actual != expected;
}
inline bool is_unterminated_quote_message(std::string_view m) {
  uint64_t line;
  return take_literal(m, "Unterminated quoted field starting at line ") && take_decimal(m, line) && line > 0 &&
         m.empty();
}
inline bool is_forced_token_message(std::string_view m) {
  return starts_with(m, "CsvReadError: Invalid token '") &&
         (ends_with(m, "' for forced int64 column") || ends_with(m, "' for forced float64 column") ||
          ends_with(m, "' for forced bool column"));
}
inline bool is_type_mismatch_message(std::string_view m) {
  static constexpr std::string_view kTail =
      "'. Please ensure consistent column types throughout the file, or use read_csv() to load the entire "
      "file at once if memory permits.";
  if (!starts_with(m, "Type mismatch in chunk for column '") || !ends_with(m, kTail)) return false;
  for (const char* type : {"int64", "float64", "bool"}) {
    if (m.find(std::string("': expected ") + type + " but found incompatible value '") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace detail

// The NUL and unterminated-quote messages of the record splitter.
inline bool is_line_reader_message(std::string_view m) {
  return m == "CSV input contains NUL bytes and appears to be binary or corrupted" ||
         detail::is_unterminated_quote_message(m);
}

// Whether a reader may fail with this message under this configuration and policy.
inline bool is_reader_message(std::string_view m, const CsvConfig& config, const std::string& on_bad_lines,
                              ReaderKind kind) {
  using namespace detail;
  if (is_line_reader_message(m)) return true;
  if (m == "Invalid UTF-8 sequence encountered") return config.encoding_errors == "strict";
  if (m == "CSV header contains an empty column name" || starts_with(m, "Duplicate column name: ") ||
      (starts_with(m, "Duplicate column name after trimming whitespace: \"") && ends_with(m, "\""))) {
    return true;
  }
  if (is_field_count_message(m)) {
    // The chunked reader checks records discarded by skip_rows under "error" whatever the policy.
    return on_bad_lines == "error" || (kind == ReaderKind::CHUNKED && config.skip_rows.value_or(0) > 0);
  }
  if (kind == ReaderKind::SCHEMA_SCAN) return false;  // it ignores usecols and dtype
  if (starts_with(m, "Column not found: ")) return config.usecols.has_value();
  if (starts_with(m, "Column not found in dtype mapping: ") ||
      starts_with(m, "dtype specified for non-selected column: ") || is_forced_token_message(m)) {
    return config.dtype.has_value();
  }
  return kind == ReaderKind::CHUNKED && is_type_mismatch_message(m);
}

// Runs a reader call; a std::runtime_error must carry one of the reader's messages, anything
// else escaping is a broken invariant. Returns whether the call succeeded.
template <typename Call>
bool run_reader(Call&& call, const ReaderSetup& setup, ReaderKind kind, const char* what) {
  try {
    call();
    return true;
  } catch (const std::runtime_error& e) {
    FUZZ_EXPECT(is_reader_message(e.what(), setup.config, setup.on_bad_lines, kind),
           std::string(what) + " failed with an unexpected message: " + escaped(e.what()));
  } catch (const InvariantFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw InvariantFailure{std::string(what) + " threw a non-runtime_error: " + escaped(e.what())};
  }
  return false;
}

// Cells compare by value; doubles by their bits, so NaN equals NaN and -0.0 differs from 0.0.
inline bool same_cell(const CellValue& a, const CellValue& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    return std::memcmp(x, &y, sizeof y) == 0 || (std::isnan(*x) && std::isnan(y));
  }
  return a == b;
}

// Same columns (names, types) and cells; `what` names the two sides.
inline void expect_same_frame(const Frame& a, const Frame& b, const std::string& what) {
  FUZZ_EXPECT(a.num_cols() == b.num_cols() && a.num_rows() == b.num_rows(),
              what + ": shapes " + std::to_string(a.num_rows()) + "x" + std::to_string(a.num_cols()) + " and " +
                  std::to_string(b.num_rows()) + "x" + std::to_string(b.num_cols()));
  for (std::size_t j = 0; j < a.num_cols(); ++j) {
    const Column& x = a.column(j);
    const Column& y = b.column(j);
    FUZZ_EXPECT(x.name() == y.name() && x.dtype() == y.dtype(),
                what + ": column " + std::to_string(j) + " is " + escaped(x.name()) + " " + dtype_name(x.dtype()) +
                    " and " + escaped(y.name()) + " " + dtype_name(y.dtype()));
    for (uint64_t r = 0; r < x.size(); ++r) {
      FUZZ_EXPECT(same_cell(x.at(r), y.at(r)), what + ": column " + std::to_string(j) + " row " + std::to_string(r));
    }
  }
}

inline void expect_same_bad_rows(const std::vector<BadRow>& a, const std::vector<BadRow>& b, const std::string& what) {
  FUZZ_EXPECT(a.size() == b.size(), what + ": " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
                                        " bad rows");
  for (std::size_t i = 0; i < a.size(); ++i) {
    FUZZ_EXPECT(a[i].row == b[i].row && a[i].expected == b[i].expected && a[i].actual == b[i].actual,
                what + ": bad row " + std::to_string(i) + " is row " + std::to_string(a[i].row) + " and row " +
                    std::to_string(b[i].row));
  }
}

// Every column has the frame's row count and a type of the four readable ones.
inline void expect_well_formed(const Frame& frame, const char* what) {
  for (const Column& column : frame.columns()) {
    FUZZ_EXPECT(column.size() == frame.num_rows(), std::string(what) + ": column '" + escaped(column.name()) +
                                                  "' has " + std::to_string(column.size()) + " rows, frame " +
                                                  std::to_string(frame.num_rows()));
    FUZZ_EXPECT(column.dtype() != DType::NULL_TYPE, std::string(what) + ": column of null type");
  }
}

inline void expect_bad_rows_ordered(const std::vector<BadRow>& bad_rows, const std::string& on_bad_lines,
                                    const char* what) {
  FUZZ_EXPECT(on_bad_lines != "error" || bad_rows.empty(), std::string(what) + ": bad rows under \"error\"");
  for (std::size_t i = 0; i < bad_rows.size(); ++i) {
    FUZZ_EXPECT(bad_rows[i].actual != bad_rows[i].expected, std::string(what) + ": bad row with the expected count");
    FUZZ_EXPECT(i == 0 || bad_rows[i - 1].row < bad_rows[i].row, std::string(what) + ": bad rows out of order");
  }
}

// libFuzzer entry helper: an invariant failure is reported and aborts, so the input is kept.
template <typename Check>
int run_fuzz_check(Check&& check, const uint8_t* data, std::size_t size) {
  try {
    check(data, size);
  } catch (const InvariantFailure& failure) {
    std::fprintf(stderr, "INVARIANT FAILURE: %s\n", failure.what.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace tulmo::fuzz
