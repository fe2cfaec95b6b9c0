// Record splitting and field splitting over arbitrary bytes, checked against a byte-at-a-time
// model of the quoting grammar: physical lines cut at "\n", "\r\n" or "\r", joined while a quoted
// field is open; fields cut at delimiters outside quotes.
#pragma once

#include <sstream>

#include "csv/parser.h"
#include "csv/tokenizer.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

namespace model {

// Fields of one record by the two-flag machine (in quotes, at field start), one byte at a time.
inline std::vector<std::string> split_fields(std::string_view line, char delimiter) {
  std::vector<std::string> fields(1);
  bool in_quotes = false, at_start = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"') {
      if (!at_start) fields.back().push_back(c);
      in_quotes = at_start;
      at_start = false;
    } else if (c == delimiter) {
      fields.emplace_back();
      at_start = true;
    } else if (c != '\r') {
      fields.back().push_back(c);
      at_start = false;
    }
  }
  return fields;
}

// The quoting state of a record, fed with its bytes as they arrive. A quote that ends the bytes
// so far closes its section: when the record continues, a line break follows it, not a quote.
class QuoteState {
 public:
  explicit QuoteState(char delimiter) : delimiter_(delimiter) {}

  void feed(std::string_view record) {
    for (; pos_ < record.size(); ++pos_) {
      const char c = record[pos_];
      if (in_quotes_) {
        if (c == '"' && pos_ + 1 < record.size() && record[pos_ + 1] == '"') {
          ++pos_;
        } else if (c == '"') {
          in_quotes_ = false;
        }
      } else if (c == '"') {
        in_quotes_ = at_start_;
        at_start_ = false;
      } else if (c == delimiter_) {
        at_start_ = true;
      } else if (c != '\r') {
        at_start_ = false;
      }
    }
  }
  bool in_quotes() const { return in_quotes_; }

 private:
  char delimiter_;
  std::size_t pos_ = 0;
  bool in_quotes_ = false, at_start_ = true;
};

struct Record {
  std::string text;
  uint64_t lines_after = 0;  // the line counter once the record is read
};

// Records of the input, or the message the splitter fails with after the records before it.
// With strip_bom_first, a byte-order mark at the very start is removed before the first record
// is assessed; with strip_bom_every, before every record.
struct Split {
  std::vector<Record> records;
  std::string error;
};

inline Split split_records(std::string_view input, char delimiter, bool strip_bom_first, bool strip_bom_every) {
  Split result;
  std::size_t pos = 0;
  uint64_t lines = 0;
  // One physical line and its terminator; false at the end of the input.
  auto read_line = [&](std::string& line, std::string& terminator) {
    if (pos == input.size()) return false;
    std::size_t end = input.find_first_of(std::string_view("\0\n\r", 3), pos);
    if (end == std::string_view::npos) {
      line.assign(input.substr(pos));
      terminator = "\n";
      pos = input.size();
      return true;
    }
    if (input[end] == '\0') throw std::runtime_error("NUL");
    line.assign(input.substr(pos, end - pos));
    terminator = input.substr(end, input[end] == '\r' && end + 1 < input.size() && input[end + 1] == '\n' ? 2 : 1);
    pos = end + terminator.size();
    return true;
  };
  try {
    for (bool first = true;; first = false) {
      std::string record, line, terminator, previous;
      const uint64_t start = lines;
      bool started = false;
      if ((strip_bom_every || (first && strip_bom_first)) && input.substr(pos, 3) == "\xEF\xBB\xBF") {
        pos += 3;
        started = true;
      }
      bool complete = false;
      QuoteState quotes(delimiter);
      for (bool first_line = true; read_line(line, terminator); first_line = false) {
        ++lines;
        if (!first_line) record += previous;
        record += line;
        previous = terminator;
        quotes.feed(record);
        if (!quotes.in_quotes()) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (record.empty() && !started) return result;
        if (quotes.in_quotes()) {
          result.error = "Unterminated quoted field starting at line " + std::to_string(start + 1);
          return result;
        }
        if (record.empty()) ++lines;  // a record that was only a mark
      }
      result.records.push_back(Record{record, lines});
    }
  } catch (const std::runtime_error&) {
    result.error = "CSV input contains NUL bytes and appears to be binary or corrupted";
  }
  return result;
}

}  // namespace model

// parse_line (both overloads), split_fields (with and without padding) and the model agree.
inline void check_field_split(const CsvParser& parser, std::string_view line, std::vector<std::string>& reused) {
  const std::vector<std::string> expected = model::split_fields(line, parser.config().delimiter);
  auto context = [&] { return " for delimiter " + escaped(std::string(1, parser.config().delimiter)) +
                              " and line " + escaped(line); };
  FUZZ_EXPECT(parser.parse_line(line) == expected, "parse_line differs from the field grammar" + context());
  parser.parse_line(line, reused);
  FUZZ_EXPECT(reused == expected, "parse_line into a reused vector differs" + context());

  std::vector<std::string_view> views;
  std::string unescaped;
  parser.split_fields(line, views, unescaped);
  FUZZ_EXPECT(std::vector<std::string>(views.begin(), views.end()) == expected, "split_fields differs" + context());
  std::string padded(line);
  padded.append(CsvLineReader::kPadding, '"');  // bytes a scan must not take for content
  parser.split_fields(std::string_view(padded.data(), line.size()), views, unescaped, /*padded=*/true);
  FUZZ_EXPECT(std::vector<std::string>(views.begin(), views.end()) == expected,
         "split_fields over a padded line differs" + context());
}

// Inputs are far shorter than the reader's first buffer fill; for a quarter of them a filler in
// front moves the fuzzed bytes onto that boundary (0 to 9 bytes into them), after a complete
// record, so the unread rest moves to the front, or inside an open quoted field, so the buffer
// must grow.
inline std::string with_filler(std::string_view bytes, uint8_t flags) {
  const unsigned mode = (flags >> 3) & 7;
  if (mode < 6) return std::string(bytes);
  const std::size_t length = 4 * CsvLineReader::kBlockSize - (flags >> 6) * 3 - 1;
  std::string input = mode == 6 ? std::string(length, 'x') + "\n" : "\"" + std::string(length, 'x');
  input.append(bytes);
  return input;
}

// Input: a delimiter choice, a flag byte, then the bytes to split.
inline void check_line_reader(const uint8_t* data, std::size_t size) {
  ByteSource bytes(data, size);
  CsvConfig config;
  config.delimiter = bytes.pick(kDelimiters);
  const uint8_t flags = bytes.take();
  const bool copy_records = flags & 1;   // read_record instead of next_record
  const bool strip_first = flags & 2;    // strip a byte-order mark from the first record
  const bool strip_every = flags & 4;    // ... or from every record
  const std::string filled = with_filler(bytes.rest(), flags);
  const std::string_view input = filled;
  const CsvParser parser(config);

  const model::Split expected = model::split_records(input, config.delimiter, strip_first && !copy_records,
                                                     strip_every && !copy_records);
  std::istringstream stream{std::string(input)};
  CsvLineReader reader(stream, config.delimiter);
  std::vector<std::string> reused_fields;
  uint64_t lines = 0;
  std::size_t index = 0;
  std::string error;
  try {
    for (bool first = true;; first = false) {
      std::string copy;
      std::string_view record;
      const bool strip = !copy_records && (strip_every || (first && strip_first));
      const bool got = copy_records ? reader.read_record(copy, lines) : reader.next_record(record, lines, strip);
      if (copy_records) record = copy;
      if (!got) break;
      FUZZ_EXPECT(index < expected.records.size(), "extra record " + escaped(record));
      FUZZ_EXPECT(record == expected.records[index].text, "record " + std::to_string(index) + " is " + escaped(record) +
                                                         ", expected " + escaped(expected.records[index].text));
      FUZZ_EXPECT(lines == expected.records[index].lines_after,
             "line counter " + std::to_string(lines) + " after record " + std::to_string(index) + ", expected " +
                 std::to_string(expected.records[index].lines_after));
      if (!copy_records && reader.last_record_ascii()) FUZZ_EXPECT(is_ascii(record), "record claimed ASCII is not");
      check_field_split(parser, record, reused_fields);
      ++index;
    }
  } catch (const std::runtime_error& e) {
    error = e.what();
    FUZZ_EXPECT(is_line_reader_message(error), "unexpected line reader message: " + escaped(error));
  }
  FUZZ_EXPECT(error == expected.error, "line reader error '" + escaped(error) + "', expected '" +
                                      escaped(expected.error) + "'");
  FUZZ_EXPECT(index == expected.records.size() || !error.empty(),
         std::to_string(index) + " records, expected " + std::to_string(expected.records.size()));
  // The tokenizer alone, over the raw bytes with their line breaks and NULs.
  if (input.size() == bytes.rest().size()) check_field_split(parser, input, reused_fields);
}

}  // namespace tulmo::fuzz
