// Compressed files: the four formats recognised by their magic bytes, streaming decompression for
// the readers and streaming compression for the writer (zlib, libzstd, libbz2, liblzma).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tulmo {

enum class Compression {
  NONE,   // plain bytes
  GZIP,   // gzip members (1F 8B), as zlib writes them
  ZSTD,   // Zstandard frames (28 B5 2F FD)
  BZIP2,  // bzip2 streams ("BZh" and a block size digit)
  XZ,     // xz streams (FD "7zXZ" 00)
};

// Whether this build links the compression libraries (builds for other machines may leave them out).
bool compression_available();

// The format whose magic bytes begin `head` (of n bytes), or NONE.
Compression compression_from_magic(const unsigned char* head, std::size_t n);
// "none", "gzip", "zstd", "bz2", "xz"; std::invalid_argument naming the valid words otherwise.
Compression compression_from_name(const std::string& word);
// "gzip", "zstd", "bzip2", "xz" (and "none"): the format's name in messages.
const char* compression_name(Compression compression);

// Bytes in one block that grows without filling its new room: large blocks come from the memory
// pool (pages kept from earlier reads are reused), growing moves their pages instead of copying
// them, and no fresh page is touched before it is written.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // New bytes are left unwritten. Throws std::bad_alloc.
  void resize(std::size_t size);

 private:
  void reallocate(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Whether gzip streams decode about as fast as whole members do (this build decodes them with ISA-L).
bool gzip_streams_fast();

// The size of the text that compressed data states, where its format states one: a gzip member
// states its size modulo 2^32 in its last 4 bytes, a zstd frame may state its size in its header.
// Only the last gzip member (`tail`: the data's last bytes) and the first zstd frame (`head`: its
// first bytes) are looked at, so for data of several the size is an estimate. A gzip size is taken
// as the smallest with the stated remainder that is at least `data_size`. 0 when nothing is stated.
uint64_t stated_text_size(Compression compression, std::string_view head, std::string_view tail, uint64_t data_size);
// Bytes stated_text_size looks at, at the start and at the end of the data.
constexpr std::size_t kStatedSizeHead = 18;
constexpr std::size_t kStatedSizeTail = 4;

// Decompresses gzip members held whole in memory, in one step per member (libdeflate, several
// times zlib's speed). False when the data is not sound: the streaming decompressor then tells why.
bool gunzip_whole(const char* packed, std::size_t n, ByteBuffer& text);

// A window of bytes a codec reads from and advances.
struct InputWindow {
  const char* data;
  std::size_t size;
};

// Decompresses one format as a stream; concatenated members or frames read as one stream.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Decompresses bytes of `in` (which it advances) into out[0, room); returns the bytes written.
  // Throws std::runtime_error on corrupt data, with the format's name and the codec's reason.
  virtual std::size_t decompress(InputWindow& in, char* out, std::size_t room) = 0;
  // Whether the last stream, member or frame ended: input that ends elsewhere is truncated.
  virtual bool at_stream_end() const = 0;

  // A decompressor of the format (not NONE); `path` names the file in its messages.
  static std::unique_ptr<Decompressor> make(Compression compression, const std::string& path);
};

// Compresses as a stream into one member or frame.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses `in` whole; calls sink(bytes, n) for each piece of output (false stops: returns false).
  template <typename Sink>
  bool compress(const char* in, std::size_t n, Sink&& sink) {
    return run(in, n, /*finish=*/false, sink);
  }
  // Ends the stream, giving its last bytes to the sink.
  template <typename Sink>
  bool finish(Sink&& sink) {
    return run(nullptr, 0, /*finish=*/true, sink);
  }

  // A compressor of the format (not NONE) at its library's default level.
  static std::unique_ptr<Compressor> make(Compression compression);

 protected:
  static constexpr std::size_t kOutputBlock = 1 << 16;
  // One codec step: consumes from in, writes up to room bytes to out; `done` once finishing is complete.
  virtual void step(InputWindow& in, char* out, std::size_t& produced, std::size_t room, bool finish,
                    bool& done) = 0;

 private:
  template <typename Sink>
  bool run(const char* in, std::size_t n, bool finish, Sink& sink) {
    InputWindow window{in, n};
    char out[kOutputBlock];
    bool done = false;
    while (window.size > 0 || (finish && !done)) {
      std::size_t produced = 0;
      step(window, out, produced, sizeof out, finish, done);
      if (produced > 0 && !sink(out, produced)) return false;
    }
    return true;
  }
};

}  // namespace tulmo
