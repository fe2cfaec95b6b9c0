/*
 * Checks how CSV text is cut up in two stages: CsvLineReader splits a stream into records at the
 * line breaks outside quotes, and CsvParser splits one record into fields and resolves the quotes.
 * Tables give inputs with their expected pieces, and a plain byte-by-byte model of the grammar is
 * the reference for random records. A last test covers the error for an input file that cannot be
 * opened.
 */
#include "csv/tokenizer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "csv/parser.h"
#include "test_files.h"

namespace tulmo {
namespace {

using testing::runtime_error_of;
using namespace std::string_literals;

// Drains a reader into a list. Records keep their quotes and inner line breaks and lose only the
// break that ends them. The same counter goes into each call and keeps running, so an entry in
// lines is the number of physical lines read by the end of that record. Errors thrown by the
// reader pass through to the caller.
std::vector<std::string> records_of(const std::string& input, std::vector<uint64_t>* lines = nullptr) {
  std::istringstream stream(input);
  CsvLineReader reader(stream, ',');
  std::vector<std::string> records;
  std::string record;
  uint64_t line_counter = 0;
  while (reader.read_record(record, line_counter)) {
    records.push_back(record);
    if (lines) lines->push_back(line_counter);
  }
  return records;
}

struct RecordCase {
  const char* name;
  std::string input;
  std::vector<std::string> records;
};

TEST(CsvLineReader, SplitsRecordsAtLineBreaksOutsideQuotes) {
  // A final line break ends the last record and does not start an empty one, whereas blank lines
  // in between are records of their own.
  const std::vector<RecordCase> cases = {
      {"lf", "a,b\nc,d\n", {"a,b", "c,d"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lone cr", "a\rb\r", {"a", "b"}},
      {"mixed breaks", "a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"no final break", "a\nb", {"a", "b"}},
      {"blank lines", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"quoted lf kept", "x,\"1\n2\"\ny\n", {"x,\"1\n2\"", "y"}},
      {"quoted crlf kept", "\"1\r\n2\"\n", {"\"1\r\n2\""}},
      {"quoted cr kept", "\"1\r2\"\r", {"\"1\r2\""}},
      {"doubled quote stays open", "\"a\"\"\nb\"\n", {"\"a\"\"\nb\""}},
      {"quote not at field start is literal", "a\"b\nc\n", {"a\"b", "c"}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(records_of(c.input), c.records) << c.name;
}

TEST(CsvLineReader, CountsPhysicalLines) {
  std::vector<uint64_t> lines;
  records_of("a\n\"b\nc\r\nd\"\ne", &lines);
  EXPECT_EQ(lines, (std::vector<uint64_t>{1, 4, 5}));
}

TEST(CsvLineReader, CarriageReturnAtBlockBoundaryJoinsLineFeed) {
  // The first line fills the first block exactly, so its "\r\n" is split between two blocks.
  std::string first(CsvLineReader::kBlockSize * 4 - 1, 'x');
  // With offset 0 the "\r" is the last byte before a multiple of kBlockSize and the "\n" the first
  // one after it. Offset 1 shortens the line by a byte, so the pair ends right at the boundary.
  // Taking the "\n" as a break of its own would add an empty record and a third line.
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
    std::string line = first.substr(offset);
    std::vector<uint64_t> lines;
    auto records = records_of(line + "\r\nnext\n", &lines);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], line);
    EXPECT_EQ(records[1], "next");
    EXPECT_EQ(lines.back(), 2u);
  }
}

TEST(CsvLineReader, RecordsLongerThanTheBufferStayWhole) {
  std::string big(3 * 1024 * 1024, 'y');
  auto records = records_of("\"" + big + "\n" + big + "\",z\nlast");
  ASSERT_EQ(records.size(), 2u);
  // The 5 extra bytes are the two quotes, the line break between the runs, and ",z".
  EXPECT_EQ(records[0].size(), 2 * big.size() + 5);
  EXPECT_EQ(records[1], "last");
}

TEST(CsvLineReader, RefusesNulAndUnterminatedQuotes) {
  // The s suffix makes a std::string of the full length; a plain literal would end at its first
  // NUL and the test would never feed one to the reader.
  EXPECT_EQ(runtime_error_of([] { records_of("a\nb\0c\n"s); }),
            "CSV input contains NUL bytes and appears to be binary or corrupted");
  EXPECT_EQ(runtime_error_of([] { records_of("\"a\0\"\n"s); }),
            "CSV input contains NUL bytes and appears to be binary or corrupted");
  // The line reported is the one where the quoted field opens, not the one where the input ends.
  EXPECT_EQ(runtime_error_of([] { records_of("a\nb\nc,\"open\nmore\n"); }),
            "Unterminated quoted field starting at line 3");
}

TEST(CsvLineReader, BytesAfterTheLastRecordReadAreNotExamined) {
  std::istringstream stream("a\nb\0\n"s);
  CsvLineReader reader(stream, ',');
  std::string record;
  uint64_t lines = 0;
  // The NUL is in the second record, so the first must come out without an error although both are
  // in the same stream.
  EXPECT_TRUE(reader.read_record(record, lines));
  EXPECT_EQ(record, "a");
}

TEST(CsvLineReader, MarkIsRemovedBeforeQuotingIsAssessed) {
  std::istringstream stream("\xEF\xBB\xBF\"a\nb\",c\nd,e\n");
  CsvLineReader reader(stream, ',');
  std::string_view record;
  uint64_t lines = 0;
  // If the mark were still there, the quote would not be at the start of the field, would count as
  // content, and the record would end at the break after "a".
  ASSERT_TRUE(reader.next_record(record, lines, /*strip_bom=*/true));
  EXPECT_EQ(record, "\"a\nb\",c");
  EXPECT_EQ(lines, 2u);
}

struct FieldCase {
  std::string line;
  std::vector<std::string> fields;
};

TEST(CsvParser, ParseLineFollowsTheQuotingGrammar) {
  // Splitting a single record is lenient where the reader is strict: an unclosed quote runs to the
  // end of the line without an error. Text after a closing quote joins the field, and an empty
  // line is one empty field.
  const std::vector<FieldCase> cases = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,,c", {"a", "", "c"}},
      {"a,b,", {"a", "b", ""}},
      {"", {""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"\"\"", {"\""}},
      {"\"\"", {""}},
      {"a\"b\"c", {"a\"b\"c"}},
      {" \"a\"", {" \"a\""}},
      {"\"ab\"cd", {"abcd"}},
      {"\"a\nb\"", {"a\nb"}},
      {"\"open,x", {"open,x"}},
      {"a\r,\r\"q\"", {"a", "q"}},
      {"  spaced  ,x", {"  spaced  ", "x"}},
      {"0123456789abcdef,0123456789abcdef,z", {"0123456789abcdef", "0123456789abcdef", "z"}},
  };
  CsvParser parser{CsvConfig{}};
  // The overload that fills a given vector must replace what it holds and shrink it. The five
  // stale entries outnumber the fields of any case in the table.
  std::vector<std::string> reused = {"stale", "stale", "stale", "stale", "stale"};
  for (const auto& c : cases) {
    EXPECT_EQ(parser.parse_line(c.line), c.fields) << c.line;
    parser.parse_line(c.line, reused);
    EXPECT_EQ(reused, c.fields) << c.line;
  }
}

// The quoting grammar byte by byte: a quote opens a quoted section only at a field's start (a
// carriage return before it is dropped), a doubled quote inside one is a quote, and a quote
// elsewhere is content.
std::vector<std::string> fields_by_grammar(const std::string& line, char delimiter) {
  std::vector<std::string> fields(1);
  bool in_quotes = false, at_start = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        // Steps over the second quote of the pair, which would otherwise be taken as the closing
        // one.
        ++i;
      } else {
        in_quotes = false;
      }
    } else if (c == delimiter) {
      fields.emplace_back();
      at_start = true;
    } else if (c != '\r') {
      // Once any content or opening quote has been seen, at_start is false until the next
      // delimiter, so a quote after a closed section is content: "a"b" gives ab".
      in_quotes = c == '"' && at_start;
      if (!in_quotes) fields.back() += c;
      at_start = false;
    }
  }
  return fields;
}

// Random records of quotes, delimiters, carriage returns and text, split with and without padding
// after them, around the 16-byte blocks the splitter reads.
TEST(CsvParser, SplitsRandomRecordsAsTheGrammarSays) {
  // Quotes and commas are listed twice so that they come up more often. There is no terminating
  // NUL, so sizeof is the number of choices.
  const char alphabet[] = {'a', 'b', ',', '"', '"', ',', '\r', ' ', '\n', '\xC3'};
  uint32_t state = 7;
  // The state wraps at 32 bits by unsigned arithmetic. The lowest bits of such a generator repeat
  // after few steps, so they are shifted out.
  const auto next = [&] { return state = state * 1103515245u + 12345u, state >> 8; };
  CsvParser parser{CsvConfig{}};
  std::vector<std::string_view> fields;
  std::string unescaped;
  for (int round = 0; round < 40000; ++round) {
    std::string line(next() % 56, 'a');
    for (char& c : line) c = alphabet[next() % sizeof alphabet];
    // Mostly well-formed quoted fields, which the block splitter reads itself.
    if (round % 2 == 0) line = "\"" + line.substr(0, line.size() / 3) + "\"," + std::string(next() % 20, 'x') + ",\"\"";
    const std::vector<std::string> expected = fields_by_grammar(line, ',');
    ASSERT_EQ(parser.parse_line(line), expected) << ::testing::PrintToString(line);
    // The padding consists of quotes, so a splitter that counted bytes beyond the view as part of
    // the record would give different fields.
    const std::string padded = line + std::string(16, '"');
    parser.split_fields(std::string_view(padded.data(), line.size()), fields, unescaped, /*padded=*/true);
    ASSERT_EQ(std::vector<std::string>(fields.begin(), fields.end()), expected) << ::testing::PrintToString(line);
  }
}

TEST(CsvParser, OtherDelimitersMakeCommasContent) {
  CsvConfig config;
  config.delimiter = ';';
  EXPECT_EQ(CsvParser(config).parse_line("a,b;c"), (std::vector<std::string>{"a,b", "c"}));
  config.delimiter = '\t';
  EXPECT_EQ(CsvParser(config).parse_line("x\t\"y\tz\"\t"), (std::vector<std::string>{"x", "y\tz", ""}));
}

TEST(OpenInputFile, ReportsThePathAsGiven) {
  testing::TempFiles files;
  EXPECT_EQ(runtime_error_of([&] { InputFile(files.path("missing.csv")); }),
            "Cannot open file: " + files.path("missing.csv"));
  // An empty name yields the temporary directory itself, which must be refused just like a missing
  // file.
  EXPECT_EQ(runtime_error_of([&] { InputFile(files.path("")); }), "Cannot open file: " + files.path(""));
}

}  // namespace
}  // namespace tulmo
