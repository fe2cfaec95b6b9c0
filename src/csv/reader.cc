#include "csv/reader.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <algorithm>

#include "core/parallel.h"
#include "csv/column_builder.h"
#include "csv/draft_column.h"
#include "csv/layout.h"
#include "csv/record_block.h"
#include "csv/tokenizer.h"

namespace tulmo {

namespace {

// Per-pass working state: the record source and the data records consumed so far.
struct Pass {
  RecordSource source;
  uint64_t consumed = 0;
  std::string_view record;
  std::vector<std::string_view> fields;
  std::string unescaped;

  Pass(const InputFile& input, char delimiter, SourcePosition start = {}) : source(input, delimiter, start) {}

  // Discards the skip_rows records that precede the header.
  void skip_preamble(const CsvConfig& config) {
    for (uint64_t i = 0; i < config.skip_rows.value_or(0); ++i) {
      if (!source.next(record)) return;
    }
  }

  // The next data record within nrows that starts before the file offset `end`, split into fields.
  bool next_data_record(const CsvParser& parser, uint64_t end = UINT64_MAX) {
    if (!next_unsplit_record(parser, end)) return false;
    split(parser);
    return true;
  }
  // The same record, not yet split.
  bool next_unsplit_record(const CsvParser& parser, uint64_t end = UINT64_MAX) {
    const auto& nrows = parser.config().nrows;
    if (nrows && consumed >= *nrows) return false;
    do {
      if (source.bytes_consumed() >= end || !source.next(record)) return false;
    } while (record.empty());
    return true;
  }
  void split(const CsvParser& parser) { parser.split_fields(record, fields, unescaped, /*padded=*/true); }
};

// What a file's text goes through before it is read: its compression and encoding.
std::string decoding_of(const InputFile& input) {
  std::string words;
  if (input.compression() != Compression::NONE) words = compression_name(input.compression());
  if (!is_utf8(input.encoding())) words += (words.empty() ? "" : ", ") + std::string(encoding_name(input.encoding()));
  return words;
}

// Applies on_bad_lines to the bad row the pass just read: "error" throws, anything else records it.
void handle_bad_row(const RecordSource& source, uint64_t expected, uint64_t actual, bool raise,
                    std::vector<BadRow>& bad_rows) {
  if (raise) check_field_count(source.record_number(), expected, actual, source.record_line());
  bad_rows.push_back(BadRow{source.record_number(), expected, actual});
}

// Rows after which the drafts reserve room for the whole run, estimated from its size.
constexpr uint64_t kRowsBeforeEstimate = 4096;
// Records between two looks at whether the caller wants the read to stop (a power of two less one).
constexpr uint64_t kRecordsBetweenChecks = 4095;
// Runs per thread: a few, so that a slow run does not leave the other threads idle.
constexpr uint64_t kRunsPerThread = 1;

// Where the data records start, with the layout the header (or the first data record) fixed.
struct Head {
  Layout layout;
  SourcePosition data;  // the first data record (or blanks before it)
};

// A run of records of the file: from `start`, a record start, up to the first record that
// starts at or past `end`. The first pass fills in the rest.
// Only the first run knows the records and lines before it; the others count from zero until the
// runs are joined.
struct RecordRun {
  RecordRun(SourcePosition from, uint64_t end_offset) : start(from), end(end_offset) {}

  SourcePosition start;
  uint64_t end;
  // The run starts at the first line start at or after start.offset, found as its first pass
  // begins (text decoded in the background may not have reached it when the runs are planned).
  bool start_at_next_line = false;
  uint64_t stop = 0;          // file offset just past its last record
  uint64_t records = 0;       // records read, blank ones included
  std::vector<DType> types;   // each column's type folded over the run's cells
  std::vector<BadRow> bad_rows;  // numbered within the run until the runs are joined
  std::vector<std::optional<Column>> columns;  // per selected column, once finished
  // (selected column, its cells) for the columns with nulled cells only: few, even on a wide file.
  std::vector<std::pair<std::size_t, NulledCells>> nulled;
  std::exception_ptr error;
  std::exception_ptr deferred;  // a forced-column error, raised after the first pass
};

// The first pass over one run: infers every column's type and drafts each selected column
// under the type known so far.
class FirstPass {
 public:
  // Without `draft` only the types are folded (nothing is built, forced cells are not checked).
  FirstPass(const CsvParser& parser, const Layout& layout, bool raise_bad, bool strict_mode, InterruptCheck& interrupt,
            bool draft = true)
      : parser_(parser), layout_(layout), raise_bad_(raise_bad), strict_mode_(strict_mode), interrupt_(interrupt) {
    if (draft) {
      drafts_.reserve(layout.selected.size());
      for (std::size_t i : layout.selected) {
        DType forced_type = layout.types[i] == DType::NULL_TYPE ? DType::STRING : layout.types[i];
        drafts_.push_back(
            std::make_unique<DraftColumn>(layout.names[i], layout.forced.forced[i] ? forced_type : DType::NULL_TYPE));
      }
    }
    plan_steps();
    if (extra_steps_.empty()) block_ = std::make_unique<RecordBlock>(layout.expected());
    name_deferred_ = !forced_drafts_.empty();
  }

  // Reads the run from `pass`, which starts at the run's start or, with `record_pending`, holds
  // its first data record already split. The drafts reserve room for the records up to
  // `room_end`: the first run of several makes room for all, so that joining copies only the others.
  // An encoding error names its record once it leaves: callers run this through naming_record, which
  // keeps the handler out of the record loop (a handler inside it costs the loop registers).
  [[gnu::noinline]] void run(RecordRun& run, Pass& pass, bool record_pending, uint64_t room_end) {
    run.types = layout_.types;
    room_ = RoomEstimate{&pass, run.start.offset, room_end};
    uint64_t counted = run.start.offset;  // bytes up to here are in the interrupt check's count
    const auto count_bytes = [&] {
      const uint64_t offset = pass.source.bytes_consumed();
      interrupt_.add_bytes(offset - std::min(counted, offset));
      counted = offset;
    };
    while (record_pending || next_record(pass, run)) {
      if ((++pass.consumed & kRecordsBetweenChecks) == 0) {
        count_bytes();
        interrupt_();
      }
      const bool record_valid = pass.source.last_record_valid_utf8(pass.record);
      // The head's pending record is split already; any other is split here unless the block takes it.
      if (!std::exchange(record_pending, false)) {
        if (record_valid && add_plain_record(pass, run)) continue;
        pass.split(parser_);
      }
      if (!fit_fields(pass.fields, layout_.expected(), strict_mode_)) {
        draft_block(run);  // what comes before a bad row is drafted before it can raise
        handle_bad_row(pass.source, layout_.expected(), pass.fields.size(), raise_bad_, run.bad_rows);
        continue;
      }
      if (record_valid && block_) {
        if (block_->add(pass.record, pass.fields, pass.unescaped)) continue;
        draft_block(run);
        block_->add(pass.record, pass.fields, pass.unescaped);
        continue;
      }
      draft_block(run);
      draft_record(pass.fields, record_valid, run);
      if (name_deferred_ && run.deferred) {
        run.deferred = naming_record(pass.source, run.deferred);
        name_deferred_ = false;
      }
      add_good_rows(1);
    }
    draft_block(run);
    count_bytes();
    run.stop = pass.source.bytes_consumed();
    run.records = pass.source.record_number() - run.start.records;
    room_ = RoomEstimate{};
  }

  // The drafts that hold their final column; the others are left empty for the second pass.
  void finish(const std::vector<DType>& final_types, RecordRun& run) {
    run.columns.resize(layout_.selected.size());
    for (std::size_t k = 0; k < layout_.selected.size(); ++k) {
      const NulledCells nulled = drafts_[k]->nulled();
      run.columns[k] = drafts_[k]->finish(final_types[layout_.selected[k]]);
      if (run.columns[k] && nulled.count > 0) run.nulled.emplace_back(k, nulled);
      drafts_[k].reset();  // a draft's room goes as its column comes, so the two are not held twice
    }
    drafts_ = std::vector<std::unique_ptr<DraftColumn>>();
  }

  uint64_t good_rows() const { return good_rows_; }

 private:
  // One step per inferred position, in file order. The inferred positions are those not forced,
  // and none when every selected column is forced (there is nothing to infer, so no cell of
  // another column is read). A step feeds the first draft of its position; a column selected
  // twice feeds its other draft from the extra steps.
  // The forced drafts are listed apart: each record appends their cells after the steps.
  void plan_steps() {
    for (std::size_t k = 0; k < drafts_.size(); ++k) {
      if (drafts_[k]->forced()) forced_drafts_.push_back(static_cast<uint32_t>(k));
    }
    if (layout_.forced.all_selected_forced) return;
    std::vector<uint32_t> first_draft(layout_.expected(), kNoDraft);
    for (std::size_t k = 0; k < drafts_.size(); ++k) {
      const std::size_t i = layout_.selected[k];
      if (drafts_[k]->forced()) continue;
      if (first_draft[i] == kNoDraft) {
        first_draft[i] = static_cast<uint32_t>(k);
      } else {
        extra_steps_.push_back(Step{static_cast<uint32_t>(i), static_cast<uint32_t>(k)});
      }
    }
    for (std::size_t i = 0; i < first_draft.size(); ++i) {
      if (!layout_.forced.forced[i]) steps_.push_back(Step{static_cast<uint32_t>(i), first_draft[i]});
    }
  }

  // The pass's next record; an input error on the way comes after those of the block's records.
  bool next_record(Pass& pass, RecordRun& run) {
    try {
      return pass.next_unsplit_record(parser_, run.end);
    } catch (...) {
      draft_block(run);
      throw;
    }
  }

  // Adds a valid UTF-8 record to the block when it is plain (no quotes, no carriage returns) and
  // holds the layout's field count; a full block is drafted first.
  bool add_plain_record(Pass& pass, RecordRun& run) {
    if (!block_) return false;
    RecordBlock::Plain added = block_->add_plain(pass.record, parser_.config().delimiter);
    if (added == RecordBlock::Plain::FULL) {
      draft_block(run);
      added = block_->add_plain(pass.record, parser_.config().delimiter);
    }
    return added == RecordBlock::Plain::ADDED;
  }

  // Infers the inferred positions of a well-formed record, drafting each cell as it goes, then
  // appends the forced cells.
  [[gnu::flatten]] void draft_record(const std::vector<std::string_view>& fields, bool record_valid, RecordRun& run) {
    for (const Step& step : steps_) {
      const std::string_view cell = checked_cell(fields[step.position], record_valid, parser_, repaired_);
      infer_and_draft(cell, run.types[step.position], step.draft);
    }
    for (const Step& step : extra_steps_) {
      const std::string_view cell = checked_cell(fields[step.position], record_valid, parser_, repaired_);
      CellNumber number;
      if (run.types[step.position] != DType::STRING) parser_.infer_checked(cell, scratch_, &number);
      drafts_[step.draft]->append_inferred(cell, run.types[step.position], number, parser_, scratch_);
    }
    draft_forced(fields.data(), record_valid, run);
  }

  // Folds one cell into its column's type and drafts it under the type that gives.
  void infer_and_draft(std::string_view cell, DType& type, uint32_t draft) {
    CellNumber number;
    fold_cell_type(cell, type, parser_, scratch_, number);
    if (draft != kNoDraft) drafts_[draft]->append_inferred(cell, type, number, parser_, scratch_);
  }

  // Appends a record's forced cells.
  void draft_forced(const std::string_view* fields, bool record_valid, RecordRun& run) {
    for (const uint32_t k : forced_drafts_) {
      // With nothing to infer there is no first pass to wait for: errors come in file order.
      std::exception_ptr& deferred = layout_.forced.all_selected_forced ? immediate_ : run.deferred;
      drafts_[k]->append_forced(fields[layout_.selected[k]], record_valid, parser_, repaired_, scratch_, deferred);
      if (immediate_) std::rethrow_exception(immediate_);
    }
  }

  // Drafts the block's records a column at a time: each inferred column runs through its cells
  // under its current type while they keep it, and hands a cell that may change it to
  // infer_and_draft. The forced cells follow record by record, so that their first error is the
  // file's first. The block's records are well formed and valid UTF-8.
  void draft_block(RecordRun& run) {
    if (!block_ || block_->rows() == 0) return;
    const std::size_t rows = block_->rows();
    for (const Step& step : steps_) {
      const CellColumn cells = block_->column(step.position);
      DType& type = run.types[step.position];
      if (step.draft == kNoDraft) {
        fold_column_type(cells, type, parser_, scratch_);
        continue;
      }
      DraftColumn& draft = *drafts_[step.draft];
      for_each_run(
          rows, [&](std::size_t row) { return draft.append_typed(cells, row, type, parser_); },
          [&](std::size_t row) { infer_and_draft(cells[row], type, step.draft); });
    }
    if (!forced_drafts_.empty()) {
      for (std::size_t row = 0; row < rows; ++row) draft_forced(block_->row(row), true, run);
    }
    block_->clear();
    add_good_rows(rows);
  }

  // Counts drafted rows; once enough are read, the drafts reserve room for the whole run.
  void add_good_rows(uint64_t rows) {
    const uint64_t before = good_rows_;
    good_rows_ += rows;
    if (before < kRowsBeforeEstimate && good_rows_ >= kRowsBeforeEstimate && room_.pass) reserve_estimated_rows();
  }

  // Room for the whole run, estimated from its size and the records read so far.
  void reserve_estimated_rows() {
    const Pass& pass = *room_.pass;
    const uint64_t end = std::min(room_.end, pass.source.end_hint());
    const uint64_t span = end > room_.start ? end - room_.start : 0;
    const uint64_t consumed = pass.source.bytes_consumed() - room_.start;
    if (consumed == 0 || span <= consumed) return;
    // A little headroom, since later records may be shorter than the first ones.
    const double growth = 1.1 * double(span) / double(consumed);
    uint64_t rows = static_cast<uint64_t>(growth * double(good_rows_));
    if (parser_.config().nrows) rows = std::min(rows, *parser_.config().nrows);
    for (const auto& draft : drafts_) draft->reserve(rows, growth);
  }

  const CsvParser& parser_;
  const Layout& layout_;
  const bool raise_bad_;
  const bool strict_mode_;
  InterruptCheck& interrupt_;
  struct Step {
    uint32_t position;
    uint32_t draft;  // index into drafts_, or kNoDraft
  };
  static constexpr uint32_t kNoDraft = UINT32_MAX;
  // One allocation per draft, released as its column is finished.
  std::vector<std::unique_ptr<DraftColumn>> drafts_;
  uint64_t good_rows_ = 0;
  bool name_deferred_ = false;  // a forced column's error, once kept, is still to name its record
  std::exception_ptr immediate_;
  std::vector<Step> steps_, extra_steps_;
  std::vector<uint32_t> forced_drafts_;
  // Well-formed records waiting to be drafted a column at a time; none when a column is selected
  // twice, whose second draft follows the type record by record.
  std::unique_ptr<RecordBlock> block_;
  // Where the run being read estimates its size from.
  struct RoomEstimate {
    const Pass* pass = nullptr;
    uint64_t start = 0;
    uint64_t end = 0;
  } room_;
  // Reused: the repair of a cell of the rare invalid record, and the parsers' scratch.
  std::string repaired_, scratch_;
};

// One call of CsvReader::read. The head (preamble, header) is read first; the data records are
// then cut into runs, one per share of the file, whose first passes run on several threads.
// Each fixes the types of its cells and drafts each selected column under the type known so far;
// the runs' types join into the final ones. A second pass re-reads a run only for columns whose
// draft could not be carried over, and the runs' columns are joined in file order.
//
// Runs start at line breaks, which may lie inside quoted fields: each run's start is checked
// against where the run before it really ended, and a run that started wrong is read again. Any
// error, or a bad row that must raise one, sends the read back to one run over the whole file,
// which raises the first error in file order with its exact record and line numbers.
class WholeFileRead {
 public:
  // `input`: a path, or an InputStream (read once: its text is loaded into memory first, so that
  // runs and the second pass can read it again).
  template <typename Input>
  WholeFileRead(const CsvParser& parser, Input&& input, const std::string& on_bad_lines, uint64_t min_run_bytes,
                const std::function<void(uint64_t)>& poll)
      : parser_(parser),
        interrupt_(poll),
        min_run_bytes_(std::max<uint64_t>(1, min_run_bytes)),
        config_(parser.config()),
        input_(std::forward<Input>(input), config_.encoding, resolve_thread_count(config_.threads) > 1),
        raise_bad_(bad_line_policy_from_name(on_bad_lines) == BadLinePolicy::RAISE),
        strict_mode_(parser.row_mode() == RowMode::STRICT) {
    check_separators(config_);
  }

  // A read on several threads splits the file into runs; text that is decoded as it is read is
  // decoded into memory where its decoding is quick, so that it can be split too.
  std::pair<Frame, std::vector<BadRow>> run() {
    if (input_.read_once()) {
      input_.load([this] { interrupt_(); });
    } else if (threads() > 1 && !config_.nrows) {
      input_.prepare_for_threads([this] { interrupt_(); });
    }
    std::optional<Head> head = read_head();
    if (!head) return {Frame(), {}};
    head_ = std::move(*head);
    std::vector<RecordRun> runs = plan_runs();
    std::vector<std::unique_ptr<FirstPass>> passes(runs.size());
    if (runs.size() == 1 || !first_passes_in_parallel(runs, passes)) {
      raise(nullptr);  // an interruption ends the read instead of sending it back to one run
      runs = {RecordRun(head_.data, UINT64_MAX)};
      passes.clear();
      passes.resize(1);
      first_pass(runs[0], passes[0], true);
      raise(runs[0].error);
    }
    for (const RecordRun& run : runs) {
      if (run.deferred) std::rethrow_exception(run.deferred);
    }
    const std::vector<DType> types = final_types(runs);
    for (std::size_t r = 0; r < runs.size(); ++r) passes[r]->finish(types, runs[r]);
    // The first run's rebuilt columns make room for every run's rows, as its drafts did.
    uint64_t all_good_rows = 0;
    for (const auto& pass : passes) all_good_rows += pass->good_rows();
    run_tasks(runs.size(), threads(), [&](std::size_t r) {
      second_pass(runs[r], types, r == 0 ? all_good_rows : passes[r]->good_rows());
    });
    for (const RecordRun& run : runs) raise(run.error);
    nulled_ = join_nulled(runs);
    return {join_columns(runs), join_bad_rows(runs)};
  }

  // Folds the types of the data records that start in [start, end) (the header comes from the
  // file's start, and a start before the first data record means the first data record).
  RangeScan scan_range(uint64_t start, uint64_t end) {
    if (!begin_range()) return RangeScan();
    RecordRun run = range_run(start, end, 0);
    FirstPass pass(parser_, head_.layout, raise_bad_, strict_mode_, interrupt_, /*draft=*/false);
    Pass source(input_, config_.delimiter, run.start);
    naming_record(source.source, [&] { pass.run(run, source, false, run.end); });
    return range_scan(run, pass.good_rows());
  }

  // scan_range, with the range's records read into columns of the types the scan folds.
  std::pair<RangeScan, Frame> read_range_inferred(uint64_t start, uint64_t end) {
    if (!begin_range()) return {RangeScan(), Frame()};
    RecordRun run = range_run(start, end, 0);
    FirstPass pass(parser_, head_.layout, raise_bad_, strict_mode_, interrupt_);
    Pass source(input_, config_.delimiter, run.start);
    naming_record(source.source, [&] { pass.run(run, source, false, run.end); });
    if (run.deferred) std::rethrow_exception(run.deferred);
    RangeScan scan = range_scan(run, pass.good_rows());
    std::vector<DType> types = scan.types;
    unknown_as_text(types);
    pass.finish(types, run);
    second_pass(run, types, pass.good_rows());
    raise(run.error);
    return {std::move(scan), one_run_result(std::move(run)).first};
  }

  // Reads the data records that start in [start, stop) into columns of the given types (one per
  // column of the file, as scan_range folds them), as the second pass of a whole read would.
  // first_record counts the records of the file before `start`.
  std::pair<Frame, std::vector<BadRow>> read_range(uint64_t start, uint64_t stop, const std::vector<DType>& types,
                                                   uint64_t first_record) {
    if (!begin_range()) return {Frame(), {}};
    if (types.size() != head_.layout.names.size()) {
      throw std::runtime_error("read_range needs " + std::to_string(head_.layout.names.size()) +
                               " column types, got " + std::to_string(types.size()));
    }
    std::vector<DType> final = types;
    for (std::size_t i = 0; i < final.size(); ++i) {
      if (head_.layout.forced.forced[i]) final[i] = head_.layout.types[i];
    }
    unknown_as_text(final);
    // An empty range reads nothing, wherever it lies.
    RecordRun run = start < stop ? range_run(start, UINT64_MAX, first_record) : RecordRun(head_.data, 0);
    run.stop = start < stop ? stop : 0;
    run.columns.resize(head_.layout.selected.size());
    second_pass(run, final, 0, /*report_bad_rows=*/true);
    raise(run.error);
    return one_run_result(std::move(run));
  }

  // Per selected column that has any, the cells the read turned into nulls unasked.
  std::vector<NulledCells> nulled() const { return nulled_; }

 private:
  unsigned threads() const { return resolve_thread_count(config_.threads); }

  // The head of a range read; false for a file with no layout at all.
  bool begin_range() {
    if (config_.nrows) throw std::runtime_error("nrows cannot be applied to a byte range of a file");
    std::optional<Head> head = read_head();
    head_pass_.reset();  // ranges open the file at their own start
    if (!head) return false;
    head_ = std::move(*head);
    return true;
  }

  // The columns and bad rows of a read that is one run, keeping its nulled cells.
  std::pair<Frame, std::vector<BadRow>> one_run_result(RecordRun run) {
    std::vector<RecordRun> runs;
    runs.push_back(std::move(run));
    nulled_ = join_nulled(runs);
    return {join_columns(runs), join_bad_rows(runs)};
  }

  // What a range's first pass found; its bad rows move into the scan.
  RangeScan range_scan(RecordRun& run, uint64_t rows) const {
    RangeScan scan;
    scan.names = head_.layout.names;
    scan.types = run.types;
    scan.first_record = run.start.records;
    scan.records = run.records;
    scan.rows = rows;
    scan.start = run.start.offset;
    scan.stop = run.stop;
    scan.bad_rows = std::move(run.bad_rows);
    return scan;
  }

  // A run from `start` (or from the first data record when that comes later) to `end`. Text
  // decoded as it is read has no offsets to start at but its first data record.
  RecordRun range_run(uint64_t start, uint64_t end, uint64_t first_record) const {
    if (start <= head_.data.offset) return RecordRun(head_.data, end);
    if (!input_.seekable()) {
      throw std::runtime_error("Cannot read a byte range of " + input_.path() + ": its text is decoded as it is read (" +
                               decoding_of(input_) + "); read the file whole");
    }
    return RecordRun(SourcePosition{start, first_record, 0}, end);
  }

  // Rethrows the caller's interruption if there was one, else `error` if set.
  void raise(const std::exception_ptr& error) const {
    if (auto interruption = interrupt_.interruption()) std::rethrow_exception(interruption);
    if (error) std::rethrow_exception(error);
  }

  // The preamble and header; without a header, the first data record fixes the layout. No
  // layout at all (an empty file) gives nothing.
  // The head's pass is kept for the first run, so that input which cannot be read twice (a pipe)
  // is read once when one run reads it all.
  std::optional<Head> read_head() {
    Head head;
    head_pass_ = std::make_unique<Pass>(input_, config_.delimiter);
    Pass& pass = *head_pass_;
    pass.skip_preamble(config_);
    if (config_.has_header && pass.source.next(pass.record, /*strip_bom=*/true)) {
      head.layout.fix(config_, naming_record(pass.source, [&] {
                        return parse_header(parser_, pass.record, /*check_utf8=*/true);
                      }));
    }
    head.data = pass.source.position();
    if (!head.layout.known()) {
      if (!pass.next_data_record(parser_)) return std::nullopt;
      head.layout.fix(config_, default_column_names(pass.fields.size()));
      head_record_pending_ = true;
    }
    return head;
  }

  // One run over all data records, or (with several threads, no nrows and a large file) about
  // kRunsPerThread runs per thread, each with a share of the text. Each run but the first starts
  // at the first line start in its share, and reads the records that start before the next share.
  std::vector<RecordRun> plan_runs() const {
    const uint64_t data_start = head_.data.offset;
    std::vector<RecordRun> runs{RecordRun(head_.data, UINT64_MAX)};
    const unsigned thread_count = threads();
    if (thread_count < 2 || config_.nrows || !input_.seekable()) return runs;
    const uint64_t size = input_.size_hint();
    if (size < data_start + 2 * min_run_bytes_) return runs;
    const uint64_t data = size - data_start;
    const uint64_t count = std::min<uint64_t>(thread_count * kRunsPerThread, data / min_run_bytes_);
    // The text of a later run may still be decoding when the run starts, which then waits for it:
    // the first run, which never waits, takes twice the share of the others.
    const uint64_t first_weight = input_.size() == 0 ? 2 : 1;
    for (uint64_t k = 1; k < count; ++k) {
      const uint64_t share = data_start + data * (first_weight + k - 1) / (first_weight + count - 1);
      runs.back().end = share;
      runs.push_back(RecordRun(SourcePosition{share, 0, 0}, UINT64_MAX));
      runs.back().start_at_next_line = true;
    }
    return runs;
  }

  // The head's pass reads the first run where it can (it is handed out once); other runs open
  // the file at their start.
  void first_pass(RecordRun& run, std::unique_ptr<FirstPass>& pass, bool first_run) {
    pass = std::make_unique<FirstPass>(parser_, head_.layout, raise_bad_, strict_mode_, interrupt_);
    try {
      if (std::exchange(run.start_at_next_line, false)) {
        run.start.offset = next_line_start(input_, run.start.offset - 1, [this] { interrupt_(); });
      }
      std::unique_ptr<Pass> source = first_run ? std::move(head_pass_) : nullptr;
      const bool pending = source && head_record_pending_;
      if (!source) source = std::make_unique<Pass>(input_, config_.delimiter, run.start);
      naming_record(source->source, [&] { pass->run(run, *source, pending, first_run ? UINT64_MAX : run.end); });
    } catch (...) {
      run.error = std::current_exception();
    }
  }

  // Runs the first passes on several threads, re-reads runs that started inside a quoted field,
  // and numbers the runs' records. False when the read must go back to one run.
  bool first_passes_in_parallel(std::vector<RecordRun>& runs, std::vector<std::unique_ptr<FirstPass>>& passes) {
    run_tasks(runs.size(), threads(), [&](std::size_t r) { first_pass(runs[r], passes[r], r == 0); });
    uint64_t records = head_.data.records;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (r > 0 && runs[r].start.offset != runs[r - 1].stop) {
        runs[r] = RecordRun(SourcePosition{runs[r - 1].stop, 0, 0}, runs[r].end);
        first_pass(runs[r], passes[r], false);
      }
      if (runs[r].error || runs[r].deferred || (raise_bad_ && !runs[r].bad_rows.empty())) return false;
      if (r > 0) {
        for (BadRow& row : runs[r].bad_rows) row.row += records;
      }
      records += runs[r].records;
    }
    return true;
  }

  std::vector<DType> final_types(const std::vector<RecordRun>& runs) const {
    std::vector<DType> types = runs.front().types;
    for (std::size_t r = 1; r < runs.size(); ++r) {
      for (std::size_t j = 0; j < types.size(); ++j) types[j] = CsvParser::promote_type(types[j], runs[r].types[j]);
    }
    unknown_as_text(types);
    return types;
  }

  // A column with no type evidence in any cell is read as text.
  static void unknown_as_text(std::vector<DType>& types) {
    std::replace(types.begin(), types.end(), DType::NULL_TYPE, DType::STRING);
  }

  // Reads a run again to build the columns its draft could not carry over. Bad rows were met by
  // the first pass, unless `report_bad_rows` says this is the only pass.
  void second_pass(RecordRun& run, const std::vector<DType>& types, uint64_t good_rows,
                   bool report_bad_rows = false) {
    const Layout& layout = head_.layout;
    std::vector<std::size_t> rebuild;
    std::vector<ColumnBuilder> builders;
    for (std::size_t k = 0; k < run.columns.size(); ++k) {
      if (run.columns[k]) continue;
      const std::size_t i = layout.selected[k];
      rebuild.push_back(k);
      builders.emplace_back(layout.names[i], types[i], layout.forced.forced[i]);
      builders.back().reserve(good_rows);
    }
    if (rebuild.empty() && !report_bad_rows) return;
    try {
      Pass pass(input_, config_.delimiter, run.start);
      std::string repaired, scratch;
      naming_record(pass.source, [&] {
        while (pass.next_data_record(parser_, run.stop)) {
          if ((++pass.consumed & kRecordsBetweenChecks) == 0) interrupt_();
          if (!fit_fields(pass.fields, layout.expected(), strict_mode_)) {
            if (report_bad_rows) {
              handle_bad_row(pass.source, layout.expected(), pass.fields.size(), raise_bad_, run.bad_rows);
            }
            continue;
          }
          const bool record_valid = pass.source.last_record_valid_utf8(pass.record);
          for (std::size_t b = 0; b < rebuild.size(); ++b) {
            std::string_view raw = pass.fields[layout.selected[rebuild[b]]];
            builders[b].append(checked_cell(raw, record_valid, parser_, repaired), raw, parser_, scratch);
          }
        }
      });
      for (std::size_t b = 0; b < rebuild.size(); ++b) {
        if (NulledCells nulled = builders[b].nulled(); nulled.count > 0) run.nulled.emplace_back(rebuild[b], nulled);
        run.columns[rebuild[b]] = builders[b].finish();
      }
    } catch (...) {
      run.error = std::current_exception();
    }
  }

  // Columns are joined on several threads, each independent of the others. The largest go first,
  // so that no thread is left with one large column at the end.
  Frame join_columns(std::vector<RecordRun>& runs) const { return Frame(join_column_parts(runs)); }

  // The joined columns; the runs' columns are released on the way.
  std::vector<Column> join_column_parts(std::vector<RecordRun>& runs) const {
    std::vector<Column> result(head_.layout.selected.size());
    std::vector<std::exception_ptr> errors(result.size());
    std::vector<std::size_t> order(result.size());
    std::vector<uint64_t> copied(result.size(), 0);  // bytes of the parts after the first
    for (std::size_t k = 0; k < result.size(); ++k) {
      order[k] = k;
      for (std::size_t r = 1; r < runs.size(); ++r) copied[k] += runs[r].columns[k]->memory_usage();
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return copied[a] > copied[b]; });
    run_tasks(result.size(), runs.size() > 1 ? threads() : 1, [&](std::size_t task) {
      const std::size_t k = order[task];
      try {
        std::vector<Column> parts;
        parts.reserve(runs.size());
        for (RecordRun& run : runs) parts.push_back(std::move(*run.columns[k]));
        result[k] = concatenate_columns(std::move(parts));
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
    for (RecordRun& run : runs) std::vector<std::optional<Column>>().swap(run.columns);
    for (const std::exception_ptr& error : errors) raise(error);
    return result;
  }

  // The runs' nulled cells joined per column; the runs' lists are released.
  std::vector<NulledCells> join_nulled(std::vector<RecordRun>& runs) const {
    std::map<std::size_t, NulledCells> joined;  // in column order; runs are added in file order
    for (RecordRun& run : runs) {
      for (const auto& [k, cells] : run.nulled) joined[k].add(cells);
      run.nulled = {};
    }
    std::vector<NulledCells> result;
    for (auto& [k, cells] : joined) {
      cells.column = head_.layout.names[head_.layout.selected[k]];
      result.push_back(std::move(cells));
    }
    return result;
  }

  static std::vector<BadRow> join_bad_rows(std::vector<RecordRun>& runs) {
    std::vector<BadRow> bad_rows = std::move(runs.front().bad_rows);
    for (std::size_t r = 1; r < runs.size(); ++r) {
      bad_rows.insert(bad_rows.end(), runs[r].bad_rows.begin(), runs[r].bad_rows.end());
    }
    return bad_rows;
  }

  const CsvParser& parser_;
  InterruptCheck interrupt_;
  const uint64_t min_run_bytes_;
  const CsvConfig& config_;
  InputFile input_;
  const bool raise_bad_;
  const bool strict_mode_;
  Head head_;
  std::vector<NulledCells> nulled_;
  std::unique_ptr<Pass> head_pass_;
  bool head_record_pending_ = false;  // the head's pass holds the first data record, split
};

}  // namespace

RangeScan CsvReader::scan_range(const std::string& path, uint64_t start, uint64_t end,
                                const std::string& on_bad_lines, const InterruptPoll& poll) const {
  return WholeFileRead(parser_, path, on_bad_lines, min_run_bytes_, without_progress(poll)).scan_range(start, end);
}

std::pair<Frame, std::vector<BadRow>> CsvReader::read_range(const std::string& path, uint64_t start, uint64_t stop,
                                                            const std::vector<DType>& types, uint64_t first_record,
                                                            const std::string& on_bad_lines,
                                                            std::vector<NulledCells>* nulled,
                                                            const InterruptPoll& poll) const {
  WholeFileRead whole(parser_, path, on_bad_lines, min_run_bytes_, without_progress(poll));
  auto result = whole.read_range(start, stop, types, first_record);
  if (nulled) *nulled = whole.nulled();
  return result;
}

std::pair<RangeScan, Frame> CsvReader::read_range_inferred(const std::string& path, uint64_t start, uint64_t end,
                                                         const std::string& on_bad_lines,
                                                         std::vector<NulledCells>* nulled,
                                                         const InterruptPoll& poll) const {
  WholeFileRead whole(parser_, path, on_bad_lines, min_run_bytes_, without_progress(poll));
  auto result = whole.read_range_inferred(start, end);
  if (nulled) *nulled = whole.nulled();
  return result;
}

std::pair<Frame, std::vector<BadRow>> CsvReader::read(const std::string& path, const std::string& on_bad_lines) const {
  return read(path, on_bad_lines, nullptr);
}

std::pair<Frame, std::vector<BadRow>> CsvReader::read(const std::string& path, const std::string& on_bad_lines,
                                                      std::vector<NulledCells>* nulled,
                                                      const std::function<void(uint64_t)>& poll) const {
  WholeFileRead whole(parser_, path, on_bad_lines, min_run_bytes_, poll);
  auto result = whole.run();
  if (nulled) *nulled = whole.nulled();
  return result;
}

std::pair<Frame, std::vector<BadRow>> CsvReader::read(InputStream stream, const std::string& on_bad_lines,
                                                      std::vector<NulledCells>* nulled,
                                                      const std::function<void(uint64_t)>& poll) const {
  WholeFileRead whole(parser_, std::move(stream), on_bad_lines, min_run_bytes_, poll);
  auto result = whole.run();
  if (nulled) *nulled = whole.nulled();
  return result;
}

SchemaScan CsvReader::scan_schema(const std::string& path, const std::string& on_bad_lines,
                                  const InterruptPoll& poll) const {
  check_separators(parser_.config());
  return scan_schema_of(InputFile(path, parser_.config().encoding, resolve_thread_count(parser_.config().threads) > 1),
                        on_bad_lines, poll);
}

SchemaScan CsvReader::scan_schema(InputStream stream, const std::string& on_bad_lines,
                                  const InterruptPoll& poll) const {
  check_separators(parser_.config());
  return scan_schema_of(
      InputFile(std::move(stream), parser_.config().encoding, resolve_thread_count(parser_.config().threads) > 1),
      on_bad_lines, poll);
}

SchemaScan CsvReader::scan_schema_of(const InputFile& input, const std::string& on_bad_lines,
                                     const InterruptPoll& poll) const {
  InterruptCheck check(poll);
  const CsvConfig& config_ = parser_.config();
  RecordSource source(input, config_.delimiter);
  std::string_view record;
  if (!source.next(record, /*strip_bom=*/true)) return {};
  std::vector<std::string_view> fields;
  std::string unescaped;
  parser_.split_fields(record, fields, unescaped, /*padded=*/true);

  std::vector<std::string> names =
      config_.has_header ? naming_record(source, [&] { return parse_header(parser_, record, /*check_utf8=*/true); })
                         : default_column_names(fields.size());
  const std::size_t n = names.size();
  std::vector<DType> types(n, DType::NULL_TYPE);
  auto sample = [&](const std::vector<std::string_view>& cells) {
    for (std::size_t j = 0; j < n && j < cells.size(); ++j) {
      types[j] = CsvParser::promote_type(types[j], parser_.infer_type(cells[j]));
    }
  };

  const uint64_t limit = config_.sample_size.value_or(100);
  uint64_t sampled = 0;
  if (!config_.has_header) {
    naming_record(source, [&] { sample(fields); });
    ++sampled;
  }
  std::vector<std::string> warnings;
  const bool strict_mode = parser_.row_mode() == RowMode::STRICT;
  const BadLinePolicy policy = bad_line_policy_from_name(on_bad_lines);
  while (sampled < limit && source.next_non_blank(record)) {
    check.at_row(source.record_number());
    parser_.split_fields(record, fields, unescaped, /*padded=*/true);
    const std::size_t count = fields.size();
    if (!fit_fields(fields, n, strict_mode)) {
      if (policy == BadLinePolicy::RAISE) check_field_count(source.record_number(), n, count, source.record_line());
      if (policy == BadLinePolicy::WARN) warnings.push_back(field_count_message(source.record_number(), n, count));
      if (policy == BadLinePolicy::WARN || policy == BadLinePolicy::SKIP) continue;
    }
    naming_record(source, [&] { sample(fields); });
    ++sampled;
  }

  SchemaScan result;
  result.second = std::move(warnings);
  for (std::size_t j = 0; j < n; ++j) {
    DType type = types[j] == DType::NULL_TYPE ? DType::STRING : types[j];
    result.first.emplace_back(std::move(names[j]), dtype_name(type));
  }
  return result;
}

}  // namespace tulmo
