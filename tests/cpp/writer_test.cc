#include "csv/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "test_frames.h"

namespace tulmo {
namespace {

using testing::make_column;

namespace fs = std::filesystem;

const double kInf = std::numeric_limits<double>::infinity();

// A column from cells; std::monostate entries become null rows.

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CsvWriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tulmo_writer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_and_read(const CsvWriteConfig& config, const Frame& frame) {
    const fs::path path = dir_ / "out.csv";
    CsvWriter(config).write(frame, path.string());
    return read_bytes(path);
  }

  fs::path dir_;
};

CsvWriteConfig with(char delimiter, std::string terminator = "\n", bool escape = false, bool header = true) {
  CsvWriteConfig config;
  config.delimiter = delimiter;
  config.line_terminator = std::move(terminator);
  config.escape_formulas = escape;
  config.write_header = header;
  return config;
}

struct FileCase {
  const char* what;
  CsvWriteConfig config;
  Frame frame;
  std::string expected;
};

TEST_F(CsvWriterFile, WritesExactBytes) {
  const CellValue null;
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
    EXPECT_EQ(write_and_read(c.config, c.frame), c.expected) << c.what;
  }
}

TEST_F(CsvWriterFile, TruncatesAnExistingFile) {
  const fs::path path = dir_ / "out.csv";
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
  const std::vector<std::string> paths = {(dir_ / "missing" / "out.csv").string(), dir_.string()};
  for (const std::string& path : paths) {
    try {
      CsvWriter(CsvWriteConfig()).write(Frame(), path);
      FAIL() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not open file for writing: " + path);
    }
  }
}

TEST(CsvWriter, FailedWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  try {
    CsvWriter(CsvWriteConfig()).write(Frame({make_column("a", DType::INT64, {int64_t{1}})}), "/dev/full");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to write CSV file: /dev/full");
  }
}

TEST_F(CsvWriterFile, InconsistentColumnFailsAtItsFirstPresentCell) {
  Frame broken({make_column("s", DType::STRING, {std::string("x")})});
  broken.column_mut(0).set_dtype(DType::INT64);
  const CsvWriter writer{CsvWriteConfig()};
  try {
    writer.write(broken, (dir_ / "out.csv").string());
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Column type inconsistency: dtype does not match data variant");
  }
  EXPECT_THROW(writer.cell_to_string(broken, 0, 0), std::logic_error);

  // Null cells never read the storage, so a column of nulls still writes.
  Frame all_null({make_column("s", DType::STRING, {CellValue(), CellValue()})});
  all_null.column_mut(0).set_dtype(DType::INT64);
  EXPECT_EQ(write_and_read(CsvWriteConfig(), all_null), "s\n\"\"\n\"\"\n");
}

TEST(CsvWriter, QuoteField) {
  const CsvWriter comma{CsvWriteConfig()};
  const CsvWriter semicolon{with(';')};
  struct Case {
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
  for (const std::string trigger : {"=", "+", "-", "@", "\t", "\r"}) {
    EXPECT_EQ(on.escape_formula_field(trigger + "1"), "'" + trigger + "1");
    EXPECT_EQ(off.escape_formula_field(trigger + "1"), trigger + "1");
  }
  for (const std::string untouched : {"", "a=b", " =1", "'=1", "\n=1"}) {
    EXPECT_EQ(on.escape_formula_field(untouched), untouched);
  }
  EXPECT_EQ(on.escape_formula_field("=a,b"), "'=a,b");  // the guard does not quote
}

TEST(CsvWriter, CellToString) {
  const Frame frame({make_column("s", DType::STRING, {std::string("-x,y"), CellValue()}),
                     make_column("i", DType::INT64, {int64_t{-7}, CellValue()}),
                     make_column("d", DType::FLOAT64, {0.1, CellValue()}),
                     make_column("b", DType::BOOL, {false, CellValue()})});
  const CsvWriter guarded{with(',', "\n", true)};
  const std::vector<std::string> first_row = {"\"'-x,y\"", "-7", "0.10000000000000001", "false"};
  for (uint64_t col = 0; col < 4; ++col) {
    EXPECT_EQ(guarded.cell_to_string(frame, 0, col), first_row[col]);
    EXPECT_EQ(guarded.cell_to_string(frame, 1, col), "");
  }
  EXPECT_EQ(CsvWriter(CsvWriteConfig()).cell_to_string(frame, 0, 0), "\"-x,y\"");
  for (auto [row, col] : {std::pair<uint64_t, uint64_t>{0, 4}, {2, 0}}) {
    try {
      guarded.cell_to_string(frame, row, col);
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Column index out of range");
    }
  }
}

TEST(CsvWriteConfig, Defaults) {
  const CsvWriteConfig config;
  EXPECT_EQ(config.delimiter, ',');
  EXPECT_TRUE(config.write_header);
  EXPECT_EQ(config.line_terminator, "\n");
  EXPECT_FALSE(config.escape_formulas);
}

}  // namespace
}  // namespace tulmo
