#include "csv/writer.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/text_format.h"

namespace tulmo {

namespace {

// Rows collect in a reused buffer that goes to the stream whenever it passes this size.
constexpr std::size_t kFlushThreshold = 1 << 16;

// "%.17g" text, except that every NaN is "nan" (the sign bit would otherwise show as "-nan").
void append_double(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
  } else {
    append_general17(out, x);
  }
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Appends text with every double quote doubled.
void append_doubling_quotes(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
}

// The column's storage, or null when its dtype and storage disagree: such a column is read
// through at(), which reports the inconsistency at its first present cell.
const ColumnData* readable_storage(const Column& column) {
  try {
    return &column.data();
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

void flush_to(std::ofstream& file, std::string& buffer) {
  file.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  buffer.clear();
}

// Appends fields under one writer's settings. It lives in this file only, so the per-cell calls
// are direct and can be inlined.
class FieldFormatter {
 public:
  FieldFormatter(const CsvWriteConfig& config, const std::array<bool, 256>& quote_trigger)
      : config_(config), quote_trigger_(quote_trigger) {}

  bool formula_guard_applies(std::string_view text) const {
    if (!config_.escape_formulas || text.empty()) return false;
    switch (text.front()) {
      case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
      default: return false;
    }
  }

  // Appends a text field: guarded when asked and applicable, then quoted if the result needs it.
  void append_text(std::string& out, std::string_view text, bool guard) const {
    const bool guarded = guard && formula_guard_applies(text);
    // The apostrophe belongs to the guarded text, so it counts when it is the delimiter.
    const bool quoted = (guarded && triggers_quotes('\'')) || requires_quotes(text);
    if (quoted) out += '"';
    if (guarded) out += '\'';
    if (quoted) {
      append_doubling_quotes(out, text);
      out += '"';
    } else {
      out.append(text);
    }
  }

  void append_value(std::string& out, const CellValue& value) const {
    switch (value.index()) {
      case 1: append_text(out, std::get<std::string>(value), true); break;
      case 2: append_int64(out, std::get<int64_t>(value)); break;
      case 3: append_double(out, std::get<double>(value)); break;
      case 4: append_bool(out, std::get<bool>(value)); break;
      default: break;  // null: nothing between the delimiters
    }
  }

  void append_header(std::string& out, const Frame& frame) const {
    const std::vector<std::string> names = frame.column_names();
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (c > 0) out += config_.delimiter;
      append_text(out, names[c], false);
    }
    out += config_.line_terminator;
  }

  // storages[c] is column c's storage, or null when the column has to be read through at().
  void append_row(std::string& out, const std::vector<Column>& columns,
                  const std::vector<const ColumnData*>& storages, uint64_t row) const {
    const std::size_t row_start = out.size();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out += config_.delimiter;
      if (columns[c].null_mask()[row]) continue;
      if (storages[c] != nullptr) {
        append_stored_value(out, *storages[c], row);
      } else {
        append_value(out, columns[c].at(row));
      }
    }
    // A lone empty field would make a blank line, which readers pass over: the row would be lost.
    if (columns.size() == 1 && out.size() == row_start) out += "\"\"";
    out += config_.line_terminator;
  }

 private:
  bool triggers_quotes(char c) const { return quote_trigger_[static_cast<unsigned char>(c)]; }

  // No early exit: most texts need no quotes and are scanned to the end anyway, so the loop stays
  // free of branches.
  bool requires_quotes(std::string_view text) const {
    bool hit = false;
    for (char c : text) hit |= triggers_quotes(c);
    return hit;
  }

  // The same formatting as append_value, read straight from typed storage without a CellValue.
  void append_stored_value(std::string& out, const ColumnData& data, uint64_t row) const {
    switch (data.index()) {
      case 1: append_text(out, std::get<1>(data)[row], true); break;
      case 2: append_int64(out, std::get<2>(data)[row]); break;
      case 3: append_double(out, std::get<3>(data)[row]); break;
      case 4: append_bool(out, std::get<4>(data)[row]); break;
      default: break;  // NULL_TYPE has no values
    }
  }

  const CsvWriteConfig& config_;
  const std::array<bool, 256>& quote_trigger_;
};

}  // namespace

CsvWriter::CsvWriter(CsvWriteConfig config) : config_(std::move(config)) {
  for (unsigned char byte : {static_cast<unsigned char>(config_.delimiter), static_cast<unsigned char>('"'),
                             static_cast<unsigned char>('\r'), static_cast<unsigned char>('\n')}) {
    quote_trigger_[byte] = true;
  }
}

std::string CsvWriter::quote_field(const std::string& text) const {
  std::string out;
  FieldFormatter(config_, quote_trigger_).append_text(out, text, false);
  return out;
}

std::string CsvWriter::escape_formula_field(const std::string& text) const {
  return FieldFormatter(config_, quote_trigger_).formula_guard_applies(text) ? "'" + text : text;
}

std::string CsvWriter::cell_to_string(const Frame& frame, uint64_t row, uint64_t col) const {
  const Column& column = frame.column(col);
  std::string out;
  if (!column.is_null(row)) FieldFormatter(config_, quote_trigger_).append_value(out, column.at(row));
  return out;
}

void CsvWriter::write(const Frame& frame, const std::string& path) const {
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) throw std::runtime_error("Could not open file for writing: " + path);

  const FieldFormatter formatter(config_, quote_trigger_);
  std::string buffer;
  buffer.reserve(kFlushThreshold * 2);
  if (config_.write_header) formatter.append_header(buffer, frame);

  const uint64_t rows = frame.num_rows();
  std::vector<const ColumnData*> storages;
  if (rows > 0) {
    storages.reserve(frame.num_cols());
    for (const Column& column : frame.columns()) storages.push_back(readable_storage(column));
  }
  for (uint64_t row = 0; row < rows; ++row) {
    formatter.append_row(buffer, frame.columns(), storages, row);
    if (buffer.size() >= kFlushThreshold) flush_to(file, buffer);
  }
  flush_to(file, buffer);
  file.flush();
  if (!file) throw std::runtime_error("Failed to write CSV file: " + path);
}

}  // namespace tulmo
