// Input beneath the record engine: compressed files decode to the plain text in every reader, bad
// compressed data fails naming its format, and compressed output reads back.
#include "csv/byte_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/reader_threads_check.h"
#include "csv/chunk_reader.h"
#include "csv/reader.h"
#include "csv/writer.h"
#include "test_files.h"
#include "test_frames.h"

namespace tulmo {
namespace {

using testing::runtime_error_of;
using testing::TempFiles;
using namespace std::string_literals;

// Compressed files need a build with the compression libraries.
class CompressedInput : public ::testing::Test {
 protected:
  // GTEST_SKIP here keeps the test body from running, so bodies under this fixture need no check
  // of their own. CompressedOutput is the same class under a second name and skips alike.
  void SetUp() override {
    if (!compression_available()) GTEST_SKIP() << "built without the compression libraries";
  }
};
using CompressedOutput = CompressedInput;

// NONE is left out because the loops over this list pack their text with compress().
const Compression kFormats[] = {Compression::GZIP, Compression::ZSTD, Compression::BZIP2, Compression::XZ};

// The sink appends each piece to `out` and returns true. finish() must follow compress() with the
// same sink, since a compressor may hold bytes back until the stream is closed. A failed call
// marks the test as failed, yet the bytes gathered so far are still returned.
std::string compress(Compression format, const std::string& text) {
  std::string out;
  auto compressor = Compressor::make(format);
  auto sink = [&](const char* bytes, std::size_t n) {
    out.append(bytes, n);
    return true;
  };
  EXPECT_TRUE(compressor->compress(text.data(), text.size(), sink));
  EXPECT_TRUE(compressor->finish(sink));
  return out;
}

// The text as two streams one after the other (gzip members, zstd frames...), which read as one.
std::string compress_in_two(Compression format, const std::string& text) {
  // The cut ignores line ends, so a record may begin in one stream and end in the next: 10 bytes
  // split into 3 and 7. Texts of fewer than three bytes put an empty stream first, and an empty
  // text gives two empty streams.
  return compress(format, text.substr(0, text.size() / 3)) + compress(format, text.substr(text.size() / 3));
}

// Everything a source gives, read a few bytes at a time so that every window edge is crossed.
std::string read_all(ByteSource& source, std::size_t step) {
  // A read of 0 bytes is taken as the end, so `step` must be above 0. Short reads are fine,
  // because only the `got` bytes are appended, never the rest of `piece`.
  std::string out, piece(step, '\0');
  for (std::size_t got; (got = source.read(piece.data(), step)) > 0;) out.append(piece.data(), got);
  return out;
}

// Row 3 reads `3,n8,0.750000,plain`. Each 97th row has a quoted note with a line break and doubled
// quotes, and each 50th ends in \r\n; row 0 has both. The header's line feed is at offset 18, so
// the first record starts at 19.
std::string long_text() {
  std::string text = "id,name,score,note\n";
  for (int i = 0; i < 4000; ++i) {
    text += std::to_string(i) + ",n" + std::to_string(i * 7 % 13) + "," + std::to_string(i * 0.25) + "," +
            (i % 97 == 0 ? "\"two\nlines, \"\"quoted\"\"\"" : "plain") + (i % 50 == 0 ? "\r\n" : "\n");
  }
  return text;
}

// `name` only labels failures; `config` goes with the text, since the case without a header needs
// its own.
struct TextCase {
  const char* name;
  std::string text;
  CsvConfig config;
};

// Two literals depend on their spelling. The byte-order mark is a literal of its own because
// `\xBF` followed directly by `1` would be read as one longer hex escape. The NUL case needs the
// `s` suffix, as a plain literal would end the string at the NUL.
std::vector<TextCase> text_cases() {
  CsvConfig no_header;
  no_header.has_header = false;
  return {
      {"long, quoted line breaks", long_text(), CsvConfig()},
      {"types that change late, bad rows", "a,b\n1,2\n3\n4,5,6\n7,x\n\n8,9.5\n", CsvConfig()},
      {"no header, a byte-order mark", "\xEF\xBB\xBF" "1,2\n3,4\n", no_header},
      {"an unterminated quote", "a,b\n1,2\n3,\"4\n5,6\n", CsvConfig()},
      {"a NUL byte", "a,b\n1,2\n3,\0\n"s, CsvConfig()},
      {"empty", "", CsvConfig()},
  };
}

// The plain file is the reference: values, bad rows and failures must come out the same from the
// packed one, so a case whose text cannot be read is still a useful case.
TEST_F(CompressedInput, EveryReaderGivesWhatThePlainTextGives) {
  TempFiles files;
  for (const TextCase& c : text_cases()) {
    const std::string plain = files.write(c.text);
    for (Compression format : kFormats) {
      const std::string packed = files.write(compress_in_two(format, c.text));
      SCOPED_TRACE(std::string(c.name) + " as " + compression_name(format));
      for (unsigned threads : {1u, 2u}) {
        EXPECT_EQ(fuzz::read_outcome(packed, c.config, threads, 64, "skip"),
                  fuzz::read_outcome(plain, c.config, threads, 64, "skip"));
        EXPECT_EQ(fuzz::chunked_outcome(packed, c.config, threads, 2, 3, "skip"),
                  fuzz::chunked_outcome(plain, c.config, threads, 2, 3, "skip"));
      }
      EXPECT_EQ(runtime_error_of([&] { CsvReader(c.config).scan_schema(packed, "warn"); }),
                runtime_error_of([&] { CsvReader(c.config).scan_schema(plain, "warn"); }));
      // The schemas are compared only when the plain text scans without an error; otherwise the
      // calls below would throw out of the test instead of comparing anything.
      if (runtime_error_of([&] { CsvReader(c.config).scan_schema(plain, "warn"); }).empty()) {
        EXPECT_EQ(CsvReader(c.config).scan_schema(packed, "warn"), CsvReader(c.config).scan_schema(plain, "warn"));
      }
    }
  }
}

// Both ways of opening are checked before load() and after it. The order matters, because load()
// turns an input that is not seekable into one that is.
TEST_F(CompressedInput, DecodesAcrossEveryWindowEdgeAndAtOffsets) {
  TempFiles files;
  const std::string text = long_text();
  for (Compression format : kFormats) {
    SCOPED_TRACE(compression_name(format));
    const std::string path = files.write(compress_in_two(format, text));
    for (bool read_ahead : {false, true}) {
      InputFile input(path, "utf-8", read_ahead);
      EXPECT_EQ(input.compression(), format);
      EXPECT_FALSE(input.seekable());
      for (std::size_t step : {1, 7, 4096, 1 << 20}) EXPECT_EQ(read_all(*input.open(), step), text);
      // Offsets count bytes of the decoded text, not of the file, and open() accepts one even
      // while seekable() is false.
      EXPECT_EQ(read_all(*input.open(1000), 333), text.substr(1000));
      // Offset 5 lies inside the header line, so the answer is 19, the byte after its line feed.
      EXPECT_EQ(next_line_start(input, 5), text.find('\n') + 1);
      input.load();
      EXPECT_TRUE(input.seekable());
      EXPECT_EQ(input.size(), text.size());
      EXPECT_EQ(read_all(*input.open(17), 5000), text.substr(17));
    }
  }
}

// A zstd frame of raw blocks whose header states the text's size (the writer's frames do not).
std::string zstd_frame_stating_size(const std::string& text) {
  std::string frame = "\x28\xB5\x2F\xFD\xE0"s;  // magic; one segment, an 8-byte size
  // The size is stored lowest byte first: 300000 is 0x493E0, which gives E0 93 04 and five zero
  // bytes.
  for (int k = 0; k < 8; ++k) frame += static_cast<char>(uint64_t{text.size()} >> (8 * k));
  // 128 KiB is the largest block the zstd format allows, so longer texts need several: 300000
  // bytes become 131072, 131072 and 37856.
  constexpr std::size_t kBlock = std::size_t{1} << 17;
  // `at == 0` lets an empty text through once, because a frame needs a last block even when that
  // block is empty.
  for (std::size_t at = 0; at == 0 || at < text.size(); at += kBlock) {
    const std::size_t size = std::min(kBlock, text.size() - at);
    // Bit 0 marks the last block, bits 1 and 2 are zero for raw, and the size starts at bit 3. A
    // last block of 37856 bytes gives 37856 * 8 + 1 = 302849.
    const uint32_t header = static_cast<uint32_t>(size << 3) | (at + size >= text.size() ? 1u : 0u);  // raw block
    for (int k = 0; k < 3; ++k) frame += static_cast<char>(header >> (8 * k));
    frame += text.substr(at, size);
  }
  return frame;
}

// A result of 0 means that no size is stated. This is a plain TEST, not a CompressedInput one, so
// the checks on literal bytes also run in builds without the compression libraries.
TEST(StatedTextSize, GzipTrailersAndZstdHeaders) {
  EXPECT_EQ(stated_text_size(Compression::GZIP, "", "\x10\x00\x00\x00"s, 8), 16u);
  // A gzip trailer keeps the text's size modulo 2^32. The same four bytes give 16 when the last
  // argument is 8, but with 20 the result is one wrap higher, 4294967312.
  EXPECT_EQ(stated_text_size(Compression::GZIP, "", "\x10\x00\x00\x00"s, 20), 16u + (uint64_t{1} << 32));
  // One byte is too short for the four-byte field, so nothing is stated; the bzip2 case below
  // gives 0 even with all four bytes there.
  EXPECT_EQ(stated_text_size(Compression::GZIP, "", "\x10"s, 8), 0u);
  EXPECT_EQ(stated_text_size(Compression::BZIP2, "BZh9", "\x10\x00\x00\x00"s, 8), 0u);
  if (!compression_available()) return;
  const std::string text(300000, 'x');
  // Only the first kStatedSizeHead bytes are passed, so the 300000 must come from the frame's
  // header and not from counting its blocks.
  EXPECT_EQ(stated_text_size(Compression::ZSTD, zstd_frame_stating_size(text).substr(0, kStatedSizeHead), "", 9), text.size());
  EXPECT_EQ(stated_text_size(Compression::ZSTD, compress(Compression::ZSTD, text).substr(0, kStatedSizeHead), "", 9), 0u);
}

TEST_F(CompressedInput, TextPreparedForThreadsReadsAtAnyOffsetWhileItDecodes) {
  TempFiles files;
  const std::string text = long_text();
  std::vector<std::pair<std::string, std::string>> packed;  // (name, bytes)
  for (Compression format : kFormats) packed.emplace_back(compression_name(format), compress_in_two(format, text));
  // The other entries are two streams each; this one is a single frame that gives its size up
  // front.
  packed.emplace_back("zstd stating its size", zstd_frame_stating_size(text));
  for (const auto& [name, bytes] : packed) {
    SCOPED_TRACE(name);
    const std::string path = files.write(bytes);
    InputFile input(path, "utf-8", true);
    input.prepare_for_threads();
    // After prepare_for_threads() only gzip and zstd inputs become seekable. The others must still
    // give the right outcome when read with two threads, but the offset checks below do not apply
    // to them.
    const bool splits = input.compression() == Compression::GZIP || input.compression() == Compression::ZSTD;
    EXPECT_EQ(input.seekable(), splits);
    EXPECT_EQ(fuzz::read_outcome(path, CsvConfig(), 2, 64, "skip"), fuzz::read_outcome(files.write(text), CsvConfig(), 1, 64, "skip"));
    if (!splits) continue;
    EXPECT_GT(input.size_hint(), 0u);
    // The first offset is near the end, so it asks for text that may not be decoded yet, and the
    // next goes back to the start. The last two, at the end and 9 bytes past it, must give
    // nothing; std::min is there because substr throws for a start beyond the size.
    for (std::size_t offset : {text.size() - 3, std::size_t{0}, std::size_t{1000}, text.size(), text.size() + 9}) {
      EXPECT_EQ(read_all(*input.open(offset), 333), text.substr(std::min(offset, text.size())));
    }
    EXPECT_EQ(next_line_start(input, 5), text.find('\n') + 1);
    // Earlier the hint only had to be above 0. Once size() has given the exact length, the hint
    // must equal it.
    EXPECT_EQ(input.size(), text.size());
    EXPECT_EQ(input.size_hint(), text.size());
  }
}

TEST_F(CompressedInput, FormatIsToldByMagicBytesNotByName) {
  TempFiles files;
  const std::string gz = files.path("plain.csv.gz");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // InputFile opens the path.
  std::ofstream(gz, std::ios::binary) << "a\n1\n";
  EXPECT_EQ(InputFile(gz).compression(), Compression::NONE);
  EXPECT_EQ(read_all(*InputFile(gz).open(), 2), "a\n1\n");
  const std::string named_plain = files.write(compress(Compression::ZSTD, "a\n1\n"));
  EXPECT_EQ(InputFile(named_plain).compression(), Compression::ZSTD);
  EXPECT_EQ(CsvReader(CsvConfig()).read(named_plain, "error").first.column(0).at(0), CellValue(int64_t{1}));
}

// Each file holds one stream, from compress() and not compress_in_two(), so a cut near the end
// always falls inside a stream and never between two.
TEST_F(CompressedInput, TruncatedOrCorruptDataFailsNamingTheFormat) {
  TempFiles files;
  const std::string text = long_text();
  for (Compression format : kFormats) {
    const std::string name = compression_name(format);
    SCOPED_TRACE(name);
    const std::string packed = compress(format, text);
    std::string corrupt = packed;
    // The 24 inverted bytes start at the middle, which leaves the magic bytes at the front whole;
    // the format is still recognised and can be named in the message.
    for (std::size_t i = packed.size() / 2; i < packed.size() / 2 + 24; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
    // Nine bytes are one more than gzip's 8-byte trailer, so for gzip the cut reaches into the
    // compressed data itself.
    const std::string truncated = files.write(packed.substr(0, packed.size() - 9));
    const std::string damaged = files.write(corrupt);
    for (unsigned threads : {1u, 2u}) {
      CsvConfig config;
      config.threads = threads;
      EXPECT_EQ(runtime_error_of([&] { CsvReader(config).read(truncated, "error"); }),
                name + " data is truncated in " + truncated + " (the file ends inside a compressed stream)");
      // rfind with position 0 tests for a prefix: it gives 0 only if the message starts this way.
      // What follows the parenthesis is left open.
      EXPECT_EQ(runtime_error_of([&] { CsvReader(config).read(damaged, "error"); }).rfind(name + " data is corrupt in " + damaged + " (", 0), 0u);
      EXPECT_EQ(fuzz::chunked_outcome(truncated, config, threads, 2, 1000000, "error"),
                "error: " + name + " data is truncated in " + truncated + " (the file ends inside a compressed stream)");
    }
  }
}

TEST_F(CompressedInput, ByteRangesPastTheFirstRecordAreRefused) {
  TempFiles files;
  const std::string path = files.write(compress(Compression::GZIP, "a,b\n1,2\n3,4\n"));
  // The braces matter: with parentheses this line would declare a function named `reader`.
  CsvReader reader{CsvConfig()};
  // A range that starts at 0 is allowed for compressed input, and its `stop` and `types` are what
  // read_range needs next.
  const RangeScan whole = reader.scan_range(path, 0, UINT64_MAX, "error");
  EXPECT_EQ(whole.rows, 2u);
  EXPECT_EQ(reader.read_range(path, 0, whole.stop, whole.types, 0, "error").first.num_rows(), 2u);
  // Offset 8 is exactly where the record `3,4` starts, so the refusal is due to the compression
  // and not to a bad position.
  EXPECT_EQ(runtime_error_of([&] { reader.scan_range(path, 8, UINT64_MAX, "error"); }),
            "Cannot read a byte range of " + path + ": its text is decoded as it is read (gzip); read the file whole");
}

// A stream of the bytes of a text, counting how often it is read from.
class TextStream : public ByteSource {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  std::size_t read(char* dst, std::size_t n) override {
    // Bounding by what is left keeps `position_` from passing the end. From then on each read
    // gives 0, which callers take as the end.
    const std::size_t take = std::min(n, text_.size() - position_);
    std::memcpy(dst, text_.data() + position_, take);
    position_ += take;
    return take;
  }

 private:
  std::string text_;
  // Moves forward only; nothing can set it back, so a second pass needs a new TextStream.
  std::size_t position_ = 0;
};

// Each call makes a new stream with its own copy of the bytes, which the tests need because a
// stream can be read only once. The name given here is what path() and error messages show.
InputStream stream_of(const std::string& bytes) { return InputStream{std::make_unique<TextStream>(bytes), "<stream>"}; }

// Right for ASCII only, where the high byte of each unit is zero: `a,` becomes 61 00 2C 00. The
// byte-order mark is left to the caller.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out;
}

// A file with the same bytes is the reference for encoding, compression and text. In the cp1252
// case the byte that cannot be UTF-8 comes after 100000 others, so the start of the input alone
// does not settle the encoding.
TEST(StreamInput, ReadsOnceWhatTheFileGives) {
  TempFiles files;
  const std::string text = long_text();
  struct Case {
    const char* name;
    std::string bytes;
    const char* encoding;
  };
  std::vector<Case> cases = {
      {"plain", text, "utf-8"},
      {"utf-8-sig", "\xEF\xBB\xBF" + text, "utf-8-sig"},
      {"utf-16 with its mark", "\xFF\xFE" + utf16le(text), "utf-16"},
      {"auto, cp1252", "a,b\n" + std::string(100000, 'x') + ",\xE9\n", "auto"},
      {"auto, the mark decides", "\xFF\xFE" + utf16le(text), "auto"},
  };
  // The text is encoded first and compressed second, so reading has to undo the compression before
  // it looks at the encoding.
  if (compression_available()) cases.push_back({"gzip, utf-16", compress(Compression::GZIP, "\xFF\xFE" + utf16le(text)), "utf-16"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files.write(c.bytes);
    for (bool read_ahead : {false, true}) {
      InputFile file(path, c.encoding, read_ahead);
      InputFile stream(stream_of(c.bytes), c.encoding, read_ahead);
      EXPECT_EQ(stream.path(), "<stream>");
      EXPECT_EQ(stream.encoding(), file.encoding());
      EXPECT_EQ(stream.compression(), file.compression());
      EXPECT_EQ(read_all(*stream.open(), 4093), read_all(*file.open(), 4093));
      // The stream was opened just above, so a second open() must fail if it is still read-once.
      // Inputs that report otherwise are not held to this.
      if (stream.read_once()) {
        EXPECT_EQ(runtime_error_of([&] { stream.open(); }), "Cannot read <stream> again: a stream is read once, front to back");
      }
    }
  }
}

// load() is called before the first open(), while the stream is still unread. After it the text
// can be opened repeatedly and at any offset, here at 17 and then from the start.
TEST(StreamInput, LoadedStreamsReadLikeFiles) {
  const std::string text = long_text();
  InputFile stream(stream_of(text));
  EXPECT_TRUE(stream.read_once());
  EXPECT_FALSE(stream.seekable());
  stream.load();
  EXPECT_FALSE(stream.read_once());
  EXPECT_TRUE(stream.seekable());
  EXPECT_EQ(read_all(*stream.open(17), 5000), text.substr(17));
  EXPECT_EQ(read_all(*stream.open(), 5000), text);
}

TEST(StreamInput, EveryReaderGivesWhatThePathGives) {
  TempFiles files;
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = files.write(c.text);
    for (unsigned threads : {1u, 2u}) {
      CsvConfig config = c.config;
      config.threads = threads;
      // Turns a failure into text, so that cases which cannot be read are compared by their
      // message. `read` must return std::string, or the two return statements would not agree on
      // one type.
      const auto outcome = [](auto&& read) {
        try {
          return read();
        } catch (const std::runtime_error& e) {
          return std::string("error: ") + e.what();
        }
      };
      // Taking `input` as auto and moving it on lets one body serve both a path and a stream. The
      // lambdas below do the same, and each comparison gets a new stream_of(), as the one before
      // is used up.
      const auto whole = [&](auto input) {
        return outcome([&] {
          auto [frame, bad_rows] = CsvReader(config).read(std::move(input), "skip", nullptr);
          return fuzz::describe(frame, {}, bad_rows);
        });
      };
      EXPECT_EQ(whole(stream_of(c.text)), whole(path));
      const auto schema = [&](auto input) {
        return outcome([&] {
          std::string out;
          for (const auto& [name, type] : CsvReader(config).scan_schema(std::move(input), "skip").first) {
            out += name + ":" + type + " ";
          }
          return out;
        });
      };
      EXPECT_EQ(schema(stream_of(c.text)), schema(path));
      // The `|` after each chunk makes the chunk borders part of the comparison: the same rows cut
      // in other places would not be equal.
      const auto chunks = [&](auto input) {
        return outcome([&] {
          std::string out;
          CsvChunkReader reader(config);
          reader.open(std::move(input));
          while (auto chunk = reader.next_chunk(3, "skip")) out += fuzz::describe(chunk->first, {}, chunk->second) + "|";
          return out;
        });
      };
      EXPECT_EQ(chunks(stream_of(c.text)), chunks(path));
    }
  }
}

TEST_F(CompressedOutput, WrittenFilesReadBackEqual) {
  TempFiles files;
  const std::string plain = files.write(long_text());
  const Frame frame = CsvReader(CsvConfig()).read(plain, "error").first;
  for (const char* word : {"gzip", "zstd", "bz2", "xz"}) {
    SCOPED_TRACE(word);
    CsvWriteConfig config;
    config.compression = word;
    // Blocks this small make the writer compress many pieces: 4000 rows at 7 each are 572 blocks,
    // the last with 3 rows.
    config.block_rows = 7;
    const std::string path = files.path(std::string("out.") + word);
    CsvWriter(config).write(frame, path);
    // Without this check, a writer that ignored `compression` would pass, since a plain file reads
    // back equal too.
    EXPECT_NE(InputFile(path).compression(), Compression::NONE);
    EXPECT_EQ(fuzz::read_outcome(path, CsvConfig(), 2, 64, "error"), fuzz::read_outcome(plain, CsvConfig(), 2, 64, "error"));
  }
  CsvWriteConfig unknown;
  unknown.compression = "lz4";
  // An unknown word fails in the constructor, before a path is given. The braces are needed, as
  // `CsvWriter(unknown);` would declare a new variable called `unknown`.
  testing::expect_message([&] { CsvWriter{unknown}; },
                          "Unknown compression 'lz4': expected one of none, gzip, zstd, bz2, xz");
}

}  // namespace
}  // namespace tulmo
