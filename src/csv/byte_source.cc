#include "csv/byte_source.h"

#include "csv/csv_error.h"
#include "csv/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tulmo {

uint64_t ByteSource::skip(uint64_t n) {
  char buffer[1 << 14];
  uint64_t skipped = 0;
  while (skipped < n) {
    const std::size_t got = read(buffer, static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, n - skipped)));
    if (got == 0) break;
    skipped += got;
  }
  return skipped;
}

std::size_t StreamByteSource::read(char* dst, std::size_t n) {
  stream_.read(dst, static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(stream_.gcount());
}

// A file read with plain system calls. The first bytes may be looked at before reading starts.
class FileByteSource : public ByteSource {
 public:
  explicit FileByteSource(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) throw CsvFileError("Cannot open file: " + path, CsvErrorFacts::of_path(path));
    regular_ = S_ISREG(info.st_mode);
    if (regular_) size_ = static_cast<uint64_t>(info.st_size);
  }
  ~FileByteSource() override { ::close(fd_); }
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  // The file's size in bytes when it is a regular file, else 0.
  uint64_t regular_size() const { return size_; }

  // Up to n first bytes of the file, which read() then gives again.
  std::string peek(std::size_t n) {
    while (head_.size() < n) {
      char buffer[16];
      const std::size_t got = read_fd(buffer, std::min(sizeof buffer, n - head_.size()));
      if (got == 0) break;
      head_.append(buffer, got);
    }
    return head_;
  }

  std::size_t read(char* dst, std::size_t n) override {
    if (head_served_ < head_.size()) return take_head(dst, n);
    const std::size_t got = read_fd(dst, n);
    consumed_ += got;
    return got;
  }

  // A regular file is passed over by moving the file offset, no further than its end.
  uint64_t skip(uint64_t n) override {
    uint64_t skipped = head_served_ < head_.size() ? take_head(nullptr, n) : 0;
    if (skipped < n && regular_) {
      const uint64_t step = std::min(n - skipped, size_ - std::min(size_, consumed_));
      if (::lseek(fd_, static_cast<off_t>(step), SEEK_CUR) >= 0) {
        consumed_ += step;
        return skipped + step;
      }
    }
    return skipped + ByteSource::skip(n - skipped);
  }

  uint64_t remaining_hint() const override { return size_ > consumed_ ? size_ - consumed_ : 0; }

 private:
  // Up to n bytes of the peeked head, copied to dst unless it is null.
  std::size_t take_head(char* dst, uint64_t n) {
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, head_.size() - head_served_));
    if (dst) std::memcpy(dst, head_.data() + head_served_, take);
    head_served_ += take;
    consumed_ += take;
    return take;
  }

  std::size_t read_fd(char* dst, std::size_t n) {
    while (true) {
      const ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) {
        throw CsvFileError("Cannot read file: " + path_ + " (" + std::strerror(errno) + ")", CsvErrorFacts::of_path(path_));
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
  uint64_t consumed_ = 0;
  std::string head_;
  std::size_t head_served_ = 0;
};

namespace {

// A source's bytes passed through a stream decoder (decompression or transcoding). The decoder is
// a callable (window, out, room, at_end) -> bytes written that advances the window.
template <typename Decode>
class DecodingSource : public ByteSource {
 public:
  static constexpr std::size_t kInputBlock = std::size_t{1} << 18;

  DecodingSource(std::unique_ptr<ByteSource> raw, Decode decode)
      : raw_(std::move(raw)), decode_(std::move(decode)), input_(kInputBlock) {}

  std::size_t read(char* dst, std::size_t n) override {
    while (true) {
      if (window_.size == 0 && !raw_ended_) refill();
      InputWindow before = window_;
      const std::size_t produced = decode_(window_, dst, n, raw_ended_);
      consumed_ += before.size - window_.size;
      if (produced > 0) {
        produced_ += produced;
        return produced;
      }
      if (raw_ended_) return 0;
      // Nothing came out of the bytes at hand: more input is needed.
      if (window_.size == before.size) refill();
    }
  }

  // The bytes still to come, at the ratio of output to input so far.
  uint64_t remaining_hint() const override {
    if (consumed_ == 0) return 0;
    const uint64_t raw_left = raw_->remaining_hint() + window_.size;
    return static_cast<uint64_t>(double(raw_left) * double(produced_) / double(consumed_));
  }

 private:
  // Keeps the unread bytes and reads more behind them.
  void refill() {
    if (window_.size > 0) std::memmove(input_.data(), window_.data, window_.size);
    if (window_.size == input_.size()) input_.resize(2 * input_.size());
    const std::size_t got = raw_->read(input_.data() + window_.size, input_.size() - window_.size);
    raw_ended_ = got == 0;
    window_ = InputWindow{input_.data(), window_.size + got};
  }

  std::unique_ptr<ByteSource> raw_;
  Decode decode_;
  std::vector<char> input_;
  InputWindow window_{nullptr, 0};
  bool raw_ended_ = false;
  uint64_t consumed_ = 0, produced_ = 0;
};

template <typename Decode>
std::unique_ptr<ByteSource> decoding_source(std::unique_ptr<ByteSource> raw, Decode decode) {
  return std::make_unique<DecodingSource<Decode>>(std::move(raw), std::move(decode));
}

std::unique_ptr<ByteSource> decompressing_source(std::unique_ptr<ByteSource> raw, Compression compression,
                                                 const std::string& path) {
  std::shared_ptr<Decompressor> decompressor = Decompressor::make(compression, path);
  return decoding_source(std::move(raw), [decompressor, compression, path](InputWindow& in, char* out, std::size_t room,
                                                                           bool at_end) {
    const std::size_t produced = decompressor->decompress(in, out, room);
    if (produced == 0 && at_end && (in.size > 0 || !decompressor->at_stream_end())) {
      throw CsvFileError(std::string(compression_name(compression)) + " data is truncated in " + path +
                             " (the file ends inside a compressed stream)", CsvErrorFacts::of_path(path));
    }
    return produced;
  });
}

// Transcoding into a caller's window smaller than the transcoder needs goes through a few bytes of its own.
std::unique_ptr<ByteSource> transcoding_source(std::unique_ptr<ByteSource> raw, TextEncoding encoding) {
  struct Staged {
    explicit Staged(TextEncoding encoding) : transcoder(encoding) {}
    Transcoder transcoder;
    char bytes[Transcoder::kMinRoom] = {};
    std::size_t begin = 0, end = 0;
  };
  auto staged = std::make_shared<Staged>(encoding);
  return decoding_source(std::move(raw), [staged](InputWindow& in, char* out, std::size_t room, bool at_end) {
    Staged& s = *staged;
    if (s.begin == s.end && room >= Transcoder::kMinRoom) return s.transcoder.transcode(in, out, room, at_end);
    if (s.begin == s.end) {
      s.begin = 0;
      s.end = s.transcoder.transcode(in, s.bytes, sizeof s.bytes, at_end);
    }
    const std::size_t take = std::min(room, s.end - s.begin);
    std::memcpy(out, s.bytes + s.begin, take);
    s.begin += take;
    return take;
  });
}

// Another source read ahead on a thread of its own into a few blocks; the reader takes them in order.
class ReadAheadSource : public ByteSource {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kQueued = 4;

  explicit ReadAheadSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {
    producer_ = std::thread([this] { produce(); });
  }
  ~ReadAheadSource() override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    producer_.join();
  }

  std::size_t read(char* dst, std::size_t n) override {
    while (position_ == current_.size()) {
      if (!next_block()) return 0;
    }
    const std::size_t take = std::min(n, current_.size() - position_);
    std::memcpy(dst, current_.data() + position_, take);
    position_ += take;
    return take;
  }

  uint64_t remaining_hint() const override { return hint_.load() + (current_.size() - position_); }

 private:
  // Takes the next block from the queue, handing the finished one back; false at the end.
  bool next_block() {
    std::unique_lock<std::mutex> lock(lock_);
    if (!current_.empty()) spare_.push_back(std::move(current_));
    current_.clear();
    position_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !queue_.empty() || done_; });
    if (queue_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= current_.size();
    changed_.notify_all();
    return true;
  }

  void produce() {
    try {
      while (true) {
        std::vector<char> block;
        {
          std::unique_lock<std::mutex> lock(lock_);
          changed_.wait(lock, [this] { return stopping_ || queue_.size() < kQueued; });
          if (stopping_) break;
          if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        block.resize(kBlock);
        std::size_t filled = 0;
        while (filled < kBlock) {
          const std::size_t got = inner_->read(block.data() + filled, kBlock - filled);
          if (got == 0) break;
          filled += got;
        }
        block.resize(filled);
        std::lock_guard<std::mutex> lock(lock_);
        hint_ = inner_->remaining_hint() + queued_bytes_ + filled;
        if (filled == 0) break;
        queued_bytes_ += filled;
        queue_.push_back(std::move(block));
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(lock_);
      error_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(lock_);
    done_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<ByteSource> inner_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false, done_ = false;
  std::exception_ptr error_;
  std::atomic<uint64_t> hint_{0};
  std::vector<char> current_;  // the block being read, owned by the reading thread
  std::size_t position_ = 0;
  std::thread producer_;  // last: starts once every other member is ready
};

}  // namespace

// Decoded text held in memory as blocks in text order, shared by every source opened on it. One
// thread may still be decoding into it while others read: a reader waits for the bytes it needs,
// and the decoding's failure reaches the reader that needs bytes past it.
class DecodedText {
 public:
  static constexpr std::size_t kBlock = std::size_t{4} << 20;

  // `expected`: the text's estimated size while it is decoded (0: unknown).
  explicit DecodedText(uint64_t expected = 0) : expected_(expected) {}

  // The decoded bytes from `offset` on, within one block; waits until there are some or the text
  // is complete. Empty at the end (or past it). Throws what the decoding threw.
  std::string_view from(uint64_t offset) const {
    std::unique_lock<std::mutex> lock(lock_);
    grown_.wait(lock, [&] { return offset < size_ || complete_; });
    if (offset >= size_) {
      if (error_) std::rethrow_exception(error_);
      return {};
    }
    const std::size_t block = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                                       starts_.begin() - 1);
    const uint64_t block_end = block + 1 < starts_.size() ? starts_[block + 1] : size_;
    return std::string_view(blocks_[block]->data() + (offset - starts_[block]),
                            static_cast<std::size_t>(block_end - offset));
  }

  // The text's size once complete, else the estimate.
  uint64_t size_hint() const {
    std::lock_guard<std::mutex> lock(lock_);
    return complete_ ? size_ : std::max(expected_, size_);
  }
  // The text's size once complete, else 0.
  uint64_t size_if_complete() const {
    std::lock_guard<std::mutex> lock(lock_);
    return complete_ ? size_ : 0;
  }

  // A complete text of the bytes of `whole`.
  static std::shared_ptr<DecodedText> of(std::unique_ptr<ByteBuffer> whole) {
    auto text = std::make_shared<DecodedText>();
    text->size_ = whole->size();
    text->starts_.push_back(0);
    text->blocks_.push_back(std::move(whole));
    text->complete_ = true;
    return text;
  }

  // Decodes all of `source` into the text, a block at a time, publishing each step's bytes as they
  // come; stops early once abandoned. The text is complete afterwards, holding the failure if any.
  void decode(ByteSource& source) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    std::exception_ptr error;
    try {
      while (!abandoned_.load(std::memory_order_relaxed)) {
        char* room = tail_room();
        const std::size_t got = source.read(room, std::min(kStep, tail_room_));
        if (got == 0) break;
        publish(got);
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(lock_);
    complete_ = true;
    error_ = error;
    grown_.notify_all();
  }

  // Tells decode() to stop at its next step.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  // The unwritten bytes at the end of the last block, or a new block when the last is full.
  char* tail_room() {
    if (tail_room_ == 0) {
      auto block = std::make_unique<ByteBuffer>();
      block->resize(kBlock);
      std::lock_guard<std::mutex> lock(lock_);
      starts_.push_back(size_);
      blocks_.push_back(std::move(block));
      tail_room_ = kBlock;
    }
    return blocks_.back()->data() + (kBlock - tail_room_);
  }
  // Makes n bytes written at tail_room() readable.
  void publish(std::size_t n) {
    std::lock_guard<std::mutex> lock(lock_);
    size_ += n;
    tail_room_ -= n;
    grown_.notify_all();
  }

  mutable std::mutex lock_;
  mutable std::condition_variable grown_;
  std::vector<std::unique_ptr<ByteBuffer>> blocks_;
  std::vector<uint64_t> starts_;  // each block's offset in the text
  uint64_t size_ = 0;             // bytes readable
  std::size_t tail_room_ = 0;     // unwritten bytes at the end of the last block (decoder's own)
  const uint64_t expected_;
  bool complete_ = false;
  std::exception_ptr error_;
  std::atomic<bool> abandoned_{false};
};

namespace {

// Text decoded into memory, read from an offset on.
class DecodedTextSource : public ByteSource {
 public:
  DecodedTextSource(std::shared_ptr<const DecodedText> text, uint64_t offset) : text_(std::move(text)), position_(offset) {}

  std::size_t read(char* dst, std::size_t n) override {
    if (piece_.empty()) piece_ = text_->from(position_);
    if (piece_.empty()) return 0;  // the end of the text
    const std::size_t take = std::min(n, piece_.size());
    std::memcpy(dst, piece_.data(), take);
    piece_.remove_prefix(take);
    position_ += take;
    return take;
  }
  uint64_t remaining_hint() const override {
    const uint64_t size = text_->size_hint();
    return size > position_ ? size - position_ : 0;
  }

 private:
  std::shared_ptr<const DecodedText> text_;
  uint64_t position_;
  std::string_view piece_;  // bytes of the text at position_, known to be decoded
};

// Another source whose first bytes were taken to look at; read() gives them again first.
class ReplayedHead : public ByteSource {
 public:
  ReplayedHead(std::string head, std::unique_ptr<ByteSource> rest) : head_(std::move(head)), rest_(std::move(rest)) {}

  std::size_t read(char* dst, std::size_t n) override {
    if (served_ == head_.size()) return rest_->read(dst, n);
    const std::size_t take = std::min(n, head_.size() - served_);
    std::memcpy(dst, head_.data() + served_, take);
    served_ += take;
    return take;
  }
  uint64_t remaining_hint() const override { return head_.size() - served_ + rest_->remaining_hint(); }

 private:
  std::string head_;
  std::size_t served_ = 0;
  std::unique_ptr<ByteSource> rest_;
};

// Everything a source gives, appended to `bytes`; `poll` (if any) runs between blocks.
void read_whole(ByteSource& source, std::size_t size_hint, ByteBuffer& bytes, const std::function<void()>& poll) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::size_t size = bytes.size();
  bytes.resize(size + std::max<std::size_t>(size_hint + 1, 4 * kBlock));
  for (std::size_t got = 1; got > 0; size += got) {
    if (poll) poll();
    if (bytes.size() - size < kBlock) bytes.resize(2 * bytes.size());
    got = source.read(bytes.data() + size, kBlock);
  }
  bytes.resize(size);
}

// Bytes looked at to tell the format, and the encoding's byte-order mark.
constexpr std::size_t kMagicBytes = 6;
constexpr std::size_t kMarkBytes = 4;

// Up to n bytes of a file from `offset` on (none when it cannot be read).
std::string read_at(const std::string& path, uint64_t offset, std::size_t n) {
  std::string bytes(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, bytes.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// Up to n first bytes of a source.
std::string read_head(ByteSource& source, std::size_t n) {
  std::string head(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const std::size_t step = source.read(head.data() + got, n - got);
    if (step == 0) break;
    got += step;
  }
  head.resize(got);
  return head;
}

}  // namespace

InputFile::InputFile(const std::string& path, const std::string& encoding, bool read_ahead)
    : path_(path), encoding_(encoding_from_name(encoding)), read_ahead_(read_ahead) {
  auto file = std::make_unique<FileByteSource>(path);
  const std::string magic = file->peek(kMagicBytes);
  compression_ = compression_from_magic(reinterpret_cast<const unsigned char*>(magic.data()), magic.size());
  file_size_ = file->regular_size();
  first_ = std::move(file);
  if (encoding_ == TextEncoding::UTF8 || encoding_ == TextEncoding::LATIN1 || encoding_ == TextEncoding::CP1252) return;
  read_mark(std::move(first_));
}

InputFile::InputFile(InputStream stream, const std::string& encoding, bool read_ahead)
    : path_(std::move(stream.name)), stream_(true), encoding_(encoding_from_name(encoding)), read_ahead_(read_ahead) {
  std::string magic = read_head(*stream.bytes, kMagicBytes);
  compression_ = compression_from_magic(reinterpret_cast<const unsigned char*>(magic.data()), magic.size());
  first_ = std::make_unique<ReplayedHead>(std::move(magic), std::move(stream.bytes));
  if (encoding_ == TextEncoding::UTF8 || encoding_ == TextEncoding::LATIN1 || encoding_ == TextEncoding::CP1252) return;
  read_mark(std::move(first_));
}

// The other encodings look at the text's first bytes, and "auto" without a mark at all of it. A
// file is opened again to be read; a stream keeps what was read of it.
void InputFile::read_mark(std::unique_ptr<ByteSource> raw) {
  std::unique_ptr<ByteSource> text = open_decoded(std::move(raw));
  std::string head = read_head(*text, kMarkBytes);
  const OpeningMark mark = read_opening_mark(encoding_, reinterpret_cast<const unsigned char*>(head.data()), head.size());
  encoding_ = mark.encoding;
  mark_length_ = mark.length;
  if (encoding_ != TextEncoding::AUTO && stream_) {
    first_ = std::make_unique<ReplayedHead>(std::move(head), std::move(text));
    first_decoded_ = true;
  }
  if (encoding_ != TextEncoding::AUTO) return;
  if (stream_) {
    auto bytes = std::make_unique<ByteBuffer>();
    bytes->resize(head.size());
    std::memcpy(bytes->data(), head.data(), head.size());
    read_whole(*text, 0, *bytes, {});
    const bool valid = is_valid_utf8(std::string_view(bytes->data(), bytes->size()));
    encoding_ = valid ? TextEncoding::UTF8 : TextEncoding::CP1252;
    text_ = DecodedText::of(std::move(bytes));
    if (!valid) {
      auto decoded = std::make_unique<ByteBuffer>();
      read_whole(*transcoding_source(std::make_unique<DecodedTextSource>(text_, 0), encoding_), 0, *decoded, {});
      text_ = DecodedText::of(std::move(decoded));
    }
    return;
  }
  Utf8Stream check;
  std::vector<char> block(std::size_t{1} << 16);
  bool valid = check.feed(head.data(), head.size());
  for (std::size_t got; valid && (got = text->read(block.data(), block.size())) > 0;) valid = check.feed(block.data(), got);
  encoding_ = valid && check.finish() ? TextEncoding::UTF8 : TextEncoding::CP1252;
}

InputFile::~InputFile() {
  if (!decoder_.joinable()) return;
  text_->abandon();
  decoder_.join();
}

bool InputFile::seekable() const { return text_ || (is_plain() && file_size_ > 0); }

bool InputFile::is_plain() const { return compression_ == Compression::NONE && is_utf8(encoding_); }

uint64_t InputFile::size() const {
  if (text_) return text_->size_if_complete();
  return seekable() ? file_size_ - mark_length_ : 0;
}

uint64_t InputFile::size_hint() const { return text_ ? text_->size_hint() : size(); }

std::unique_ptr<ByteSource> InputFile::open_decoded(std::unique_ptr<ByteSource> raw) const {
  if (compression_ != Compression::NONE) raw = decompressing_source(std::move(raw), compression_, path_);
  return raw;
}

std::unique_ptr<ByteSource> InputFile::open_raw(uint64_t offset, bool& decoded) const {
  {
    std::lock_guard<std::mutex> lock(first_lock_);
    if (offset == 0 && first_) {
      decoded = first_decoded_;
      return std::move(first_);
    }
  }
  if (stream_) {
    throw CsvFileError("Cannot read " + path_ + " again: a stream is read once, front to back",
                       CsvErrorFacts::of_path(path_));
  }
  return std::make_unique<FileByteSource>(path_);
}

std::unique_ptr<ByteSource> InputFile::open(uint64_t offset) const {
  if (text_) return std::make_unique<DecodedTextSource>(text_, offset);
  bool decoded = false;
  std::unique_ptr<ByteSource> raw = open_raw(offset, decoded);
  if (!decoded && is_plain()) {
    raw->skip(offset + mark_length_);
    return raw;
  }
  std::unique_ptr<ByteSource> text = open_text(std::move(raw), decoded);
  if (read_ahead_) text = std::make_unique<ReadAheadSource>(std::move(text));
  text->skip(offset);
  return text;
}

std::unique_ptr<ByteSource> InputFile::open_text(std::unique_ptr<ByteSource> raw, bool decoded) const {
  std::unique_ptr<ByteSource> text = decoded ? std::move(raw) : open_decoded(std::move(raw));
  text->skip(mark_length_);
  if (!is_utf8(encoding_)) text = transcoding_source(std::move(text), encoding_);
  return text;
}

void InputFile::prepare_for_threads(const std::function<void()>& poll) {
  if (text_ || is_plain() || file_size_ == 0) return;
  if (compression_ == Compression::BZIP2 || compression_ == Compression::XZ) return;
  const bool streams_fast = compression_ == Compression::ZSTD || (compression_ == Compression::GZIP && gzip_streams_fast());
  const uint64_t stated =
      streams_fast && is_utf8(encoding_)
          ? stated_text_size(compression_, read_at(path_, 0, kStatedSizeHead),
                             read_at(path_, file_size_ - std::min<uint64_t>(file_size_, kStatedSizeTail), kStatedSizeTail),
                             file_size_)
          : 0;
  if (stated > mark_length_) {
    decode_in_background(stated - mark_length_);
  } else {
    load(poll);
  }
}

void InputFile::decode_in_background(uint64_t expected_size) {
  bool decoded = false;
  std::unique_ptr<ByteSource> text = open_text(open_raw(0, decoded), decoded);
  auto growing = std::make_shared<DecodedText>(expected_size);
  decoder_ = std::thread([growing, text = std::move(text)] { growing->decode(*text); });
  text_ = std::move(growing);
}

void InputFile::load(const std::function<void()>& poll) {
  if (seekable()) return;
  auto text = std::make_unique<ByteBuffer>();
  // gzip text in one step per member; data that is not sound goes the streaming way, which says why.
  bool loaded = false;
  if (compression_ == Compression::GZIP && encoding_ == TextEncoding::UTF8 && file_size_ > 0) {
    FileByteSource file(path_);
    ByteBuffer packed;
    read_whole(file, file_size_, packed, poll);
    loaded = gunzip_whole(packed.data(), packed.size(), *text);
  }
  if (!loaded) {
    text->resize(0);
    read_whole(*open(0), file_size_, *text, poll);
  }
  text_ = DecodedText::of(std::move(text));
}

uint64_t next_line_start(const InputFile& input, uint64_t offset, const InterruptPoll& poll) {
  InterruptCheck check(poll);
  // A file on disk is read no further than its size when the call starts, so that one growing
  // meanwhile cannot keep the search going; a device may never end, but the poll can stop it.
  const uint64_t limit = input.seekable() && input.size() > 0 ? input.size() : UINT64_MAX;
  std::unique_ptr<ByteSource> text = input.open(offset);
  char block[4096];
  bool after_cr = false;
  while (offset < limit) {
    check();
    const std::size_t got = text->read(block, static_cast<std::size_t>(std::min<uint64_t>(sizeof block, limit - offset)));
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i, ++offset) {
      if (after_cr) return block[i] == '\n' ? offset + 1 : offset;
      if (block[i] == '\n') return offset + 1;
      after_cr = block[i] == '\r';
    }
  }
  return offset;
}

}  // namespace tulmo
