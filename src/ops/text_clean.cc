#include "ops/text_clean.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/text_format.h"
#include "core/text_rules.h"
#include "ops/column_build.h"

namespace tulmo {

namespace {

using TextRewrite = std::string (*)(const std::string&);

// Replaces the selected STRING columns by their rewritten cells; everything else is copied.
Frame rewrite_text_columns(const Frame& frame, const std::vector<bool>& selected, TextRewrite rewrite) {
  std::vector<Column> columns;
  columns.reserve(frame.num_cols());
  for (std::size_t i = 0; i < frame.num_cols(); ++i) {
    const Column& source = frame.column(i);
    if (selected[i] && source.dtype() == DType::STRING) {
      columns.push_back(map_present_values<std::string, std::string>(source, DType::STRING, rewrite));
    } else {
      columns.push_back(source.clone());
    }
  }
  return Frame(std::move(columns));
}

std::string stripped(const std::string& text) { return std::string(trim_whitespace(text)); }

// Branch-free byte maps so the compiler can run them over many bytes at once.
inline char shifted_if_in(char c, char first, char delta) {
  const unsigned char offset = static_cast<unsigned char>(c - first);
  return static_cast<char>(c + (offset < 26 ? delta : 0));
}
inline char lower_byte(char c) { return shifted_if_in(c, 'A', 'a' - 'A'); }
inline char upper_byte(char c) { return shifted_if_in(c, 'a', 'A' - 'a'); }

std::string lowered(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

std::string uppered(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = upper_byte(c);
  return out;
}

bool is_ascii_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
bool starts_word_after(unsigned char b) {
  return is_whitespace(b) || b == '-' || b == '.' || b == '/' || b == '_';
}

// Word-initial ASCII letters upper, other ASCII letters lower. Digits and ASCII punctuation at a
// word start leave it pending ("1st" gives "1St"); a byte of 0x80 or above ends it.
std::string title_cased(const std::string& text) {
  std::string out(text);
  bool at_word_start = true;
  for (char& c : out) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (starts_word_after(b)) {
      at_word_start = true;
    } else if (at_word_start && is_ascii_letter(b)) {
      c = upper_byte(c);
      at_word_start = false;
    } else {
      c = lower_byte(c);
      at_word_start = at_word_start && b < 0x80;
    }
  }
  return out;
}

TextRewrite case_rewrite(const std::string& case_type) {
  if (case_type == "lower") return lowered;
  if (case_type == "upper") return uppered;
  if (case_type == "title") return title_cased;
  throw std::invalid_argument("case must be 'lower', 'upper', or 'title'");
}

// Cell renderings of combine_columns.
void append_rendered(std::string& out, const std::string& v) { out += v; }
void append_rendered(std::string& out, int64_t v) { append_int64(out, v); }
void append_rendered(std::string& out, bool v) { out += v ? "True" : "False"; }
// "%.17g", with ".0" added when the text shows no point, exponent, nan or inf.
void append_rendered(std::string& out, double v) {
  const std::size_t start = out.size();
  append_general17(out, v);
  if (out.find_first_of(".eEni", start) == std::string::npos) out += ".0";
}

// Appends the k-th listed column's part to every row: the separator (k > 0), then the cell.
void append_column_part(std::vector<std::string>& texts, std::vector<bool>& any_present, const Column& column,
                        bool with_separator, const std::string& separator) {
  const std::vector<bool>& mask = column.null_mask();
  std::visit(
      [&](const auto& values) {
        for (std::size_t r = 0; r < texts.size(); ++r) {
          if (with_separator) texts[r] += separator;
          if constexpr (!std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
            if (!mask[r]) {
              append_rendered(texts[r], values[r]);
              any_present[r] = true;
            }
          }
        }
      },
      column.data());
}

}  // namespace

Frame strip_whitespace(const Frame& frame, const std::optional<std::vector<std::string>>& subset) {
  return rewrite_text_columns(frame, selected_columns(frame, subset), stripped);
}

Frame normalize_case(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                     const std::string& case_type) {
  const std::vector<bool> selected = selected_columns(frame, subset);
  return rewrite_text_columns(frame, selected, case_rewrite(case_type));
}

Frame combine_columns(const Frame& frame, const std::vector<std::string>& subset, const std::string& separator,
                      const std::string& output_column) {
  const std::vector<std::size_t> positions = resolve_columns(frame, subset);
  const std::size_t num_rows = frame.num_rows();
  std::vector<std::string> texts(num_rows);
  std::vector<bool> any_present(num_rows, false);
  for (std::size_t k = 0; k < positions.size(); ++k) {
    append_column_part(texts, any_present, frame.column(positions[k]), k > 0, separator);
  }
  // Rows without any present cell are null; their slot holds the empty default.
  std::vector<bool> mask(num_rows);
  for (std::size_t r = 0; r < num_rows; ++r) {
    mask[r] = !any_present[r];
    if (mask[r]) texts[r] = std::string();
  }
  std::vector<Column> columns;
  columns.reserve(frame.num_cols() + 1);
  for (const Column& column : frame.columns()) columns.push_back(column.clone());
  columns.push_back(Column(output_column, DType::STRING, std::move(texts), std::move(mask)));
  return Frame(frame.num_rows(), std::move(columns));
}

}  // namespace tulmo
