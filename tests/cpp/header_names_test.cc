// Header names as they come: "dedupe" renames empty and repeated names where "strict" fails, in
// every reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/chunk_reader.h"
#include "csv/layout.h"
#include "csv/reader.h"
#include "test_files.h"
#include "test_frames.h"

namespace tulmo {
namespace {

using testing::runtime_error_of;

// The first member only labels failures; the others are the header names before and after
// renaming.
struct NamesCase {
  const char* name;
  std::vector<std::string> names;
  std::vector<std::string> deduped;
};

TEST(HeaderNames, DedupeRenamesEmptyAndRepeatedNames) {
  // An empty name becomes "column_" plus its zero-based position, so the third name gives
  // column_2. A name already in use gets the first free suffix: with "a" and "a.1" present, the
  // next "a" becomes "a.2". Names are compared trimmed but keep their spaces, hence " a.1".
  const std::vector<NamesCase> cases = {
      {"unique names stay", {"a", "b"}, {"a", "b"}},
      {"a trailing delimiter", {"a", "b", ""}, {"a", "b", "column_2"}},
      {"repeats numbered in order", {"a", "a", "b", "a"}, {"a", "a.1", "b", "a.2"}},
      {"a suffix taken already", {"a", "a.1", "a"}, {"a", "a.1", "a.2"}},
      {"a generated name taken already", {"column_1", ""}, {"column_1", "column_1.1"}},
      {"names equal once trimmed", {"a", " a"}, {"a", " a.1"}},
  };
  for (const NamesCase& c : cases) {
    std::vector<std::string> names = c.names;
    // Renaming happens in place, so it works on a copy of the constant case.
    dedupe_header_names(names);
    EXPECT_EQ(names, c.deduped) << c.name;
    // An empty text means that nothing was thrown: the renamed list must pass the strict check.
    EXPECT_EQ(runtime_error_of([&] { validate_header_names(names); }), "") << c.name;
  }
}

TEST(HeaderNames, EveryReaderTakesTheDedupedNamesAndStrictKeepsItsErrors) {
  testing::TempFiles files;
  const std::string path = files.write("id,,id\n1,2,3\n");
  CsvConfig strict;
  CsvConfig dedupe;
  dedupe.header_names = "dedupe";
  const std::vector<std::string> expected = {"id", "column_1", "id.1"};
  EXPECT_EQ(CsvReader(dedupe).read(path, "error").first.column_names(), expected);
  std::vector<std::string> scanned;
  for (const auto& [name, type] : CsvReader(dedupe).scan_schema(path, "error").first) scanned.push_back(name);
  EXPECT_EQ(scanned, expected);
  CsvChunkReader chunks(dedupe);
  chunks.open(path);
  EXPECT_EQ(chunks.next_chunk(10, "error")->first.column_names(), expected);
  // The header has both an empty and a repeated name; the empty one is reported.
  EXPECT_EQ(runtime_error_of([&] { CsvReader(strict).read(path, "error"); }), "CSV header contains an empty column name");
  // An unknown mode is an error when reading, not a silent fallback to either known one.
  dedupe.header_names = "rename";
  testing::expect_message([&] { CsvReader(dedupe).read(path, "error"); },
                          "Unknown header_names 'rename': expected strict or dedupe");
}

}  // namespace
}  // namespace tulmo
