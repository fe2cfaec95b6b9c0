/*
 * Runs the whole-file CsvReader and the incremental CsvChunkReader on small byte strings written
 * to temporary files, then compares the resulting cells, column types, bad-row records and exact
 * error texts. The fixture's helpers write the input, read it under a config and a bad-row policy,
 * and return either the result or the message of the exception. The chunk tests build on the same
 * fixture but keep a reader open across calls, so there the order of open, next_chunk and close
 * matters. One test reads the same file both ways and requires equal types and cells.
 */
#include "csv/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "csv/chunk_reader.h"
#include "csv/csv_error.h"
#include "test_files.h"

namespace tulmo {
namespace {

using testing::runtime_error_of;
using namespace std::string_literals;

struct Read {
  Frame frame;
  std::vector<BadRow> bad_rows;
};

// Tests go through read and read_error, which share the same defaults: a plain config and the
// "error" policy, under which the first bad row throws instead of being collected.
class ReaderTest : public ::testing::Test {
 protected:
  Read read(const std::string& bytes, const CsvConfig& config = CsvConfig(), const std::string& policy = "error") {
    auto [frame, bad] = CsvReader(config).read(files.write(bytes), policy);
    return {std::move(frame), std::move(bad)};
  }
  std::string read_error(const std::string& bytes, const CsvConfig& config = CsvConfig(),
                         const std::string& policy = "error") {
    return runtime_error_of([&] { read(bytes, config, policy); });
  }
  // GoogleTest builds a new fixture object for each test, so this member lives for one test body
  // and outlasts the readers opened inside it.
  testing::TempFiles files;
};

// Returns typed cells, so a comparison checks the type as well as the number: an int64_t 1 does
// not equal a double 1.0, and a null equals only kNull.
std::vector<CellValue> cells(const Frame& frame, const std::string& name) {
  std::vector<CellValue> out;
  const Column& column = frame.column(name);
  for (uint64_t i = 0; i < column.size(); ++i) out.push_back(column.at(i));
  return out;
}

std::vector<uint64_t> rows_of(const std::vector<BadRow>& bad) {
  std::vector<uint64_t> rows;
  for (const BadRow& b : bad) rows.push_back(b.row);
  return rows;
}

// A default-constructed cell is the null value.
const CellValue kNull;

TEST_F(ReaderTest, InfersTypesOverEveryRow) {
  Read r = read("a,b,c,d,e\n1,x,1,,007\n2.5,y,2,,true\n,z,,,\n");
  // The 2.5 in the second row turns the whole column to float, so the earlier 1 comes back as 1.0;
  // the empty last cell is null and has no say in the type.
  EXPECT_EQ(r.frame.column("a").dtype(), DType::FLOAT64);
  EXPECT_EQ(cells(r.frame, "a"), (std::vector<CellValue>{1.0, 2.5, kNull}));
  EXPECT_EQ(cells(r.frame, "b"), (std::vector<CellValue>{std::string("x"), std::string("y"), std::string("z")}));
  EXPECT_EQ(r.frame.column("c").dtype(), DType::INT64);
  EXPECT_EQ(cells(r.frame, "c"), (std::vector<CellValue>{int64_t{1}, int64_t{2}, kNull}));
  // A column without a single value has nothing to infer from and falls back to text, with its
  // cells still null rather than empty strings.
  EXPECT_EQ(r.frame.column("d").dtype(), DType::STRING);
  EXPECT_EQ(cells(r.frame, "d"), (std::vector<CellValue>{kNull, kNull, kNull}));
  EXPECT_EQ(r.frame.column("e").dtype(), DType::STRING);  // one text anywhere keeps leading zeros
  EXPECT_EQ(cells(r.frame, "e"), (std::vector<CellValue>{std::string("007"), std::string("true"), kNull}));
}

TEST_F(ReaderTest, ValuesFollowTheFinalTypeWhereverItWasDecided) {
  // Text that is no evidence reads as itself once the column turns out to be text ...
  Read text = read("v,w,z\n1.2.3,1.2.3,-0\n5,abc,1.5\n");
  // "1.2.3" neither makes the column text nor counts as a number, so 5 alone decides on int64 and
  // the odd cell becomes null. In w the word "abc" decides on text, and the same spelling
  // survives.
  EXPECT_EQ(cells(text.frame, "v"), (std::vector<CellValue>{kNull, int64_t{5}}));
  EXPECT_EQ(cells(text.frame, "w"), (std::vector<CellValue>{std::string("1.2.3"), std::string("abc")}));
  // ... and an integer column widened to float is read again as floats, keeping the sign of -0.
  const Column& z = text.frame.column("z");
  EXPECT_EQ(z.dtype(), DType::FLOAT64);
  // -0.0 == 0.0 holds, so comparing values would not notice a lost sign. An integer 0 has no sign
  // to keep, which is why converting the stored integers would not be enough.
  EXPECT_TRUE(std::signbit(std::get<double>(z.at(0))));

  // Integers that turn out to be text keep their exact spelling, whatever it was.
  Read codes = read("zip,p,s,f\n12345,5,\" 7\",1\n,+5,8,2\n00501,x,y,2.5\n");
  // A null pointer in the list stands for a null cell, which keeps the expected columns below
  // short.
  auto text_of = [](std::initializer_list<const char*> texts) {
    std::vector<CellValue> out;
    for (const char* t : texts) out.push_back(t ? CellValue(std::string(t)) : kNull);
    return out;
  };
  // 12345 looks like an integer until 00501 arrives two rows later. The leading zeros make the
  // column text, and the earlier cells must then show their original characters, including the
  // plus sign in p and the quoted space in s.
  EXPECT_EQ(cells(codes.frame, "zip"), text_of({"12345", nullptr, "00501"}));
  EXPECT_EQ(cells(codes.frame, "p"), text_of({"5", "+5", "x"}));
  EXPECT_EQ(cells(codes.frame, "s"), text_of({" 7", "8", "y"}));
  EXPECT_EQ(cells(codes.frame, "f"), (std::vector<CellValue>{1.0, 2.0, 2.5}));
}

TEST_F(ReaderTest, NumbersOfEveryLengthKeepTheirValues) {
  // Digits are read several at a time where enough are at hand: every length, sign and split point.
  std::mt19937_64 rng(11);
  std::string bytes = "i,d\n";
  std::vector<int64_t> ints;
  std::vector<double> decimals;
  for (int r = 0; r < 4000; ++r) {
    // The first digit is 1 to 9, because a leading zero would turn the integer column into text.
    std::string digits = std::to_string(1 + rng() % 9);
    // Lengths run from 1 to 18 digits, so each value fits in int64_t with either sign.
    const std::size_t length = 1 + r % 18;
    while (digits.size() < length) digits.push_back(static_cast<char>('0' + rng() % 10));
    const std::string sign = r % 3 == 0 ? "-" : "";
    const std::size_t point = rng() % digits.size();
    // The point falls before one of the digits, so at least one follows it: 4821 split at 2 gives
    // 48.21, and split at 0 gives 0.4821.
    const std::string decimal = sign + (point == 0 ? "0" : digits.substr(0, point)) + "." + digits.substr(point);
    bytes += sign + digits + "," + decimal + "\n";
    ints.push_back(std::stoll(sign + digits));
    // strtod supplies the reference value from the same spelling, and the vectors are compared
    // exactly, so a result off by one unit in the last place fails.
    decimals.push_back(std::strtod(decimal.c_str(), nullptr));
  }
  Read r = read(bytes);
  ASSERT_EQ(r.frame.column("i").dtype(), DType::INT64);
  ASSERT_EQ(r.frame.column("d").dtype(), DType::FLOAT64);
  EXPECT_EQ(r.frame.column("i").values<int64_t>(), ints);
  EXPECT_EQ(r.frame.column("d").values<double>(), decimals);
}

TEST_F(ReaderTest, LongFilesKeepEveryRowAcrossLateTypeChanges) {
  // Past the first few thousand rows the columns reserve room; late changes still hold.
  std::string bytes = "i,code,mixed\n";
  const int rows = 20000;
  for (int r = 0; r < rows; ++r) {
    // One odd cell sits deep in each of two columns: "007" at row 15000 makes code text, and "2.5"
    // at row 12000 makes mixed float. Rows read before the change must follow it, so row 14999 of
    // code becomes the text "15009".
    bytes += std::to_string(r) + "," + (r == 15000 ? std::string("007") : std::to_string(r + 10)) + "," +
             (r == 12000 ? std::string("2.5") : std::to_string(-r)) + "\n";
  }
  Read r = read(bytes);
  ASSERT_EQ(r.frame.num_rows(), uint64_t(rows));
  EXPECT_EQ(r.frame.column("i").dtype(), DType::INT64);
  EXPECT_EQ(r.frame.column("code").dtype(), DType::STRING);
  EXPECT_EQ(r.frame.column("code").at(14999), CellValue(std::string("15009")));
  EXPECT_EQ(r.frame.column("code").at(15000), CellValue(std::string("007")));
  EXPECT_EQ(r.frame.column("mixed").dtype(), DType::FLOAT64);
  EXPECT_EQ(r.frame.column("mixed").at(19999), CellValue(-19999.0));
  EXPECT_EQ(r.frame.column("i").at(rows - 1), CellValue(int64_t{rows - 1}));
}

TEST_F(ReaderTest, ForcedTokenErrorsComeAfterEveryFirstPassError) {
  CsvConfig config;
  config.dtype = std::unordered_map<std::string, std::string>{{"a", "int64"}};
  // The forced column already fails at record 2, yet the wrong field count in record 4 is what
  // gets reported. The next case shows the same precedence for invalid UTF-8 in the inferred
  // column b.
  EXPECT_EQ(read_error("a,b\nx,1\n2,2\n3,3,3\n", config), "CSV row 4 has 3 fields; expected 2");
  EXPECT_EQ(read_error("a,b\nx,1\n2,\xFF\n", config), "Invalid UTF-8 sequence encountered");
  // Inside the forced column itself the errors come in row order: here the invalid bytes precede
  // the bad token, while in the next case 'y' comes first and wins.
  EXPECT_EQ(read_error("a,b\n1,1\n\xFF,2\nx,3\n", config), "Invalid UTF-8 sequence encountered");
  EXPECT_EQ(read_error("a,b\n1,1\ny,2\n\xFF,3\n", config), "CsvReadError: Invalid token 'y' for forced int64 column");
}

TEST_F(ReaderTest, AmbiguousAndBadlyGroupedNumbersBecomeNulls) {
  CsvConfig config;
  config.thousands_separator = ',';
  // The separator is also the delimiter, so grouped numbers have to be quoted. "1,234" has a full
  // group of three and reads as 1234; "12,34" does not and becomes null, like "1.2.3", without
  // making the column text.
  Read r = read("n\n\"1,234\"\n\"12,34\"\n1.5\n1.2.3\n", config);
  EXPECT_EQ(cells(r.frame, "n"), (std::vector<CellValue>{1234.0, kNull, 1.5, kNull}));
}

TEST_F(ReaderTest, EmptyAndHeaderOnlyFiles) {
  CsvConfig headerless;
  headerless.has_header = false;
  EXPECT_EQ(read("").frame.shape(), (std::pair<uint64_t, uint64_t>{0, 0}));
  // Without a header, blank records alone create neither rows nor columns, so the result matches
  // that of an empty file.
  for (const char* bytes : {"", "\n\n\r\n"}) {
    EXPECT_EQ(read(bytes, headerless).frame.shape(), (std::pair<uint64_t, uint64_t>{0, 0}));
  }
  Read header_only = read("a,b\n");
  EXPECT_EQ(header_only.frame.shape(), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(header_only.frame.column("b").dtype(), DType::STRING);
}

TEST_F(ReaderTest, HeaderErrors) {
  CsvConfig untrimmed;
  untrimmed.trim_headers = false;
  // A blank first record is taken as the header and not skipped, hence the first case. With
  // trimming off, " a" and "a" are different names but are still refused, with a message of their
  // own.
  const std::vector<std::tuple<std::string, CsvConfig, std::string>> cases = {
      {"\na\n1\n", CsvConfig(), "CSV header contains an empty column name"},
      {"a,b,\n1,2,3\n", CsvConfig(), "CSV header contains an empty column name"},
      {"a,b,a\n", CsvConfig(), "Duplicate column name: a"},
      {" a,a\n", CsvConfig(), "Duplicate column name: a"},
      {" a,a\n", untrimmed, "Duplicate column name after trimming whitespace: \"a\""},
      {"a,\xFF\n", CsvConfig(), "Invalid UTF-8 sequence encountered"},
  };
  for (const auto& [bytes, config, message] : cases) EXPECT_EQ(read_error(bytes, config), message) << bytes;
}

TEST_F(ReaderTest, WithoutHeaderNamesAreGeneratedAndTheMarkStays) {
  CsvConfig config;
  config.has_header = false;
  Read r = read("1,2\n3,4\n", config);
  EXPECT_EQ(r.frame.column_names(), (std::vector<std::string>{"col_0", "col_1"}));
  EXPECT_EQ(r.frame.column("col_1").dtype(), DType::INT64);
  // The literal is split because a hex escape takes in all hex digits that follow, so "\xBF1"
  // would be read as one escape.
  Read marked = read("\xEF\xBB\xBF" "1,2\n3,4\n", config);
  // With no header the byte order mark stays part of the first cell, which makes that cell, and so
  // its column, text.
  EXPECT_EQ(marked.frame.column("col_0").dtype(), DType::STRING);
  EXPECT_EQ(cells(marked.frame, "col_0")[0], CellValue(std::string("\xEF\xBB\xBF" "1")));
}

TEST_F(ReaderTest, MarkBeforeAQuotedMultiLineHeaderName) {
  // The mark has to go before the quote is examined. Otherwise the quote would not open the field,
  // and the line break inside the name would end the header record.
  Read r = read("\xEF\xBB\xBF\"a\nb\",c\n1,2\n");
  EXPECT_EQ(r.frame.column_names(), (std::vector<std::string>{"a\nb", "c"}));
  EXPECT_EQ(cells(r.frame, "c"), (std::vector<CellValue>{int64_t{2}}));
}

TEST_F(ReaderTest, UsecolsAndForcedTypes) {
  CsvConfig config;
  config.usecols = std::vector<std::string>{"b", "a"};
  // The output follows the order of the requested list, not that of the file. An empty list
  // selects nothing, unlike an unset one, which keeps all the columns.
  Read r = read("a,b,c\n1,x,2\n", config);
  EXPECT_EQ(r.frame.column_names(), (std::vector<std::string>{"b", "a"}));
  config.usecols = std::vector<std::string>{};
  EXPECT_EQ(read("a\n1\n", config).frame.num_cols(), 0u);

  const std::vector<std::pair<CsvConfig, std::string>> failures = [] {
    std::vector<std::pair<CsvConfig, std::string>> out;
    CsvConfig missing;
    missing.usecols = std::vector<std::string>{"z"};
    out.push_back({missing, "Column not found: z"});
    CsvConfig bad_key;
    bad_key.dtype = std::unordered_map<std::string, std::string>{{"z", "int64"}};
    out.push_back({bad_key, "Column not found in dtype mapping: z"});
    CsvConfig unselected;
    unselected.usecols = std::vector<std::string>{"a"};
    unselected.dtype = std::unordered_map<std::string, std::string>{{"b", "int64"}};
    out.push_back({unselected, "dtype specified for non-selected column: b"});
    CsvConfig forced;
    forced.dtype = std::unordered_map<std::string, std::string>{{"a", "int64"}};
    out.push_back({forced, "CsvReadError: Invalid token 'x' for forced int64 column"});
    return out;
  }();
  // The failures share one input, so each message depends on the config alone. The first three
  // concern column names; the last needs the data, where 'x' in the second row cannot be an int64.
  for (const auto& [failing, message] : failures) EXPECT_EQ(read_error("a,b\n1,2\nx,3\n", failing), message);

  CsvConfig as_text;
  // An unrecognised type name acts as text, even though the cell "1" would otherwise be inferred
  // as an integer.
  as_text.dtype = std::unordered_map<std::string, std::string>{{"a", "whatever"}};
  EXPECT_EQ(read("a\n1\n", as_text).frame.column("a").dtype(), DType::STRING);
}

TEST_F(ReaderTest, BadRowsCarryRecordNumbers) {
  // Numbers count records from the top of the file, including the two skipped ones, the header and
  // the blank record 6. The quoted line break does not split a record, so "x\ny",7 is record 8 and
  // the last one is record 9.
  const std::string bytes = "title\nnote\na,b\n1,2\n3,4,5\n\n6\n\"x\ny\",7\n8,9,10\n";
  CsvConfig config;
  config.skip_rows = 2;
  Read r = read(bytes, config, "skip");
  EXPECT_EQ(rows_of(r.bad_rows), (std::vector<uint64_t>{5, 7, 9}));
  EXPECT_EQ(r.bad_rows[0].expected, 2u);
  EXPECT_EQ(r.bad_rows[0].actual, 3u);
  EXPECT_EQ(cells(r.frame, "b"), (std::vector<CellValue>{int64_t{2}, int64_t{7}}));
  EXPECT_EQ(read_error(bytes, config), "CSV row 5 has 3 fields; expected 2");

  config.mode = "pad";
  Read padded = read(bytes, config, "warn");
  EXPECT_EQ(rows_of(padded.bad_rows), (std::vector<uint64_t>{5, 9}));
  // Padding fills the missing field of record 7 with null, so that record is no longer bad.
  // Records with too many fields still are.
  EXPECT_EQ(cells(padded.frame, "b"), (std::vector<CellValue>{int64_t{2}, kNull, int64_t{7}}));

  config.dtype = std::unordered_map<std::string, std::string>{{"a", "string"}, {"b", "int64"}};
  Read forced = read(bytes, config, "skip");  // pass 2 alone finds the bad rows
  EXPECT_EQ(rows_of(forced.bad_rows), (std::vector<uint64_t>{5, 9}));
}

TEST_F(ReaderTest, NrowsCountsBadRowsButNotBlankRecords) {
  CsvConfig config;
  config.nrows = 2;
  // The blank record is not counted, "1,2" is the first row and the short "3" is the second, so
  // reading stops before "4,5".
  Read r = read("a,b\n\n1,2\n3\n4,5\n", config, "skip");
  EXPECT_EQ(r.frame.num_rows(), 1u);
  EXPECT_EQ(r.bad_rows.size(), 1u);
  config.nrows = 0;
  EXPECT_EQ(read("a,b\n1,2\n", config).frame.shape(), (std::pair<uint64_t, uint64_t>{0, 2}));
}

TEST_F(ReaderTest, Utf8PoliciesApplyToEveryInferredCell) {
  const std::string bytes = "a,b\n1,caf\xE9\n";
  CsvConfig config;
  config.usecols = std::vector<std::string>{"a"};  // b is still inferred
  EXPECT_EQ(read_error(bytes, config), "Invalid UTF-8 sequence encountered");
  CsvConfig replace;
  replace.encoding_errors = "replace";
  // The single invalid byte E9 becomes the three-byte UTF-8 form of the replacement character
  // U+FFFD.
  EXPECT_EQ(cells(read(bytes, replace).frame, "b")[0], CellValue(std::string("caf\xEF\xBF\xBD")));
  CsvConfig drop;
  drop.encoding_errors = "drop";
  Read dropped = read("a,b\n1,\xFF\xFE\n", drop);
  // Dropping both bytes leaves an empty cell, which reads as null like any other empty one.
  EXPECT_EQ(cells(dropped.frame, "b")[0], kNull);
  // The field count is checked before the cells' encoding, so the surplus invalid field is
  // reported as a count error.
  EXPECT_EQ(read_error("a,b\n1,2,\xFF\n", CsvConfig(), "error"), "CSV row 2 has 3 fields; expected 2");
  EXPECT_EQ(read("a,b\n1,2,\xFF\n", CsvConfig(), "skip").bad_rows.size(), 1u);  // skipped cells unchecked
}

TEST_F(ReaderTest, InputFaults) {
  EXPECT_EQ(read_error("a\n1\n\"open\n"), "Unterminated quoted field starting at line 3");
  // The s suffix builds a std::string of the full length; a plain literal would be cut at the
  // embedded NUL.
  EXPECT_EQ(read_error("a\n1\0\n"s), "CSV input contains NUL bytes and appears to be binary or corrupted");
  EXPECT_EQ(runtime_error_of([&] { CsvReader(CsvConfig()).read(files.path("none.csv"), "error"); }),
            "Cannot open file: " + files.path("none.csv"));
  EXPECT_EQ(runtime_error_of([&] { CsvReader(CsvConfig()).read(files.path(""), "error"); }),
            "Cannot open file: " + files.path(""));
}

TEST_F(ReaderTest, ScanSchemaSamplesABoundedPrefix) {
  std::string bytes = "n,s\n";
  for (int i = 0; i < 100; ++i) bytes += std::to_string(i) + ",x\n";
  bytes += "word,x\n\0"s;  // the NUL lies past the default sample and is never read
  std::string path = files.write(bytes);
  CsvConfig config;
  auto [columns, warnings] = CsvReader(config).scan_schema(path, "error");
  EXPECT_EQ(columns, (std::vector<std::pair<std::string, std::string>>{{"n", "int64"}, {"s", "string"}}));
  // The word is data row 101, after 100 integers, so a sample of 101 is the smallest that reaches
  // it and turns n into text.
  config.sample_size = 101;
  EXPECT_EQ(CsvReader(config).scan_schema(path, "error").first[0].second, "string");
  EXPECT_TRUE(CsvReader(config).scan_schema(files.write(""), "error").first.empty());
}

TEST_F(ReaderTest, ScanSchemaBadRecordPolicies) {
  std::string path = files.write("a,b,c\n1,2,3\n4,5,6,x\n7,8\n");
  CsvConfig config;
  auto warned = CsvReader(config).scan_schema(path, "warn");
  // Under "warn" the scan goes on and gathers one message for each bad record, too long or too
  // short. "skip" passes over them silently and "error" stops at the first.
  EXPECT_EQ(warned.second, (std::vector<std::string>{"CSV row 3 has 4 fields; expected 3",
                                                     "CSV row 4 has 2 fields; expected 3"}));
  EXPECT_TRUE(CsvReader(config).scan_schema(path, "skip").second.empty());
  EXPECT_EQ(runtime_error_of([&] { CsvReader(config).scan_schema(path, "error"); }),
            "CSV row 3 has 4 fields; expected 3");
  EXPECT_EQ(CsvReader(config).scan_schema(path, "keep").first[2].second, "int64");
  CsvConfig no_header;
  no_header.has_header = false;
  no_header.sample_size = 0;
  auto scan = CsvReader(no_header).scan_schema(files.write("\xEF\xBB\xBF" "1,a\n"), "error");
  // The scan ignores the mark even without a header, so col_0 is an integer here, whereas a full
  // read keeps the mark and gives text.
  EXPECT_EQ(scan.first, (std::vector<std::pair<std::string, std::string>>{{"col_0", "int64"}, {"col_1", "string"}}));
}

class ChunkReaderTest : public ReaderTest {
 protected:
  // Lists a pair for each chunk, the kept rows and the bad rows, until next_chunk returns an empty
  // optional at the end of the file.
  std::vector<std::pair<uint64_t, uint64_t>> chunk_shapes(CsvChunkReader& reader, uint64_t size,
                                                          const std::string& policy = "error") {
    std::vector<std::pair<uint64_t, uint64_t>> shapes;
    while (auto chunk = reader.next_chunk(size, policy)) shapes.push_back({chunk->first.num_rows(), chunk->second.size()});
    return shapes;
  }
};

TEST_F(ChunkReaderTest, StateErrors) {
  CsvChunkReader reader{CsvConfig()};
  EXPECT_EQ(runtime_error_of([&] { reader.next_chunk(1, "error"); }), "CsvChunkReader is not open");
  reader.open(files.write("a\n1\n"));
  // The size is refused while the reader is open; before open and after close the state error
  // appears instead.
  EXPECT_EQ(runtime_error_of([&] { reader.next_chunk(0, "error"); }), "chunksize must be greater than 0");
  reader.close();
  EXPECT_EQ(runtime_error_of([&] { reader.next_chunk(1, "error"); }), "CsvChunkReader is not open");
}

TEST_F(ChunkReaderTest, ChunksRespectSizeAndNrows) {
  std::string path = files.write("a\n1\n2\n3\n4\n5\n");
  CsvConfig config;
  CsvChunkReader reader(config);
  reader.open(path);
  using Shapes = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(chunk_shapes(reader, 2), (Shapes{{2, 0}, {2, 0}, {1, 0}}));
  // Asking again after the end yields an empty result once more rather than an error.
  EXPECT_FALSE(reader.next_chunk(2, "error"));
  config.nrows = 3;
  CsvChunkReader limited(config);
  limited.open(path);
  // The limit runs across chunks: after two rows only one is left for the second chunk.
  EXPECT_EQ(chunk_shapes(limited, 2), (Shapes{{2, 0}, {1, 0}}));
}

TEST_F(ChunkReaderTest, BadRowsCountTowardTheLimitAsTheyAreMet) {
  std::string path = files.write("a,b\n1,2\n3\n4\n5,6\n7,8\n");
  CsvConfig config;
  config.nrows = 2;
  CsvChunkReader reader(config);
  reader.open(path);
  using Shapes = std::vector<std::pair<uint64_t, uint64_t>>;
  // The limit of 2 is used up by "1,2" and the bad "3", leaving one kept row and one bad row.
  EXPECT_EQ(chunk_shapes(reader, 10, "skip"), (Shapes{{1, 1}}));
  CsvChunkReader unlimited{CsvConfig()};
  unlimited.open(path);
  // Bad rows fill a chunk as well: size 2 gives "1,2" with "3", then "4" with "5,6", and finally
  // "7,8" alone.
  EXPECT_EQ(chunk_shapes(unlimited, 2, "skip"), (Shapes{{1, 1}, {1, 1}, {1, 0}}));
}

TEST_F(ChunkReaderTest, TypesBecomeFinalAndThenStrict) {
  CsvChunkReader reader{CsvConfig()};
  reader.open(files.write("v\n1\n2\nx\n"));
  auto first = reader.next_chunk(2, "error");
  EXPECT_EQ(first->first.column("v").dtype(), DType::INT64);
  // The first chunk has already been handed out as int64, so the column can no longer turn to text
  // as it would in a whole-file read.
  EXPECT_EQ(runtime_error_of([&] { reader.next_chunk(2, "error"); }),
            "Type mismatch in chunk for column 'v': expected int64 but found incompatible value 'x'. Please "
            "ensure consistent column types throughout the file, or use read_csv() to load the entire file at "
            "once if memory permits.");

  reader.open(files.write("v\n\n,\n1\n"));  // reopen restarts with fresh types
  CsvChunkReader lenient{CsvConfig()};
  // The second column keeps the row with the empty v from being a blank record. An all-null column
  // is reported as text without being settled, so the 1 in the next chunk can still make it int64.
  lenient.open(files.write("v,w\n,a\n1,b\n"));
  auto nothing_yet = lenient.next_chunk(1, "error");
  EXPECT_EQ(nothing_yet->first.column("v").dtype(), DType::STRING);
  auto typed = lenient.next_chunk(1, "error");
  EXPECT_EQ(typed->first.column("v").dtype(), DType::INT64);
}

TEST_F(ChunkReaderTest, CellsEmptiedByTheDropPolicyAreNullNotMismatches) {
  CsvConfig config;
  config.encoding_errors = "drop";
  CsvChunkReader reader(config);
  reader.open(files.write("v\n1\n\xFF\n2\n"));
  // This chunk fixes v as int64, so the emptied cell that follows is tested against a final type.
  EXPECT_TRUE(reader.next_chunk(1, "error"));
  auto chunk = reader.next_chunk(5, "error");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(cells(chunk->first, "v"), (std::vector<CellValue>{kNull, int64_t{2}}));
}

TEST_F(ChunkReaderTest, AgreesWithTheWholeFileReader) {
  std::string bytes = "i,f,s,b\n";
  for (int r = 0; r < 500; ++r) {
    bytes += std::to_string(r * 7 - 100) + "," + std::to_string(r) + ".25,\"s" + std::to_string(r) + ",x\"," +
             (r % 3 ? "true" : "false") + "\n";
  }
  std::string path = files.write(bytes);
  Frame whole = CsvReader(CsvConfig()).read(path, "error").first;
  CsvChunkReader reader{CsvConfig()};
  reader.open(path);
  uint64_t offset = 0;
  // 500 rows in chunks of 64 give seven full chunks and one of 52. Each column has a value in the
  // first row, so its type can match from the first chunk on.
  while (auto chunk = reader.next_chunk(64, "error")) {
    const Frame& part = chunk->first;
    for (const std::string& name : whole.column_names()) {
      ASSERT_EQ(part.column(name).dtype(), whole.column(name).dtype());
      for (uint64_t i = 0; i < part.num_rows(); ++i) ASSERT_EQ(part.column(name).at(i), whole.column(name).at(offset + i));
    }
    offset += part.num_rows();
  }
  // The loop compares only what it receives, so this total is what reveals missing rows at the
  // end.
  EXPECT_EQ(offset, whole.num_rows());
}

TEST_F(ChunkReaderTest, HeaderSkipRowsAndNames) {
  CsvConfig config;
  // In the chunk reader the header comes first and skip_rows drops records after it: "a,b" names
  // the columns and "1,2" is skipped. CsvReader above skips before it looks for the header.
  config.skip_rows = 1;
  CsvChunkReader reader(config);
  reader.open(files.write("a,b\n1,2\n3,4,5\n6,7\n"));
  auto chunk = reader.next_chunk(10, "skip");
  EXPECT_EQ(cells(chunk->first, "a"), (std::vector<CellValue>{int64_t{6}}));
  EXPECT_EQ(rows_of(chunk->second), (std::vector<uint64_t>{3}));

  config.has_header = false;
  CsvChunkReader headerless(config);
  headerless.open(files.write("1,2,3\n4,5\n"));  // the skipped record fixes the field count
  auto rows = headerless.next_chunk(10, "skip");
  // The skipped record sets three fields, so "4,5" is bad, and with no row kept the frame has no
  // columns.
  EXPECT_EQ(rows->first.num_cols(), 0u);
  EXPECT_EQ(rows->second.size(), 1u);

  EXPECT_EQ(runtime_error_of([&] {
              CsvChunkReader bad(config);
              bad.open(files.write("1,2\n3\n4,5\n"));
              bad.open(files.write("1,2\n3,4\n"));  // reopening is fine
              CsvConfig strict;
              strict.skip_rows = 2;
              // Skipped records are still checked against the header's field count, so this open
              // throws at record 3 before any chunk is requested.
              CsvChunkReader failing(strict);
              failing.open(files.write("a,b\n1,2\n3\n"));
            }),
            "CSV row 3 has 1 fields; expected 2");
}

// The facts of the first CsvError that call throws (a test failure if it throws none).
template <typename Call>
CsvErrorFacts facts_of(Call call, bool* file_error = nullptr) {
  try {
    call();
  } catch (const CsvError& error) {
    // Catching by reference keeps the thrown object's own class, so the cast can tell file errors
    // from the other CSV errors.
    if (file_error) *file_error = dynamic_cast<const CsvFileError*>(&error) != nullptr;
    return error.facts();
  }
  ADD_FAILURE() << "no CsvError";
  return {};
}

TEST_F(ReaderTest, FailuresCarryTheRecordLineAndCountsTheyConcern) {
  const std::string bad_row = files.write("a,b\n1,\"two\nlines\"\n\n2,x,y\n");
  for (unsigned threads : {1u, 2u}) {
    CsvConfig config;
    config.threads = threads;
    const CsvErrorFacts facts = facts_of([&] { CsvReader(config).read(bad_row, "error"); });
    EXPECT_EQ(facts.record, 4u);
    EXPECT_EQ(facts.line, 5u);
    EXPECT_EQ(facts.expected, CsvErrorValue(uint64_t{2}));
    EXPECT_EQ(facts.actual, CsvErrorValue(uint64_t{3}));
  }
  const CsvErrorFacts chunked = facts_of([&] {
    CsvChunkReader reader{CsvConfig()};
    reader.open(bad_row);
    while (reader.next_chunk(1, "error")) {
    }
  });
  EXPECT_EQ(chunked.record, 4u);
  EXPECT_EQ(chunked.line, 5u);

  const CsvErrorFacts unterminated = facts_of([&] { read("a\n1\n\"open\n2\n"); });
  EXPECT_EQ(unterminated.line, 3u);
  // An unclosed quote has a starting line but no complete record, so the record number stays
  // unset.
  EXPECT_FALSE(unterminated.record.has_value());

  CsvConfig forced;
  forced.dtype = std::unordered_map<std::string, std::string>{{"a", "int64"}};
  const CsvErrorFacts token = facts_of([&] { read("a\n1\nx\n", forced); });
  // For a bad token the two values hold the type name and the cell text, where a bad row holds
  // field counts.
  EXPECT_EQ(token.expected, CsvErrorValue(std::string("int64")));
  EXPECT_EQ(token.actual, CsvErrorValue(std::string("x")));

  bool file_error = false;
  const CsvErrorFacts missing = facts_of([&] { CsvReader(CsvConfig()).read("/no/such/file.csv", "error"); }, &file_error);
  EXPECT_TRUE(file_error);
  EXPECT_EQ(missing.path, "/no/such/file.csv");
}

}  // namespace
}  // namespace tulmo
