/*
 * Checks the CSV writer from its smallest pieces up to whole files on disk. Cells, header names
 * and formula guards are compared with literal strings, and whole files with literals, with text
 * built line by line, or with text_by_cells, which rebuilds a file from cell_to_string and
 * quote_field. Later tests make writes fail, interrupt them, or send them through links, then look
 * at the old content, the error message and the names left in the directory. File tests share a
 * fixture that gives each test its own directory. The failure tests change process limits, mounts
 * and file flags, so FileSizeLimit and Undo restore these on scope exit.
 */
#include "csv/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "csv/output_file.h"
#include "test_frames.h"

namespace tulmo {
namespace {

using testing::make_column;

namespace fs = std::filesystem;

const double kInf = std::numeric_limits<double>::infinity();

// A column from cells; std::monostate entries become null rows.

std::string read_bytes(const fs::path& path) {
  // Binary mode and a stream buffer iterator keep carriage returns, blanks and NUL bytes as they
  // are in the file. A file that cannot be opened gives an empty string, so a missing file and an
  // empty one look alike here.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture with a scratch directory named after the running test, so two tests of this fixture do
// not meet each other's files.
class CsvWriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tulmo_writer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed before TearDown can leave files behind, and tests that list the
    // directory would count them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call writes to the same out.csv, so in a loop over cases every write after the first also
  // replaces the previous case's file.
  std::string write_and_read(const CsvWriteConfig& config, const Frame& frame) {
    const fs::path path = dir_ / "out.csv";
    CsvWriter(config).write(frame, path.string());
    return read_bytes(path);
  }

  fs::path dir_;
};

// Builds a config from the four settings that shape the text. Other fields, such as threads and
// block_rows, keep their defaults, and tests that vary them set them on a copy.
CsvWriteConfig with(char delimiter, std::string terminator = "\n", bool escape = false, bool header = true) {
  CsvWriteConfig config;
  config.delimiter = delimiter;
  config.line_terminator = std::move(terminator);
  config.escape_formulas = escape;
  config.write_header = header;
  return config;
}

// One table row: expected is the whole file, with the header line and the last terminator
// included.
struct FileCase {
  const char* what;
  CsvWriteConfig config;
  Frame frame;
  std::string expected;
};

TEST_F(CsvWriterFile, WritesExactBytes) {
  // A default CellValue stands for a null cell in the tables below.
  const CellValue null;
  // The guard runs before quoting: +1,2 first becomes '+1,2 and is then quoted for its comma. With
  // the apostrophe as delimiter, the guard's own apostrophe forces the quotes, so =x ends as
  // "'=x". A frame without columns still writes a header terminator and one per row, so three rows
  // give four line feeds. The last case passes the length 10 because a NUL inside the literal
  // would otherwise end the string early.
  const std::vector<FileCase> cases = {
      {"null int and a text with the delimiter", CsvWriteConfig(),
       Frame({make_column("a", DType::INT64, {int64_t{1}, null}),
              make_column("b", DType::STRING, {std::string("x"), std::string("y,z")})}),
       "a,b\n1,x\n,\"y,z\"\n"},
      {"inner quotes doubled", CsvWriteConfig(),
       Frame({make_column("s", DType::STRING, {std::string("he said \"hi\"")})}),
       "s\n\"he said \"\"hi\"\"\"\n"},
      {"line breaks quoted, surrounding spaces not", CsvWriteConfig(),
       Frame({make_column("s", DType::STRING, {std::string("a\nb"), std::string("c\rd"), std::string(" pad\t")})}),
       "s\n\"a\nb\"\n\"c\rd\"\n pad\t\n"},
      {"empty text and null both empty", CsvWriteConfig(),
       Frame({make_column("s", DType::STRING, {std::string(), null}),
              make_column("i", DType::INT64, {int64_t{-3}, int64_t{0}})}),
       "s,i\n,-3\n,0\n"},
      {"doubles at precision 17", CsvWriteConfig(),
       Frame({make_column("d", DType::FLOAT64,
                          {0.1, 100.0, 1e-7, 1e16, 1e17, -0.0, 1.0, std::nan(""), -std::nan(""), kInf, -kInf,
                           5e-324})}),
       "d\n0.10000000000000001\n100\n9.9999999999999995e-08\n10000000000000000\n1e+17\n-0\n1\nnan\nnan\ninf\n-inf\n"
       "4.9406564584124654e-324\n"},
      {"integers at the range ends", CsvWriteConfig(),
       Frame({make_column("i", DType::INT64,
                          {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})}),
       "i\n-9223372036854775808\n9223372036854775807\n"},
      {"booleans lower case", CsvWriteConfig(),
       Frame({make_column("b", DType::BOOL, {true, false, null})}), "b\ntrue\nfalse\n\"\"\n"},
      {"a lone empty field is quoted so the row is not a blank line", CsvWriteConfig(),
       Frame({make_column("s", DType::STRING, {std::string(), null, std::string("x")})}), "s\n\"\"\n\"\"\nx\n"},
      {"null-type column", CsvWriteConfig(),
       Frame({make_column("n", DType::NULL_TYPE, {null, null}), make_column("i", DType::INT64, {int64_t{1}, null})}),
       "n,i\n,1\n,\n"},
      {"header names quoted but never guarded", with(',', "\n", true),
       Frame({make_column("=x", DType::INT64, {}), make_column("a,b", DType::INT64, {}),
              make_column("q\"", DType::INT64, {})}),
       "=x,\"a,b\",\"q\"\"\"\n"},
      {"formula guard on text only", with(',', "\n", true),
       Frame({make_column("s", DType::STRING,
                          {std::string("=SUM(A1)"), std::string("-5"), std::string("a=b"), std::string("+1,2"),
                           std::string("@x"), std::string("\tt"), std::string("\rr"), std::string("")}),
              make_column("i", DType::INT64,
                          {int64_t{-5}, int64_t{-5}, int64_t{-5}, int64_t{-5}, int64_t{-5}, int64_t{-5},
                           int64_t{-5}, int64_t{-5}}),
              make_column("d", DType::FLOAT64, {-1.5, -1.5, -1.5, -1.5, -1.5, -1.5, -1.5, -kInf})}),
       "s,i,d\n'=SUM(A1),-5,-1.5\n'-5,-5,-1.5\na=b,-5,-1.5\n\"'+1,2\",-5,-1.5\n'@x,-5,-1.5\n'\tt,-5,-1.5\n"
       "\"'\rr\",-5,-1.5\n,-5,-inf\n"},
      {"formula guard off", CsvWriteConfig(),
       Frame({make_column("s", DType::STRING, {std::string("=SUM(A1)"), std::string("-5")})}), "s\n=SUM(A1)\n-5\n"},
      {"guarded text quoted when the apostrophe is the delimiter", with('\'', "\n", true),
       Frame({make_column("s", DType::STRING, {std::string("=x"), std::string("y")}),
              make_column("t", DType::STRING, {std::string("it's"), std::string("z")})}),
       "s't\n\"'=x\"'\"it's\"\ny'z\n"},
      {"no header and no rows", with(',', "\n", false, false), Frame({make_column("a", DType::INT64, {})}), ""},
      {"no columns, three rows", CsvWriteConfig(), Frame(3), "\n\n\n\n"},
      {"no columns, no rows", CsvWriteConfig(), Frame(), "\n"},
      {"CRLF terminator ends every line; lone LF still quoted", with(',', "\r\n"),
       Frame({make_column("s", DType::STRING, {std::string("a"), std::string("b\nc")})}), "s\r\na\r\n\"b\nc\"\r\n"},
      {"empty terminator", with(',', ""), Frame({make_column("a", DType::INT64, {int64_t{1}, int64_t{2}})}), "a12"},
      {"tab delimiter quotes tabs, not commas", with('\t'),
       Frame({make_column("a", DType::STRING, {std::string("x,y"), std::string("p\tq")}),
              make_column("b", DType::INT64, {int64_t{1}, int64_t{2}})}),
       "a\tb\nx,y\t1\n\"p\tq\"\t2\n"},
      {"numbers and booleans never quoted", with('.'),
       Frame({make_column("d", DType::FLOAT64, {1.5}), make_column("b", DType::BOOL, {true}),
              make_column("s", DType::STRING, {std::string("a.b")})}),
       "d.b.s\n1.5.true.\"a.b\"\n"},
      {"digit delimiter leaves integers bare", with('1'),
       Frame({make_column("i", DType::INT64, {int64_t{10}}), make_column("s", DType::STRING, {std::string("31")})}),
       "i1s\n101\"31\"\n"},
      {"bytes written as stored", CsvWriteConfig(),
       Frame({make_column("\xc3\xa9", DType::STRING, {std::string("\xff\xfe"), std::string("a\0b", 3)})}),
       std::string("\xc3\xa9\n\xff\xfe\na\0b\n", 10)},
  };
  for (const FileCase& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the streamed text tells which case
    // it was.
    EXPECT_EQ(write_and_read(c.config, c.frame), c.expected) << c.what;
  }
}

TEST_F(CsvWriterFile, TruncatesAnExistingFile) {
  const fs::path path = dir_ / "out.csv";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the writer touches it. The old text is longer than the 7 new bytes, so a write
  // that did not drop the old length would leave a visible tail.
  std::ofstream(path) << "old content that is longer than the new one\n";
  CsvWriter(CsvWriteConfig()).write(Frame({make_column("a", DType::BOOL, {true})}), path.string());
  EXPECT_EQ(read_bytes(path), "a\ntrue\n");
}

// Enough rows to pass the writer's internal buffer several times; the expectation is built
// independently, one line at a time.
TEST_F(CsvWriterFile, LargeFrameMatchesLineByLineText) {
  Column ints("i", DType::INT64);
  Column texts("t", DType::STRING);
  std::string expected = "i,t\n";
  // Nulls fall on every 7th row and quoted texts on every 5th, so both meet on every 35th. Row 0
  // gives ,"q""0" and row 1 gives 1000003,r1. The largest value, 29999 * 1000003 = 29999089997,
  // needs more than 32 bits.
  for (int64_t r = 0; r < 30000; ++r) {
    const bool is_null = r % 7 == 0;
    const std::string text = r % 5 == 0 ? "q\"" + std::to_string(r) : "r" + std::to_string(r);
    if (is_null) {
      ints.push_null();
    } else {
      ints.push_back(r * 1000003);
    }
    texts.push_back(text);
    expected += (is_null ? "" : std::to_string(r * 1000003)) + "," +
                (r % 5 == 0 ? "\"q\"\"" + std::to_string(r) + "\"" : text) + "\n";
  }
  Frame frame;
  frame.add_column(std::move(ints));
  frame.add_column(std::move(texts));
  EXPECT_EQ(write_and_read(CsvWriteConfig(), frame), expected);
}

TEST_F(CsvWriterFile, OpenFailuresNameThePath) {
  // Two ways for opening to fail: the parent directory does not exist, or the path is itself a
  // directory.
  const std::vector<std::string> paths = {(dir_ / "missing" / "out.csv").string(), dir_.string()};
  for (const std::string& path : paths) {
    try {
      CsvWriter(CsvWriteConfig()).write(Frame(), path);
      // FAIL records the failure and returns from the test, so it does not reach the catch below;
      // a path that opens by mistake ends the loop.
      FAIL() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not open file for writing: " + path);
    }
  }
}

TEST(CsvWriter, FailedWriteIsReported) {
  // Opening /dev/full succeeds and writing to it fails with no space left, which is why the
  // message expected below is the one for a failed write and not the one for a failed open.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  try {
    // The output is only four bytes, so the error has to be reported even if nothing reaches the
    // device until the end of the write.
    CsvWriter(CsvWriteConfig()).write(Frame({make_column("a", DType::INT64, {int64_t{1}})}), "/dev/full");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to write CSV file: /dev/full");
  }
}

TEST_F(CsvWriterFile, InconsistentColumnFailsAtItsFirstPresentCell) {
  Frame broken({make_column("s", DType::STRING, {std::string("x")})});
  // Only the declared type changes; the stored cells remain strings. That makes the column
  // contradict itself, which the writer finds when it reads a cell that is present.
  broken.column_mut(0).set_dtype(DType::INT64);
  const CsvWriter writer{CsvWriteConfig()};
  try {
    writer.write(broken, (dir_ / "out.csv").string());
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Column type inconsistency: dtype does not match data variant");
  }
  // Reading a single cell runs into the same contradiction as writing the whole frame.
  EXPECT_THROW(writer.cell_to_string(broken, 0, 0), std::logic_error);

  // Null cells never read the storage, so a column of nulls still writes.
  Frame all_null({make_column("s", DType::STRING, {CellValue(), CellValue()})});
  // The same mismatch as above, but with no present cell to reveal it. Each row is a lone empty
  // field and so becomes a pair of quotes.
  all_null.column_mut(0).set_dtype(DType::INT64);
  EXPECT_EQ(write_and_read(CsvWriteConfig(), all_null), "s\n\"\"\n\"\"\n");
}

// Quotes are added for the writer's own delimiter, a double quote, CR or LF, and for nothing else
// in this table. Blanks and tabs at the ends stay bare. A single double quote turns into four: it
// is doubled, then enclosed in a pair.
TEST(CsvWriter, QuoteField) {
  const CsvWriter comma{CsvWriteConfig()};
  const CsvWriter semicolon{with(';')};
  struct Case {
    // A reference, so both writers must be declared before the table and outlive it.
    const CsvWriter& writer;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {comma, "", ""},
      {comma, "plain", "plain"},
      {comma, "  spaced\t", "  spaced\t"},
      {comma, "a,b", "\"a,b\""},
      {comma, "\"", "\"\"\"\""},
      {comma, "x\r\ny", "\"x\r\ny\""},
      {comma, "a;b", "a;b"},
      {semicolon, "a;b", "\"a;b\""},
      {semicolon, "a,b", "a,b"},
      {semicolon, "=1", "=1"},  // quoting never guards
  };
  for (const Case& c : cases) EXPECT_EQ(c.writer.quote_field(c.text), c.expected) << c.text;
}

TEST(CsvWriter, EscapeFormulaField) {
  const CsvWriter on{with(',', "\n", true)};
  const CsvWriter off{CsvWriteConfig()};
  // Each trigger counts only as the first character of the text. With the guard on, =1 becomes
  // '=1; with it off, the text comes back unchanged.
  for (const std::string trigger : {"=", "+", "-", "@", "\t", "\r"}) {
    EXPECT_EQ(on.escape_formula_field(trigger + "1"), "'" + trigger + "1");
    EXPECT_EQ(off.escape_formula_field(trigger + "1"), trigger + "1");
  }
  // An equals sign after another character is harmless to the guard, even after a blank, and so is
  // a text that already starts with an apostrophe. A leading line feed is not a trigger, unlike a
  // leading carriage return.
  for (const std::string untouched : {"", "a=b", " =1", "'=1", "\n=1"}) {
    EXPECT_EQ(on.escape_formula_field(untouched), untouched);
  }
  EXPECT_EQ(on.escape_formula_field("=a,b"), "'=a,b");  // the guard does not quote
}

// Checks one cell at a time, row 0 with values and row 1 with nulls. The guard touches text only:
// -x,y gets an apostrophe and then quotes, while the integer -7 stays bare.
TEST(CsvWriter, CellToString) {
  const Frame frame({make_column("s", DType::STRING, {std::string("-x,y"), CellValue()}),
                     make_column("i", DType::INT64, {int64_t{-7}, CellValue()}),
                     make_column("d", DType::FLOAT64, {0.1, CellValue()}),
                     make_column("b", DType::BOOL, {false, CellValue()})});
  const CsvWriter guarded{with(',', "\n", true)};
  const std::vector<std::string> first_row = {"\"'-x,y\"", "-7", "0.10000000000000001", "false"};
  for (uint64_t col = 0; col < 4; ++col) {
    EXPECT_EQ(guarded.cell_to_string(frame, 0, col), first_row[col]);
    // A null gives plain empty text here. The pair of quotes for a lone empty field depends on the
    // whole row, so it is not added at cell level.
    EXPECT_EQ(guarded.cell_to_string(frame, 1, col), "");
  }
  EXPECT_EQ(CsvWriter(CsvWriteConfig()).cell_to_string(frame, 0, 0), "\"-x,y\"");
  // The frame has rows 0 to 1 and columns 0 to 3, so each pair is one past the end in one index. A
  // row out of range is reported with the same message as a column.
  for (auto [row, col] : {std::pair<uint64_t, uint64_t>{0, 4}, {2, 0}}) {
    try {
      guarded.cell_to_string(frame, row, col);
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Column index out of range");
    }
  }
}

// The file text built cell by cell through cell_to_string and quote_field: the reference for the
// block writer.
std::string text_by_cells(const CsvWriteConfig& config, const Frame& frame) {
  const CsvWriter writer(config);
  std::string text;
  // A string and not a char, so that the conditional expressions below can yield either it or an
  // empty text and then be joined with the field.
  const std::string delimiter(1, config.delimiter);
  if (config.write_header) {
    const std::vector<std::string> names = frame.column_names();
    // Header names go through quote_field alone, because the formula guard does not apply to them.
    for (std::size_t c = 0; c < names.size(); ++c) text += (c > 0 ? delimiter : "") + writer.quote_field(names[c]);
    text += config.line_terminator;
  }
  for (uint64_t row = 0; row < frame.num_rows(); ++row) {
    std::string line;
    for (uint64_t col = 0; col < frame.num_cols(); ++col) {
      line += (col > 0 ? delimiter : "") + writer.cell_to_string(frame, row, col);
    }
    // One column with an empty cell would make a blank line, so the row is written as two quotes.
    // A frame with no columns also has an empty line here, but it keeps it, which matches the
    // blank lines expected for such frames.
    text += (frame.num_cols() == 1 && line.empty() ? "\"\"" : line) + config.line_terminator;
  }
  return text;
}

// Cells drawn in turn from pools of different lengths, so that rows combine them variously. Texts
// longer than 16 bytes put quote triggers on both sides of the scan's 16-byte steps.
Frame assorted_frame(uint64_t rows) {
  const CellValue null;
  // The text of 15 w's has its quote at offset 15, the last byte of a first 16-byte step; the text
  // of 16 z's has its comma at offset 16, the first byte of the next step. The 33 y's contain no
  // trigger at all.
  const std::vector<CellValue> texts = {
      std::string("plain"), std::string("he said \"hi\""), std::string("a\nb"), std::string("c\r\nd"),
      std::string("x,y"), std::string("=SUM(A1)"), std::string("-5"), std::string("+1,2"), std::string("@x"),
      std::string("\tt"), std::string("\rr"), std::string(), null, std::string("it's"),
      std::string(15, 'w') + "\"" + std::string(20, 'w'), std::string(16, 'z') + ",", std::string(33, 'y'),
      std::string("t\xc3\xa9t\xc3\xa9;")};
  const std::vector<CellValue> ints = {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max(), int64_t{1234567890123}, null};
  const std::vector<CellValue> doubles = {0.1, -0.0, 5e-324, 1.7976931348623157e308, std::nan(""), kInf, -kInf,
                                          1e17, 1e-7, 123456789.125, std::ldexp(1.0, -25), null, -2.5e-12};
  const std::vector<CellValue> bools = {true, false, null, true};
  Column s("s", DType::STRING), i("i", DType::INT64), d("d", DType::FLOAT64), b("b", DType::BOOL),
      n("n", DType::NULL_TYPE);
  // The pools hold 18 texts, 6 integers, 13 doubles and 4 booleans, so the row pattern repeats
  // after 468 rows. The 61 rows used for the small cases already show each text at least three
  // times. Changing a pool's length changes which values meet in a row.
  for (uint64_t r = 0; r < rows; ++r) {
    s.push_back(texts[r % texts.size()]);
    i.push_back(ints[r % ints.size()]);
    d.push_back(doubles[r % doubles.size()]);
    b.push_back(bools[r % bools.size()]);
    n.push_null();
  }
  return Frame({s, i, n, d, b});
}

// Threads and block size may change how the work is split, but not a single byte of the result.
// The expected text is built once per case from single cells, then compared with each combination
// of the two settings.
TEST_F(CsvWriterFile, SameBytesForEveryThreadCountAndBlockSize) {
  const CellValue null;
  struct Case {
    const char* what;
    CsvWriteConfig config;
    Frame frame;
    std::vector<std::size_t> block_rows;  // 0 sizes blocks by bytes
  };
  // With 61 rows, blocks of 7 make eight full blocks and a last one of 5 rows, and blocks of 2
  // leave a last one of 1 row. The smaller frames have fewer rows than some of these sizes, so one
  // block then holds everything.
  const std::vector<std::size_t> tiny = {0, 1, 2, 3, 7};
  const std::vector<Case> cases = {
      {"assorted cells", CsvWriteConfig(), assorted_frame(61), tiny},
      {"guarded, semicolons, CRLF", with(';', "\r\n", true), assorted_frame(61), tiny},
      {"the apostrophe as delimiter", with('\'', "\n", true), assorted_frame(61), tiny},
      {"tab, no header, empty terminator", with('\t', "", false, false), assorted_frame(61), tiny},
      {"one text column of empty cells", CsvWriteConfig(),
       Frame({make_column("s", DType::STRING, {std::string(), null, std::string("x"), std::string(), null})}), tiny},
      {"one int column with nulls", with(',', "\r\n"),
       Frame({make_column("i", DType::INT64, {null, int64_t{1}, null})}), tiny},
      {"no columns", CsvWriteConfig(), Frame(5), tiny},
      {"several blocks of the byte-sized kind", with(',', "\n", true), assorted_frame(60000), {0}},
  };
  for (const Case& c : cases) {
    const std::string expected = text_by_cells(c.config, c.frame);
    for (unsigned threads : {1u, 2u, 7u}) {
      for (std::size_t block_rows : c.block_rows) {
        CsvWriteConfig config = c.config;
        config.threads = threads;
        config.block_rows = block_rows;
        // ASSERT ends the test at the first mismatch, since one wrong combination is enough and
        // the texts compared can be megabytes long.
        ASSERT_EQ(write_and_read(config, c.frame), expected)
            << c.what << ", " << threads << " threads, blocks of " << block_rows << " rows";
      }
    }
  }
}

// Caps the size of files this process may write (a write past it fails with EFBIG) while in scope.
class FileSizeLimit {
 public:
  // The default action of SIGXFSZ ends the process. Ignoring the signal lets the write return an
  // error that the writer can report.
  explicit FileSizeLimit(rlim_t bytes) : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again afterwards.
    const rlimit limit = {bytes, previous_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back up before the handler is restored; in the other order a write in between
    // could still end the process.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  void (*previous_handler_)(int);
  rlimit previous_{};
};

// Lists files, links and subdirectories alike. The names are sorted because a directory iterator
// gives them in no fixed order, and callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failure while writing rows leaves the path as it was: the old file whole, or no file, and no
// temporary file beside it.
TEST_F(CsvWriterFile, FailedWriteLeavesThePathAsItWas) {
  const fs::path old_file = dir_ / "old.csv";
  const fs::path new_file = dir_ / "new.csv";
  std::ofstream(old_file) << "old content\n";
  // About 1 MB of text, far above the 4096 bytes allowed below, so the limit is hit after rows
  // have already been written.
  const Frame frame = assorted_frame(20000);
  for (unsigned threads : {1u, 2u}) {
    CsvWriteConfig config;
    config.threads = threads;
    config.block_rows = 100;
    // Declared inside the loop, so the limit is lifted after each thread count and is gone before
    // the checks that follow.
    const FileSizeLimit limit(4096);
    for (const fs::path& path : {old_file, new_file}) {
      testing::expect_message([&] { CsvWriter(config).write(frame, path.string()); },
                              "Failed to write CSV file: " + path.string());
    }
  }
  EXPECT_EQ(read_bytes(old_file), "old content\n");
  // The single name shows two things: new.csv was not created, and no temporary file stayed
  // behind.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"old.csv"});

  // The null in the first row is written without reading the storage, so the contradiction only
  // shows at the second row, once formatting is under way.
  Frame broken({make_column("s", DType::STRING, {CellValue(), std::string("x")})});
  broken.column_mut(0).set_dtype(DType::INT64);
  EXPECT_THROW(CsvWriter(CsvWriteConfig()).write(broken, old_file.string()), std::logic_error);
  EXPECT_EQ(read_bytes(old_file), "old content\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"old.csv"});
}

// A replaced file keeps its permissions and its owner.
TEST_F(CsvWriterFile, KeepsPermissionsAndOwner) {
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}})});
  const fs::path kept = dir_ / "kept.csv";
  std::ofstream(kept) << "old\n";
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Only root can give a file to another user. For anyone else the && stops before chown, and the
  // owner check below is left out.
  const bool chowned = ::geteuid() == 0 && ::chown(kept.c_str(), 65534, 65534) == 0;
  CsvWriter(CsvWriteConfig()).write(frame, kept.string());
  EXPECT_EQ(read_bytes(kept), "a\n1\n");
  // Mode 0640 differs from what a newly created file commonly gets, so the mode must have been
  // carried over from the old file.
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct stat info;
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  if (chowned) {
    EXPECT_EQ(info.st_uid, 65534u);
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"kept.csv"});
}

// A symbolic link is followed to its final target, which is replaced: every link stays as it was and
// shows the new content, and no temporary file is left in any directory on the way.
TEST_F(CsvWriterFile, SymbolicLinksLeadToTheReplacedFile) {
  // The first link in the list is the path handed to the writer; later ones are further steps in
  // the chain.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name in the directory, its target
    std::string target;                                      // where the content lands, from the directory
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"a relative link", {{"link.csv", "target.csv"}}, "target.csv", true},
      {"a link into a subdirectory", {{"link.csv", "sub/target.csv"}}, "sub/target.csv", true},
      {"a chain of links, one absolute", {{"link.csv", "sub/middle"}, {"sub/middle", "@sub/target.csv"}},
       "sub/target.csv", true},
      {"a link from a subdirectory back up", {{"sub/link.csv", "../target.csv"}}, "target.csv", true},
      {"a link whose target does not exist yet", {{"link.csv", "sub/target.csv"}}, "sub/target.csv", false},
  };
  const Frame frame({make_column("a", DType::INT64, {int64_t{1}})});
  for (const Case& c : cases) {
    // Cases reuse names such as link.csv, and creating a link over an existing name would throw.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    if (c.target_exists) std::ofstream(dir_ / c.target) << "old\n";
    // A relative target is resolved from the directory of the link, not from the working
    // directory: ../target.csv inside sub leads to target.csv in the directory above. Links may be
    // created before their target exists.
    for (const auto& [name, target] : c.links) {
      // A target starting with @ is made absolute.
      fs::create_symlink(target[0] == '@' ? (dir_ / target.substr(1)).string() : target, dir_ / name);
    }
    // Both listings are taken before the write, so any additional name afterwards is a leftover.
    // In the one case without a target, sub starts out empty and must gain exactly target.csv.
    auto expected_names = std::make_pair(names_in(dir_), names_in(dir_ / "sub"));
    if (!c.target_exists) expected_names.second = {"target.csv"};
    CsvWriter(CsvWriteConfig()).write(frame, (dir_ / c.links.front().first).string());
    EXPECT_EQ(read_bytes(dir_ / c.target), "a\n1\n") << c.what;
    for (const auto& [name, target] : c.links) {
      // A writer that replaced the link itself would leave a regular file under this name, even
      // though its content would look right.
      EXPECT_TRUE(fs::is_symlink(dir_ / name)) << c.what << ": " << name;
    }
    EXPECT_EQ(std::make_pair(names_in(dir_), names_in(dir_ / "sub")), expected_names) << c.what;
  }
}

// A path through a link of /proc (as /dev/stdout is) is written where it leads, in place: a file
// open under that descriptor sees the new content.
TEST_F(CsvWriterFile, DescriptorLinksAreWrittenInPlace) {
  const fs::path held = dir_ / "held.csv";
  std::ofstream(held) << "old content\n";
  // The descriptor stays tied to the file that is open now. If the writer put a new file under the
  // name, this descriptor would still show the old content.
  const int fd = ::open(held.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  CsvWriter(CsvWriteConfig()).write(Frame({make_column("a", DType::BOOL, {true})}),
                                    "/proc/self/fd/" + std::to_string(fd));
  char bytes[32] = {};
  // Reading at offset 0 does not depend on the descriptor's current position.
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  // A failed read returns -1, which is raised to 0 so that the comparison fails on an empty string
  // instead of using a huge length.
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "a\ntrue\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"held.csv"});
}

const std::string kOldContent = "old content\n";

// Mounts and file flags set by a test, undone in reverse order when it ends.
class Undo {
 public:
  ~Undo() {
    // Later steps can rest on earlier ones, so the last is undone first. The steps run in a
    // destructor, where an exception that escapes would end the process.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// "" once a tmpfs with the options is mounted at dir, else why not.
std::string mount_tmpfs(const fs::path& dir, const std::string& options, Undo& undo) {
  // Mounting needs privileges that a test run often lacks. The caller gets the reason as text and
  // passes over the case.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "cannot mount a tmpfs: " + std::generic_category().message(errno);
  }
  // The directory is captured by value, since the step runs after this function has returned.
  // MNT_DETACH takes the mount away even if something still uses it.
  undo.add([dir] { ::umount2(dir.c_str(), MNT_DETACH); });
  return "";
}

// "" once the directory is immutable (no name in it can be made or removed, even by root), else why not.
std::string make_immutable(const fs::path& dir, Undo& undo) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return "cannot open the directory";
  int flags = 0;
  int immutable = 0;
  // The comma expression computes the new flags only after the current ones were read, so that one
  // branch can handle the failure of either call.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (immutable = flags | FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0)) {
    ::close(fd);
    return "cannot make a directory immutable: " + std::generic_category().message(errno);
  }
  // The descriptor stays open until the undo step, which uses it to put the original flags back.
  // Without that step the fixture could not delete the directory.
  undo.add([fd, flags] {
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  });
  return "";
}

// Makes empty files in dir until no more can be made.
void use_every_inode(const fs::path& dir) {
  // The loop ends only when a file cannot be created, so dir must lie on a file system with a
  // small inode limit; elsewhere it would go on filling the disk.
  for (int i = 0;; ++i) {
    const int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return;
    ::close(fd);
  }
}

void put_old_file(const fs::path& dir) { std::ofstream(dir / "old.csv") << kOldContent; }

// One way for a write of old.csv to fail. prepare makes the setting, old.csv included, and gives ""
// or why the case cannot run here; during runs between the bytes and the commit.
struct WriteFailure {
  const char* what;
  std::function<std::string(const fs::path& dir, Undo& undo)> prepare;
  // When this is null the case runs through CsvWriter; otherwise the test drives an OutputFile
  // itself.
  std::function<void(const fs::path& dir)> during;
  rlim_t size_limit;        // the file size limit while writing (0: none)
  bool fails_at_open;       // "Could not open file for writing: " rather than "Failed to write CSV file: "
  std::string reason;       // what follows the path in the message
  // Empty when the directory stays in place, null when it no longer exists and there is nothing
  // left to compare.
  const char* moved_to;     // where the directory is after the write, added to its name
};

// The file's old content survives every failure (but the removal of its directory) and no temporary
// file is left: the refusals come before anything is written, and failures after it remove the
// temporary, also from a directory that was renamed or removed meanwhile.
TEST_F(CsvWriterFile, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  const auto plain = [](const fs::path& dir, Undo&) {
    put_old_file(dir);
    return std::string();
  };
  const std::vector<WriteFailure> cases = {
      {"disk full", [](const fs::path& dir, Undo& undo) {
         // The 12 bytes of the old file fit into 64 KB, but the new content of about 1 MB does
         // not, so the write fails midway and not at opening.
         const std::string why = mount_tmpfs(dir, "size=64k", undo);
         if (why.empty()) put_old_file(dir);
         return why;
       }, nullptr, 0, false, "", ""},
      {"file size limit", plain, nullptr, 4096, false, "", ""},
      {"no free inode", [](const fs::path& dir, Undo& undo) {
         const std::string why = mount_tmpfs(dir, "nr_inodes=8", undo);
         if (!why.empty()) return why;
         // The old file has to be made first, because no name can be added once the inodes are
         // used up.
         put_old_file(dir);
         use_every_inode(dir);
         return std::string();
       }, nullptr, 0, true, " (no temporary file can be made in its directory: No space left on device)", ""},
      {"immutable directory", [](const fs::path& dir, Undo& undo) {
         // The order matters: after the directory is immutable, old.csv could not be created in
         // it.
         put_old_file(dir);
         return make_immutable(dir, undo);
       }, nullptr, 0, true, " (no temporary file can be made in its directory: Operation not permitted)", ""},
      {"read-only file system", [](const fs::path& dir, Undo& undo) {
         const std::string why = mount_tmpfs(dir, "size=64k", undo);
         if (!why.empty()) return why;
         put_old_file(dir);
         const bool read_only = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "") == 0;
         return read_only ? std::string() : std::string("cannot remount read-only");
       }, nullptr, 0, true, "", ""},
      {"a second hard link", [](const fs::path& dir, Undo&) {
         put_old_file(dir);
         // Replacing one name with a new file would leave the other name on the old content, so
         // the two would no longer be the same file.
         fs::create_hard_link(dir / "old.csv", dir / "second.csv");
         return std::string();
       }, nullptr, 0, true, " (it has 2 hard links; only a file with one name is replaced)", ""},
      {"directory renamed during the write", plain, [](const fs::path& dir) {
         // The open file moves with its directory while the path now leads to a different one. The
         // temporary must vanish from the moved directory, and nothing may appear in the new one.
         fs::rename(dir, dir.string() + "-moved");
         fs::create_directory(dir);  // a new directory now lies at the path
       }, 0, false, "", "-moved"},
      {"directory removed during the write", plain, [](const fs::path& dir) { fs::remove_all(dir); },
       0, false, "", nullptr},
  };
  const Frame frame = assorted_frame(20000);  // about 1 MB
  const std::string bytes(1 << 16, 'x');
  for (const WriteFailure& c : cases) {
    const fs::path dir = dir_ / c.what;
    fs::create_directories(dir);
    // Lives for one round of the loop, so mounts and flags are undone before the next case, also
    // when the case is left through continue.
    Undo undo;
    const std::string skip = c.prepare(dir, undo);
    if (!skip.empty()) {
      // GTEST_SKIP would end the whole test, so a case that cannot run here is only noted and the
      // others still run.
      std::cout << "[ SKIPPED  ] " << c.what << ": " << skip << "\n";
      continue;
    }
    // Taken after prepare, so the list includes the files it made, such as second.csv or the inode
    // fillers.
    const std::vector<std::string> names = names_in(dir);
    const std::string path = (dir / "old.csv").string();
    // The writer writes; where something must happen between the bytes and the commit, its file does.
    testing::expect_message([&] {
      // Held inside the callable, so the limit is lifted when the callable ends, by exception or
      // not, and does not reach the checks below.
      std::optional<FileSizeLimit> limit;
      if (c.size_limit != 0) limit.emplace(c.size_limit);
      if (!c.during) return CsvWriter(CsvWriteConfig()).write(frame, path);
      // Bytes are written first and become the file's content on commit. In these cases commit is
      // the step that fails; file is destroyed as the exception leaves the callable, before the
      // directory is inspected.
      OutputFile file(path);
      ASSERT_TRUE(file.write(bytes.data(), bytes.size()));
      c.during(dir);
      file.commit();
    }, (c.fails_at_open ? "Could not open file for writing: " : "Failed to write CSV file: ") + path + c.reason);
    if (c.moved_to == nullptr) {
      EXPECT_FALSE(fs::exists(dir)) << c.what;
      continue;
    }
    const fs::path kept = dir.string() + c.moved_to;
    // Cutting at 100 bytes keeps the output short if the new content is there by mistake. The
    // check stays exact, as anything longer than the 12 old bytes still differs.
    EXPECT_EQ(read_bytes(kept / "old.csv").substr(0, 100), kOldContent) << c.what;
    EXPECT_EQ(names_in(kept), names) << c.what;
    if (kept != dir) {
      EXPECT_TRUE(fs::is_empty(dir)) << c.what;
    }
  }
}

// A file slower than the formatting keeps one thread writing block after block (here each block
// takes 5 ms to reach the file); the caller's poll still ends the write within a few blocks, whichever
// thread writes, and the file is not made.
TEST_F(CsvWriterFile, InterruptionEndsAWriteToASlowFile) {
  // A type of its own, so that only the exception thrown by poll can satisfy the check and no
  // error from the writer can.
  struct Stop {};
  const Frame frame = assorted_frame(20000);
  const fs::path path = dir_ / "out.csv";
  for (unsigned threads : {1u, 2u, 4u}) {
    for (int attempt = 0; attempt < 3; ++attempt) {  // which thread writes differs from run to run
      CsvWriteConfig config;
      config.threads = threads;
      config.block_rows = 100;  // 200 blocks: a second at the file's pace
      // Atomic because the callback may run on a different thread from the one that reads the
      // count.
      std::atomic<uint64_t> blocks_written{0};
      const auto slow_file = [&](uint64_t) {
        ++blocks_written;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      const auto poll = [] { throw Stop(); };  // its first call comes a tenth of a second in
      EXPECT_THROW(CsvWriter(config).write(frame, path.string(), slow_file, poll), Stop) << threads << " threads";
      // At 5 ms a block, about 20 blocks are written before the first poll at a tenth of a second.
      // The bound of 100 out of 200 leaves room for a slow machine and still shows that the write
      // was cut short.
      EXPECT_LT(blocks_written.load(), 100u) << threads << " threads";
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// Tests above that use a plain CsvWriteConfig rely on these values, so changing a default here
// also changes the text they expect.
TEST(CsvWriteConfig, Defaults) {
  const CsvWriteConfig config;
  EXPECT_EQ(config.delimiter, ',');
  EXPECT_TRUE(config.write_header);
  EXPECT_EQ(config.line_terminator, "\n");
  EXPECT_FALSE(config.escape_formulas);
}

}  // namespace
}  // namespace tulmo
