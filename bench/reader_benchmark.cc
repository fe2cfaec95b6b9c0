// Reader hot paths in isolation: record splitting, field splitting, inference and a whole read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "csv/reader.h"
#include "csv/tokenizer.h"

namespace {

// A mixed CSV of `rows` records: integers, decimals, codes with leading zeros, words, booleans.
std::string make_csv(int rows) {
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  std::string out = "id,zip,qty,price,name,comment,active\n";
  char line[256];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "%d,%05u,%s,%.4f,%s%d,%s %s,%s\n", i, rng() % 100000u,
                  i % 17 == 0 ? "" : std::to_string(rng() % 100000u).c_str(), (rng() % 1000000u) / 1000.0,
                  words[rng() % 5], i % 1000, words[rng() % 5], words[rng() % 5], i % 3 ? "true" : "false");
    out += line;
  }
  return out;
}

const std::string& sample() {
  static const std::string csv = make_csv(200000);
  return csv;
}

void BM_NextRecord(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream stream(sample());
    tulmo::CsvLineReader reader(stream, ',');
    std::string_view record;
    uint64_t lines = 0;
    while (reader.next_record(record, lines)) benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_NextRecord);

void BM_SplitFields(benchmark::State& state) {
  tulmo::CsvParser parser{tulmo::CsvConfig()};
  std::vector<std::string_view> fields;
  std::string unescaped;
  for (auto _ : state) {
    std::istringstream stream(sample());
    tulmo::CsvLineReader reader(stream, ',');
    std::string_view record;
    uint64_t lines = 0;
    while (reader.next_record(record, lines)) parser.split_fields(record, fields, unescaped, true);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_SplitFields);

void BM_WholeFileRead(benchmark::State& state) {
  const std::string path = "/tmp/tulmo_reader_benchmark.csv";
  std::ofstream(path, std::ios::binary) << sample();
  tulmo::CsvReader reader{tulmo::CsvConfig()};
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(path, "error"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
  std::remove(path.c_str());
}
BENCHMARK(BM_WholeFileRead)->Unit(benchmark::kMillisecond);

}  // namespace
