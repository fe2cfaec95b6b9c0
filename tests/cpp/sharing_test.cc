// Columns share one payload between copies until one of them is written: what is shared, what a
// write never reaches, and that readers of shared payloads on several threads do not race (this
// file also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "ops/cast.h"
#include "ops/encoders.h"
#include "ops/fill.h"
#include "ops/numeric.h"
#include "ops/row_filters.h"
#include "ops/text_clean.h"
#include "test_frames.h"

namespace tulmo {
namespace {

using namespace testing;

// Returns a copy, so the result stays as it was when the column is written later. The column must
// be STRING: std::get throws for any other kind of data.
std::vector<std::string> strings_of(const Column& column) { return std::get<std::vector<std::string>>(column.data()); }

// A column of n texts of varied lengths, every seventh null, and its n integers.
Column text_column(const std::string& name, uint64_t n) {
  // Rows 3, 10, 17 and so on are null; row 1 is " Cell-x1". The leading space gives
  // strip_whitespace something to change in every row that has text.
  Column column(name, DType::STRING);
  for (uint64_t r = 0; r < n; ++r) {
    if (r % 7 == 3) {
      column.push_null();
    } else {
      column.push_text(" Cell-" + std::string(r % 23, 'x') + std::to_string(r));
    }
  }
  return column;
}

Column int_column(const std::string& name, uint64_t n) {
  Column column(name, DType::INT64);
  // The values run -7, -4, -1 and so on, which gives the threaded test below a sum it can work out
  // in advance.
  for (uint64_t r = 0; r < n; ++r) column.push_back(static_cast<int64_t>(r) * 3 - 7);
  return column;
}

struct Write {
  const char* what;
  // Must really write to the column or give up its payload, since the test expects the sharing to
  // end after each call.
  std::function<void(Column&)> apply;
};

// Every way a column can be written, on a STRING column s and an INT64 column i.
std::vector<Write> writes() {
  // Each entry looks at the column's type where the write depends on it, so one list serves both
  // columns. The entries need at least two rows, because they write to rows 0 and 1. move_clone
  // counts as a write because the column it is called on gives its payload away.
  return {
      {"push_back", [](Column& c) { c.push_back(c.dtype() == DType::STRING ? text("new") : CellValue(int64_t{5})); }},
      {"push_null", [](Column& c) { c.push_null(); }},
      {"mutable_null_mask", [](Column& c) { c.mutable_null_mask()[0] = !c.mutable_null_mask()[0]; }},
      {"mutable storage",
       [](Column& c) {
         if (c.dtype() == DType::STRING) {
           c.mutable_texts().push_back("tail");
           // The mask grows with the texts, so that both keep one entry per row; the integer
           // branch replaces a value in place and needs no such step.
           c.mutable_null_mask().push_back(false);
         } else {
           c.mutable_values<int64_t>()[1] = 99;
         }
       }},
      {"reserve then push_null",
       [](Column& c) {
         c.reserve(1000);
         c.push_null();
       }},
      {"move_clone", [](Column& c) { Column taken = c.move_clone(); }},
  };
}

TEST(ColumnSharing, WritesToACloneOrATakenColumnNeverReachTheOriginal) {
  for (const Column& original : {text_column("s", 50), int_column("i", 50)}) {
    const Cells before = cells_of(original);
    const std::vector<bool> mask_before = original.null_mask();
    // The frame and the copies are made anew for each write, so every write starts from a payload
    // that is still shared.
    for (const Write& write : writes()) {
      SCOPED_TRACE(std::string(write.what) + " on " + original.name());
      Frame frame({original});
      // A clone, a copy, a column taken out of a frame, and a frame copy's column.
      Column clone = original.clone();
      Column copy = original;
      Column taken = frame.column(0);
      Frame frame_copy = frame;
      // column_mut(0) runs while this list is built, before the first write, and the check below
      // still finds the payload shared: asking for a mutable column does not separate it, only
      // writing does.
      for (Column* written : {&clone, &copy, &taken, &frame_copy.column_mut(0)}) {
        EXPECT_TRUE(written->shares_payload_with(original));
        write.apply(*written);
        EXPECT_FALSE(written->shares_payload_with(original));
      }
      EXPECT_EQ(cells_of(original), before);
      EXPECT_EQ(original.null_mask(), mask_before);
      EXPECT_EQ(cells_of(frame.column(0)), before);
      // The frame was copied and its copy was written, yet it must still hold the very payload of
      // the original and not merely equal cells.
      EXPECT_TRUE(frame.column(0).shares_payload_with(original));
    }
  }
}

TEST(ColumnSharing, WritingTheLastOwnerKeepsItsPayload) {
  Column column = int_column("i", 10);
  Column clone = column.clone();
  { Column gone = std::move(clone); }
  // The clone has been moved into a variable whose scope has ended, so column is the one owner
  // left. A copy on write would be made while the old storage is still alive and so would have
  // another address; an equal address proves that the write went in place.
  const int64_t* before = column.values<int64_t>().data();
  column.mutable_values<int64_t>()[0] = 1;
  EXPECT_EQ(column.values<int64_t>().data(), before);
}

TEST(ColumnSharing, DataOfATextColumnEqualsItsCellsAndStaysValid) {
  Column column = text_column("s", 40);
  const ColumnData& data = column.data();
  const auto& strings = std::get<std::vector<std::string>>(data);
  ASSERT_EQ(strings.size(), column.size());
  for (uint64_t r = 0; r < column.size(); ++r) {
    // A null has no mark of its own in data(): it is an empty string there, and only the null mask
    // tells it from an empty text.
    EXPECT_EQ(strings[r], column.is_null(r) ? "" : std::get<std::string>(column.at(r)));
    EXPECT_EQ(strings[r], column.texts()[r]);
  }
  // A real copy, because strings refers to the live vector and would change along with it.
  const std::vector<std::string> expected = strings;

  // Reads, clones and writes to clones leave the built vector where it is.
  Column clone = column.clone();
  // Equal addresses mean that the clone uses the vector already built for the column and does not
  // build a second one.
  EXPECT_EQ(&clone.data(), &data);
  clone.push_text("only in the clone");
  clone.mutable_null_mask()[0] = true;
  Frame frame({column});
  Frame transformed = strip_whitespace(frame, std::nullopt);
  EXPECT_EQ(&column.data(), &data);
  EXPECT_EQ(strings, expected);
  EXPECT_EQ(strings_of(clone).size(), expected.size() + 1);
  EXPECT_EQ(strings_of(clone).back(), "only in the clone");

  // A write to the column itself shows in the next data().
  column.push_text("appended");
  // Calls data() again through strings_of instead of using the reference taken before the write,
  // which need not show the new row.
  EXPECT_EQ(strings_of(column).size(), expected.size() + 1);
  EXPECT_EQ(strings_of(column).back(), "appended");
}

// A frame with every column type, nulls in i and s, and text worth trimming.
Frame mixed_frame() {
  // The values decide what the transforms below may leave alone. Only row 1 has nulls, f has none
  // and no two rows are equal, so drop_nulls on f and drop_duplicates keep every row, while
  // drop_nulls on all columns removes row 1. Clipping f to 0 and 100 changes -2 and 700.
  return Frame({
      make_column("s", DType::STRING, {text(" Alpha "), kNull, text("beta"), text("GAMMA ")}),
      make_column("i", DType::INT64, {int64_t{4}, kNull, int64_t{-2}, int64_t{40}}),
      make_column("f", DType::FLOAT64, {1.5, -2.0, 700.0, 0.0}),
      make_column("b", DType::BOOL, {true, false, true, true}),
      make_column("cat", DType::STRING, {text("red"), text("blue"), text("red"), text("green")}),
  });
}

struct TransformCase {
  const char* what;
  std::function<Frame(const Frame&)> run;
  std::set<std::string> changed;  // input columns the result holds rewritten
};

TEST(TransformSharing, ResultsShareTheColumnsTheyLeaveAlone) {
  // The lambdas below hold these lists by reference, so the lists must live as long as the cases.
  const std::vector<std::string> only_s{"s"}, only_f{"f"}, only_i{"i"}, cat{"cat"};
  // An empty set means that every input column must still be shared. That covers work that finds
  // nothing to do, such as renaming an absent column or casting text to text, and work that only
  // adds columns. Dividing into "q" adds one, while dividing into "f" rewrites f.
  const std::vector<TransformCase> cases = {
      {"fill_nulls", [&](const Frame& f) { return fill_nulls(f, int64_t{0}, only_i); }, {"i"}},
      {"fill_nulls, column without nulls", [&](const Frame& f) { return fill_nulls(f, 1.0, only_f); }, {}},
      {"strip_whitespace", [&](const Frame& f) { return strip_whitespace(f, only_s); }, {"s"}},
      {"normalize_case", [](const Frame& f) { return normalize_case(f, std::nullopt, "upper"); }, {"s", "cat"}},
      {"clip_numeric", [&](const Frame& f) { return clip_numeric(f, 0.0, 100.0, only_f); }, {"f"}},
      {"cast_types", [](const Frame& f) { return cast_types(f, {{"i", "float64"}}, CastErrors::COERCE).first; },
       {"i"}},
      {"cast_types to its own text",
       [](const Frame& f) { return cast_types(f, {{"s", "string"}}, CastErrors::RAISE).first; },
       {}},
      {"rename_columns", [](const Frame& f) { return rename_columns(f, {{"zz", "yy"}}); }, {}},
      {"safe_divide_columns", [](const Frame& f) { return safe_divide_columns(f, "f", "i", "q", -1.0); }, {}},
      {"safe_divide_columns in place", [](const Frame& f) { return safe_divide_columns(f, "f", "i", "f", -1.0); },
       {"f"}},
      {"combine_columns", [&](const Frame& f) { return combine_columns(f, {"s", "i"}, "-", "joined"); }, {}},
      {"encode_one_hot_native", [&](const Frame& f) { return encode_one_hot_native(f, cat); }, {}},
      {"encode_ordinal_native",
       [&](const Frame& f) {
         return encode_ordinal_native(f, cat, {{"cat", {{"red", 0}, {"blue", 1}, {"green", 2}}}});
       },
       {}},
      {"drop_nulls where no row goes", [&](const Frame& f) { return drop_nulls(f, only_f); }, {}},
      {"drop_duplicates where no row goes",
       [](const Frame& f) { return drop_duplicates(f, std::nullopt, "first"); },
       {}},
      {"drop_nulls", [](const Frame& f) { return drop_nulls(f, std::nullopt); }, {"s", "i", "f", "b", "cat"}},
  };
  const Frame input = mixed_frame();
  // Taken once, before the first case, so a transform that writes through a shared payload is
  // caught in its own case.
  std::vector<Cells> before;
  for (const Column& column : input.columns()) before.push_back(cells_of(column));
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame result = c.run(input);
    ASSERT_GE(result.num_cols(), input.num_cols());
    for (std::size_t k = 0; k < input.num_cols(); ++k) {
      const Column& source = input.column(k);
      // Checks both directions: a column left alone must not be copied, and a rewritten one must
      // not share. Results keep the input columns at their positions, with new columns after them.
      EXPECT_EQ(result.column(k).shares_payload_with(source), c.changed.count(source.name()) == 0) << source.name();
      EXPECT_EQ(cells_of(source), before[k]) << source.name();
    }
    // Generated columns are new storage.
    for (std::size_t k = input.num_cols(); k < result.num_cols(); ++k) {
      for (const Column& source : input.columns()) EXPECT_FALSE(result.column(k).shares_payload_with(source));
    }
  }
}

// Several threads clone one column and read their clones (cells, typed views and the data() vector,
// which the first caller builds) while another thread writes its own clone over and over.
TEST(ColumnSharing, ClonesReadOnSeveralThreadsWhileOneWritesItsOwn) {
  constexpr uint64_t kRows = 2000;
  const Frame frame({text_column("s", kRows), int_column("i", kRows)});
  const Column& texts = frame.column(0);
  const Column& numbers = frame.column(1);
  const Cells expected_texts = cells_of(texts), expected_numbers = cells_of(numbers);
  // The threads only count mismatches, and the count is checked after they are joined. It is
  // atomic because several of them may add to it at once.
  std::atomic<int> mismatches{0};

  auto reader = [&] {
    for (int round = 0; round < 20; ++round) {
      const Column text_clone = texts.clone();
      const Column number_clone = numbers;
      const auto& strings = std::get<std::vector<std::string>>(text_clone.data());
      int64_t sum = 0;
      for (int64_t v : number_clone.values<int64_t>()) sum += v;
      // The step of 97 samples 21 rows and also meets nulls: row 388 leaves 3 when divided by 7.
      for (uint64_t r = 0; r < kRows; r += 97) {
        if (text_clone.at(r) != expected_texts[r] || number_clone.at(r) != expected_numbers[r]) ++mismatches;
        if (strings[r] != text_clone.texts()[r]) ++mismatches;
      }
      // The values are 3r - 7, so for 2000 rows the sum is 3 * 1999000 - 14000 = 5983000. A write
      // by the other thread that reached the shared integers would change it.
      if (sum != static_cast<int64_t>(kRows * (kRows - 1) / 2 * 3) - static_cast<int64_t>(kRows) * 7) ++mismatches;
      const Frame stripped = strip_whitespace(frame, std::nullopt);
      if (stripped.column(0).at(1) != CellValue(std::string("Cell-x1"))) ++mismatches;
    }
  };
  auto writer = [&] {
    for (int round = 0; round < 20; ++round) {
      Column own = texts.clone();
      own.push_text("written");
      own.mutable_null_mask()[0] = true;
      Frame own_frame = frame;
      // Row 0 holds -7 in the shared column and gets 0 to 19 here, so a write that did not
      // separate the payload first would show in the readers' sums.
      own_frame.column_mut(1).mutable_values<int64_t>()[0] = round;
      own_frame.add_column(int_column("extra", kRows));
      if (own.size() != kRows + 1 || std::get<std::vector<std::string>>(own.data()).back() != "written") {
        ++mismatches;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) threads.emplace_back(reader);
  threads.emplace_back(writer);
  // The lambdas refer to locals of this test, so every thread must end before those go out of
  // scope. The checks below then read the columns with no other thread running.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(cells_of(texts), expected_texts);
  EXPECT_EQ(cells_of(numbers), expected_numbers);
}

}  // namespace
}  // namespace tulmo
