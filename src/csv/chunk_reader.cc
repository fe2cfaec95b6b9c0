#include "csv/chunk_reader.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "csv/column_builder.h"
#include "csv/layout.h"

namespace tulmo {

class CsvChunkReader::ChunkRows {
 public:
  void reserve(std::size_t rows) { row_end_.reserve(rows); }
  // Empties the rows and keeps the room, so that later chunks of the same shape allocate nothing.
  void clear() {
    text_.clear();
    fields_.clear();
    row_end_.clear();
    valid_utf8_.clear();
  }
  std::size_t size() const { return row_end_.size(); }
  bool empty() const { return row_end_.empty(); }

  // The record's bytes are copied once; fields inside it are kept as positions in that copy, and
  // only fields held elsewhere (unquoted content, padding) are copied on their own.
  // valid_utf8: the record is known to be well formed, so its cells need no check of their own.
  void add_row(std::string_view record, const std::vector<std::string_view>& fields, bool valid_utf8) {
    const std::size_t base = text_.size();
    text_.append(record);
    const auto record_begin = reinterpret_cast<std::uintptr_t>(record.data());
    for (std::string_view field : fields) {
      const auto field_begin = reinterpret_cast<std::uintptr_t>(field.data());
      std::size_t begin;
      if (field_begin >= record_begin && field_begin + field.size() <= record_begin + record.size()) {
        begin = base + (field_begin - record_begin);
      } else {
        begin = text_.size();
        text_.append(field);
      }
      fields_.push_back({begin, begin + field.size()});
    }
    row_end_.push_back(fields_.size());
    valid_utf8_.push_back(valid_utf8);
  }

  bool valid_utf8(std::size_t row) const { return valid_utf8_[row]; }

  std::size_t field_count(std::size_t row) const { return row_end_[row] - first_field(row); }

  std::string_view field(std::size_t row, std::size_t j) const {
    const Bounds& bounds = fields_[first_field(row) + j];
    return std::string_view(text_.data() + bounds.begin, bounds.end - bounds.begin);
  }

 private:
  struct Bounds {
    std::size_t begin, end;
  };

  std::size_t first_field(std::size_t row) const { return row == 0 ? 0 : row_end_[row - 1]; }

  std::string text_;
  std::vector<Bounds> fields_;
  std::vector<std::size_t> row_end_;
  std::vector<bool> valid_utf8_;
};

namespace {

constexpr std::string_view kEmptyField("", 0);

[[noreturn]] void throw_type_mismatch(const std::string& column, DType type, std::string_view text) {
  throw std::runtime_error("Type mismatch in chunk for column '" + column + "': expected " + dtype_name(type) +
                           " but found incompatible value '" + std::string(text) +
                           "'. Please ensure consistent column types throughout the file, or use read_csv() "
                           "to load the entire file at once if memory permits.");
}

}  // namespace

CsvChunkReader::CsvChunkReader(const CsvConfig& config) : parser_(config) {}
CsvChunkReader::~CsvChunkReader() = default;

void CsvChunkReader::open(const std::string& path) {
  close();
  source_ = std::make_unique<RecordSource>(path, config_.delimiter);
  is_open_ = true;
  types_final_ = false;
  rows_consumed_ = 0;
  names_ready_ = config_.has_header;
  names_.clear();
  text_bytes_per_row_.clear();
  col_indices_.clear();
  types_.clear();
  forced_.clear();
  expected_fields_.reset();

  std::string_view record;
  if (config_.has_header && source_->next(record, /*strip_bom=*/true)) {
    fix_layout(parse_header(parser_, record, /*check_utf8=*/false));
  }
  for (uint64_t i = 0; i < config_.skip_rows.value_or(0); ++i) {
    if (read_one_data_row(/*raise_bad=*/true, nullptr) == RecordKind::END) break;
  }
}

void CsvChunkReader::close() {
  source_.reset();
  is_open_ = false;
}

void CsvChunkReader::fix_layout(std::vector<std::string> names) {
  names_ = std::move(names);
  expected_fields_ = names_.size();
  col_indices_ = resolve_usecols(config_, names_);
  types_.assign(names_.size(), DType::NULL_TYPE);
  forced_ = apply_dtype_overrides(config_, names_, col_indices_, types_).forced;
}

CsvChunkReader::RecordKind CsvChunkReader::read_one_data_row(bool raise_bad, std::vector<BadRow>* bad_rows) {
  if (!source_->next_non_blank(last_record_)) return RecordKind::END;
  parser_.split_fields(last_record_, fields_, unescaped_, /*padded=*/true);
  const uint64_t count = fields_.size();
  if (!expected_fields_) expected_fields_ = count;
  const uint64_t expected = *expected_fields_;
  if (count == expected) return RecordKind::ROW;
  if (count < expected && parser_.row_mode() == RowMode::PAD) {
    fields_.resize(expected, kEmptyField);
    return RecordKind::ROW;
  }
  if (raise_bad) check_field_count(source_->record_number(), expected, count);
  if (bad_rows) bad_rows->push_back(BadRow{source_->record_number(), expected, count});
  return RecordKind::BAD_ROW;
}

std::optional<std::pair<Frame, std::vector<BadRow>>> CsvChunkReader::next_chunk(uint64_t chunksize,
                                                                                const std::string& on_bad_lines) {
  if (!is_open_) throw std::runtime_error("CsvChunkReader is not open");
  if (chunksize == 0) throw std::runtime_error("chunksize must be greater than 0");
  uint64_t limit = chunksize;
  if (config_.nrows) {
    if (rows_consumed_ >= *config_.nrows) return std::nullopt;
    limit = std::min(chunksize, *config_.nrows - rows_consumed_);
  }

  nulled_.clear();
  if (!rows_) rows_ = std::make_unique<ChunkRows>();
  ChunkRows& rows = *rows_;
  rows.clear();
  rows.reserve(limit);
  std::vector<BadRow> bad;
  const bool raise_bad = bad_line_policy_from_name(on_bad_lines) == BadLinePolicy::RAISE;
  // A bad row counts toward the limit the moment it is met, so no call passes over more records.
  while (rows.size() + bad.size() < limit) {
    RecordKind kind = read_one_data_row(raise_bad, &bad);
    if (kind == RecordKind::END) break;
    if (kind == RecordKind::ROW) rows.add_row(last_record_, fields_, source_->last_record_valid_utf8(last_record_));
  }
  rows_consumed_ += rows.size() + bad.size();
  if (rows.empty()) {
    if (bad.empty()) return std::nullopt;
    return std::make_pair(build_frame(rows, /*strict=*/false, nulled_), std::move(bad));
  }
  if (!names_ready_) {
    std::vector<std::string> names = default_column_names(rows.field_count(0));
    validate_header_names(names);
    fix_layout(std::move(names));
    names_ready_ = true;
  }
  bool strict = true;
  if (!types_final_) {
    infer_types(rows);
    types_final_ = std::none_of(col_indices_.begin(), col_indices_.end(),
                                [&](std::size_t i) { return types_[i] == DType::NULL_TYPE; });
    strict = types_final_;
  }
  return std::make_pair(build_frame(rows, strict, nulled_), std::move(bad));
}

void CsvChunkReader::infer_types(const ChunkRows& rows) {
  std::string repaired, scratch;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t count = rows.field_count(r);
    const bool valid = rows.valid_utf8(r);
    for (std::size_t i : col_indices_) {
      if (i >= count || forced_[i]) continue;
      std::string_view cell = checked_cell(rows.field(r, i), valid, parser_, repaired);
      // Nothing widens STRING, so only the UTF-8 check above matters for such a column.
      if (types_[i] != DType::STRING) types_[i] = CsvParser::promote_type(types_[i], parser_.infer_checked(cell, scratch));
    }
  }
}

// Once types are final a cell must be what a whole-file read would keep in that type: one that
// parses but infers as something wider (09005 in an int64 column) would silently lose its text.
// The inference reads numbers off the cells on the way, so they are not parsed again.
void CsvChunkReader::append_final(ColumnBuilder& builder, std::string_view cell, std::string_view raw, std::size_t i,
                                  std::string& scratch) const {
  const DType type = types_[i];
  const bool checked = !forced_[i] && type != DType::STRING && !parser_.is_null_sentinel(cell);
  CellNumber number;
  if (checked && CsvParser::promote_type(type, parser_.infer_checked(cell, scratch, &number)) != type) {
    throw_type_mismatch(names_[i], type, raw);
  }
  if (checked && type == DType::INT64 && number.kind == CellNumber::Kind::INTEGER) {
    builder.append_int64(number.integer);
  } else if (checked && type == DType::FLOAT64 && number.kind != CellNumber::Kind::NONE) {
    builder.append_double(number.decimal);
  } else if (builder.append(cell, raw, parser_, scratch) == ColumnBuilder::CellOutcome::UNPARSEABLE) {
    throw_type_mismatch(names_[i], type, raw);
  }
}

Frame CsvChunkReader::build_frame(const ChunkRows& rows, bool strict, std::vector<NulledCells>& nulled) {
  std::vector<ColumnBuilder> builders;
  builders.reserve(col_indices_.size());
  text_bytes_per_row_.resize(col_indices_.size(), 0.0);
  for (std::size_t k = 0; k < col_indices_.size(); ++k) {
    const std::size_t i = col_indices_[k];
    DType type = types_[i] == DType::NULL_TYPE ? DType::STRING : types_[i];
    builders.emplace_back(names_[i], type, forced_[i]);
    builders.back().reserve(rows.size());
    // Texts take room at the rate of the chunk before, with a little headroom: no regrowth copies.
    builders.back().reserve_text_bytes(static_cast<std::size_t>(1.1 * text_bytes_per_row_[k] * double(rows.size())));
  }
  std::string repaired, scratch;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t count = rows.field_count(r);
    for (std::size_t k = 0; k < col_indices_.size(); ++k) {
      const std::size_t i = col_indices_[k];
      if (i >= count) {
        builders[k].append_null();
        continue;
      }
      std::string_view raw = rows.field(r, i);
      std::string_view cell = checked_cell(raw, rows.valid_utf8(r), parser_, repaired);
      if (strict) {
        append_final(builders[k], cell, raw, i, scratch);
      } else {
        builders[k].append(cell, raw, parser_, scratch);
      }
    }
  }
  std::vector<Column> columns;
  columns.reserve(builders.size());
  for (std::size_t k = 0; k < builders.size(); ++k) {
    ColumnBuilder& builder = builders[k];
    if (builder.nulled().count > 0) nulled.push_back(builder.nulled());
    if (!rows.empty()) text_bytes_per_row_[k] = double(builder.text_bytes()) / double(rows.size());
    columns.push_back(builder.finish());
  }
  return Frame(std::move(columns));
}

}  // namespace tulmo
