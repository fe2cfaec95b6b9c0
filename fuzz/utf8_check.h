// UTF-8 checking against a byte-by-byte model of the table of well-formed sequences, under the
// three policies, and byte-order-mark removal.
#pragma once

#include "csv/utf8.h"
#include "fuzz_support.h"

namespace tulmo::fuzz {

namespace model {

// Length of the well-formed sequence at text[i], or 0 when the byte begins none.
inline std::size_t well_formed_length(std::string_view text, std::size_t i) {
  // Bounds are inclusive. Only the second byte has a range of its own; bytes after it are tested
  // against 80..BF in the loop below.
  struct Row {
    unsigned char first_lo, first_hi, second_lo, second_hi;
    std::size_t length;
  };
  // The narrowed second bytes do the real work: A0 after E0 and 90 after F0 keep out overlong
  // forms, 9F after ED keeps out surrogates, 8F after F4 keeps out code points above 10FFFF. C0,
  // C1 and F5 to FF have no row, so they begin nothing.
  static constexpr Row kTable[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  // Unchecked access: byte(0) relies on i < text.size(), and higher k on the length test below
  // having passed.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  for (const Row& row : kTable) {
    if (byte(0) < row.first_lo || byte(0) > row.first_hi) continue;
    // First-byte ranges don't overlap, so once a row matches, a failure is final and no later row
    // need be tried.
    if (text.size() - i < row.length) return 0;
    if (row.length >= 2 && (byte(1) < row.second_lo || byte(1) > row.second_hi)) return 0;
    for (std::size_t k = 2; k < row.length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

// The repaired text, or nullopt where the strict policy fails.
inline std::optional<std::string> validate(std::string_view text, Utf8Policy policy) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A bad sequence costs one byte at a time, not its whole length. E2 82 41 fails at 41, so
    // REPLACE emits one mark for E2, then one for 82, and copies 41.
    if (std::size_t length = well_formed_length(text, i)) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    if (policy == Utf8Policy::STRICT) return std::nullopt;
    if (policy == Utf8Policy::REPLACE) out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

}  // namespace model

inline void check_utf8_text(std::string_view text) {
  const std::optional<std::string> strict = model::validate(text, Utf8Policy::STRICT);
  FUZZ_EXPECT(is_valid_utf8(text) == strict.has_value(), "is_valid_utf8 wrong for " + escaped(text));
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  FUZZ_EXPECT(is_ascii(text) == ascii, "is_ascii wrong for " + escaped(text));

  static const std::pair<Utf8Policy, const char*> kPolicies[] = {
      {Utf8Policy::STRICT, "strict"}, {Utf8Policy::REPLACE, "replace"}, {Utf8Policy::DROP, "surrogateescape"}};
  for (const auto& [policy, name] : kPolicies) {
    FUZZ_EXPECT(utf8_policy_from_name(name) == policy, std::string("policy of ") + name);
    const std::optional<std::string> expected = model::validate(text, policy);
    // Filled beforehand so that old buffer contents leaking into a result would show up as a
    // mismatch.
    std::string repaired = "stale";
    std::optional<std::string> checked, validated;
    std::string failure;
    try {
      checked = std::string(check_utf8(text, policy, repaired));
      validated = validate_utf8(text, name);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    // The init capture is needed because C++17 lambdas can't capture a structured binding
    // directly.
    auto context = [&, name = name] { return std::string(" under ") + name + " for " + escaped(text); };
    if (!expected) {
      FUZZ_EXPECT(failure == "Invalid UTF-8 sequence encountered", "no strict failure" + context());
      continue;
    }
    // A throw leaves the optionals empty, so this test comes before they are dereferenced.
    FUZZ_EXPECT(failure.empty(), "unexpected failure '" + failure + "'" + context());
    FUZZ_EXPECT(*checked == *expected, "check_utf8 gives " + escaped(*checked) + context());
    FUZZ_EXPECT(*validated == *expected, "validate_utf8 gives " + escaped(*validated) + context());
  }

  // substr clamps its count, so texts shorter than three bytes simply compare unequal.
  const bool mark = text.substr(0, 3) == "\xEF\xBB\xBF";
  const std::string_view unmarked = mark ? text.substr(3) : text;
  FUZZ_EXPECT(strip_utf8_bom(text) == unmarked, "strip_utf8_bom (view) wrong for " + escaped(text));
  std::string owned(text);
  strip_utf8_bom(owned);
  FUZZ_EXPECT(owned == unmarked, "strip_utf8_bom (string) wrong for " + escaped(text));
}

// Input: the text; checked whole and from every offset up to 16, so word-at-a-time scans meet
// every alignment.
inline void check_utf8_input(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The bound includes offset == size, so short inputs also test the empty text; offsets inside a
  // character make texts that start with continuation bytes.
  for (std::size_t offset = 0; offset <= 16 && offset <= text.size(); ++offset) check_utf8_text(text.substr(offset));
}

}  // namespace tulmo::fuzz
