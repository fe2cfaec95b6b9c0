// The whole-file reader gives the same frame, bad rows and errors whatever its thread count and
// however small the shares of the file its threads take; the chunked reader gives the same chunks
// however its conversion is split.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../fuzz/reader_threads_check.h"
#include "csv/chunk_reader.h"
#include "csv/reader.h"
#include "test_files.h"

namespace tulmo {
namespace {

using namespace std::string_literals;

// The reading and any failure come back as one string, so the tests can compare two runs of the
// reader with a single equality. An error shows in it as text, such as "error: CSV row 22 has 3
// fields; expected 2".
std::string outcome(const std::string& path, const CsvConfig& config, unsigned threads, uint64_t run_bytes,
                    const std::string& policy) {
  return fuzz::read_outcome(path, config, threads, run_bytes, policy);
}

struct ThreadCase {
  const char* name;
  // Whole file contents, held as std::string because one case has a NUL byte in the middle. That
  // case needs the s literal suffix: a plain literal converted to std::string would end at the
  // NUL.
  std::string bytes;
  CsvConfig config;
};

// The map goes from column name to type name. A column it leaves out has no forced type, so one
// case can mix forced and inferred columns.
CsvConfig with_forced(std::unordered_map<std::string, std::string> types) {
  CsvConfig config;
  config.dtype = std::move(types);
  return config;
}

// skip_rows drops the preamble line "junk" before any record is taken. With has_header off, the
// next line "1,a" is then data and not column names.
CsvConfig without_header() {
  CsvConfig config;
  config.has_header = false;
  config.skip_rows = 1;
  return config;
}

CsvConfig replacing_utf8() {
  CsvConfig config;
  config.encoding_errors = "replace";
  return config;
}

std::vector<ThreadCase> thread_cases() {
  std::string long_file = "id,x,t\n";
  // Column x holds integers up to 1743 in row 249 and first shows a fraction, 2.5, in row 250, so
  // a run that ends earlier sees only integers and its type must still be widened. In every 17th
  // row, t is a quoted field with a bare LF, doubled quotes and a CRLF inside, so one record
  // covers three lines. Every 40th record ends in CRLF instead of LF.
  for (int i = 0; i < 300; ++i) {
    long_file += std::to_string(i) + "," + (i == 250 ? "2.5" : std::to_string(i * 7)) + "," +
                 (i % 17 == 0 ? "\"multi\nline, \"\"quoted\"\"\r\ntext\"" : "plain") + (i % 40 == 39 ? "\r\n" : "\n");
  }
  // The files are tiny, so that small runs and pieces cut them in many places. Each is read under
  // both policies: "bad rows in several runs" has four records without two fields ("3", "4,5,6",
  // "9" and "10,11,12,13"), of which "error" reports the first and "skip" must list all four in
  // file order.
  return {
      {"quoted line breaks across run edges", "a,b\n1,\"x\ny\"\n2,\"\n\n\n\"\n3,\"a\"\"\nb\"\n4,z\n", CsvConfig()},
      {"crlf and lone cr line ends", "a,b\r\n1,2\r\n3,4\r5,6\r\n\r\n7,8\n", CsvConfig()},
      {"types that change only late", long_file, CsvConfig()},
      {"bad rows in several runs", "a,b\n1,2\n3\n4,5,6\n\n7,8\n9\n10,11,12,13\n14,15\n", CsvConfig()},
      {"a field count error late", "a,b\n1,2\n3,4\n5,6\n7,8\n9,10,11\n12,13\n", CsvConfig()},
      {"a type mismatch, then a bad row", "a,b\n1,x\n2,y\n3,z\nq,w\n5,6,7\n8,v\n", CsvConfig()},
      {"an unterminated quote", "a,b\n1,2\n3,4\n5,\"6\n7,8\n", CsvConfig()},
      {"a NUL byte", "a,b\n1,2\n3,4\n5,6\n7,\0\n"s, CsvConfig()},
      {"invalid UTF-8, strict", "a,b\n1,x\n2,y\n3,\xFF\n4,z\n", CsvConfig()},
      {"invalid UTF-8, replaced", "a,b\n1,x\n2,y\n3,\xFF\n4,z\n", replacing_utf8()},
      {"forced columns", "a,b\n1,x\n2,y\n3,z\n4,w\n", with_forced({{"a", "float64"}})},
      {"forced column error", "a,b\n1,x\n2,y\nq,z\n4,w\n", with_forced({{"a", "int64"}})},
      {"every column forced", "a,b\n1,2\n3,x\n5,6,7\n", with_forced({{"a", "int64"}, {"b", "int64"}})},
      {"no header, a preamble", "junk\n1,a\n2,b\n3,c\n4,d\n", without_header()},
      {"blank lines only", "a,b\n\n\n\n", CsvConfig()},
      {"cells nulled in several runs", "a,b\n1.2.3,x\n2,y\n3,z\n10.0.0.1,w\n5,v\n6.6.6,u\n", CsvConfig()},
  };
}

TEST(ReaderThreads, SameOutcomeAtEveryThreadCountAndRunSize) {
  testing::TempFiles files;
  for (const ThreadCase& c : thread_cases()) {
    const std::string path = files.write(c.bytes);
    for (const char* policy : {"error", "skip"}) {
      // The reference reading uses one thread and a minimum run of 1 GiB, far above the size of
      // any case, so nothing is split. It is taken anew for each policy, since the policy changes
      // the outcome.
      const std::string expected = outcome(path, c.config, 1, uint64_t{1} << 30, policy);
      for (unsigned threads : {2u, 7u}) {
        // Minimum runs this short allow a run to begin inside a quoted field, between a CR and its
        // LF or in the middle of a number. The outcome must not show where that happened.
        for (uint64_t run_bytes : {1u, 3u, 8u, 29u}) {
          EXPECT_EQ(outcome(path, c.config, threads, run_bytes, policy), expected)
              << c.name << ", on_bad_lines " << policy << ", " << threads << " threads, runs of " << run_bytes;
        }
      }
    }
  }
}

TEST(ChunkReaderThreads, SameChunksAtEveryThreadCountAndPieceSize) {
  testing::TempFiles files;
  for (const ThreadCase& c : thread_cases()) {
    const std::string path = files.write(c.bytes);
    for (const char* policy : {"error", "skip"}) {
      // Only the long file, with 300 records, needs more than one chunk at 64 rows; it takes five.
      // Chunks of 3 also make the shorter files cross chunk borders, where types settled by the
      // first chunk meet later values.
      for (uint64_t chunksize : {3u, 64u}) {
        // A piece of 16384 rows is larger than either chunk size, so each chunk is converted
        // whole. The reference is recomputed for each chunk size because the chunk borders are
        // part of what is compared.
        const std::string expected = fuzz::chunked_outcome(path, c.config, 1, 16384, chunksize, policy);
        for (unsigned threads : {2u, 7u}) {
          // With chunks of 3 rows, pieces of 1 and 2 split a chunk into 1+1+1 and 2+1, while a
          // piece of 5 holds it whole. Chunks of 64 are split by all three sizes.
          for (std::size_t piece_rows : {1u, 2u, 5u}) {
            EXPECT_EQ(fuzz::chunked_outcome(path, c.config, threads, piece_rows, chunksize, policy), expected)
                << c.name << ", on_bad_lines " << policy << ", chunks of " << chunksize << ", " << threads
                << " threads, pieces of " << piece_rows;
          }
        }
      }
    }
  }
}

// Records of about 600 bytes, so that a chunk of 1000 fills several blocks: i counts, x holds
// multiples of 7, t long words, n is empty but for row 999, so that the first chunk types it late.
struct CellEdit {
  // Data rows count from 0 and leave out the header, so row 1500 is record 1502 of the file.
  int row;
  std::size_t column;
  // Written into the record as it stands, without quoting: a comma, quote or line break here would
  // change the shape of the record and not just the cell.
  std::string cell;
};

std::string long_records(const std::vector<CellEdit>& edits) {
  std::string bytes = "i,x,t,n\n";
  // 3000 rows make three chunks of 1000: rows 0 to 999 settle the types, and an edit at row 1500
  // or 2400 meets types that are already fixed.
  for (int r = 0; r < 3000; ++r) {
    // Row 1500, for example, is "1500", "10500", 600 times 's' and an empty cell. The "w" sits in
    // the very last row of the first chunk, so n has no type while the blocks before it are
    // converted.
    std::vector<std::string> cells = {std::to_string(r), std::to_string(r * 7), std::string(600, char('a' + r % 26)),
                                      r == 999 ? "w" : ""};
    for (const CellEdit& edit : edits) {
      // Edits apply in list order, so a later edit of the same cell wins.
      if (edit.row == r) cells[edit.column] = edit.cell;
    }
    bytes += cells[0] + "," + cells[1] + "," + cells[2] + "," + cells[3] + "\n";
  }
  return bytes;
}

// Chunks of several blocks, converted a block and a column at a time on one thread, give what
// pieces of one row each give: the same values, nulled cells and first failure in file order.
TEST(ChunkReaderThreads, ChunksOfSeveralBlocksReadAsARowAtATime) {
  struct BlockCase {
    const char* name;
    std::vector<CellEdit> edits;
    CsvConfig config;
    std::string shown;  // a part of the outcome
  };
  // Converting column by column can meet failures out of file order. With "abc" in x at row 1500
  // and "q" in i at row 1501, column i is converted first, yet the error must name x, whose row
  // comes earlier. Within one row the leftmost column wins, so the second case names i. The edits
  // at rows 700 and 800 lie in the first chunk, where types are still open: they widen the columns
  // instead of failing.
  const std::vector<BlockCase> cases = {
      {"a mismatch a row before one in an earlier column", {{1500, 1, "abc"}, {1501, 0, "q"}}, CsvConfig(),
       "error: Type mismatch in chunk for column 'x'"},
      {"two mismatches in one row", {{1500, 1, "abc"}, {1500, 0, "q"}}, CsvConfig(),
       "error: Type mismatch in chunk for column 'i'"},
      {"invalid UTF-8 a row before a mismatch", {{1500, 2, "\xFF"}, {1501, 0, "q"}}, CsvConfig(),
       "Invalid UTF-8 sequence"},
      {"a mismatch a row before invalid UTF-8", {{1500, 0, "q"}, {1501, 2, "\xFF"}}, CsvConfig(),
       "error: Type mismatch in chunk for column 'i'"},
      {"a leading zero in an integer column", {{2400, 0, "0123"}}, CsvConfig(),
       "expected int64 but found incompatible value '0123'"},
      {"types widened in late blocks of the first chunk", {{700, 1, "2.5"}, {800, 0, "007"}}, CsvConfig(),
       "i:string='0'|'1'|"},
      {"a cell nulled in a late block while a column has no type", {{900, 1, "1.2.3"}, {999, 3, ""}}, CsvConfig(),
       "nulled x 1 '1.2.3'"},
      {"invalid UTF-8 replaced in a late block", {{1200, 2, "\xFF"}}, replacing_utf8(), "'\xEF\xBF\xBD'"},
      {"a forced column's error", {{2500, 0, "q"}}, with_forced({{"i", "int64"}}),
       "Invalid token 'q' for forced int64 column"},
  };
  testing::TempFiles files;
  for (const BlockCase& c : cases) {
    const std::string path = files.write(long_records(c.edits));
    // The first reading has one thread and pieces larger than the chunk, so it takes whole blocks.
    // The second has two threads and pieces of one row, which leaves no room for meeting failures
    // in another order.
    const std::string blocks = fuzz::chunked_outcome(path, c.config, 1, 16384, 1000, "error");
    const std::string rows = fuzz::chunked_outcome(path, c.config, 2, 1, 1000, "error");
    // Outcomes can hold thousands of cells of 600 characters, so a failure message shows just the
    // last 300 characters. The min keeps the start position from wrapping below zero when the
    // outcome is shorter than that.
    const auto tail = [](const std::string& outcome) {
      return outcome.substr(outcome.size() - std::min<std::size_t>(outcome.size(), 300));
    };
    EXPECT_TRUE(blocks == rows) << c.name << ": the outcome ends\n" << tail(blocks) << "\ninstead of\n" << tail(rows);
    // Equality alone would also hold if both readings were wrong in the same way; this pins the
    // value or message that must appear.
    EXPECT_NE(blocks.find(c.shown), std::string::npos) << c.name << ": the outcome ends\n" << tail(blocks);
  }
}

// Runs large enough that the join moves their pages instead of copying them: every cell of
// every column type is where one thread puts it.
TEST(ReaderThreads, LargeRunsJoinIntoTheSameColumns) {
  testing::TempFiles files;
  std::string bytes = "i,x,t,b\n";
  // The rows come to roughly 14 million bytes, several times the minimum run of 1 MiB set below,
  // so there is enough data for two and three large runs. Texts vary from 1 to 23 characters, and
  // x is left empty in rows 0, 11, 22 and so on, which puts gaps in every run.
  for (int r = 0; r < 400000; ++r) {
    bytes += std::to_string(r * 37) + "," + (r % 11 == 0 ? "" : std::to_string(r) + ".25") + "," +
             std::string(1 + r % 23, static_cast<char>('a' + r % 26)) + "," + (r % 3 == 0 ? "true" : "false") + "\n";
  }
  const std::string path = files.write(bytes);
  CsvConfig config;
  config.threads = 1;
  const Frame expected = CsvReader(config).read(path, "error").first;
  for (unsigned threads : {2u, 3u}) {
    config.threads = threads;
    CsvReader reader(config);
    reader.set_min_run_bytes(1 << 20);
    const Frame frame = reader.read(path, "error").first;
    ASSERT_EQ(frame.num_cols(), expected.num_cols());
    for (std::size_t k = 0; k < frame.num_cols(); ++k) {
      const Column& got = frame.column(k);
      const Column& want = expected.column(k);
      // The type is asserted before the switch because the accessor is chosen by the type of want
      // and then used on got as well.
      ASSERT_EQ(got.dtype(), want.dtype()) << k;
      EXPECT_EQ(got.null_mask(), want.null_mask()) << threads << " threads, column " << k;
      switch (want.dtype()) {
        case DType::STRING: EXPECT_TRUE(got.texts() == want.texts()) << threads << " threads"; break;
        case DType::INT64: EXPECT_EQ(got.values<int64_t>(), want.values<int64_t>()) << threads << " threads"; break;
        case DType::FLOAT64: EXPECT_EQ(got.values<double>(), want.values<double>()) << threads << " threads"; break;
        // The file has one column for each of four types, so what reaches the default is the BOOL
        // column b.
        default: EXPECT_EQ(got.values<bool>(), want.values<bool>()) << threads << " threads"; break;
      }
    }
  }
}

TEST(ReaderThreads, RecordNumbersCountFromTheFileStartInEveryRun) {
  testing::TempFiles files;
  std::string bytes = "pre\nthe header,b\n";
  // The preamble is record 1 and the header record 2, so data line i is record i + 2. The lines
  // with three fields, at i = 20, 40 and 60, are therefore records 22, 42 and 62, and 57 good rows
  // remain.
  for (int i = 1; i <= 60; ++i) bytes += i % 20 == 0 ? "1,2,3\n" : "1,2\n";
  CsvConfig config;
  config.skip_rows = 1;
  config.threads = 4;
  CsvReader reader(config);
  // Sixteen bytes hold four records of "1,2", so the bad rows can fall in different runs. A run
  // that starts later must add the records before it to its own count.
  reader.set_min_run_bytes(16);
  auto [frame, bad_rows] = reader.read(files.write(bytes), "skip");
  ASSERT_EQ(bad_rows.size(), 3u);
  EXPECT_EQ(bad_rows[0].row, 22u);  // preamble and header come first
  EXPECT_EQ(bad_rows[2].row, 62u);
  EXPECT_EQ(frame.num_rows(), 57u);
  // Under "error" the earliest bad record must be reported, even if another thread meets record 42
  // or 62 first.
  EXPECT_EQ(outcome(files.write(bytes), config, 4, 16, "error"), "error: CSV row 22 has 3 fields; expected 2");
}

// The record and line of an encoding error, whichever thread or run met it.
TEST(ReaderThreads, EncodingErrorsNameTheirRecordInEveryRunAndPiece) {
  testing::TempFiles files;
  std::string bytes = "a,b\n";
  for (int i = 1; i <= 60; ++i) bytes += i == 45 ? "k,\"two\nlines\xFF\"\n" : i == 20 ? "k,\"q\nq\"\n" : "k,w\n";
  const std::string path = files.write(bytes);
  // Turns an encoding error into "record@line", with 0 for a fact that is absent. An exception of
  // another type is not caught here and fails the test.
  const auto where = [](auto&& read) {
    try {
      read();
    } catch (const CsvEncodingError& e) {
      return std::to_string(e.facts().record.value_or(0)) + "@" + std::to_string(e.facts().line.value_or(0));
    }
    return std::string("no error");
  };
  for (unsigned threads : {1u, 4u}) {
    CsvConfig config;
    config.threads = threads;
    CsvReader reader(config);
    reader.set_min_run_bytes(16);
    EXPECT_EQ(where([&] { reader.read(path, "error"); }), "46@47") << threads;
    CsvChunkReader chunks(config);
    chunks.set_piece_rows(1);
    EXPECT_EQ(where([&] {
                chunks.open(path);
                // The loop body is empty because reading on is all that is needed: the bad record
                // is data row 45, in the seventh chunk of 7 rows. Opening the file inside the same
                // lambda means an error raised that early is caught too.
                while (chunks.next_chunk(7, "error")) {
                }
              }),
              "46@47")
        << threads;
  }
}

}  // namespace
}  // namespace tulmo

namespace tulmo {
namespace {

// Two ranges split at every byte, the second starting where the first really stopped, read with
// the joined types: together the same frame as one whole read.
TEST(ReaderRanges, TwoRangesSplitAnywhereReadAsTheWholeFile) {
  testing::TempFiles files;
  const std::string bytes = "a,b,c\n1,x,\n2,\"y\nz\",1.5\n\n3,w,2\n4.5,\"v\"\"\r\n\",\n5\n";
  const std::string path = files.write(bytes);
  const CsvReader reader{CsvConfig()};
  const auto [whole, whole_bad] = reader.read(path, "skip");
  // Both ends are included: at split 0 the first range is asked for no bytes, at bytes.size() for
  // the whole file.
  for (uint64_t split = 0; split <= bytes.size(); ++split) {
    const RangeScan first = reader.scan_range(path, 0, split, "skip");
    // The first range may stop beyond split, since it does not cut a record such as the quoted
    // "y\nz" in two. Starting the second at split instead could read the rest of that record
    // twice. UINT64_MAX as the end means up to the end of the file.
    const RangeScan second = reader.scan_range(path, first.stop, UINT64_MAX, "skip");
    std::vector<DType> types(first.types.size());
    // Neither range knows the values of the other. If the split comes after row "3,w,2", column a
    // is INT64 in the first range and FLOAT64 in the second because of 4.5, and both must be read
    // as FLOAT64 to match the whole file.
    for (std::size_t i = 0; i < types.size(); ++i) types[i] = CsvParser::promote_type(first.types[i], second.types[i]);
    auto [head, head_bad] = reader.read_range(path, first.start, first.stop, types, first.first_record, "skip");
    // The second range numbers its records from where the first one ended, so that its bad rows
    // carry the same numbers as in the whole reading.
    auto [tail, tail_bad] =
        reader.read_range(path, second.start, second.stop, types, first.first_record + first.records, "skip");
    ASSERT_EQ(head.num_rows() + tail.num_rows(), whole.num_rows()) << split;
    EXPECT_EQ(first.rows, head.num_rows()) << split;  // blank and bad records give no row
    EXPECT_EQ(second.rows, tail.num_rows()) << split;
    for (uint64_t c = 0; c < whole.num_cols(); ++c) {
      ASSERT_EQ(head.column(c).dtype(), whole.column(c).dtype()) << split;
      for (uint64_t r = 0; r < whole.num_rows(); ++r) {
        // Rows past the head come from the tail, counted from its own start: with two rows in the
        // head, row 3 of the whole is row 1 of the tail.
        const CellValue got = r < head.num_rows() ? head.column(c).at(r) : tail.column(c).at(r - head.num_rows());
        EXPECT_EQ(got, whole.column(c).at(r)) << "split " << split << " column " << c << " row " << r;
      }
    }
    head_bad.insert(head_bad.end(), tail_bad.begin(), tail_bad.end());
    ASSERT_EQ(head_bad.size(), whole_bad.size()) << split;
    for (std::size_t i = 0; i < head_bad.size(); ++i) EXPECT_EQ(head_bad[i].row, whole_bad[i].row) << split;
  }
}

// A range read with its own types is its scan plus what read_range gives with those types,
// whether the drafts hold (numbers widening) or a column is read again (numbers, then text).
// Ranges split the file anywhere; the second starts where the first really stopped.
TEST(ReaderRanges, InferredRangeIsItsScanAndItsReadWithTheScannedTypes) {
  testing::TempFiles files;
  const CsvReader reader{CsvConfig()};
  auto expect_scan_and_read = [&](const std::string& path, uint64_t start, uint64_t end, uint64_t split) {
    const RangeScan scan = reader.scan_range(path, start, end, "skip");
    const auto [inferred, frame] = reader.read_range_inferred(path, start, end, "skip");
    EXPECT_EQ(inferred.types, scan.types) << split;
    EXPECT_EQ(inferred.records, scan.records) << split;
    EXPECT_EQ(inferred.rows, frame.num_rows()) << split;
    EXPECT_EQ(inferred.stop, scan.stop) << split;
    EXPECT_EQ(inferred.bad_rows.size(), scan.bad_rows.size()) << split;
    std::vector<DType> types = scan.types;
    // A column without a value in the range scans as NULL_TYPE, and the inferred types keep that,
    // but its column in the inferred frame is STRING. The replacement makes the expected frame
    // follow the same rule.
    std::replace(types.begin(), types.end(), DType::NULL_TYPE, DType::STRING);
    const auto [expected, bad] = reader.read_range(path, scan.start, scan.stop, types, scan.first_record, "skip");
    ASSERT_EQ(frame.num_rows(), expected.num_rows()) << split;
    for (uint64_t c = 0; c < expected.num_cols(); ++c) {
      ASSERT_EQ(frame.column(c).dtype(), expected.column(c).dtype()) << split;
      for (uint64_t r = 0; r < expected.num_rows(); ++r) {
        EXPECT_EQ(frame.column(c).at(r), expected.column(c).at(r)) << "split " << split << " column " << c;
      }
    }
  };
  // In the second file column a starts with 1.5 and then meets 07, which its leading zero makes
  // text, so a draft of numbers has to be given up and the column read again. In the first file
  // column a only widens from integers to 4.5.
  for (const std::string bytes : {"a,b,c\n1,x,\n2,\"y\nz\",1.5\n\n3,w,2\n4.5,\"v\"\"\r\n\",\n5\n",
                                   "a,b,c\n1.5,,t\n07,2,f\nx,3\n4,4,5,6\n,,true\n"}) {
    const std::string path = files.write(bytes);
    for (uint64_t split = 0; split <= bytes.size(); ++split) {
      expect_scan_and_read(path, 0, split, split);
      // A scan finds the true start of the second range, because split itself may lie inside a
      // record.
      expect_scan_and_read(path, reader.scan_range(path, 0, split, "skip").stop, UINT64_MAX, split);
    }
  }
}

}  // namespace
}  // namespace tulmo
