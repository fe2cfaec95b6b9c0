/*
 * Recognises compressed data by its first bytes, and decodes and encodes gzip, zstd, bzip2 and xz
 * behind the Decompressor and Compressor interfaces. A decoder from make is called repeatedly:
 * each call advances the input window past the bytes it took and returns how many it wrote. Input
 * that follows an ended stream starts the next one, so concatenated streams read as one text, and
 * at_stream_end tells whether the data stopped at such a boundary. gunzip_whole instead decodes
 * gzip data held in memory in one call. A build without the libraries keeps the same functions,
 * but make throws and gunzip_whole returns false.
 */
#include "csv/compression.h"

#include "core/memory.h"
#include "csv/csv_error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#ifndef TULMO_NO_COMPRESSION
#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#ifdef TULMO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#endif

namespace tulmo {

// Each test checks the length first, so a head that is too short for a signature gives NONE
// instead of a read past its end.
Compression compression_from_magic(const unsigned char* head, std::size_t n) {
  auto starts = [&](const char* magic, std::size_t size) { return n >= size && std::memcmp(head, magic, size) == 0; };
  if (starts("\x1F\x8B", 2)) return Compression::GZIP;
  if (starts("\x28\xB5\x2F\xFD", 4)) return Compression::ZSTD;
  // The three letters could also begin ordinary text, so the block size digit must follow: "BZh9"
  // is bzip2, while a header line starting "BZh," is not.
  if (starts("BZh", 3) && n >= 4 && head[3] >= '1' && head[3] <= '9') return Compression::BZIP2;
  // The literal is split because the 7 would otherwise be read as a further digit of the hex
  // escape. The signature ends in a zero byte, hence the explicit size of 6.
  if (starts("\xFD" "7zXZ\x00", 6)) return Compression::XZ;
  return Compression::NONE;
}

namespace {

// The size a zstd frame header states; 0 when it states none (or when this build reads no zstd).
uint64_t zstd_frame_size(std::string_view head);

uint64_t gzip_member_size(std::string_view tail, uint64_t data_size) {
  // A gzip member ends with its text length in four bytes; with fewer than that at hand the size
  // is unknown, which 0 stands for.
  if (tail.size() < 4) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data() + tail.size() - 4);
  // The length is stored low byte first, so bytes 00 01 00 00 mean 256. Each byte is widened
  // before its shift, and the result does not depend on the machine's byte order. For several
  // members in a row this is the length of the last one alone.
  uint64_t size = uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 | uint64_t{bytes[3]} << 24;
  while (size < data_size) size += uint64_t{1} << 32;
  return size;
}

}  // namespace

// gzip states its length at the end and zstd in the frame header, hence the two views. 0 means
// that no size is known.
uint64_t stated_text_size(Compression compression, std::string_view head, std::string_view tail, uint64_t data_size) {
  if (compression == Compression::GZIP) return gzip_member_size(tail, data_size);
  if (compression == Compression::ZSTD) return zstd_frame_size(head);
  return 0;
}

// Takes the option words, which differ from the names compression_name gives for messages: bzip2
// is "bz2" here and "bzip2" there.
Compression compression_from_name(const std::string& word) {
  if (word == "none") return Compression::NONE;
  if (word == "gzip") return Compression::GZIP;
  if (word == "zstd") return Compression::ZSTD;
  if (word == "bz2") return Compression::BZIP2;
  if (word == "xz") return Compression::XZ;
  throw std::invalid_argument("Unknown compression '" + word + "': expected one of none, gzip, zstd, bz2, xz");
}

ByteBuffer::~ByteBuffer() {
  if (data_) PoolAllocator<char>().deallocate(data_, capacity_);
}

// Grows by at least half, so that repeated small increases do not copy each time: from a capacity
// of 1000, a size of 1001 gives 1500 and a size of 4000 gives 4000. Shrinking keeps the capacity.
// Growth moves the bytes, so pointers into the buffer must be fetched again.
void ByteBuffer::resize(std::size_t size) {
  if (size > capacity_) reallocate(std::max(size, capacity_ + capacity_ / 2));
  size_ = size;
}

void ByteBuffer::reallocate(std::size_t capacity) {
  // Allocating first leaves the old buffer intact if this throws. size_ still holds the old size
  // here, which is the number of bytes to carry over; resize changes it only afterwards.
  char* grown = PoolAllocator<char>().allocate(capacity);
  if (size_ > 0 && !move_pages(grown, data_, size_, capacity_)) std::memcpy(grown, data_, size_);
  if (data_) PoolAllocator<char>().deallocate(data_, capacity_);
  data_ = grown;
  capacity_ = capacity;
}

const char* compression_name(Compression compression) {
  switch (compression) {
    case Compression::GZIP: return "gzip";
    case Compression::ZSTD: return "zstd";
    case Compression::BZIP2: return "bzip2";
    case Compression::XZ: return "xz";
    case Compression::NONE: break;
  }
  return "none";
}

#ifndef TULMO_NO_COMPRESSION

namespace {

// Library windows are counted in 32-bit units: larger windows are fed a piece at a time.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// A plain cast would turn a window of exactly 4 GiB into 0 and stall the codec; here it becomes 1
// GiB, and the loop around the step feeds the rest.
unsigned step_size(std::size_t n) { return static_cast<unsigned>(n < kMaxStep ? n : kMaxStep); }

// One step of a codec whose stream holds next_in/avail_in/next_out/avail_out (zlib, bzip2, ISA-L):
// points it at the unread input and at the room left after `written` bytes of out, runs `step`,
// and advances the input and `written` by what it took and gave. Returns the step's status;
// `moved` says whether it took or gave anything.
template <typename Stream, typename Step>
int stream_step(Stream& stream, InputWindow& in, char* out, std::size_t room, std::size_t& written, bool& moved,
                Step step) {
  // zlib and bzip2 declare the input pointer non-const though they only read through it. decltype
  // fits the cast to each library's own byte type.
  stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<char*>(in.data));
  stream.avail_in = step_size(in.size);
  stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out + written);
  stream.avail_out = step_size(room - written);
  // The counters are compared before and after the step: 100 bytes offered and 30 left means that
  // the window advances by 70.
  const auto in_before = stream.avail_in;
  const auto out_before = stream.avail_out;
  const int status = step();
  in.data += in_before - stream.avail_in;
  in.size -= in_before - stream.avail_in;
  written += out_before - stream.avail_out;
  // Callers leave their loop when nothing moved, since another step with the same window would
  // spin forever.
  moved = in_before != stream.avail_in || out_before != stream.avail_out;
  return status;
}

[[noreturn]] void fail_corrupt(Compression compression, const std::string& path, const std::string& reason) {
  throw CsvFileError(std::string(compression_name(compression)) + " data is corrupt in " + path + " (" + reason + ")",
                     CsvErrorFacts::of_path(path));
}

#ifdef TULMO_HAVE_ISAL

// The reason ISA-L's inflate gives for data it cannot decode.
const char* isal_reason(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid back-reference distance";
    case ISAL_INVALID_WRAPPER: return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return "inflate failed";
  }
}

// gzip members through ISA-L's inflate (several times zlib's speed), which checks each member's
// header and trailer.
class GzipDecompressor : public Decompressor {
 public:
  explicit GzipDecompressor(const std::string& path) : path_(path) { start_member(); }

  std::size_t decompress(InputWindow& in, char* out, std::size_t room) override {
    std::size_t written = 0;
    // Also with no input left: the decoder may hold bytes that did not fit before.
    while (written < room) {
      // The next member is started only when there is input for it, so at_stream_end stays true
      // after the last one.
      if (at_stream_end()) {
        if (in.size == 0) break;
        start_member();
      }
      bool moved = false;
      const int status = stream_step(state_, in, out, room, written, moved, [&] { return isal_inflate(&state_); });
      // ISAL_NEED_DICT is not negative, so it needs its own test; it is reported with the default
      // reason.
      if (status < 0 || status == ISAL_NEED_DICT) fail_corrupt(Compression::GZIP, path_, isal_reason(status));
      if (!moved) break;  // no progress with this window
    }
    return written;
  }
  bool at_stream_end() const override { return state_.block_state == ISAL_BLOCK_FINISH; }

 private:
  void start_member() {
    isal_inflate_init(&state_);
    // The init call resets the whole state, this flag included, so the flag must be set after it
    // for each member.
    state_.crc_flag = ISAL_GZIP;
  }

  inflate_state state_;
  std::string path_;
};

#else

// gzip members through zlib's inflate.
class GzipDecompressor : public Decompressor {
 public:
  explicit GzipDecompressor(const std::string& path) : path_(path) {
    // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
    if (inflateInit2(&stream_, 16 + 15) != Z_OK) throw std::bad_alloc();
  }
  ~GzipDecompressor() override { inflateEnd(&stream_); }

  std::size_t decompress(InputWindow& in, char* out, std::size_t room) override {
    std::size_t written = 0;
    // Also with no input left: the decoder may hold bytes that did not fit before.
    while (written < room) {
      if (member_ended_) {
        if (in.size == 0) break;
        // A reset keeps the allocated memory and the gzip setting, so it is cheaper than a new
        // init for each member.
        inflateReset(&stream_);
        member_ended_ = false;
      }
      bool moved = false;
      const int status = stream_step(stream_, in, out, room, written, moved, [&] { return inflate(&stream_, Z_NO_FLUSH); });
      if (status == Z_STREAM_END) {
        // The loop goes on after a member's end, so one call can decode several small members from
        // the same window.
        member_ended_ = true;
      } else if (status == Z_BUF_ERROR || !moved) {
        break;  // no progress possible with this window
      } else if (status != Z_OK) {
        fail_corrupt(Compression::GZIP, path_, stream_.msg ? stream_.msg : "inflate failed");
      }
    }
    return written;
  }
  bool at_stream_end() const override { return member_ended_; }

 private:
  z_stream stream_{};
  std::string path_;
  bool member_ended_ = false;
};

#endif  // TULMO_HAVE_ISAL

// Unlike the other decoders, this one has no restart step: after a finished frame,
// ZSTD_decompressStream begins the next by itself.
class ZstdDecompressor : public Decompressor {
 public:
  explicit ZstdDecompressor(const std::string& path) : context_(ZSTD_createDStream()), path_(path) {
    if (!context_) throw std::bad_alloc();
  }
  ~ZstdDecompressor() override { ZSTD_freeDStream(context_); }

  std::size_t decompress(InputWindow& in, char* out, std::size_t room) override {
    // Both positions count from the start of this call's buffers; the caller's window is moved
    // only once, after the loop.
    ZSTD_inBuffer input{in.data, in.size, 0};
    ZSTD_outBuffer output{out, room, 0};
    // Also with no input left: a frame may still hold decoded bytes that did not fit.
    while (output.pos < room) {
      const std::size_t before_in = input.pos, before_out = output.pos;
      const std::size_t status = ZSTD_decompressStream(context_, &output, &input);
      if (ZSTD_isError(status)) fail_corrupt(Compression::ZSTD, path_, ZSTD_getErrorName(status));
      // This must come before frame_ended_ is updated. A call without input after a complete frame
      // returns a nonzero hint for the next one, which would wrongly clear the flag.
      if (input.pos == before_in && output.pos == before_out) break;
      // A status of 0 means that the frame is decoded and also fully written out.
      frame_ended_ = status == 0;
    }
    in.data += input.pos;
    in.size -= input.pos;
    return output.pos;
  }
  bool at_stream_end() const override { return frame_ended_; }

 private:
  ZSTD_DStream* context_;
  std::string path_;
  bool frame_ended_ = false;
};

class Bzip2Decompressor : public Decompressor {
 public:
  explicit Bzip2Decompressor(const std::string& path) : path_(path) { start(); }
  ~Bzip2Decompressor() override { BZ2_bzDecompressEnd(&stream_); }

  std::size_t decompress(InputWindow& in, char* out, std::size_t room) override {
    std::size_t written = 0;
    while (written < room) {
      if (stream_ended_) {
        if (in.size == 0) break;
        // bzip2 has no reset call, so the old state is freed and a new one made for each further
        // stream.
        BZ2_bzDecompressEnd(&stream_);
        start();
      }
      bool moved = false;
      const int status = stream_step(stream_, in, out, room, written, moved, [&] { return BZ2_bzDecompress(&stream_); });
      if (status == BZ_STREAM_END) {
        stream_ended_ = true;
      } else if (status != BZ_OK) {
        // Bytes after an ended stream that do not begin another one also end up here, as "not a
        // bzip2 stream".
        fail_corrupt(Compression::BZIP2, path_, status == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream" : "bad block");
      } else if (!moved) {
        // Starved of input, bzip2 still returns BZ_OK, so the lack of movement is the only sign to
        // stop.
        break;
      }
    }
    return written;
  }
  bool at_stream_end() const override { return stream_ended_; }

 private:
  void start() {
    // Zeroed allocator fields select the library's default allocation. The buffer pointers are
    // lost too, which is fine because stream_step sets them before each step.
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::bad_alloc();
    stream_ended_ = false;
  }

  bz_stream stream_{};
  std::string path_;
  bool stream_ended_ = false;
};

const char* lzma_reason(lzma_ret status) {
  switch (status) {
    case LZMA_FORMAT_ERROR: return "not an xz stream";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "bad block";
    case LZMA_MEM_ERROR: return "out of memory";
    default: return "decoder failed";
  }
}

class XzDecompressor : public Decompressor {
 public:
  explicit XzDecompressor(const std::string& path) : path_(path) { start(); }
  ~XzDecompressor() override { lzma_end(&stream_); }

  std::size_t decompress(InputWindow& in, char* out, std::size_t room) override {
    std::size_t written = 0;
    while (written < room) {
      if (stream_ended_) {
        if (in.size == 0) break;
        start();
      }
      bool moved = false;
      // stream_step passes the status through as an int, so it is turned back into the library's
      // enum here.
      const auto status = static_cast<lzma_ret>(
          stream_step(stream_, in, out, room, written, moved, [&] { return lzma_code(&stream_, LZMA_RUN); }));
      if (status == LZMA_STREAM_END) {
        stream_ended_ = true;
      } else if (status == LZMA_BUF_ERROR) {
        break;  // no progress possible with this window
      } else if (status != LZMA_OK) {
        fail_corrupt(Compression::XZ, path_, lzma_reason(status));
      } else if (!moved) {
        // liblzma returns LZMA_OK the first time a call makes no progress and LZMA_BUF_ERROR only
        // when that repeats, so both cases are handled.
        break;
      }
    }
    return written;
  }
  bool at_stream_end() const override { return stream_ended_; }

 private:
  void start() {
    // Frees the previous stream's memory before the struct is overwritten. On the first call the
    // stream is freshly initialised, and lzma_end does nothing.
    lzma_end(&stream_);
    stream_ = LZMA_STREAM_INIT;
    // UINT64_MAX sets no memory limit. Without the concatenation flag the decoder stops at the end
    // of one stream, and decompress starts the next.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, 0) != LZMA_OK) throw std::bad_alloc();
    stream_ended_ = false;
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::string path_;
  bool stream_ended_ = false;
};

// The message names no file because a compressor is not told where its output goes.
[[noreturn]] void fail_compressor(Compression compression) {
  throw std::runtime_error(std::string(compression_name(compression)) + " compression failed");
}

class GzipCompressor : public Compressor {
 public:
  GzipCompressor() {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~GzipCompressor() override { deflateEnd(&stream_); }

 protected:
  // Takes what it can from the window and writes at most `room` bytes from the start of `out`;
  // `produced` counts this step alone. It may leave input or pending output behind, so steps must
  // be repeated with `finish` set until `done`.
  void step(InputWindow& in, char* out, std::size_t& produced, std::size_t room, bool finish, bool& done) override {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data));
    stream_.avail_in = step_size(in.size);
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = step_size(room);
    const unsigned in_before = stream_.avail_in;
    // Only the step that sees all remaining input may finish the stream. With 1.5 GiB left, the
    // first step gets 1 GiB without Z_FINISH and the next gets the rest with it; otherwise the
    // stream would be closed early.
    const bool last = finish && in.size == stream_.avail_in;
    const int status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through: it only means that this step had no input or no room to work
    // with.
    if (status == Z_STREAM_ERROR) fail_compressor(Compression::GZIP);
    in.data += in_before - stream_.avail_in;
    in.size -= in_before - stream_.avail_in;
    produced = room - stream_.avail_out;
    done = status == Z_STREAM_END;
  }

 private:
  z_stream stream_{};
};

class ZstdCompressor : public Compressor {
 public:
  ZstdCompressor() : context_(ZSTD_createCCtx()) {
    if (!context_) throw std::bad_alloc();
    // A checksum, so that a corrupt file fails to read instead of giving other bytes.
    ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  }
  ~ZstdCompressor() override { ZSTD_freeCCtx(context_); }

 protected:
  void step(InputWindow& in, char* out, std::size_t& produced, std::size_t room, bool finish, bool& done) override {
    ZSTD_inBuffer input{in.data, in.size, 0};
    ZSTD_outBuffer output{out, room, 0};
    // Sizes are size_t here, so the window is passed whole, without step_size, and `finish` can be
    // handed on directly.
    const std::size_t left = ZSTD_compressStream2(context_, &output, &input, finish ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) fail_compressor(Compression::ZSTD);
    in.data += input.pos;
    in.size -= input.pos;
    produced = output.pos;
    // Only when the frame is being ended does 0 mean that all of it has been written; while it
    // continues, the value says how much is still buffered.
    done = finish && left == 0;
  }

 private:
  ZSTD_CCtx* context_;
};

class Bzip2Compressor : public Compressor {
 public:
  Bzip2Compressor() {
    // 9 is the largest block size, 900 kB; the zeros mean no diagnostic output and the default
    // work factor.
    if (BZ2_bzCompressInit(&stream_, 9, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  ~Bzip2Compressor() override { BZ2_bzCompressEnd(&stream_); }

 protected:
  void step(InputWindow& in, char* out, std::size_t& produced, std::size_t room, bool finish, bool& done) override {
    stream_.next_in = const_cast<char*>(in.data);
    stream_.avail_in = step_size(in.size);
    stream_.next_out = out;
    stream_.avail_out = step_size(room);
    const unsigned in_before = stream_.avail_in;
    // As for gzip, the stream ends only with the step that holds all remaining input. Once
    // BZ_FINISH has been given, bzip2 rejects added input, so nothing may join the window
    // afterwards.
    const bool last = finish && in.size == stream_.avail_in;
    const int status = BZ2_bzCompress(&stream_, last ? BZ_FINISH : BZ_RUN);
    // Errors are negative; the positive values tell normal progress apart.
    if (status < 0) fail_compressor(Compression::BZIP2);
    in.data += in_before - stream_.avail_in;
    in.size -= in_before - stream_.avail_in;
    produced = room - stream_.avail_out;
    done = status == BZ_STREAM_END;
  }

 private:
  bz_stream stream_{};
};

class XzCompressor : public Compressor {
 public:
  XzCompressor() {
    // The CRC64 stored with each block lets a decoder notice damaged data.
    if (lzma_easy_encoder(&stream_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64) != LZMA_OK) throw std::bad_alloc();
  }
  ~XzCompressor() override { lzma_end(&stream_); }

 protected:
  void step(InputWindow& in, char* out, std::size_t& produced, std::size_t room, bool finish, bool& done) override {
    stream_.next_in = reinterpret_cast<const uint8_t*>(in.data);
    stream_.avail_in = in.size;
    stream_.next_out = reinterpret_cast<uint8_t*>(out);
    stream_.avail_out = room;
    const lzma_ret status = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
    // LZMA_BUF_ERROR counts as a failure here, so the steps must keep offering input or room.
    if (status != LZMA_OK && status != LZMA_STREAM_END) fail_compressor(Compression::XZ);
    // The pointer moves first, because the next line overwrites the old size it is computed from.
    in.data += in.size - stream_.avail_in;
    in.size = stream_.avail_in;
    produced = room - stream_.avail_out;
    done = status == LZMA_STREAM_END;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

bool compression_available() { return true; }

namespace {

// Gives 0 also when the head is too short to hold the frame header. If several frames follow each
// other, only the first one's size is seen.
uint64_t zstd_frame_size(std::string_view head) {
  const unsigned long long size = ZSTD_getFrameContentSize(head.data(), head.size());
  return size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ? 0 : size;
}

}  // namespace

#ifdef TULMO_HAVE_ISAL
bool gzip_streams_fast() { return true; }
#else
bool gzip_streams_fast() { return false; }
#endif

// Decodes member after member into `text`, and returns false if a member does not decode; `text`
// then holds no usable result. Empty input gives an empty text and true.
bool gunzip_whole(const char* packed, std::size_t n, ByteBuffer& text) {
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!decompressor) throw std::bad_alloc();
  // Deflate expands no byte more than 1032 times: more room than that means the data is not sound.
  const std::size_t most = 1032 * n + 4096;
  // Room for the last member's stated size (its last four bytes) or four times the input, grown as needed.
  std::size_t room = 4 * n + 4096;
  if (n >= 4) {
    uint32_t stated;
    std::memcpy(&stated, packed + n - 4, 4);
    // For 1000 bytes that state 50000, the room goes from 8096 to 50001. The cap, 1036096 here,
    // keeps a damaged length field from asking for gigabytes.
    room = std::min(most, std::max<std::size_t>(room, stated + std::size_t{1}));
  }
  text.resize(room);
  std::size_t in = 0, out = 0;
  while (in < n) {
    std::size_t used = 0, produced = 0;
    const libdeflate_result result = libdeflate_gzip_decompress_ex(decompressor.get(), packed + in, n - in,
                                                                   text.data() + out, text.size() - out, &used, &produced);
    // Neither position has moved, so the same member is decoded again into twice the room, while
    // resize carries the earlier members over. At the cap there is no retry, and the data is given
    // up as unsound.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE && text.size() < most) {
      text.resize(std::min(most, 2 * text.size()));
      continue;
    }
    if (result != LIBDEFLATE_SUCCESS) return false;
    in += used;
    out += produced;
  }
  text.resize(out);
  return true;
}

std::unique_ptr<Decompressor> Decompressor::make(Compression compression, const std::string& path) {
  switch (compression) {
    case Compression::GZIP: return std::make_unique<GzipDecompressor>(path);
    case Compression::ZSTD: return std::make_unique<ZstdDecompressor>(path);
    case Compression::BZIP2: return std::make_unique<Bzip2Decompressor>(path);
    case Compression::XZ: return std::make_unique<XzDecompressor>(path);
    case Compression::NONE: break;
  }
  // Plain bytes need no decoder, so callers must handle NONE before they come here.
  throw std::logic_error("no decompressor for plain bytes");
}

std::unique_ptr<Compressor> Compressor::make(Compression compression) {
  switch (compression) {
    case Compression::GZIP: return std::make_unique<GzipCompressor>();
    case Compression::ZSTD: return std::make_unique<ZstdCompressor>();
    case Compression::BZIP2: return std::make_unique<Bzip2Compressor>();
    case Compression::XZ: return std::make_unique<XzCompressor>();
    case Compression::NONE: break;
  }
  throw std::logic_error("no compressor for plain bytes");
}

#else  // a build without the compression libraries

// Lets a caller ask first, since both make functions throw in this build.
bool compression_available() { return false; }

bool gzip_streams_fast() { return false; }

namespace {

// Reports the size as unknown, so that stated_text_size works in both builds.
uint64_t zstd_frame_size(std::string_view) { return 0; }

}  // namespace

// The same answer as for data that does not decode, and `text` is left untouched.
bool gunzip_whole(const char*, std::size_t, ByteBuffer&) { return false; }

std::unique_ptr<Decompressor> Decompressor::make(Compression compression, const std::string& path) {
  throw std::runtime_error(std::string("Cannot read ") + path + ": this build reads no " +
                           compression_name(compression) + " files");
}

std::unique_ptr<Compressor> Compressor::make(Compression compression) {
  throw std::runtime_error(std::string("This build writes no ") + compression_name(compression) + " files");
}

#endif

}  // namespace tulmo
