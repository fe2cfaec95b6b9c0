// Reader hot paths in isolation: the structural scan (byte blocks, record boundaries, field
// boundaries), each cell converter, and whole reads on one thread and on the default threads.
//
// Every benchmark reports bytes per second, bytes per cycle and cycles per byte, and those that go
// through cells, cells per second. On x86-64 the cycles come from the time-stamp counter: reference
// cycles, which tick at the processor's nominal rate whatever clock the core runs at. Elsewhere they
// are the wall time at the nominal frequency that Google Benchmark finds for the machine. Either way
// they are counted in wall time (a read on several threads shares them); the context at the head of
// the output says which.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <x86intrin.h>
#define TULMO_BENCH_TSC 1
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <random>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_block.h"
#include "core/parallel.h"
#include "csv/column_builder.h"
#include "csv/reader.h"
#include "csv/tokenizer.h"
#include "csv/utf8.h"

namespace {

using tulmo::CsvConfig;
using tulmo::CsvParser;
using tulmo::DType;

// ---------------------------------------------------------------------------------------------
// Inputs.
// ---------------------------------------------------------------------------------------------

// The scan benchmarks take the shape as their argument.
enum Shape { MIXED, SHORT, QUOTED };
constexpr const char* kShapeNames[] = {"mixed", "short", "quoted"};

// One data record of the shape, line break included.
void append_record(Shape shape, int i, std::mt19937& rng, std::string& out) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  char line[256];
  switch (shape) {
    case MIXED:  // integers, decimals, codes with leading zeros, words, booleans
      std::snprintf(line, sizeof line, "%d,%05u,%s,%.4f,%s%d,%s %s,%s\n", i, pick(100000),
                    i % 17 == 0 ? "" : std::to_string(pick(100000)).c_str(), pick(1000000) / 1000.0,
                    words[pick(5)], i % 1000, words[pick(5)], words[pick(5)], i % 3 ? "true" : "false");
      break;
    case SHORT:  // a timestamp, two codes, two small integers: about 33 bytes
      std::snprintf(line, sizeof line, "2024-01-%02u %02u:%02u,%c%c%c,XYZ,%d,%u\n", 1 + pick(28), pick(24), pick(60),
                    'A' + pick(26), 'A' + pick(26), 'A' + pick(26), int(pick(21)) - 10, pick(10000));
      break;
    case QUOTED:  // quoted texts with delimiters, doubled quotes and now and then a line break
      std::snprintf(line, sizeof line, "%d,\"%s, %s\",\"said \"\"%s\"\"%s\",\"%u.%02u\",%s\n", i, words[pick(5)],
                    words[pick(5)], words[pick(5)], i % 50 == 0 ? "\nagain" : "", pick(1000), pick(100),
                    i % 3 ? "true" : "false");
      break;
  }
  out += line;
}

std::string make_csv(Shape shape, int rows) {
  static const char* headers[] = {"id,zip,qty,price,name,comment,active\n", "time,from,to,delta,amount\n",
                                  "id,name,comment,price,active\n"};
  std::mt19937 rng(7);
  std::string out = headers[shape];
  for (int i = 0; i < rows; ++i) append_record(shape, i, rng, out);
  return out;
}

// About 10 MB of each shape, built once.
constexpr int kRows[] = {200000, 300000, 180000};
constexpr std::size_t kColumns[] = {7, 5, 5};
const std::string& input(Shape shape) {
  static const std::string inputs[] = {make_csv(MIXED, kRows[MIXED]), make_csv(SHORT, kRows[SHORT]),
                                       make_csv(QUOTED, kRows[QUOTED])};
  return inputs[shape];
}
std::size_t input_cells(Shape shape) { return std::size_t(kRows[shape]) * kColumns[shape]; }

// The input named by the benchmark's first argument.
const std::string& shape_input(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  return input(shape);
}

// The converters' cells: one column of the mixed sample per type, nulls included.
struct Converter {
  DType dtype;
  std::size_t column;
};
constexpr Converter kConverters[] = {
    {DType::INT64, 2},    // qty: up to five digits, one cell in 17 empty
    {DType::FLOAT64, 3},  // price: four decimals
    {DType::BOOL, 6},     // active: true or false
    {DType::STRING, 4},   // name: a word and a number
};

struct Cells {
  std::vector<std::string_view> views;  // into the sample, which has no quoted fields
  std::size_t bytes = 0;
};

// One column of the mixed sample, split once outside the timed loops.
Cells column_cells(std::size_t column) {
  const std::string& csv = input(MIXED);
  const CsvParser parser{CsvConfig()};
  std::vector<std::string_view> fields;
  std::string unescaped;
  Cells cells;
  for (std::size_t start = csv.find('\n') + 1, end; start < csv.size(); start = end + 1) {
    end = csv.find('\n', start);
    parser.split_fields(std::string_view(csv).substr(start, end - start), fields, unescaped);
    cells.views.push_back(fields[column]);
    cells.bytes += fields[column].size();
  }
  return cells;
}

// The cells of the converter named by the benchmark's first argument.
const Cells& converter_cells(benchmark::State& state) {
  static const Cells cells[] = {column_cells(kConverters[0].column), column_cells(kConverters[1].column),
                                column_cells(kConverters[2].column), column_cells(kConverters[3].column)};
  const auto k = static_cast<std::size_t>(state.range(0));
  state.SetLabel(tulmo::dtype_name(kConverters[k].dtype));
  return cells[k];
}

// A stream over text that outlives it, without the copy an istringstream makes.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());  // the get area is only ever read
    setg(begin, begin, begin + text.size());
  }
};

// ---------------------------------------------------------------------------------------------
// Measurement.
// ---------------------------------------------------------------------------------------------

// Cycles of wall time since it was made, from the source the context names.
class CycleCount {
 public:
#ifdef TULMO_BENCH_TSC
  static constexpr const char* kSource = "time-stamp counter (reference cycles)";
  double elapsed() const { return double(__rdtsc() - start_); }

 private:
  uint64_t start_ = __rdtsc();
#else
  static constexpr const char* kSource = "wall clock at the nominal frequency";
  double elapsed() const {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
    return seconds.count() * benchmark::CPUInfo::Get().cycles_per_second;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
#endif
};
const bool kCycleSourceShown = (benchmark::AddCustomContext("cycles", CycleCount::kSource), true);

// Runs body once per iteration; reports bytes per second, bytes per cycle and cycles per byte, and
// cells per second when cells > 0.
template <class Body>
void measure(benchmark::State& state, std::size_t bytes, std::size_t cells, Body body) {
  const CycleCount cycles;
  for (auto _ : state) body();
  const double iterations = static_cast<double>(state.iterations());
  const double elapsed = cycles.elapsed();
  state.counters["bytes_per_cycle"] = iterations * double(bytes) / elapsed;
  state.counters["cycles_per_byte"] = elapsed / (iterations * double(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(iterations * double(bytes)));
  if (cells > 0) {
    state.counters["cells_per_second"] = benchmark::Counter(iterations * double(cells), benchmark::Counter::kIsRate);
  }
}

// Calls fn on each record of text, cut as the readers cut a file. The line reader copies the
// stream into its blocks as it would copy a file's bytes.
template <class Fn>
void for_each_record(const std::string& text, Fn fn) {
  TextBuffer buffer(text);
  std::istream stream(&buffer);
  tulmo::CsvLineReader reader(stream, ',');
  std::string_view record;
  uint64_t lines = 0;
  while (reader.next_record(record, lines)) fn(record);
}

// ---------------------------------------------------------------------------------------------
// Structural scan.
// ---------------------------------------------------------------------------------------------

// Classification alone: whole 16-byte blocks tested for every byte the record and field scans stop
// at, and for bytes of 0x80 or above. The ceiling of the two scans below.
void BM_ByteBlockScan(benchmark::State& state) {
  using tulmo::ByteBlock;
  const std::string& csv = shape_input(state);
  const std::size_t blocks = csv.size() / ByteBlock::kSize;
  measure(state, blocks * ByteBlock::kSize, 0, [&] {
    std::size_t hits = 0;
    bool high = false;
    for (std::size_t i = 0; i < blocks; ++i) {
      const ByteBlock block = ByteBlock::load(csv.data() + i * ByteBlock::kSize);
      hits += (block.equal('\n') | block.equal('\r') | block.equal('"') | block.equal('\0') | block.equal(',')) != 0;
      high |= block.high_bits() != 0;
    }
    benchmark::DoNotOptimize(hits);
    benchmark::DoNotOptimize(high);
  });
}
BENCHMARK(BM_ByteBlockScan)->DenseRange(MIXED, QUOTED);

// Record boundaries only.
void BM_NextRecord(benchmark::State& state) {
  const std::string& csv = shape_input(state);
  measure(state, csv.size(), input_cells(Shape(state.range(0))), [&] {
    for_each_record(csv, [](std::string_view record) { benchmark::DoNotOptimize(record.data()); });
  });
}
BENCHMARK(BM_NextRecord)->DenseRange(MIXED, QUOTED);

// The UTF-8 check of whole records as the readers make it for records with bytes of 0x80 or
// above: the mixed shape with accented letters in its words (about one in nine bytes is high).
void BM_RecordUtf8(benchmark::State& state) {
  static const std::string accented = [] {
    std::string text = input(MIXED);
    for (auto [from, to] : {std::pair{"alpha", "\xC3\xA1lpha"}, {"delta", "d\xC3\xA9lta"}, {"gamma", "g\xC3\xA6mm\xC3\xA5"}}) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, std::strlen(from), to);
      }
    }
    return text;
  }();
  // The mixed shape has no quotes, so its records are its lines.
  std::vector<std::string_view> records;
  for (std::size_t at = 0, end; at < accented.size(); at = end + 1) {
    end = accented.find('\n', at);
    records.emplace_back(accented.data() + at, end - at);
  }
  state.SetLabel("mixed, accented");
  measure(state, accented.size(), input_cells(MIXED), [&] {
    std::size_t valid = 0;
    for (std::string_view record : records) valid += tulmo::is_valid_utf8(record);
    benchmark::DoNotOptimize(valid);
  });
}
BENCHMARK(BM_RecordUtf8);

// Record and field boundaries, quoted fields unescaped.
void BM_SplitFields(benchmark::State& state) {
  const std::string& csv = shape_input(state);
  const CsvParser parser{CsvConfig()};
  std::vector<std::string_view> fields;
  std::string unescaped;
  measure(state, csv.size(), input_cells(Shape(state.range(0))), [&] {
    for_each_record(csv, [&](std::string_view record) {
      parser.split_fields(record, fields, unescaped, true);
      benchmark::DoNotOptimize(fields.data());
    });
  });
}
BENCHMARK(BM_SplitFields)->DenseRange(MIXED, QUOTED);

// ---------------------------------------------------------------------------------------------
// Cell converters, over cells already split.
// ---------------------------------------------------------------------------------------------

// Type evidence of every cell of a converter's column through `infer`.
template <class Infer>
void infer_cells(benchmark::State& state, Infer infer) {
  const Cells& cells = converter_cells(state);
  const CsvParser parser{CsvConfig()};
  measure(state, cells.bytes, cells.views.size(), [&] {
    for (std::string_view cell : cells.views) benchmark::DoNotOptimize(infer(parser, cell));
  });
}

// The readers' path: UTF-8 already checked.
void BM_InferChecked(benchmark::State& state) {
  std::string scratch;
  infer_cells(state, [&](const CsvParser& parser, std::string_view cell) { return parser.infer_checked(cell, scratch); });
}
BENCHMARK(BM_InferChecked)->DenseRange(0, 3);

// The public entry: checks UTF-8 first.
void BM_InferType(benchmark::State& state) {
  infer_cells(state, [](const CsvParser& parser, std::string_view cell) { return parser.infer_type(cell); });
}
BENCHMARK(BM_InferType)->DenseRange(0, 3);

// A column of the converter's type built from its cells. The column's storage is reserved as the
// reader reserves it; after the first iteration the allocator hands back the same memory.
void BM_Append(benchmark::State& state) {
  const Cells& cells = converter_cells(state);
  const DType dtype = kConverters[state.range(0)].dtype;
  const CsvParser parser{CsvConfig()};
  std::string scratch;
  measure(state, cells.bytes, cells.views.size(), [&] {
    tulmo::ColumnBuilder builder("column", dtype, false);
    builder.reserve(cells.views.size());
    if (dtype == DType::STRING) builder.reserve_text_bytes(cells.bytes);
    for (std::string_view cell : cells.views) builder.append(cell, cell, parser, scratch);
    benchmark::DoNotOptimize(builder.text_bytes());
  });
}
BENCHMARK(BM_Append)->DenseRange(0, 3);

// ---------------------------------------------------------------------------------------------
// Whole reads: arguments are the shape and the thread count (0: the default, one per core).
// ---------------------------------------------------------------------------------------------

void BM_WholeFileRead(benchmark::State& state) {
  const std::string& csv = shape_input(state);
  const std::string path = std::string("/tmp/tulmo_reader_benchmark_") + kShapeNames[state.range(0)] + ".csv";
  std::ofstream(path, std::ios::binary) << csv;
  CsvConfig config;
  config.threads = static_cast<unsigned>(state.range(1));
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + " threads=" +
                 std::to_string(tulmo::resolve_thread_count(config.threads)) + (config.threads ? "" : " (default)"));
  const tulmo::CsvReader reader{config};
  measure(state, csv.size(), input_cells(Shape(state.range(0))),
          [&] { benchmark::DoNotOptimize(reader.read(path, "error")); });
  std::remove(path.c_str());
}
BENCHMARK(BM_WholeFileRead)
    ->ArgsProduct({{MIXED, SHORT, QUOTED}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
