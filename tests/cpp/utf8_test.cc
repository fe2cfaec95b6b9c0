/*
 * Checks the validation of UTF-8, the repair of broken text under the different policies, the
 * ASCII test, and the removal of a leading byte order mark. A table pins the result for typical
 * kinds of malformed input. Two sweeps then go after errors that depend on position: one moves a
 * sequence through texts of many sizes, the other compares random texts with a slow, table-driven
 * model.
 */
#include "csv/utf8.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace tulmo {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string input;
  std::string replaced;  // under "replace"
  std::string dropped;   // under any other policy word
};

TEST(Utf8, ChecksEachOffendingByteOnItsOwn) {
  // Replacement works byte by byte, not once per broken sequence: the cut sequence in "x\xE2\x82"
  // gives two marks and the three bytes of an encoded surrogate give three.
  const std::vector<Utf8Case> cases = {
      {"empty", "", "", ""},
      {"ascii", "plain text", "plain text", "plain text"},
      {"well formed", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin-1", "caf\xE9", "caf" + kFffd, "caf"},
      {"overlong nul", "\xC0\x80", kFffd + kFffd, ""},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, ""},
      {"lone continuation", "a\x80z", "a" + kFffd + "z", "az"},
      {"cut at the end", "x\xE2\x82", "x" + kFffd + kFffd, "x"},
      {"invalid after long ascii run", std::string(40, 'a') + "\xFF", std::string(40, 'a') + kFffd,
       std::string(40, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_utf8(c.input, "replace"), c.replaced) << c.name;
    EXPECT_EQ(validate_utf8(c.input, "ignore"), c.dropped) << c.name;
    // A case is well formed exactly when "replace" leaves it as it was, so the table needs no
    // separate flag.
    const bool valid = c.replaced == c.input;
    EXPECT_EQ(is_valid_utf8(c.input), valid) << c.name;
    std::string message = testing::runtime_error_of([&] { validate_utf8(c.input, "strict"); });
    EXPECT_EQ(message, valid ? "" : "Invalid UTF-8 sequence encountered") << c.name;
  }
}

// Texts are checked a block of 16 bytes at a time, the tail as the text's last 16 bytes: a
// sequence, or a broken one, at every position of texts around those sizes.
TEST(Utf8, FindsSequencesAtEveryPositionAroundBlockEdges) {
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},     {"\xE2\x82", false},     {"\x80", false}};
  // The size counts only the filler letters, so texts reach 44 bytes with the longest piece. When
  // at equals size the piece comes last and a cut sequence runs into the end of the text;
  // otherwise it meets a "b".
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const auto& [piece, well_formed] : pieces) {
        const std::string text = std::string(at, 'a') + piece + std::string(size - at, 'b');
        EXPECT_EQ(is_valid_utf8(text), well_formed) << "piece at " << at << " of " << text.size() << " bytes";
        EXPECT_FALSE(is_ascii(text)) << "piece at " << at << " of " << text.size() << " bytes";
      }
    }
  }
}

// UTF-8 as the standard's table of well-formed byte sequences defines it, one sequence at a time.
bool well_formed_by_table(const std::string& text) {
  struct Row {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    int length;
  };
  // The second byte has a narrower range after E0 and F0 to shut out overlong forms, after ED to
  // shut out surrogates, and after F4 to stay within U+10FFFF. C0, C1 and F5 to FF are in no row,
  // so they can never lead a sequence.
  const Row rows[] = {{0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
                      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
                      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4}};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Row* row = nullptr;
    for (const Row& r : rows) {
      if (p[i] >= r.lead_lo && p[i] <= r.lead_hi) row = &r;
    }
    // The length is checked first, so the reads of later bytes below stay inside the text.
    if (!row || i + row->length > text.size()) return false;
    if (row->length > 1 && (p[i + 1] < row->second_lo || p[i + 1] > row->second_hi)) return false;
    for (int k = 2; k < row->length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += row->length;
  }
  return true;
}

// Texts of bytes drawn from the edges of every range in the table, at lengths around the block size.
TEST(Utf8, AgreesWithTheStandardsTableOnRandomTexts) {
  const unsigned char edges[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3,
                                 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  uint32_t state = 12345;
  const auto next = [&] { return state = state * 1103515245u + 12345u, state >> 8; };
  int well_formed = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string text(next() % 50, 'a');
    // Mostly continuation bytes after leads, so that many texts are well formed.
    for (char& c : text) c = static_cast<char>(next() % 3 == 0 ? 0x80 + next() % 0x40 : edges[next() % sizeof edges]);
    const bool expected = well_formed_by_table(text);
    well_formed += expected;
    ASSERT_EQ(is_valid_utf8(text), expected) << ::testing::PrintToString(text);
    // Replacing a bad byte puts three bytes in its place, so an unchanged text means that nothing
    // was found wrong.
    ASSERT_EQ(validate_utf8(text, "replace") == text, expected) << ::testing::PrintToString(text);
  }
  // Keeps the comparison meaningful: if nearly all random texts were malformed, a validator that
  // refused too much could go unnoticed.
  EXPECT_GT(well_formed, 1000);
}

TEST(Utf8, StripsOnlyALeadingMark) {
  std::string record = "\xEF\xBB\xBFid,x";
  strip_utf8_bom(record);
  EXPECT_EQ(record, "id,x");
  std::string inner = "a\xEF\xBB\xBF";
  strip_utf8_bom(inner);
  EXPECT_EQ(inner, "a\xEF\xBB\xBF");
  // Only the first two of the mark's three bytes are there, so nothing may be removed.
  std::string short_record = "\xEF\xBB";
  strip_utf8_bom(short_record);
  EXPECT_EQ(short_record, "\xEF\xBB");
}

}  // namespace
}  // namespace tulmo
