// The whole-file reader split over threads against itself on one thread: with runs of a few
// bytes, runs start inside quoted fields, between CR and LF and in every kind of record, and the
// frame, bad rows, nulled cells and errors must still be the same. The chunked reader likewise:
// chunks converted in pieces of one row on several threads against one pass on one thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/text_format.h"
#include "csv/chunk_reader.h"
#include "csv/reader.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

// A frame, the cells it nulled and its bad rows, as text: each column's name, type and cells.
inline std::string describe(const Frame& frame, const std::vector<NulledCells>& nulled,
                            const std::vector<BadRow>& bad_rows) {
  std::string out;
  for (const Column& column : frame.columns()) {
    out += column.name() + ":" + dtype_name(column.dtype()) + "=";
    for (uint64_t r = 0; r < column.size(); ++r) {
      const CellValue cell = column.at(r);
      switch (cell.index()) {
        case 0: out += "<null>"; break;
        case 1: out += "'" + std::get<std::string>(cell) + "'"; break;
        case 2: out += std::to_string(std::get<int64_t>(cell)); break;
        case 3: out += format_general17(std::get<double>(cell)); break;
        default: out += std::get<bool>(cell) ? "true" : "false"; break;
      }
      out += "|";
    }
    out += "\n";
  }
  for (const NulledCells& cells : nulled) {
    out += "nulled " + cells.column + " " + std::to_string(cells.count) + " '" + cells.example + "'\n";
  }
  for (const BadRow& row : bad_rows) {
    out += "bad " + std::to_string(row.row) + " " + std::to_string(row.expected) + " " + std::to_string(row.actual) +
           "\n";
  }
  return out;
}

// Everything a read gives, as text: the error, or the frame, the cells it nulled and the bad rows.
inline std::string read_outcome(const std::string& path, CsvConfig config, unsigned threads, uint64_t run_bytes,
                                const std::string& on_bad_lines) {
  config.threads = threads;
  CsvReader reader(config);
  reader.set_min_run_bytes(run_bytes);
  try {
    std::vector<NulledCells> nulled;
    auto [frame, bad_rows] = reader.read(path, on_bad_lines, &nulled);
    return describe(frame, nulled, bad_rows);
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

// Every chunk of a chunked read as text, up to the error that ended it.
inline std::string chunked_outcome(const std::string& path, CsvConfig config, unsigned threads, std::size_t piece_rows,
                                   uint64_t chunksize, const std::string& on_bad_lines) {
  config.threads = threads;
  CsvChunkReader reader(config);
  reader.set_piece_rows(piece_rows);
  std::string out;
  try {
    reader.open(path);
    while (auto chunk = reader.next_chunk(chunksize, on_bad_lines)) {
      out += "chunk\n" + describe(chunk->first, reader.last_nulled_cells(), chunk->second);
    }
  } catch (const std::runtime_error& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

// A successful read as two byte ranges split near `split`, the way a distributed read makes it:
// each range scanned, the types joined, the first range read with its own types in the same pass
// where they are the joined ones, the second read with the joined types; columns put together.
inline std::string ranges_outcome(const std::string& path, const CsvConfig& config, uint64_t split,
                                  const std::string& on_bad_lines) {
  const CsvReader reader(config);
  try {
    auto [first, head] = reader.read_range_inferred(path, 0, split, on_bad_lines);
    const RangeScan second = reader.scan_range(path, first.stop, UINT64_MAX, on_bad_lines);
    std::vector<DType> types(first.types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      types[i] = CsvParser::promote_type(first.types[i], second.types[i]);
      if (types[i] == DType::NULL_TYPE) types[i] = DType::STRING;
    }
    std::vector<DType> own = first.types;
    std::replace(own.begin(), own.end(), DType::NULL_TYPE, DType::STRING);
    if (own != types) head = reader.read_range(path, first.start, first.stop, types, first.first_record, on_bad_lines).first;
    auto [tail, tail_bad] =
        reader.read_range(path, second.start, second.stop, types, first.first_record + first.records, on_bad_lines);
    std::vector<Column> columns;
    for (uint64_t c = 0; c < head.num_cols(); ++c) columns.push_back(concatenate_columns({head.column(c), tail.column(c)}));
    std::vector<BadRow> bad_rows = first.bad_rows;
    bad_rows.insert(bad_rows.end(), tail_bad.begin(), tail_bad.end());
    return describe(Frame(std::move(columns)), {}, bad_rows);
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

inline void check_reader_threads(const uint8_t* data, std::size_t size) {
  ByteSource bytes(data, size);
  const ReaderSetup setup = draw_reader_setup(bytes);
  const uint64_t run_bytes = 1 + bytes.take() % 32;
  const unsigned threads = 2 + bytes.take() % 6;
  if (!is_plain_text(bytes.rest())) return;
  const std::string& path = ScratchFile::write(bytes.rest());
  const std::string expected = read_outcome(path, setup.config, 1, UINT64_MAX / 4, setup.on_bad_lines);
  const std::string split = read_outcome(path, setup.config, threads, run_bytes, setup.on_bad_lines);
  FUZZ_EXPECT(split == expected, "read over " + std::to_string(threads) + " threads in runs of " +
                                     std::to_string(run_bytes) + " bytes gave\n" + escaped(split) +
                                     "\ninstead of\n" + escaped(expected));
  if (!setup.config.nrows) {
    // Ranges report nulled cells per range, so only the frame and the bad rows are compared.
    const CsvReader reader(setup.config);
    std::string whole;
    try {
      auto [frame, bad_rows] = reader.read(path, "skip");
      whole = describe(frame, {}, bad_rows);
    } catch (const std::runtime_error&) {
      whole.clear();  // a failing file fails its ranges too, with numbers of their own
    }
    const uint64_t split = run_bytes * threads % (std::filesystem::file_size(path) + 1);
    const std::string ranges = whole.empty() ? whole : ranges_outcome(path, setup.config, split, "skip");
    FUZZ_EXPECT(ranges == whole, "ranges split at " + std::to_string(split) + " gave\n" + escaped(ranges) +
                                     "\ninstead of\n" + escaped(whole));
  }
  const uint64_t chunksize = 1 + run_bytes % 9;
  const std::string one_pass = chunked_outcome(path, setup.config, 1, 1, chunksize, setup.on_bad_lines);
  const std::string pieces = chunked_outcome(path, setup.config, threads, 1, chunksize, setup.on_bad_lines);
  FUZZ_EXPECT(pieces == one_pass, "chunks of " + std::to_string(chunksize) + " converted in pieces on " +
                                      std::to_string(threads) + " threads gave\n" + escaped(pieces) +
                                      "\ninstead of\n" + escaped(one_pass));
}

}  // namespace tulmo::fuzz
