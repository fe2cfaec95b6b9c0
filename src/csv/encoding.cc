/*
 * Maps encoding names to TextEncoding values, settles the byte order from the mark that opens the
 * data, rewrites other encodings as UTF-8 and checks UTF-8 block by block. The opening mark has to
 * be read before a Transcoder is used, because transcode refuses UTF16, UTF32 and AUTO, which
 * leave the layout of the bytes open. Transcoding keeps no state between calls: it advances the
 * input window past what it used, and bytes left over must be offered again. Utf8Stream instead
 * carries an unfinished character itself. Input that stands for no character becomes the byte FF,
 * which no UTF-8 check accepts.
 */
#include "csv/encoding.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "csv/utf8.h"

namespace tulmo {

namespace {

// One accepted spelling. encoding_from_name compares its normalised key with these, so a new word
// must be in lower case and use "-" instead of "_", or it can never match.
struct EncodingWord {
  const char* word;
  TextEncoding encoding;
};

// Spellings after lower-casing and reading "_" as "-".
constexpr EncodingWord kEncodingWords[] = {
    {"utf-8", TextEncoding::UTF8},         {"utf8", TextEncoding::UTF8},
    {"utf-8-sig", TextEncoding::UTF8_SIG}, {"utf8-sig", TextEncoding::UTF8_SIG},
    {"latin-1", TextEncoding::LATIN1},     {"latin1", TextEncoding::LATIN1},
    {"iso-8859-1", TextEncoding::LATIN1},  {"iso8859-1", TextEncoding::LATIN1},
    {"l1", TextEncoding::LATIN1},          {"cp1252", TextEncoding::CP1252},
    {"windows-1252", TextEncoding::CP1252}, {"utf-16", TextEncoding::UTF16},
    {"utf16", TextEncoding::UTF16},        {"utf-16-le", TextEncoding::UTF16LE},
    {"utf-16le", TextEncoding::UTF16LE},   {"utf-16-be", TextEncoding::UTF16BE},
    {"utf-16be", TextEncoding::UTF16BE},   {"utf-32", TextEncoding::UTF32},
    {"utf32", TextEncoding::UTF32},        {"utf-32-le", TextEncoding::UTF32LE},
    {"utf-32le", TextEncoding::UTF32LE},   {"utf-32-be", TextEncoding::UTF32BE},
    {"utf-32be", TextEncoding::UTF32BE},   {"auto", TextEncoding::AUTO},
};

// The byte FF: never part of UTF-8, it marks a code unit that stands for no character.
constexpr unsigned char kInvalid = 0xFF;

// cp1252's characters for 80-9F; 0 where the byte is unassigned.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes the UTF-8 form of a code point (or the invalid mark for none); returns the end.
char* put_code_point(char* out, uint32_t cp) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  // Writes up to four bytes without a bounds check, so callers make sure of the room first. For
  // example, U+20AC takes the three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    *o++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
    *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    *o++ = kInvalid;
  } else if (cp < 0x10000) {
    *o++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
    *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = kInvalid;
  }
  return reinterpret_cast<char*>(o);
}

// Meaningful only for the encodings that name their byte order; plain UTF16 and UTF32 would come
// out as big-endian.
bool little_endian(TextEncoding encoding) {
  return encoding == TextEncoding::UTF16LE || encoding == TextEncoding::UTF32LE;
}

// Assembles the value byte by byte, so neither the alignment of p nor the machine's byte order
// matters: 41 00 is 0x0041 as little-endian and 0x4100 as big-endian.
uint32_t unit16(const unsigned char* p, bool little) {
  return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : uint32_t(p[1]) | uint32_t(p[0]) << 8;
}

// The bytes are widened to uint32_t before shifting, since a promoted int shifted by 24 could run
// into its sign bit.
uint32_t unit32(const unsigned char* p, bool little) {
  return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// Length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
  // Continuation bytes 80-BF, the overlong leads C0 and C1, and F5-FF, which would pass U+10FFFF,
  // give 0. Limits on the second byte, such as E0 needing at least A0, are not tested here.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

TextEncoding encoding_from_name(const std::string& word) {
  std::string key = word;
  // Only ASCII letters are folded, independent of the locale: "UTF_16_LE" becomes "utf-16-le".
  // Spaces are kept and so fail to match; the error below quotes the word as given.
  for (char& c : key) c = c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const EncodingWord& entry : kEncodingWords) {
    if (key == entry.word) return entry.encoding;
  }
  throw std::invalid_argument("Unknown encoding '" + word +
                              "': expected one of utf-8, utf-8-sig, latin-1, iso-8859-1, cp1252, utf-16, "
                              "utf-16-le, utf-16-be, utf-32, utf-32-le, utf-32-be, auto");
}

const char* encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::UTF8: return "utf-8";
    case TextEncoding::UTF8_SIG: return "utf-8-sig";
    case TextEncoding::LATIN1: return "latin-1";
    case TextEncoding::CP1252: return "cp1252";
    case TextEncoding::UTF16: return "utf-16";
    case TextEncoding::UTF16LE: return "utf-16-le";
    case TextEncoding::UTF16BE: return "utf-16-be";
    case TextEncoding::UTF32: return "utf-32";
    case TextEncoding::UTF32LE: return "utf-32-le";
    case TextEncoding::UTF32BE: return "utf-32-be";
    case TextEncoding::AUTO: return "auto";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "?";
}

OpeningMark read_opening_mark(TextEncoding requested, const unsigned char* head, std::size_t n) {
  // The size is explicit because the UTF-32 marks contain zero bytes, which would end a C string.
  // A head shorter than the mark does not match.
  auto starts = [&](const char* mark, std::size_t size) { return n >= size && std::memcmp(head, mark, size) == 0; };
  const bool any = requested == TextEncoding::AUTO;
  // UTF-32's little-endian mark begins with UTF-16's: look for the longer one first.
  if ((any || requested == TextEncoding::UTF32) && starts("\xFF\xFE\x00\x00", 4)) return {TextEncoding::UTF32LE, 4};
  if ((any || requested == TextEncoding::UTF32) && starts("\x00\x00\xFE\xFF", 4)) return {TextEncoding::UTF32BE, 4};
  if ((any || requested == TextEncoding::UTF16) && starts("\xFF\xFE", 2)) return {TextEncoding::UTF16LE, 2};
  if ((any || requested == TextEncoding::UTF16) && starts("\xFE\xFF", 2)) return {TextEncoding::UTF16BE, 2};
  if ((any || requested == TextEncoding::UTF8_SIG) && starts("\xEF\xBB\xBF", 3)) return {TextEncoding::UTF8_SIG, 3};
  // Without a mark, plain UTF-16 and UTF-32 are taken as little-endian, with no bytes to skip.
  if (requested == TextEncoding::UTF16) return {TextEncoding::UTF16LE, 0};
  if (requested == TextEncoding::UTF32) return {TextEncoding::UTF32LE, 0};
  // An encoding with a fixed byte order, or plain UTF-8, skips nothing even if a mark is there.
  // AUTO comes back as AUTO when no mark was found, leaving the choice to the caller.
  return {requested, 0};
}

Transcoder::Transcoder(TextEncoding encoding) : encoding_(encoding) {
  if (encoding != TextEncoding::LATIN1 && encoding != TextEncoding::CP1252) return;
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t cp = b;
    // Unassigned cp1252 bytes are given a surrogate, which put_code_point turns into the invalid
    // mark. Latin-1 needs no such case, since its bytes equal their code points.
    if (encoding == TextEncoding::CP1252 && b >= 0x80 && b < 0xA0) cp = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : 0xD800;
    char* begin = reinterpret_cast<char*>(table_[b]);
    // Slot 3 holds the length of the form in slots 0-2. Three bytes suffice because no code point
    // here reaches 0x10000: E9 is stored as C3 A9 with length 2.
    table_[b][3] = static_cast<unsigned char>(put_code_point(begin, cp) - begin);
  }
}

std::size_t Transcoder::transcode(InputWindow& in, char* out, std::size_t room, bool at_end) const {
  switch (encoding_) {
    case TextEncoding::LATIN1:
    case TextEncoding::CP1252: return single_byte(in, out, room);
    case TextEncoding::UTF16LE:
    case TextEncoding::UTF16BE: return utf16(in, out, room, at_end);
    case TextEncoding::UTF32LE:
    case TextEncoding::UTF32BE: return utf32(in, out, room, at_end);
    default: break;
  }
  throw std::logic_error(std::string("no transcoder for ") + encoding_name(encoding_));
}

// ASCII runs are copied eight bytes at a time; other bytes go through the table.
std::size_t Transcoder::single_byte(InputWindow& in, char* out, std::size_t room) const {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data);
  const auto* end = p + in.size;
  char* o = out;
  char* const o_end = out + room;
  // Three bytes of room are required even for a short form, because the copy below always writes
  // three. With less room nothing is consumed.
  while (p < end && o_end - o >= 3) {
    if (end - p >= 8 && o_end - o >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII; one such byte sends just the next
      // byte through the table before the run is tried again.
      if ((word & 0x8080808080808080ull) == 0) {
        std::memcpy(o, p, 8);
        p += 8;
        o += 8;
        continue;
      }
    }
    const unsigned char* form = table_[*p++];
    std::memcpy(o, form, 3);
    o += form[3];
  }
  // The size must be updated before the pointer, since the subtraction needs the old in.data.
  in.size -= static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(in.data));
  in.data = reinterpret_cast<const char*>(p);
  return static_cast<std::size_t>(o - out);
}

std::size_t Transcoder::utf16(InputWindow& in, char* out, std::size_t room, bool at_end) const {
  const bool little = little_endian(encoding_);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data);
  const auto* end = p + in.size;
  char* o = out;
  char* const o_end = out + room;
  while (end - p >= 2 && o_end - o >= 4) {
    uint32_t unit = unit16(p, little);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end - p < 4 && !at_end) break;  // the pair's second half is still to come
      // At the end of the data a missing second half reads as 0, which is no low surrogate, so the
      // first half falls through to the invalid mark.
      const uint32_t low = end - p >= 4 ? unit16(p + 2, little) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        o = put_code_point(o, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        p += 4;
        continue;
      }
    }
    // Only this unit is consumed, so whatever follows a lone surrogate is still decoded: D83D 0041
    // gives FF and then "A".
    o = put_code_point(o, unit);  // a lone surrogate becomes the invalid mark
    p += 2;
  }
  // A single byte left at the end is half a unit and becomes one invalid mark. Before the end it
  // stays in the window for the next call.
  if (at_end && p < end && end - p < 2 && o_end - o >= 1) {
    *o++ = static_cast<char>(kInvalid);
    p = end;
  }
  in.size -= static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(in.data));
  in.data = reinterpret_cast<const char*>(p);
  return static_cast<std::size_t>(o - out);
}

std::size_t Transcoder::utf32(InputWindow& in, char* out, std::size_t room, bool at_end) const {
  const bool little = little_endian(encoding_);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data);
  const auto* end = p + in.size;
  char* o = out;
  char* const o_end = out + room;
  while (end - p >= 4 && o_end - o >= 4) {
    o = put_code_point(o, unit32(p, little));
    p += 4;
  }
  // One to three bytes left at the end become a single mark together, not one each.
  if (at_end && p < end && end - p < 4 && o_end - o >= 1) {
    *o++ = static_cast<char>(kInvalid);
    p = end;
  }
  in.size -= static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(in.data));
  in.data = reinterpret_cast<const char*>(p);
  return static_cast<std::size_t>(o - out);
}

bool Utf8Stream::feed(const char* data, std::size_t n) {
  // A failure is final: later blocks are refused without being looked at.
  if (!valid_) return false;
  std::size_t start = 0;
  if (pending_size_ > 0) {
    const std::size_t need = sequence_length(static_cast<unsigned char>(pending_[0]));
    // Takes just the bytes the held character lacks. A block too short to complete it is absorbed
    // whole, and the verdict waits for a later call.
    const std::size_t take = std::min(need - pending_size_, n);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    if (pending_size_ < need) return true;
    valid_ = is_valid_utf8(std::string_view(pending_, need));
    pending_size_ = 0;
    start = take;
  }
  // A character cut by the end of the block waits for the next block.
  std::size_t stop = n;
  // Looks back for the last lead byte, without touching bytes already given to the held character.
  // Three steps are enough, as a cut character has at most three of its four bytes. A block ending
  // in E2 82 finds E2 at k = 2, needs 3, and holds both bytes back. A byte that cannot lead has
  // length 0, stays in the block and fails the check below.
  for (std::size_t k = 1; k <= 3 && k <= n - start; ++k) {
    const auto byte = static_cast<unsigned char>(data[n - k]);
    if ((byte & 0xC0) == 0x80) continue;
    if (sequence_length(byte) > k) stop = n - k;
    break;
  }
  valid_ = valid_ && is_valid_utf8(std::string_view(data + start, stop - start));
  pending_size_ = n - stop;
  std::memcpy(pending_, data + stop, pending_size_);
  return valid_;
}

}  // namespace tulmo
