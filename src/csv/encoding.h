// Text encodings of input files and their transcoding to UTF-8, which is what the reader core reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "csv/compression.h"

namespace tulmo {

enum class TextEncoding {
  UTF8,      // "utf-8": read as it is (the default)
  UTF8_SIG,  // "utf-8-sig": UTF-8 whose leading byte-order mark is dropped
  LATIN1,    // "latin-1", "iso-8859-1": each byte is the code point of its value
  CP1252,    // "cp1252", "windows-1252": Latin-1 with printable characters in 80-9F
  UTF16,     // "utf-16": a byte-order mark tells the byte order (little-endian without one)
  UTF16LE,   // "utf-16-le"
  UTF16BE,   // "utf-16-be"
  UTF32,     // "utf-32": a byte-order mark tells the byte order (little-endian without one)
  UTF32LE,   // "utf-32-le"
  UTF32BE,   // "utf-32-be"
  AUTO,      // "auto": a byte-order mark decides; else UTF-8 when the text is valid UTF-8, else cp1252
};

// The encoding a word names: case is ignored and "_" reads as "-", with the common spellings
// ("utf8", "latin1", "windows-1252", "utf-16le"...). std::invalid_argument for any other word.
TextEncoding encoding_from_name(const std::string& word);
// The encoding's name in messages ("utf-8", "cp1252", "utf-16-le"...).
const char* encoding_name(TextEncoding encoding);

// What the first bytes of a text say: the encoding in effect and the length of the byte-order mark
// that opens the text (dropped, not transcoded). AUTO without a mark stays AUTO: the caller decides
// from the whole text. UTF-8 keeps its mark for the reader, which drops it from the header.
struct OpeningMark {
  TextEncoding encoding;
  std::size_t length = 0;
};
OpeningMark read_opening_mark(TextEncoding requested, const unsigned char* head, std::size_t n);

// Whether an encoding's text is UTF-8 as it stands (no transcoding needed).
inline bool is_utf8(TextEncoding encoding) {
  return encoding == TextEncoding::UTF8 || encoding == TextEncoding::UTF8_SIG;
}

// Transcodes text of one encoding (not UTF-8, not AUTO, not the generic UTF-16/32) to UTF-8 as a
// stream. A code unit that stands for no character (an unpaired surrogate, a value above U+10FFFF,
// one of cp1252's five unassigned bytes, a unit cut short at the end) becomes the byte FF, which is
// never UTF-8: the reader's encoding_errors rules then apply to it as to any invalid byte.
class Transcoder {
 public:
  explicit Transcoder(TextEncoding encoding);
  // Transcodes whole code units of `in` (advancing it) into out[0, room), room >= kMinRoom;
  // returns the bytes written. With `at_end`, a unit cut short by the end of `in` is consumed too.
  std::size_t transcode(InputWindow& in, char* out, std::size_t room, bool at_end) const;

  static constexpr std::size_t kMinRoom = 8;

 private:
  std::size_t single_byte(InputWindow& in, char* out, std::size_t room) const;
  std::size_t utf16(InputWindow& in, char* out, std::size_t room, bool at_end) const;
  std::size_t utf32(InputWindow& in, char* out, std::size_t room, bool at_end) const;

  TextEncoding encoding_;
  // Single-byte encodings: each byte's UTF-8 form, length in the last of the four bytes.
  unsigned char table_[256][4] = {};
};

// Checks UTF-8 a block at a time (a character may span blocks); true while the text seen is valid.
class Utf8Stream {
 public:
  // False once an invalid sequence was seen.
  bool feed(const char* data, std::size_t n);
  // Whether the text fed is valid UTF-8 as a whole (no character left open).
  bool finish() const { return valid_ && pending_size_ == 0; }

 private:
  bool valid_ = true;
  char pending_[4] = {};
  std::size_t pending_size_ = 0;
};

}  // namespace tulmo
