// The chunked reader over arbitrary files and configurations with chunks of 1 to 8 records:
// failures carry the readers' messages, chunks respect their size and are well formed, and when
// every chunk already has the whole file's column types, the chunks joined equal the whole-file
// read row for row, bad rows included.
#pragma once

#include "csv/chunk_reader.h"
#include "csv/reader.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

struct ChunkedRead {
  std::vector<Frame> frames;
  std::vector<BadRow> bad_rows;
};

// Reads every chunk, checking each one as it comes.
inline ChunkedRead read_in_chunks(const ReaderSetup& setup, const std::string& path, std::size_t input_size) {
  ChunkedRead result;
  CsvChunkReader reader(setup.config);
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
    FUZZ_EXPECT(result.bad_rows.empty() || bad.empty() || result.bad_rows.back().row < bad.front().row,
           "bad rows of successive chunks out of order");
    if (!result.frames.empty() && frame.num_rows() > 0 && result.frames.back().num_rows() > 0) {
      FUZZ_EXPECT(frame.column_names() == result.frames.back().column_names(), "chunks disagree on column names");
    }
    result.frames.push_back(std::move(chunk->first));
    result.bad_rows.insert(result.bad_rows.end(), bad.begin(), bad.end());
  }
  FUZZ_EXPECT(!reader.next_chunk(setup.chunksize, setup.on_bad_lines), "a chunk after the end");
  return result;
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
  for (const Frame& frame : chunks.frames) {
    for (uint64_t r = 0; r < frame.num_rows(); ++r, ++row) {
      FUZZ_EXPECT(row < whole.num_rows(), "chunks hold more rows than the whole-file read");
      for (std::size_t j = 0; j < frame.num_cols(); ++j) {
        FUZZ_EXPECT(same_cell(frame.column(j).at(r), whole.column(j).at(row)),
               "row " + std::to_string(row) + " column " + std::to_string(j) + " differs between chunks and read");
      }
    }
  }
  FUZZ_EXPECT(row == whole.num_rows(), "chunks hold " + std::to_string(row) + " rows, the whole-file read " +
                                      std::to_string(whole.num_rows()));
  FUZZ_EXPECT(chunks.bad_rows.size() == whole_bad.size(), "chunks and read disagree on the number of bad rows");
  for (std::size_t i = 0; i < whole_bad.size(); ++i) {
    const BadRow& a = chunks.bad_rows[i];
    const BadRow& b = whole_bad[i];
    FUZZ_EXPECT(a.row == b.row && a.expected == b.expected && a.actual == b.actual,
           "bad row " + std::to_string(i) + " differs between chunks and read");
  }
}

inline void check_chunk_reader(const uint8_t* data, std::size_t size) {
  ByteSource bytes(data, size);
  const ReaderSetup setup = draw_reader_setup(bytes);
  const std::string_view input = bytes.rest();
  const std::string& path = ScratchFile::write(input);

  ChunkedRead chunks;
  if (!run_reader([&] { chunks = read_in_chunks(setup, path, input.size()); }, setup, ReaderKind::CHUNKED,
                  "chunked read")) {
    return;
  }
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
