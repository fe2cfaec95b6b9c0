#include "csv/chunk_reader.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <stdexcept>

#include "core/parallel.h"
#include "csv/column_builder.h"
#include "csv/csv_error.h"
#include "csv/layout.h"

namespace tulmo {

// Aligned to a cache line: a worker reads one piece while this thread appends to the next.
class alignas(64) CsvChunkReader::ChunkRows {
 public:
  // Empties the rows and keeps the room, so that later chunks of the same shape allocate nothing.
  void clear() {
    text_.clear();
    fields_.clear();
    row_end_.clear();
    valid_utf8_.clear();
    places_.clear();
  }
  std::size_t size() const { return row_end_.size(); }
  bool empty() const { return row_end_.empty(); }

  // The record's bytes are copied once; fields inside it are kept as positions in that copy, and
  // only fields held elsewhere (unquoted content, padding) are copied on their own.
  // valid_utf8: the record is known to be well formed, so its cells need no check of their own.
  // `source` read the record last: its number and line are kept for messages.
  void add_row(std::string_view record, const std::vector<std::string_view>& fields, bool valid_utf8,
               const RecordSource& source) {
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
    places_.push_back({source.record_number(), source.record_line()});
  }

  bool valid_utf8(std::size_t row) const { return valid_utf8_[row]; }

  // Runs call(row) for each row in order; an encoding error it throws names the row's record.
  template <typename Call>
  void for_each_row(Call&& call) const {
    std::size_t r = 0;
    try {
      for (; r < size(); ++r) call(r);
    } catch (CsvEncodingError& error) {
      error.set_record_if_unknown(places_[r].record, places_[r].line);
      throw;
    }
  }

  // The fields of one stored row, indexed as a record's fields are.
  class Row {
   public:
    Row(const ChunkRows& rows, std::size_t row) : rows_(rows), row_(row) {}
    std::size_t size() const { return rows_.field_count(row_); }
    std::string_view operator[](std::size_t j) const { return rows_.field(row_, j); }

   private:
    const ChunkRows& rows_;
    std::size_t row_;
  };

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
  struct Place {
    uint64_t record, line;
  };
  std::vector<Place> places_;  // per row, where its record is in the file
};

namespace {

[[noreturn]] void throw_type_mismatch(const std::string& column, DType type, std::string_view text) {
  throw CsvError("Type mismatch in chunk for column '" + column + "': expected " + dtype_name(type) +
                     " but found incompatible value '" + std::string(text) +
                     "'. Please ensure consistent column types throughout the file, or use read_csv() "
                     "to load the entire file at once if memory permits.",
                 CsvErrorFacts::of_cell(column, dtype_name(type), std::string(text)));
}

// Converts the pieces of a chunk as they become ready: on worker threads while the calling thread
// reads the next pieces, then on the calling thread too. Pieces are claimed in order.
class PieceConverter {
 public:
  // Workers that cannot start leave their pieces to the others and to finish().
  PieceConverter(unsigned workers, std::function<void(std::size_t)> convert) : convert_(std::move(convert)) {
    workers_.reserve(workers);
    start_threads(workers_, workers, [this] { work(); });
  }
  PieceConverter(const PieceConverter&) = delete;
  PieceConverter& operator=(const PieceConverter&) = delete;
  // Stops the workers once they finish the piece in hand (after a failed read, nothing more).
  ~PieceConverter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      published_ = claimed_;
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Pieces [0, count) are ready.
  void publish(std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      published_ = count;
    }
    ready_.notify_all();
  }

  // Converts the published pieces no worker has taken, then waits for the workers' pieces.
  void finish() {
    std::size_t piece;
    while (claim(piece, /*wait=*/false)) convert_(piece);
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void work() {
    std::size_t piece;
    while (claim(piece, /*wait=*/true)) {
      convert_(piece);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  // The next unclaimed piece; a worker waits for one until the converter closes.
  bool claim(std::size_t& piece, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) ready_.wait(lock, [this] { return claimed_ < published_ || closed_; });
    if (claimed_ >= published_) return false;
    piece = claimed_++;
    if (wait) ++busy_;
    return true;
  }

  std::function<void(std::size_t)> convert_;
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  std::size_t published_ = 0, claimed_ = 0, busy_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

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

CsvChunkReader::RecordKind CsvChunkReader::read_one_data_row(bool raise_bad, std::vector<BadRow>* bad_rows) {
  if (!source_->next_non_blank(record_.text)) return RecordKind::END;
  parser_.split_fields(record_.text, record_.fields, record_.unescaped, /*padded=*/true);
  const uint64_t count = record_.fields.size();
  if (!expected_fields_) expected_fields_ = count;
  const uint64_t expected = *expected_fields_;
  if (fit_fields(record_.fields, expected, parser_.row_mode() == RowMode::STRICT)) return RecordKind::ROW;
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
  // With final types and a chunk worth it, workers convert pieces of rows while this thread reads on.
  const unsigned threads = resolve_thread_count(config_.threads);
  // Memory follows the rows the file gives, not the limit: pieces are few whatever the limit, and
  // take room as rows arrive (and, emptied, keep the room of the chunk before).
  const std::size_t piece_rows = threads > 1 && limit >= 2 * piece_rows_
                                     ? std::max<uint64_t>(piece_rows_, limit / kMaxPiecesPerChunk)
                                     : limit;
  const std::size_t piece_limit = (limit + piece_rows - 1) / piece_rows;
  if (pieces_.size() < piece_limit) pieces_.resize(piece_limit);
  for (std::size_t p = 0; p < piece_limit; ++p) pieces_[p].clear();
  if (piece_builders_.size() < piece_limit) piece_builders_.resize(piece_limit);
  std::vector<std::exception_ptr> errors(piece_limit);
  bool strict = types_final_;
  PieceConverter converter(piece_rows < limit ? threads - 1 : 0, [&](std::size_t p) {
    try {
      convert_piece(pieces_[p], piece_builders_[p], strict, check);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  });
  // A piece is published once it is read and its builders are ready, with room for its rows: the
  // first piece's become the chunk's columns; the others keep their room from chunk to chunk.
  std::size_t prepared = 0;  // pieces are published in order
  auto publish_prepared = [&](std::size_t count) {
    for (; prepared < count; ++prepared) {
      prepare_builders(piece_builders_[prepared], pieces_[prepared].size(), prepared == 0);
    }
  };
  auto publish = [&](std::size_t count) {
    publish_prepared(count);
    converter.publish(count);
  };

  // A chunk in one piece with final types is converted record by record as it is read, with no
  // copy of its rows. A conversion error waits for the chunk's end, as read errors come first.
  // Its builders take room for as many rows as the chunk before gave, at most the limit.
  const bool direct = types_final_ && piece_limit == 1;
  if (direct) {
    prepare_builders(piece_builders_[0], std::min<uint64_t>(limit, last_chunk_rows_), true);
    prepared = 1;
  }
  std::string repaired, scratch;

  std::vector<BadRow> bad;
  const bool raise_bad = bad_line_policy_from_name(on_bad_lines) == BadLinePolicy::RAISE;
  std::size_t piece = 0, rows = 0;
  // A bad row counts toward the limit the moment it is met, so no call passes over more records.
  while (rows + bad.size() < limit) {
    check.at_row(rows + bad.size());
    RecordKind kind = read_one_data_row(raise_bad, &bad);
    if (kind == RecordKind::END) break;
    if (kind != RecordKind::ROW) continue;
    ++rows;
    const bool valid_utf8 = source_->last_record_valid_utf8(record_.text);
    if (direct) {
      if (errors[0]) continue;
      try {
        naming_record(*source_, [&] {
          convert_record(record_.fields, valid_utf8, piece_builders_[0], true, repaired, scratch);
        });
      } catch (...) {
        errors[0] = std::current_exception();
      }
      continue;
    }
    pieces_[piece].add_row(record_.text, record_.fields, valid_utf8, *source_);
    if (pieces_[piece].size() == piece_rows && piece + 1 < piece_limit) {
      ++piece;
      if (types_final_) publish(piece);
    }
  }
  rows_consumed_ += rows + bad.size();
  last_chunk_rows_ = rows;
  if (rows == 0 && bad.empty()) return std::nullopt;
  const std::size_t piece_count = piece + 1;
  if (rows > 0 && !names_ready_) {
    std::vector<std::string> names = default_column_names(pieces_[0].field_count(0));
    validate_header_names(names);
    fix_layout(std::move(names));
    names_ready_ = true;
  }
  if (rows > 0 && !types_final_) {
    for (std::size_t p = 0; p < piece_count; ++p) infer_types(pieces_[p], check);
    types_final_ = std::none_of(layout_.selected.begin(), layout_.selected.end(),
                                [&](std::size_t i) { return types_[i] == DType::NULL_TYPE; });
    strict = types_final_;
  }
  if (!direct) {
    publish(piece_count);
    converter.finish();
  }
  // Workers that met the interruption left it among the errors; it comes out as the poll threw it.
  if (auto interruption = check.interruption()) std::rethrow_exception(interruption);
  return std::make_pair(join_pieces(piece_count, errors, rows), std::move(bad));
}

void CsvChunkReader::infer_types(const ChunkRows& rows, InterruptCheck& check) {
  std::string repaired, scratch;
  rows.for_each_row([&](std::size_t r) {
    check.at_row(r);
    const std::size_t count = rows.field_count(r);
    const bool valid = rows.valid_utf8(r);
    for (std::size_t i : layout_.selected) {
      if (i >= count || layout_.forced.forced[i]) continue;
      std::string_view cell = checked_cell(rows.field(r, i), valid, parser_, repaired);
      // Nothing widens STRING, so only the UTF-8 check above matters for such a column.
      if (types_[i] != DType::STRING) types_[i] = CsvParser::promote_type(types_[i], parser_.infer_checked(cell, scratch));
    }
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

// Appends the cells of a piece of a chunk to its builders; throws the first failure in file order.
// Flattened: the per-cell appends are its inner loop.
[[gnu::flatten]] void CsvChunkReader::convert_piece(const ChunkRows& rows, std::vector<ColumnBuilder>& builders,
                                                    bool strict, InterruptCheck& check) const {
  std::string repaired, scratch;
  rows.for_each_row([&](std::size_t r) {
    check.at_row(r);
    convert_record(ChunkRows::Row(rows, r), rows.valid_utf8(r), builders, strict, repaired, scratch);
  });
}

template <typename Fields>
[[gnu::flatten]] void CsvChunkReader::convert_record(const Fields& fields, bool valid_utf8, std::vector<ColumnBuilder>& builders,
                                    bool strict, std::string& repaired, std::string& scratch) const {
  const std::size_t count = fields.size();
  for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
    const std::size_t i = layout_.selected[k];
    if (i >= count) {
      builders[k].append_null();
      continue;
    }
    std::string_view raw = fields[i];
    std::string_view cell = checked_cell(raw, valid_utf8, parser_, repaired);
    if (strict) {
      append_final(builders[k], cell, raw, i, scratch);
    } else {
      builders[k].append(cell, raw, parser_, scratch);
    }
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
