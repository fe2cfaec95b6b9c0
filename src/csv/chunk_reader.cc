#include "csv/chunk_reader.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/parallel.h"
#include "csv/column_builder.h"
#include "csv/csv_error.h"
#include "csv/layout.h"

namespace tulmo {

// The rows of a piece of a chunk, in blocks of records whose cells are read a column at a time.
class CsvChunkReader::ChunkRows {
 public:
  // Empties the rows and keeps the room of their blocks, so that later chunks of the same shape
  // allocate nothing.
  void clear() {
    used_ = 0;
    rows_ = 0;
    invalid_.clear();
  }
  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }

  // Adds a valid UTF-8 record that holds no quote and no carriage return and has `fields` fields,
  // split as the splitter would; false, with nothing added, for any other record.
  bool add_plain(std::string_view record, char delimiter, std::size_t fields) {
    if (used_ == 0) open_block(fields);
    RecordBlock::Plain added = blocks_[used_ - 1].records.add_plain(record, delimiter);
    if (added == RecordBlock::Plain::FULL) {
      open_block(fields);
      added = blocks_[used_ - 1].records.add_plain(record, delimiter);
    }
    if (added != RecordBlock::Plain::ADDED) return false;
    ++rows_;
    return true;
  }

  // Adds a record split into `fields`: views of `record`, of `unescaped` or of static empty text.
  // A record that is not valid UTF-8 keeps its number and line (`source` read it last) for messages.
  void add(std::string_view record, const std::vector<std::string_view>& fields, std::string_view unescaped,
           bool valid_utf8, const RecordSource& source) {
    if (used_ == 0 || !blocks_[used_ - 1].records.add(record, fields, unescaped)) {
      open_block(fields.size());
      blocks_[used_ - 1].records.add(record, fields, unescaped);
    }
    if (!valid_utf8) {
      invalid_.push_back({rows_, source.record_number(), source.record_line()});
      blocks_[used_ - 1].valid_utf8 = false;
    }
    ++rows_;
  }

  // Blocks holding rows; all but the last are full.
  std::size_t blocks() const { return used_; }

  // Drops every block but the last, whose rows become the first.
  void keep_last_block() {
    if (used_ < 2) return;
    const std::size_t dropped = blocks_[used_ - 1].first_row;
    std::swap(blocks_[0], blocks_[used_ - 1]);
    blocks_[0].first_row = 0;
    used_ = 1;
    rows_ -= dropped;
    std::size_t kept = 0;
    for (const Invalid& row : invalid_) {
      if (row.row >= dropped) invalid_[kept++] = {row.row - dropped, row.record, row.line};
    }
    invalid_.resize(kept);
  }

  // Runs call(block) for the first `count` blocks, in order. A block of valid UTF-8 records may be
  // read a column at a time; the others row by row through for_each_row.
  template <typename Call>
  void for_each_block(std::size_t count, Call&& call) const {
    for (std::size_t b = 0; b < count; ++b) call(blocks_[b]);
  }

  struct Block {
    explicit Block(std::size_t fields) : records(fields) {}
    RecordBlock records;
    std::size_t first_row = 0;  // rows of the piece before the block's
    bool valid_utf8 = true;     // every record of the block is
  };

  // Runs call(fields, valid_utf8) for each row of the block in order, `fields` the row's cells; an
  // encoding error it throws names the row's record.
  template <typename Call>
  void for_each_row(const Block& block, Call&& call) const {
    auto invalid = std::lower_bound(invalid_.begin(), invalid_.end(), block.first_row,
                                    [](const Invalid& row, std::size_t first) { return row.row < first; });
    for (std::size_t r = 0; r < block.records.rows(); ++r) {
      const bool valid = invalid == invalid_.end() || invalid->row != block.first_row + r;
      try {
        call(block.records.row(r), valid);
      } catch (CsvEncodingError& error) {
        if (!valid) error.set_record_if_unknown(invalid->record, invalid->line);
        throw;
      }
      if (!valid) ++invalid;
    }
  }

 private:
  // The next block, emptied, for records of `fields` fields, with room for as many rows as the
  // block before.
  void open_block(std::size_t fields) {
    if (used_ == blocks_.size()) blocks_.emplace_back(fields);
    Block& block = blocks_[used_++];
    if (block.records.columns() != fields) block = Block(fields);
    if (used_ > 1) block.records.reserve_rows(blocks_[used_ - 2].records.rows() + 1);
    block.records.clear();
    block.first_row = rows_;
    block.valid_utf8 = true;
  }

  std::vector<Block> blocks_;  // the first used_ hold the rows; the others keep their room
  std::size_t used_ = 0;
  std::size_t rows_ = 0;
  // The rows that are not valid UTF-8, in order, with where their records are in the file.
  struct Invalid {
    std::size_t row;
    uint64_t record, line;
  };
  std::vector<Invalid> invalid_;
};

namespace {

[[noreturn]] void throw_type_mismatch(const std::string& column, DType type, std::string_view text) {
  throw CsvError("Type mismatch in chunk for column '" + column + "': expected " + dtype_name(type) +
                     " but found incompatible value '" + std::string(text) +
                     "'. Please ensure consistent column types throughout the file, or use read_csv() "
                     "to load the entire file at once if memory permits.",
                 CsvErrorFacts::of_cell(column, dtype_name(type), std::string(text)));
}

}  // namespace

CsvChunkReader::CsvChunkReader(const CsvConfig& config) : parser_(config) {}
CsvChunkReader::~CsvChunkReader() = default;

template <typename Call>
auto CsvChunkReader::closed_if_interrupted(InterruptCheck& check, Call call) {
  try {
    return call();
  } catch (...) {
    if (check.interruption()) close();
    throw;
  }
}

void CsvChunkReader::open(const std::string& path, const InterruptPoll& poll) { open_input(path, poll); }

void CsvChunkReader::open(InputStream stream, const InterruptPoll& poll) { open_input(std::move(stream), poll); }

template <typename Input>
void CsvChunkReader::open_input(Input&& input, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  closed_if_interrupted(check, [&] {
    check_separators(config_);
    close();
    open_checked(InputFile(std::forward<Input>(input), config_.encoding, resolve_thread_count(config_.threads) > 1),
                 check);
  });
}

std::optional<std::pair<Frame, std::vector<BadRow>>> CsvChunkReader::next_chunk(uint64_t chunksize,
                                                                                const std::string& on_bad_lines,
                                                                                const InterruptPoll& poll) {
  InterruptCheck check(poll);
  return closed_if_interrupted(check, [&] { return next_chunk_checked(chunksize, on_bad_lines, check); });
}

void CsvChunkReader::open_checked(const InputFile& input, InterruptCheck& check) {
  source_ = std::make_unique<RecordSource>(input, config_.delimiter);
  is_open_ = true;
  types_final_ = false;
  rows_consumed_ = 0;
  last_chunk_rows_ = 0;
  names_ready_ = config_.has_header;
  layout_ = Layout();
  text_bytes_per_row_.clear();
  types_.clear();
  expected_fields_.reset();

  std::string_view record;
  if (config_.has_header && source_->next(record, /*strip_bom=*/true)) {
    fix_layout(parse_header(parser_, record, /*check_utf8=*/false));
  }
  for (uint64_t i = 0; i < config_.skip_rows.value_or(0); ++i) {
    check.at_row(i);
    if (read_one_data_row(/*raise_bad=*/true, nullptr) == RecordKind::END) break;
  }
}

uint64_t CsvChunkReader::bytes_read() const { return source_ ? source_->bytes_consumed() : 0; }

void CsvChunkReader::close() {
  source_.reset();
  is_open_ = false;
}

void CsvChunkReader::fix_layout(std::vector<std::string> names) {
  layout_.fix(config_, std::move(names));
  expected_fields_ = layout_.expected();
  types_ = layout_.types;
}

CsvChunkReader::RecordKind CsvChunkReader::read_one_data_row(bool raise_bad, std::vector<BadRow>* bad_rows,
                                                             ChunkRows* rows) {
  if (!source_->next_non_blank(record_.text)) return RecordKind::END;
  const bool valid_utf8 = rows && source_->last_record_valid_utf8(record_.text);
  // Most records are plain: the block splits them as it copies them in.
  if (valid_utf8 && expected_fields_ && rows->add_plain(record_.text, config_.delimiter, *expected_fields_)) {
    return RecordKind::ROW;
  }
  parser_.split_fields(record_.text, record_.fields, record_.unescaped, /*padded=*/true);
  const uint64_t count = record_.fields.size();
  if (!expected_fields_) expected_fields_ = count;
  const uint64_t expected = *expected_fields_;
  if (fit_fields(record_.fields, expected, parser_.row_mode() == RowMode::STRICT)) {
    if (rows) rows->add(record_.text, record_.fields, record_.unescaped, valid_utf8, *source_);
    return RecordKind::ROW;
  }
  if (raise_bad) check_field_count(source_->record_number(), expected, count, source_->record_line());
  if (bad_rows) bad_rows->push_back(BadRow{source_->record_number(), expected, count});
  return RecordKind::BAD_ROW;
}

std::optional<std::pair<Frame, std::vector<BadRow>>> CsvChunkReader::next_chunk_checked(
    uint64_t chunksize, const std::string& on_bad_lines, InterruptCheck& check) {
  if (!is_open_) throw std::runtime_error("CsvChunkReader is not open");
  if (chunksize == 0) throw std::runtime_error("chunksize must be greater than 0");
  uint64_t limit = chunksize;
  if (config_.nrows) {
    if (rows_consumed_ >= *config_.nrows) return std::nullopt;
    limit = std::min(chunksize, *config_.nrows - rows_consumed_);
  }

  nulled_.clear();
  // A chunk whose types are still being inferred is held whole until its types are known: workers
  // then convert it in pieces. With final types the chunk is converted a block at a time on this
  // thread as it is read (see `direct`), which costs less than copying it to workers.
  const unsigned threads = resolve_thread_count(config_.threads);
  // Memory follows the rows the file gives, not the limit: pieces are few whatever the limit, and
  // take room as rows arrive (and, emptied, keep the room of the chunk before).
  const std::size_t piece_rows = threads > 1 && !types_final_ && limit >= 2 * piece_rows_
                                     ? std::max<uint64_t>(piece_rows_, limit / kMaxPiecesPerChunk)
                                     : limit;
  const std::size_t piece_limit = (limit + piece_rows - 1) / piece_rows;
  if (pieces_.size() < piece_limit) pieces_.resize(piece_limit);
  for (std::size_t p = 0; p < piece_limit; ++p) pieces_[p].clear();
  if (piece_builders_.size() < piece_limit) piece_builders_.resize(piece_limit);
  std::vector<std::exception_ptr> errors(piece_limit);

  // A chunk with final types is converted a block at a time as it is read, while the block is in
  // the cache; its one piece holds one block at a time. A conversion error waits for the chunk's
  // end, as read errors come first. Its builders take room for as many rows as the chunk before
  // gave, at most the limit.
  const bool direct = types_final_;
  if (direct) prepare_builders(piece_builders_[0], std::min<uint64_t>(limit, last_chunk_rows_), true);
  auto convert_direct = [&](std::size_t blocks) {
    if (errors[0]) return;
    try {
      convert_piece(pieces_[0], blocks, piece_builders_[0], true, check);
    } catch (...) {
      errors[0] = std::current_exception();
    }
  };

  std::vector<BadRow> bad;
  const bool raise_bad = bad_line_policy_from_name(on_bad_lines) == BadLinePolicy::RAISE;
  std::size_t piece = 0, rows = 0;
  // A bad row counts toward the limit the moment it is met, so no call passes over more records.
  while (rows + bad.size() < limit) {
    check.at_row(rows + bad.size());
    RecordKind kind = read_one_data_row(raise_bad, &bad, &pieces_[piece]);
    if (kind == RecordKind::END) break;
    if (kind != RecordKind::ROW) continue;
    ++rows;
    if (direct) {
      if (pieces_[0].blocks() > 1) {
        convert_direct(pieces_[0].blocks() - 1);
        pieces_[0].keep_last_block();
      }
      continue;
    }
    if (pieces_[piece].size() == piece_rows && piece + 1 < piece_limit) ++piece;
  }
  if (direct) convert_direct(pieces_[0].blocks());
  rows_consumed_ += rows + bad.size();
  last_chunk_rows_ = rows;
  if (rows == 0 && bad.empty()) return std::nullopt;
  const std::size_t piece_count = piece + 1;
  if (rows > 0 && !names_ready_) {
    std::vector<std::string> names = default_column_names(*expected_fields_);
    validate_header_names(names);
    fix_layout(std::move(names));
    names_ready_ = true;
  }
  if (rows > 0 && !types_final_) {
    for (std::size_t p = 0; p < piece_count; ++p) infer_types(pieces_[p], check);
    types_final_ = std::none_of(layout_.selected.begin(), layout_.selected.end(),
                                [&](std::size_t i) { return types_[i] == DType::NULL_TYPE; });
  }
  if (!direct) convert_pieces(piece_count, types_final_, errors, check);
  // Workers that met the interruption left it among the errors; it comes out as the poll threw it.
  if (auto interruption = check.interruption()) std::rethrow_exception(interruption);
  auto chunk = std::make_pair(join_pieces(piece_count, errors, rows), std::move(bad));
  if (!direct && types_final_) {
    // Later chunks go a block at a time: the room that held this chunk whole is let go.
    pieces_ = std::vector<ChunkRows>(1);
    piece_builders_ = std::vector<std::vector<ColumnBuilder>>(1);
  }
  return chunk;
}

// Converts the pieces of a chunk held whole, on several threads when there are several: the first
// piece's builders become the chunk's columns; the others keep their room from chunk to chunk.
void CsvChunkReader::convert_pieces(std::size_t count, bool strict, std::vector<std::exception_ptr>& errors,
                                    InterruptCheck& check) {
  for (std::size_t p = 0; p < count; ++p) prepare_builders(piece_builders_[p], pieces_[p].size(), p == 0);
  run_tasks(count, resolve_thread_count(config_.threads), [&](std::size_t p) {
    try {
      convert_piece(pieces_[p], pieces_[p].blocks(), piece_builders_[p], strict, check);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  });
}

// Folds the rows' cells into the types, a column at a time where the block's records are valid
// UTF-8; in other blocks every cell is checked first, so that an encoding error names its record.
void CsvChunkReader::infer_types(const ChunkRows& rows, InterruptCheck& check) {
  std::string repaired, scratch;
  rows.for_each_block(rows.blocks(), [&](const ChunkRows::Block& block) {
    check();
    if (block.valid_utf8) {
      for (std::size_t i : layout_.selected) {
        if (!layout_.forced.forced[i]) fold_column_type(block.records.column(i), types_[i], parser_, scratch);
      }
      return;
    }
    rows.for_each_row(block, [&](const std::string_view* fields, bool valid) {
      for (std::size_t i : layout_.selected) {
        if (layout_.forced.forced[i]) continue;
        CellNumber number;
        fold_cell_type(checked_cell(fields[i], valid, parser_, repaired), types_[i], parser_, scratch, number);
      }
    });
  });
}

// Once types are final a cell must be what a whole-file read would keep in that type: one that
// parses but infers as something wider (09005 in an int64 column) would silently lose its text.
// The inference reads numbers off the cells on the way, so they are not parsed again.
void CsvChunkReader::append_final(ColumnBuilder& builder, std::string_view cell, std::string_view raw, std::size_t i,
                                  std::string& scratch) const {
  const DType type = types_[i];
  const bool checked = !layout_.forced.forced[i] && type != DType::STRING && !parser_.is_null_sentinel(cell);
  // The plainest numbers need no inference: they keep the type and read as they are.
  if (checked && type == DType::INT64) {
    int64_t value;
    if (parser_.read_plain_integer(cell, value)) return builder.append_int64(value);
  } else if (checked && type == DType::FLOAT64) {
    double value;
    if (parser_.read_plain_decimal(cell, value)) return builder.append_double(value);
  }
  CellNumber number;
  if (checked && CsvParser::promote_type(type, parser_.infer_checked(cell, scratch, &number)) != type) {
    throw_type_mismatch(layout_.names[i], type, raw);
  }
  if (checked && type == DType::INT64 && number.kind == CellNumber::Kind::INTEGER) {
    builder.append_int64(number.integer);
  } else if (checked && type == DType::FLOAT64 && number.kind != CellNumber::Kind::NONE) {
    builder.append_double(number.decimal);
  } else if (builder.append(cell, raw, parser_, scratch) == ColumnBuilder::CellOutcome::UNPARSEABLE) {
    throw_type_mismatch(layout_.names[i], type, raw);
  }
}

// Builders of a piece with room for `room_rows` rows, made anew or emptied. Texts take room at
// the rate of the chunk before, with a little headroom, so that they do not grow by copies.
void CsvChunkReader::prepare_builders(std::vector<ColumnBuilder>& builders, std::size_t room_rows, bool anew) const {
  if (anew || builders.size() != layout_.selected.size()) builders.clear();
  for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
    const std::size_t i = layout_.selected[k];
    const DType type = types_[i] == DType::NULL_TYPE ? DType::STRING : types_[i];
    if (k < builders.size()) {
      builders[k].restart(type, layout_.forced.forced[i]);
    } else {
      builders.emplace_back(layout_.names[i], type, layout_.forced.forced[i]);
    }
    builders[k].reserve(room_rows);
    const double rate = k < text_bytes_per_row_.size() ? text_bytes_per_row_[k] : 0.0;
    builders[k].reserve_text_bytes(static_cast<std::size_t>(1.1 * rate * double(room_rows)));
  }
}

// Appends the cells of the first `blocks` blocks of a piece of a chunk to its builders; throws the
// first failure in file order. A block of valid UTF-8 records goes a column at a time, and again
// row by row if that fails, to find its first failure.
void CsvChunkReader::convert_piece(const ChunkRows& rows, std::size_t blocks, std::vector<ColumnBuilder>& builders,
                                   bool strict, InterruptCheck& check) const {
  std::string repaired, scratch;
  rows.for_each_block(blocks, [&](const ChunkRows::Block& block) {
    check();
    if (block.valid_utf8) {
      try {
        return convert_block(block.records, builders, strict, scratch);
      } catch (const CsvError&) {
        // The builders are discarded with the chunk; the rows below raise the block's first failure.
      }
    }
    rows.for_each_row(block, [&](const std::string_view* fields, bool valid) {
      convert_record(fields, valid, builders, strict, repaired, scratch);
    });
  });
}

// Each selected column runs through its cells while they are null or plain values of its type,
// and hands every other cell to append_cell.
void CsvChunkReader::convert_block(const RecordBlock& block, std::vector<ColumnBuilder>& builders, bool strict,
                                   std::string& scratch) const {
  for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
    const std::size_t i = layout_.selected[k];
    const CellColumn cells = block.column(i);
    ColumnBuilder& builder = builders[k];
    for_each_run(
        cells.size(), [&](std::size_t row) { return builder.append_plain_cells(cells, row, parser_); },
        [&](std::size_t row) { append_cell(builder, cells[row], cells[row], i, strict, scratch); });
  }
}

void CsvChunkReader::convert_record(const std::string_view* fields, bool valid_utf8,
                                    std::vector<ColumnBuilder>& builders, bool strict, std::string& repaired,
                                    std::string& scratch) const {
  for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
    const std::size_t i = layout_.selected[k];
    std::string_view raw = fields[i];
    append_cell(builders[k], checked_cell(raw, valid_utf8, parser_, repaired), raw, i, strict, scratch);
  }
}

void CsvChunkReader::append_cell(ColumnBuilder& builder, std::string_view cell, std::string_view raw, std::size_t i,
                                 bool strict, std::string& scratch) const {
  if (strict) {
    append_final(builder, cell, raw, i, scratch);
  } else {
    builder.append(cell, raw, parser_, scratch);
  }
}

// The pieces joined in file order into the first one's builders: the result, its first error and
// its nulled cells are those of one pass over the chunk.
Frame CsvChunkReader::join_pieces(std::size_t count, const std::vector<std::exception_ptr>& errors, std::size_t rows) {
  for (std::size_t p = 0; p < count; ++p) {
    if (errors[p]) std::rethrow_exception(errors[p]);
  }
  text_bytes_per_row_.resize(layout_.selected.size(), 0.0);
  std::vector<ColumnBuilder>& first = piece_builders_[0];
  std::vector<Column> columns;
  columns.reserve(layout_.selected.size());
  for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
    if (count > 1) first[k].reserve(rows);
    for (std::size_t p = 1; p < count; ++p) first[k].append_builder(piece_builders_[p][k]);
    if (first[k].nulled().count > 0) nulled_.push_back(first[k].nulled());
    if (rows > 0) text_bytes_per_row_[k] = double(first[k].text_bytes()) / double(rows);
    columns.push_back(first[k].finish());
  }
  // The first piece's builders are made anew for every chunk: their room goes before the frame's
  // name index is built, which matters on a wide file.
  std::vector<ColumnBuilder>().swap(first);
  return Frame(std::move(columns));
}

}  // namespace tulmo
