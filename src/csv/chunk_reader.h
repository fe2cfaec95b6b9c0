// Chunked reader: a file read once, front to back, in frames of at most `chunksize` records.
// Types are inferred from the chunks as they come; once every selected column has a type they
// are final and later values must fit them.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "core/parallel.h"
#include "csv/column_builder.h"
#include "csv/config.h"
#include "csv/layout.h"
#include "csv/parser.h"
#include "csv/record_block.h"
#include "csv/tokenizer.h"

namespace tulmo {

class CsvChunkReader {
 public:
  explicit CsvChunkReader(const CsvConfig& config);
  ~CsvChunkReader();

  const CsvConfig& config() const { return parser_.config(); }

  // Opens (or reopens) the file, reads its header and discards skip_rows data records.
  // Both calls take a `poll`, called on the calling thread every tenth of a second or so; what it
  // throws ends the call and comes out of it, and leaves the reader closed (the records it had
  // passed over are gone, so reading on would lose them): open it again to read from the start.
  void open(const std::string& path, const InterruptPoll& poll = {});
  // The same for a stream, which the reader reads once, front to back, and holds until closed.
  void open(InputStream stream, const InterruptPoll& poll = {});
  // The next chunk and the bad rows met in it; empty once the file (or nrows) is exhausted.
  // Rows and bad rows together never exceed chunksize.
  std::optional<std::pair<Frame, std::vector<BadRow>>> next_chunk(uint64_t chunksize, const std::string& on_bad_lines,
                                                                   const InterruptPoll& poll = {});
  void close();
  // Per column, the cells of the last chunk that were not null tokens but became nulls because
  // they did not read as the column's type.
  const std::vector<NulledCells>& last_nulled_cells() const { return nulled_; }
  // Bytes of the file read so far; 0 while closed.
  uint64_t bytes_read() const;

  // How many rows a worker converts at a time (default 16384) in a chunk whose types are still
  // inferred; chunks of fewer than twice that, and chunks read with final types, stay on the calling
  // thread. Tests use a row or two, so that such chunks are split.
  void set_piece_rows(std::size_t rows) { piece_rows_ = rows > 0 ? rows : 1; }

 private:
  // The records of a piece of a chunk, in blocks that are read a column at a time.
  class ChunkRows;
  enum class RecordKind { ROW, BAD_ROW, END };

  // The next data record, a bad row, or the end of input. A row is added to `rows` when given.
  RecordKind read_one_data_row(bool raise_bad, std::vector<BadRow>* bad_rows, ChunkRows* rows = nullptr);
  template <typename Input>
  void open_input(Input&& input, const InterruptPoll& poll);
  void open_checked(const InputFile& input, InterruptCheck& check);
  std::optional<std::pair<Frame, std::vector<BadRow>>> next_chunk_checked(uint64_t chunksize,
                                                                           const std::string& on_bad_lines,
                                                                           InterruptCheck& check);
  // Runs a call that the check may interrupt; an interrupted call closes the reader.
  template <typename Call>
  auto closed_if_interrupted(InterruptCheck& check, Call call);
  void fix_layout(std::vector<std::string> names);
  void infer_types(const ChunkRows& rows, InterruptCheck& check);
  // Converts pieces [0, count) into their builders; each piece's failure goes to errors[piece].
  void convert_pieces(std::size_t count, bool strict, std::vector<std::exception_ptr>& errors,
                      InterruptCheck& check);
  void prepare_builders(std::vector<ColumnBuilder>& builders, std::size_t room_rows, bool anew) const;
  void convert_piece(const ChunkRows& rows, std::size_t blocks, std::vector<ColumnBuilder>& builders, bool strict,
                     InterruptCheck& check) const;
  // Appends a block's cells to the builders, a column at a time.
  void convert_block(const RecordBlock& block, std::vector<ColumnBuilder>& builders, bool strict,
                     std::string& scratch) const;
  // Appends one record's cells (`fields[i]` its i-th field) to the builders.
  void convert_record(const std::string_view* fields, bool valid_utf8, std::vector<ColumnBuilder>& builders,
                      bool strict, std::string& repaired, std::string& scratch) const;
  // Appends one cell of the record's i-th field: as a final type takes it when `strict`, else as
  // the builder parses it. `cell` is `raw` after its UTF-8 check.
  void append_cell(ColumnBuilder& builder, std::string_view cell, std::string_view raw, std::size_t i, bool strict,
                   std::string& scratch) const;
  Frame join_pieces(std::size_t count, const std::vector<std::exception_ptr>& errors, std::size_t rows);
  void append_final(ColumnBuilder& builder, std::string_view cell, std::string_view raw, std::size_t i,
                    std::string& scratch) const;

  CsvParser parser_;  // the tokenizer and cell rules of the configuration
  const CsvConfig& config_ = parser_.config();
  std::unique_ptr<RecordSource> source_;
  // The record just read, split when it is not plain.
  struct Record {
    std::string_view text;
    std::vector<std::string_view> fields;
    std::string unescaped;
  } record_;
  Layout layout_;
  std::vector<DType> types_;  // the layout's forced types, and the others as inferred so far
  std::optional<uint64_t> expected_fields_;  // known before the layout when there is no header
  uint64_t rows_consumed_ = 0;
  bool names_ready_ = false;
  bool types_final_ = false;
  bool is_open_ = false;
  std::vector<NulledCells> nulled_;
  std::size_t piece_rows_ = 16384;  // rows a worker converts of a chunk whose types are inferred
  static constexpr uint64_t kMaxPiecesPerChunk = 1024;  // larger chunks get larger pieces
  uint64_t last_chunk_rows_ = 0;  // rows of the chunk before: the room the next direct chunk takes
  std::vector<ChunkRows> pieces_;  // the last chunk's fields, their room reused by the next
  std::vector<std::vector<ColumnBuilder>> piece_builders_;  // per piece, per selected column
  std::vector<double> text_bytes_per_row_;  // per selected column, in the last chunk
};

}  // namespace tulmo
