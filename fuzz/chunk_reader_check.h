// The chunked reader over arbitrary files and configurations with chunks of 1 to 8 records:
// failures carry the readers' messages, chunks respect their size and are well formed, each chunk
// (or failure) is what a step-by-step model of the reader gives, and when
// every chunk already has the whole file's column types, the chunks joined equal the whole-file
// read row for row, bad rows included.
#pragma once

#include <algorithm>

#include "csv/chunk_reader.h"
#include "csv/layout.h"
#include "csv/reader.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

struct ChunkedRead {
  std::vector<Frame> frames;
  std::vector<std::vector<BadRow>> bad_rows;  // per chunk
  std::string error;                          // the message that ended the read, if any
};

// Reads every chunk into result, checking each one as it comes; a failure ends the read.
inline void read_in_chunks(const ReaderSetup& setup, const std::string& path, std::size_t input_size,
                           ChunkedRead& result) {
  // Three threads and pieces of one row: every chunk of two or more rows is converted in pieces
  // on workers, which must give what one pass (the model below) gives.
  CsvConfig config = setup.config;
  config.threads = 3;
  CsvChunkReader reader(config);
  reader.set_piece_rows(1);
  reader.open(path);
  uint64_t consumed = 0;
  for (std::size_t call = 0;; ++call) {
    FUZZ_EXPECT(call <= input_size + 1, "more chunks than the input has bytes");
    auto chunk = reader.next_chunk(setup.chunksize, setup.on_bad_lines);
    if (!chunk) break;
    const Frame& frame = chunk->first;
    const std::vector<BadRow>& bad = chunk->second;
    const uint64_t taken = frame.num_rows() + bad.size();
    FUZZ_EXPECT(taken > 0, "a chunk with neither rows nor bad rows");
    FUZZ_EXPECT(taken <= setup.chunksize, "a chunk of " + std::to_string(taken) + " records for chunksize " +
                                              std::to_string(setup.chunksize));
    consumed += taken;
    if (setup.config.nrows) FUZZ_EXPECT(consumed <= *setup.config.nrows, "chunks passed nrows");
    expect_well_formed(frame, "chunk");
    expect_bad_rows_ordered(bad, setup.on_bad_lines, "chunk");
    if (!result.frames.empty() && frame.num_rows() > 0 && result.frames.back().num_rows() > 0) {
      FUZZ_EXPECT(frame.column_names() == result.frames.back().column_names(), "chunks disagree on column names");
    }
    result.frames.push_back(std::move(chunk->first));
    result.bad_rows.push_back(std::move(chunk->second));
  }
  FUZZ_EXPECT(!reader.next_chunk(setup.chunksize, setup.on_bad_lines), "a chunk after the end");
}

namespace model {

// The chunked reader step by step: open, read_one_data_row, next_chunk and build_frame, with
// std::string fields and one parse_value per cell. A bad row ends its read_one_data_row call, so
// it counts toward the chunk's limit (and nrows) the moment it is met, as in the whole-file reader.
class ChunkedReader {
 public:
  ChunkedReader(const CsvConfig& config, const std::string& path)
      : parser_(config), config_(config), file_(InputFile(path).open()), lines_(*file_, config.delimiter) {
    std::string record;
    names_ready_ = config_.has_header;
    if (config_.has_header && next(record, /*strip_bom=*/true)) {
      std::vector<std::string> names = parser_.parse_line(record);
      if (config_.trim_headers) {
        for (std::string& name : names) name = std::string(trim_whitespace(name));
      }
      validate_header_names(names);
      fix_layout(std::move(names));
    }
    std::vector<std::string> fields;
    for (uint64_t i = 0; i < config_.skip_rows.value_or(0); ++i) {
      if (read_one_data_row(fields, true, nullptr) == Kind::END) break;
    }
  }

  std::optional<std::pair<Frame, std::vector<BadRow>>> next_chunk(uint64_t chunksize, const std::string& on_bad_lines) {
    uint64_t limit = chunksize;
    if (config_.nrows) {
      if (rows_consumed_ >= *config_.nrows) return std::nullopt;
      limit = std::min(chunksize, *config_.nrows - rows_consumed_);
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<BadRow> bad;
    std::vector<std::string> fields;
    while (rows.size() + bad.size() < limit) {
      const Kind kind = read_one_data_row(fields, on_bad_lines == "error", &bad);
      if (kind == Kind::END) break;
      if (kind == Kind::ROW) rows.push_back(fields);
    }
    if (rows.empty()) {
      if (bad.empty()) return std::nullopt;
      rows_consumed_ += bad.size();
      return std::make_pair(build_frame(rows, false), bad);
    }
    if (!names_ready_) {
      std::vector<std::string> names = default_column_names(rows[0].size());
      validate_header_names(names);
      names_ready_ = true;
      fix_layout(std::move(names));
    }
    bool strict = true;
    if (!types_final_) {
      for (const auto& row : rows) {
        for (std::size_t i : selected_) {
          if (i < row.size() && !forced_[i]) types_[i] = CsvParser::promote_type(types_[i], parser_.infer_type(row[i]));
        }
      }
      types_final_ = std::none_of(selected_.begin(), selected_.end(),
                                  [&](std::size_t i) { return types_[i] == DType::NULL_TYPE; });
      strict = types_final_;
    }
    rows_consumed_ += rows.size() + bad.size();
    return std::make_pair(build_frame(rows, strict), bad);
  }

 private:
  enum class Kind { ROW, BAD_ROW, END };

  // A byte-order mark goes before the record's quoting is assessed, so a quote after it opens.
  bool next(std::string& record, bool strip_bom = false) {
    std::string_view view;
    if (!lines_.next_record(view, physical_lines_, strip_bom)) return false;
    record.assign(view);
    ++records_;
    return true;
  }

  void fix_layout(std::vector<std::string> names) {
    names_ = std::move(names);
    expected_ = names_.size();
    selected_ = resolve_usecols(config_, names_);
    types_.assign(names_.size(), DType::NULL_TYPE);
    forced_ = apply_dtype_overrides(config_, names_, selected_, types_).forced;
  }

  Kind read_one_data_row(std::vector<std::string>& fields, bool raise, std::vector<BadRow>* bad) {
    std::string record;
    do {
      if (!next(record)) return Kind::END;
    } while (record.empty());
    fields = parser_.parse_line(record);
    if (!expected_) expected_ = fields.size();
    if (fields.size() == *expected_) return Kind::ROW;
    if (fields.size() < *expected_ && config_.mode != "strict") {
      fields.resize(*expected_);
      return Kind::ROW;
    }
    if (raise) check_field_count(records_, *expected_, fields.size());
    if (bad) bad->push_back(BadRow{records_, *expected_, fields.size()});
    return Kind::BAD_ROW;
  }

  // Row by row, so the first mismatch reported is the first in file order.
  Frame build_frame(const std::vector<std::vector<std::string>>& rows, bool strict) const {
    std::vector<Column> columns;
    for (std::size_t i : selected_) {
      columns.emplace_back(names_[i], types_[i] == DType::NULL_TYPE ? DType::STRING : types_[i]);
    }
    for (const auto& row : rows) {
      for (std::size_t k = 0; k < selected_.size(); ++k) {
        const std::size_t i = selected_[k];
        if (i >= row.size()) {
          columns[k].push_null();
          continue;
        }
        CellValue value = parser_.parse_value(row[i], columns[k].dtype(), forced_[i]);
        // Null tokens are told after the UTF-8 repair, as parse_value tells them: a cell whose
        // bytes were all dropped is null, not a mismatch (not even in a text column).
        const bool null_token = parser_.is_null_sentinel(validate_utf8(row[i], config_.encoding_errors));
        // Once types are final a cell must also infer as something the type holds (09005 is text).
        const bool unparsed = std::holds_alternative<std::monostate>(value);
        const bool wider = !forced_[i] && types_[i] != DType::STRING &&
                           CsvParser::promote_type(types_[i], parser_.infer_type(row[i])) != types_[i];
        if (strict && !null_token && (unparsed || wider)) {
          throw std::runtime_error("Type mismatch in chunk for column '" + names_[i] + "': expected " +
                                   dtype_name(types_[i]) + " but found incompatible value '" + row[i] +
                                   "'. Please ensure consistent column types throughout the file, or use read_csv() "
                                   "to load the entire file at once if memory permits.");
        }
        columns[k].push_back(value);
      }
    }
    return Frame(std::move(columns));
  }

  CsvParser parser_;
  const CsvConfig& config_;
  std::unique_ptr<tulmo::ByteSource> file_;
  CsvLineReader lines_;
  uint64_t records_ = 0, physical_lines_ = 0, rows_consumed_ = 0;
  std::vector<std::string> names_;
  std::vector<std::size_t> selected_;
  std::vector<DType> types_;
  std::vector<bool> forced_;
  std::optional<uint64_t> expected_;
  bool names_ready_ = false, types_final_ = false;
};

}  // namespace model

// The reader's chunks equal the model's, chunk by chunk, up to the same failure if any.
inline void expect_chunks_of_model(const ReaderSetup& setup, const std::string& path, const ChunkedRead& chunks) {
  ChunkedRead expected;
  try {
    model::ChunkedReader reader(setup.config, path);
    while (auto chunk = reader.next_chunk(setup.chunksize, setup.on_bad_lines)) {
      expected.frames.push_back(std::move(chunk->first));
      expected.bad_rows.push_back(std::move(chunk->second));
    }
  } catch (const std::runtime_error& e) {
    expected.error = e.what();
  }
  FUZZ_EXPECT(chunks.error == expected.error,
              "chunked read failed with '" + escaped(chunks.error) + "', the model with '" + escaped(expected.error) + "'");
  FUZZ_EXPECT(chunks.frames.size() == expected.frames.size(),
              std::to_string(chunks.frames.size()) + " chunks, the model " + std::to_string(expected.frames.size()));
  for (std::size_t c = 0; c < chunks.frames.size(); ++c) {
    expect_same_frame(chunks.frames[c], expected.frames[c], "chunk " + std::to_string(c) + " and the model's");
    expect_same_bad_rows(chunks.bad_rows[c], expected.bad_rows[c], "chunk " + std::to_string(c) + " and the model's");
  }
}

// Whether the chunks were built with the whole-file types (empty chunks have no say).
inline bool chunks_have_types_of(const ChunkedRead& chunks, const Frame& whole) {
  for (const Frame& frame : chunks.frames) {
    if (frame.num_rows() == 0) continue;
    if (frame.num_cols() != whole.num_cols()) return false;
    for (std::size_t j = 0; j < frame.num_cols(); ++j) {
      if (frame.column(j).dtype() != whole.column(j).dtype() || frame.column(j).name() != whole.column(j).name()) {
        return false;
      }
    }
  }
  return true;
}

inline void expect_same_rows(const ChunkedRead& chunks, const Frame& whole, const std::vector<BadRow>& whole_bad) {
  uint64_t row = 0;
  std::vector<BadRow> bad_rows;
  for (std::size_t c = 0; c < chunks.frames.size(); ++c) {
    const Frame& frame = chunks.frames[c];
    for (uint64_t r = 0; r < frame.num_rows(); ++r, ++row) {
      FUZZ_EXPECT(row < whole.num_rows(), "chunks hold more rows than the whole-file read");
      for (std::size_t j = 0; j < frame.num_cols(); ++j) {
        FUZZ_EXPECT(same_cell(frame.column(j).at(r), whole.column(j).at(row)),
                    "row " + std::to_string(row) + " column " + std::to_string(j) + " differs between chunks and read");
      }
    }
    bad_rows.insert(bad_rows.end(), chunks.bad_rows[c].begin(), chunks.bad_rows[c].end());
  }
  FUZZ_EXPECT(row == whole.num_rows(), "chunks hold " + std::to_string(row) + " rows, the whole-file read " +
                                           std::to_string(whole.num_rows()));
  expect_same_bad_rows(bad_rows, whole_bad, "chunks and the whole-file read");
}

inline void check_chunk_reader(const uint8_t* data, std::size_t size) {
  ByteSource bytes(data, size);
  const ReaderSetup setup = draw_reader_setup(bytes);
  const std::string_view input = bytes.rest();
  if (!is_plain_text(input)) return;
  const std::string& path = ScratchFile::write(input);

  ChunkedRead chunks;
  const bool chunks_ok = run_reader(
      [&] {
        try {
          read_in_chunks(setup, path, input.size(), chunks);
        } catch (const std::runtime_error& e) {
          chunks.error = e.what();
          throw;
        }
      },
      setup, ReaderKind::CHUNKED, "chunked read");
  expect_chunks_of_model(setup, path, chunks);
  if (!chunks_ok) return;
  // skip_rows means records above the header to the whole-file reader, data records here.
  if (setup.config.skip_rows.value_or(0) > 0) return;
  std::pair<Frame, std::vector<BadRow>> whole;
  if (!run_reader([&] { whole = CsvReader(setup.config).read(path, setup.on_bad_lines); }, setup,
                  ReaderKind::WHOLE_FILE, "read")) {
    return;
  }
  if (!chunks_have_types_of(chunks, whole.first)) return;
  expect_same_rows(chunks, whole.first, whole.second);
}

}  // namespace tulmo::fuzz
