#include "python/frame_repr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tulmo::python {

namespace {

constexpr uint64_t kShownRows = 10;
constexpr std::size_t kShownColumns = 10;
constexpr std::size_t kCellWidth = 24;  // display characters, the ellipsis included
const char* const kEllipsis = "\xe2\x80\xa6";

// Display width of UTF-8 text: one per code point (continuation bytes do not count).
std::size_t width_of(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Cuts text to at most kCellWidth code points, ending in an ellipsis when anything was cut.
std::string clipped(std::string text) {
  if (width_of(text) <= kCellWidth) return text;
  std::size_t kept = 0, end = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && kept++ == kCellWidth - 1) break;
    ++end;
  }
  text.resize(end);
  return text + kEllipsis;
}

// Control characters would break the layout: they are shown escaped.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", x);
  std::string text = buffer;
  // An integral value keeps a point so it reads as a float.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// One cell as shown; texts quoted when `quote_texts` (column repr), bare in the table.
std::string cell_text(const Column& column, uint64_t row, bool quote_texts) {
  if (column.null_mask()[row]) return "null";
  switch (column.dtype()) {
    case DType::STRING: {
      const std::string text = escaped(column.texts()[row]);
      return quote_texts ? "'" + text + "'" : text;
    }
    case DType::INT64: return std::to_string(column.values<int64_t>()[row]);
    case DType::FLOAT64: return float_text(column.values<double>()[row]);
    case DType::BOOL: return column.values<bool>()[row] ? "true" : "false";
    default: return "null";
  }
}

std::string plural(uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool right_aligned(DType dtype) { return dtype == DType::INT64 || dtype == DType::FLOAT64; }

// One shown column: its cells from the top (name, type, values) and its width.
struct TableColumn {
  std::vector<std::string> cells;
  std::size_t width = 0;
  bool right = false;
};

TableColumn table_column(const Column& column, uint64_t rows) {
  TableColumn out;
  out.right = right_aligned(column.dtype());
  out.cells.push_back(clipped(escaped(column.name())));
  out.cells.push_back(dtype_name(column.dtype()));
  for (uint64_t row = 0; row < rows; ++row) out.cells.push_back(clipped(cell_text(column, row, false)));
  for (const std::string& cell : out.cells) out.width = std::max(out.width, width_of(cell));
  return out;
}

// Numbers are right-aligned under right-aligned names and types, everything else left-aligned.
void append_padded(std::string& line, const TableColumn& column, std::size_t line_index) {
  const std::string& cell = column.cells[line_index];
  const std::string pad(column.width - width_of(cell), ' ');
  line += column.right ? pad + cell : cell + pad;
}

}  // namespace

std::string frame_repr(const Frame& frame) {
  const uint64_t rows = std::min(frame.num_rows(), kShownRows);
  const std::size_t shown = std::min<std::size_t>(frame.columns().size(), kShownColumns);
  std::vector<TableColumn> table;
  for (std::size_t i = 0; i < shown; ++i) table.push_back(table_column(frame.columns()[i], rows));

  std::string out = "Frame: " + plural(frame.num_rows(), "row") + " x " + plural(frame.num_cols(), "column");
  for (std::size_t line = 0; !table.empty() && line < rows + 2; ++line) {
    std::string text;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i != 0) text += "  ";
      append_padded(text, table[i], line);
    }
    if (shown < frame.columns().size()) text += "  " + std::string(kEllipsis);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += "\n" + text;
  }
  if (frame.num_rows() > rows && !table.empty()) {
    out += "\n" + std::string(kEllipsis) + " " + plural(frame.num_rows() - rows, "more row");
  }
  if (shown < frame.columns().size()) {
    out += "\n" + std::string(kEllipsis) + " " + plural(frame.columns().size() - shown, "more column");
  }
  return out;
}

std::string column_repr(const Column& column) {
  column.assert_type_consistency();
  const uint64_t shown = std::min(column.size(), kShownRows);
  std::string out = "Column '" + escaped(column.name()) + "' (" + dtype_name(column.dtype()) + ", " +
                    plural(column.size(), "row") + "): [";
  for (uint64_t row = 0; row < shown; ++row) {
    if (row != 0) out += ", ";
    out += clipped(cell_text(column, row, true));
  }
  if (shown < column.size()) out += std::string(", ") + kEllipsis;
  return out + "]";
}

}  // namespace tulmo::python
