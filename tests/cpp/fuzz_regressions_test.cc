// Replays the fuzzers' seed inputs and every input a fuzzer once failed on through the same
// checks the fuzzers run, so past findings stay fixed in the ordinary test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/cell_check.h"
#include "../../fuzz/chunk_reader_check.h"
#include "../../fuzz/line_reader_check.h"
#include "../../fuzz/reader_check.h"
#include "../../fuzz/reader_threads_check.h"
#include "../../fuzz/utf8_check.h"
#include "csv/chunk_reader.h"
#include "csv/reader.h"
#include "test_files.h"

namespace tulmo {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz";

std::vector<fs::path> inputs_of(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

using Check = void (*)(const uint8_t*, std::size_t);

// Runs the check on the target's seeds and regression inputs; each broken invariant is reported
// with the file that broke it. Sanitizer builds of the tests catch memory faults here too.
void replay(const std::string& target, Check check) {
  const fs::path seeds = kFuzzDir / "corpus" / target;
  ASSERT_TRUE(fs::is_directory(seeds)) << seeds;
  std::vector<fs::path> files = inputs_of(seeds);
  std::vector<fs::path> regressions = inputs_of(kFuzzDir / "regressions" / target);
  files.insert(files.end(), regressions.begin(), regressions.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    } catch (const fuzz::InvariantFailure& failure) {
      ADD_FAILURE() << file.string() << ": " << failure.what;
    }
  }
}

// A delimiter byte of 0x80 or above can split a character; the cells it leaves broken are checked
// like any other, although the record as a whole is well formed.
TEST(FuzzRegressions, NonAsciiDelimiterSplittingACharacterLeavesCellsChecked) {
  testing::TempFiles files;
  const std::string path = files.write("x\xC3\xA9y\n");  // x, then U+00E9 (C3 A9), then y
  CsvConfig config;
  config.delimiter = '\xA9';
  config.has_header = false;
  EXPECT_EQ(testing::runtime_error_of([&] { CsvReader(config).read(path, "error"); }),
            "Invalid UTF-8 sequence encountered");
  EXPECT_EQ(testing::runtime_error_of([&] {
              CsvChunkReader reader(config);
              reader.open(path);
              reader.next_chunk(10, "error");
            }),
            "Invalid UTF-8 sequence encountered");

  config.encoding_errors = "replace";
  const Frame frame = CsvReader(config).read(path, "error").first;
  ASSERT_EQ(frame.num_cols(), 2u);
  EXPECT_EQ(frame.column(0).at(0), CellValue(std::string("x\xEF\xBF\xBD")));
  EXPECT_EQ(frame.column(1).at(0), CellValue(std::string("y")));
  CsvChunkReader reader(config);
  reader.open(path);
  auto chunk = reader.next_chunk(10, "error");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first.column(0).at(0), CellValue(std::string("x\xEF\xBF\xBD")));
}

// Integers held while a column still looked numeric keep their exact text when a later cell
// makes the column text, also where the value alone would print differently.
TEST(FuzzRegressions, IntegerCellsKeepTheirTextWhenTheColumnBecomesText) {
  testing::TempFiles files;
  const std::string path = files.write("a\n1\n-012\n-00\n-0\n+5\n7\nx\n");
  const Frame frame = CsvReader(CsvConfig{}).read(path, "error").first;
  ASSERT_EQ(frame.column(0).dtype(), DType::STRING);
  const std::vector<std::string> expected = {"1", "-012", "-00", "-0", "+5", "7", "x"};
  ASSERT_EQ(frame.num_rows(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(frame.column(0).at(r), CellValue(expected[r])) << r;
}

TEST(FuzzRegressions, LineReader) { replay("line_reader", fuzz::check_line_reader); }
TEST(FuzzRegressions, Reader) { replay("reader", fuzz::check_reader); }
TEST(FuzzRegressions, ReaderThreads) { replay("reader_threads", fuzz::check_reader_threads); }
TEST(FuzzRegressions, ChunkReader) { replay("chunk_reader", fuzz::check_chunk_reader); }
TEST(FuzzRegressions, Utf8) { replay("utf8", fuzz::check_utf8_input); }
TEST(FuzzRegressions, Cell) { replay("cell", fuzz::check_cell); }

}  // namespace
}  // namespace tulmo
