// Input bytes beneath the record engine: a file read in place, decompressed, transcoded to UTF-8,
// or held in memory. The record engine reads every input through ByteSource; InputFile says what
// a path holds and opens it as often as a read needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/parallel.h"
#include "csv/compression.h"
#include "csv/encoding.h"

namespace tulmo {

// A stream of bytes, read front to back by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n (> 0) bytes into dst; returns how many, 0 only at the end of the input.
  // Throws std::runtime_error when the input cannot be read or decoded.
  virtual std::size_t read(char* dst, std::size_t n) = 0;
  // Bytes still to come: exact for a plain file or memory, an estimate for a decoded stream,
  // 0 when nothing can be told.
  virtual uint64_t remaining_hint() const { return 0; }
  // Passes over n bytes (fewer at the end of the input); returns how many.
  virtual uint64_t skip(uint64_t n);
};

// Input that is no file a path names: bytes read once, front to back (a Python file object, say),
// and the name that stands for them in messages.
struct InputStream {
  std::unique_ptr<ByteSource> bytes;
  std::string name;
};

// The bytes of a std::istream (which stays the caller's); a failed read ends the input.
class StreamByteSource : public ByteSource {
 public:
  explicit StreamByteSource(std::istream& stream) : stream_(stream) {}
  std::size_t read(char* dst, std::size_t n) override;

 private:
  std::istream& stream_;
};

class FileByteSource;
class DecodedText;

// An input file as the readers see it: the path, its compression (told by its magic bytes, not its
// name) and the encoding its text is decoded from. open() may be called from several threads.
class InputFile {
 public:
  // Throws std::runtime_error "Cannot open file: " + path (also for a directory), and
  // std::invalid_argument for an unknown encoding word. `read_ahead`: decoding of compressed or
  // transcoded input runs on a thread of its own, ahead of the reader, through a bounded queue.
  explicit InputFile(const std::string& path, const std::string& encoding = "utf-8", bool read_ahead = false);
  // A stream, read once: it is never opened again, so open() gives its text once, from offset 0,
  // and "auto" without a byte-order mark holds the whole text in memory (it decides from all of it).
  // path() is the stream's name.
  InputFile(InputStream stream, const std::string& encoding = "utf-8", bool read_ahead = false);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  Compression compression() const { return compression_; }
  TextEncoding encoding() const { return encoding_; }
  // Whether open() at an offset is cheap (plain UTF-8 text on disk, or text decoded into memory,
  // perhaps still being decoded), so that a read may split the file into ranges read on several threads.
  bool seekable() const;
  // Whether the input is a stream whose text can be read only once, until it is loaded.
  bool read_once() const { return stream_ && !text_; }
  // The text's size in bytes where known: plain UTF-8 text on disk, or text decoded into memory
  // whole. 0 otherwise.
  uint64_t size() const;
  // size(), or an estimate while text is decoded into memory (0: none).
  uint64_t size_hint() const;

  // The decoded text from `offset` on (an offset into the decoded text). Input that is not
  // seekable is decoded from its start and the bytes before the offset are passed over.
  // The first open at offset 0 reads on from the bytes already taken to tell the format, so
  // that a pipe is read once. A stream opened again (or at another offset) before it is loaded
  // throws std::runtime_error.
  std::unique_ptr<ByteSource> open(uint64_t offset = 0) const;
  // Decodes the whole input into memory once; later opens read that memory and are seekable.
  // `poll`, when given, is called between blocks; what it throws ends the load.
  void load(const std::function<void()>& poll = {});
  // Makes the decoded text of a regular file seekable for a read on several threads, where that
  // pays. UTF-8 text whose stream decodes fast (zstd; gzip where this build decodes its streams
  // fast) and whose compressed data states its size is decoded into memory on a thread of its own
  // while the read goes on: opens wait for the bytes they need, and the read splits the text by
  // the stated size. Other quick decodings (transcodings, the rest of zstd and gzip) are loaded
  // first. bzip2 and xz decode too slowly for either to pay and stay streams. `poll` as for load().
  void prepare_for_threads(const std::function<void()>& poll = {});

 private:
  bool is_plain() const;  // UTF-8 text stored as it is
  std::unique_ptr<ByteSource> open_decoded(std::unique_ptr<ByteSource> raw) const;
  // The text of `raw` (`decoded`: decompressed already), past its mark and transcoded to UTF-8.
  std::unique_ptr<ByteSource> open_text(std::unique_ptr<ByteSource> raw, bool decoded) const;
  // Decodes the text into text_ on decoder_; `expected_size` is its estimated size.
  void decode_in_background(uint64_t expected_size);
  // Reads the opening mark off the decoded text of `raw` (all of the text for "auto" without one).
  void read_mark(std::unique_ptr<ByteSource> raw);
  // The raw bytes from their start: the ones that told the format at first, else the file anew.
  std::unique_ptr<ByteSource> open_raw(uint64_t offset, bool& decoded) const;

  std::string path_;
  bool stream_ = false;  // the input is a stream, read once
  Compression compression_ = Compression::NONE;
  TextEncoding encoding_;
  bool read_ahead_;
  uint64_t file_size_ = 0;  // bytes on disk (0 when the path is not a regular file)
  std::size_t mark_length_ = 0;  // the byte-order mark opening the text, passed over
  mutable std::mutex first_lock_;
  // The bytes that told the format (and for a stream the mark), until opened; `first_decoded_`:
  // they are decompressed already.
  mutable std::unique_ptr<ByteSource> first_;
  bool first_decoded_ = false;
  std::shared_ptr<DecodedText> text_;  // the decoded text in memory, once loaded or being decoded
  std::thread decoder_;  // decoding text_ in the background, if it is
};

// The offset just past the first line break at or after `offset` of the input's text (a "\r\n"
// pair counts as one), or the text's end. Quoting is not considered.
uint64_t next_line_start(const InputFile& input, uint64_t offset, const InterruptPoll& poll = {});

}  // namespace tulmo
