#include "core/packed_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/frame.h"
#include "csv/writer.h"
#include "ops/fill.h"
#include "ops/row_filters.h"
#include "ops/text_clean.h"
#include "test_frames.h"

namespace tulmo {
namespace {

namespace fs = std::filesystem;

// Empty, padded, mixed-case, repeated and non-ASCII cells; kNullRow is null in the columns made of them.
const std::vector<std::string> kCells = {"", " Padded ", "mIxEd case", "", "dup", "dup", "\xC3\xA4 \xC3\xB6", "last"};
constexpr std::size_t kNullRow = 3;

PackedTexts packed(const std::vector<std::string>& cells, bool wide) {
  PackedTexts texts;
  for (const std::string& cell : cells) texts.push_back(cell);
  if (wide) texts.widen();
  return texts;
}

// Cells long enough for the page-moving path (runs of 1 MiB or more, both offsets and bytes).
std::vector<std::string> many_cells() {
  std::vector<std::string> cells;
  for (int i = 0; i < 300000; ++i) cells.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
  return cells;
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& more) {
  head.insert(head.end(), more.begin(), more.end());
  return head;
}

// The texts' cells, after checking the invariants of their offsets.
std::vector<std::string> checked_cells(const PackedTexts& texts) {
  EXPECT_EQ(texts.offset(0), 0u);
  EXPECT_EQ(texts.offset(texts.size()), texts.byte_size());
  return texts.to_strings();
}

TEST(PackedTexts, WideningKeepsTheCellsAndClearingNarrowsAgain) {
  PackedTexts texts = packed(kCells, false);
  EXPECT_FALSE(texts.wide());
  texts.widen();
  EXPECT_TRUE(texts.wide());
  EXPECT_EQ(checked_cells(texts), kCells);
  texts.push_back("more");
  texts.push_empty();
  EXPECT_TRUE(texts.wide());
  EXPECT_EQ(checked_cells(texts), joined(kCells, {"more", ""}));
  EXPECT_EQ(texts, packed(joined(kCells, {"more", ""}), false));  // equal cells, whatever the widths
  EXPECT_FALSE(texts == packed(joined(kCells, {"more", "x"}), true));
  texts.clear();
  EXPECT_FALSE(texts.wide());
  EXPECT_TRUE(texts.empty());
  texts.push_back("again");
  EXPECT_EQ(checked_cells(texts), std::vector<std::string>{"again"});
}

// `head`, then the cells of `cells` at even positions and empty text at odd ones.
std::vector<std::string> every_other(const std::vector<std::string>& head, const std::vector<std::string>& cells) {
  std::vector<std::string> result = head;
  for (std::size_t i = 0; i < cells.size(); ++i) result.push_back(i % 2 == 0 ? cells[i] : "");
  return result;
}

// Appends the cells of `from` to `to` as views of a copy of its bytes followed by padding, keeping
// the texts of the cells `keep` names.
template <typename Keep>
void append_as_padded_views(PackedTexts& to, const PackedTexts& from, Keep keep) {
  const std::string text =
      std::string(from.bytes().begin(), from.bytes().end()) + std::string(PackedTexts::kViewSlack, '#');
  std::vector<std::string_view> views;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < from.size(); ++i) {
    views.emplace_back(text.data() + from.offset(i), from[i].size());
    if (keep(i)) kept += from[i].size();
  }
  to.append_padded_views(views, 0, views.size(), kept, keep);
}

// Small results keep the destination's width; a wide destination stays wide.
TEST(PackedTexts, AppendsJoinTextsOfEveryPairOfWidths) {
  const std::vector<std::string> head = {"a", "", "bc"};
  const std::vector<std::string> many = many_cells();
  const std::vector<std::string> with_long = joined(kCells, {"a cell of more than sixteen bytes", "z"});
  struct Case {
    const char* what;
    const std::vector<std::string>& source;
    std::function<void(PackedTexts& to, PackedTexts& from)> append;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"append", kCells, [](PackedTexts& to, PackedTexts& from) { to.append(from); }, joined(head, kCells)},
      {"append_range of the middle", kCells, [](PackedTexts& to, PackedTexts& from) { to.append_range(from, 1, 5); },
       joined(head, {kCells.begin() + 1, kCells.begin() + 5})},
      {"append_views", kCells,
       [](PackedTexts& to, PackedTexts& from) {
         std::vector<std::string_view> views;
         for (uint64_t i = 0; i < from.size(); ++i) views.push_back(from[i]);
         to.append_views(views);
       },
       joined(head, kCells)},
      {"append_padded_views", with_long,
       [](PackedTexts& to, PackedTexts& from) { append_as_padded_views(to, from, [](std::size_t) { return true; }); },
       joined(head, with_long)},
      {"append_padded_views keeping every other text", with_long,
       [](PackedTexts& to, PackedTexts& from) {
         append_as_padded_views(to, from, [](std::size_t i) { return i % 2 == 0; });
       },
       every_other(head, with_long)},
      {"append_moving", kCells, [](PackedTexts& to, PackedTexts& from) { to.append_moving(from); },
       joined(head, kCells)},
      {"append_moving into room for many cells", many,
       [](PackedTexts& to, PackedTexts& from) {
         to.reserve(from.size(), from.byte_size());
         to.append_moving(from);
       },
       joined(head, many)},
  };
  for (const Case& c : cases) {
    for (const bool wide_to : {false, true}) {
      for (const bool wide_from : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (wide_to ? ", wide" : ", narrow") + " onto " +
                     (wide_from ? "wide" : "narrow"));
        PackedTexts to = packed(head, wide_to), from = packed(c.source, wide_from);
        c.append(to, from);
        EXPECT_EQ(to.wide(), wide_to);
        EXPECT_EQ(checked_cells(to), c.expected);
      }
    }
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every column's cells, then the frame as the writer writes it.
std::vector<testing::Cells> cells_and_text(const Frame& frame) {
  std::vector<testing::Cells> result;
  for (const Column& column : frame.columns()) result.push_back(testing::cells_of(column));
  const fs::path path = fs::path(::testing::TempDir()) / "tulmo_packed_texts_test.csv";
  CsvWriter(CsvWriteConfig()).write(frame, path.string());
  result.push_back({read_bytes(path)});
  fs::remove(path);
  return result;
}

TEST(PackedTexts, TransformsAndTheWriterReadOffsetsOfEitherWidth) {
  using Transform = std::function<Frame(const Frame&)>;
  const std::vector<std::pair<const char*, Transform>> transforms = {
      {"as it is", [](const Frame& f) { return f; }},
      {"strip_whitespace", [](const Frame& f) { return strip_whitespace(f, std::nullopt); }},
      {"lower case", [](const Frame& f) { return normalize_case(f, std::nullopt, "lower"); }},
      {"title case", [](const Frame& f) { return normalize_case(f, std::nullopt, "title"); }},
      {"drop_nulls", [](const Frame& f) { return drop_nulls(f, std::nullopt); }},
      {"drop_duplicates", [](const Frame& f) { return drop_duplicates(f, std::nullopt, "first"); }},
      {"fill_nulls", [](const Frame& f) { return fill_nulls(f, std::string("filled"), std::nullopt); }},
      {"select_rows", [](const Frame& f) { return f.select_rows(2, 4); }},
      {"combine_columns", [](const Frame& f) { return combine_columns(f, {"s", "s"}, "+", "both"); }},
      {"concatenate_columns",
       [](const Frame& f) { return Frame({concatenate_columns({f.column(0), f.column(0), f.column(0)})}); }},
  };
  std::vector<bool> mask(kCells.size(), false);
  mask[kNullRow] = true;
  const Frame narrow({Column("s", packed(kCells, false), mask)});
  const Frame wide({Column("s", packed(kCells, true), mask)});
  for (const auto& [what, transform] : transforms) {
    SCOPED_TRACE(what);
    EXPECT_EQ(cells_and_text(transform(wide)), cells_and_text(transform(narrow)));
  }
}

uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib << 10;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

// The real limit: the texts hold 2 GiB (4 GiB where the join copies instead of moving pages), so this
// runs only where 6 GiB are available.
TEST(PackedTexts, WidenOnceTheBytesPassWhat32BitOffsetsAddress) {
  if (available_memory() < (uint64_t{6} << 30)) GTEST_SKIP() << "needs 6 GiB of available memory";
  constexpr uint64_t kLimit = PackedTexts::kNarrowBytes;
  const std::string mib(std::size_t{1} << 20, 'x');
  PackedTexts texts;
  texts.reserve(2050, kLimit + 2);
  for (int i = 0; i < 2047; ++i) texts.push_back(mib);
  texts.push_back(std::string_view(mib).substr(1));  // the bytes reach the limit exactly
  texts.push_empty();
  EXPECT_FALSE(texts.wide());
  texts.push_back("yz");
  ASSERT_TRUE(texts.wide());
  ASSERT_EQ(texts.size(), 2050u);
  EXPECT_EQ(texts.offset(2049), kLimit);
  EXPECT_EQ(texts.offset(2050), kLimit + 2);
  EXPECT_EQ(texts[1000], mib);
  EXPECT_EQ(texts[2047].size(), mib.size() - 1);
  EXPECT_EQ(texts[2048], "");
  EXPECT_EQ(texts[2049], "yz");

  // Joining a narrow run with these widens the run once, before any offset is appended. The run
  // ends on a page boundary, so the bytes move by whole pages.
  const std::string page(4096, 'h');
  PackedTexts joined = packed({page}, false);
  joined.reserve(texts.size(), texts.byte_size());
  joined.append_moving(texts);
  ASSERT_TRUE(joined.wide());
  ASSERT_EQ(joined.size(), 2051u);
  EXPECT_EQ(joined.offset(2051), kLimit + 2 + page.size());
  EXPECT_EQ(joined[0], page);
  EXPECT_EQ(joined[1], mib);
  EXPECT_EQ(joined[2050], "yz");

  // A small range of them is narrow again.
  PackedTexts tail;
  tail.append_range(joined, 2048, 2051);
  EXPECT_FALSE(tail.wide());
  EXPECT_EQ(checked_cells(tail), (std::vector<std::string>{mib.substr(1), "", "yz"}));
}

}  // namespace
}  // namespace tulmo
