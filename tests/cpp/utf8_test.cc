#include "csv/utf8.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace tulmo {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string input;
  std::string replaced;  // under "replace"
  std::string dropped;   // under any other policy word
};

TEST(Utf8, ChecksEachOffendingByteOnItsOwn) {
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

TEST(Utf8, StripsOnlyALeadingMark) {
  std::string record = "\xEF\xBB\xBFid,x";
  strip_utf8_bom(record);
  EXPECT_EQ(record, "id,x");
  std::string inner = "a\xEF\xBB\xBF";
  strip_utf8_bom(inner);
  EXPECT_EQ(inner, "a\xEF\xBB\xBF");
  std::string short_record = "\xEF\xBB";
  strip_utf8_bom(short_record);
  EXPECT_EQ(short_record, "\xEF\xBB");
}

}  // namespace
}  // namespace tulmo
