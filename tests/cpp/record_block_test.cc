#include "csv/record_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/tokenizer.h"

namespace tulmo {
namespace {

std::vector<std::string> split_at(const std::string& record, char delimiter) {
  std::vector<std::string> fields(1);
  for (char c : record) {
    if (c == delimiter) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Adds a record as a line reader hands it out: followed by readable padding.
RecordBlock::Plain add_plain(RecordBlock& block, const std::string& record) {
  const std::string padded = record + std::string(CsvLineReader::kPadding, '\n');
  return block.add_plain(std::string_view(padded.data(), record.size()), ';');
}

// Fields of every length around the scan's 16- and 64-byte steps, so that delimiters fall on the
// first and last byte of a step and records end on, before and after its edges.
std::vector<std::string> records_across_scan_edges() {
  std::vector<std::string> records;
  for (std::size_t first = 0; first <= 2 * RecordBlock::kScanBytes + 1; ++first) {
    records.push_back(std::string(first, 'a') + ";" + std::string(first % 7, 'b') + ";c");
    records.push_back(";" + std::string(first, 'x') + ";");
  }
  return records;
}

TEST(RecordBlock, PlainRecordsSplitAtEveryDelimiterWhereverItFalls) {
  RecordBlock block(3);
  const std::vector<std::string> records = records_across_scan_edges();
  for (const std::string& record : records) ASSERT_EQ(add_plain(block, record), RecordBlock::Plain::ADDED) << record;
  ASSERT_EQ(block.rows(), records.size());
  for (std::size_t row = 0; row < records.size(); ++row) {
    const std::vector<std::string> expected = split_at(records[row], ';');
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(block.row(row)[k], expected[k]) << records[row];
  }
}

TEST(RecordBlock, RecordsThatAreNotPlainLeaveTheBlockAsItWas) {
  const std::string far(2 * RecordBlock::kScanBytes, 'z');
  const std::vector<std::string> not_plain = {
      "a;b",                        // fewer fields
      "a;b;c;d",                    // more fields
      far + ";" + far + ";" + far + ";x",  // more fields, past the first step
      "a;\"b\";c",                  // a quote
      "a;b;c\r",                    // a carriage return
      far + ";b\"" + ";c",          // a quote past the first step
      "a;b;" + far + "\r",          // a carriage return past the first step
  };
  RecordBlock block(3);
  ASSERT_EQ(add_plain(block, "1;2;3"), RecordBlock::Plain::ADDED);
  for (const std::string& record : not_plain) {
    EXPECT_EQ(add_plain(block, record), RecordBlock::Plain::NOT_PLAIN) << record;
  }
  ASSERT_EQ(block.rows(), 1u);
  EXPECT_EQ(block.row(0)[2], "3");
}

TEST(RecordBlock, AFullBlockTakesNoMoreUntilCleared) {
  RecordBlock block(2);
  const std::string half(RecordBlock::kBytes / 2, 'h');
  ASSERT_EQ(add_plain(block, half + ";1"), RecordBlock::Plain::ADDED);
  EXPECT_EQ(add_plain(block, half + ";2"), RecordBlock::Plain::FULL);
  block.clear();
  const std::string whole(2 * RecordBlock::kBytes, 'w');  // an empty block takes a record of any size
  ASSERT_EQ(add_plain(block, whole + ";3"), RecordBlock::Plain::ADDED);
  EXPECT_EQ(block.row(0)[0].size(), whole.size());
  EXPECT_EQ(block.row(0)[1], "3");
}

}  // namespace
}  // namespace tulmo
