// Text cells packed into one byte buffer with 64-bit offsets (the Arrow large-string layout):
// cell i is bytes[offsets[i], offsets[i + 1]). Appending a cell copies its bytes and one
// offset; nothing is allocated per cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"

namespace tulmo {

class PackedTexts {
 public:
  PackedTexts() : offsets_(1, 0) {}

  uint64_t size() const { return offsets_.size() - 1; }
  bool empty() const { return offsets_.size() == 1; }
  // Unchecked: i < size().
  std::string_view operator[](uint64_t i) const {
    return std::string_view(bytes_.data() + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]));
  }

  void push_back(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    offsets_.push_back(static_cast<int64_t>(bytes_.size()));
  }
  void push_empty() { offsets_.push_back(offsets_.back()); }
  // No cells; the room of both buffers stays.
  void clear() {
    offsets_.resize(1);
    bytes_.clear();
  }
  // Appends cells [begin, end) of `other`: one copy of their bytes, then their offsets.
  void append_range(const PackedTexts& other, uint64_t begin, uint64_t end);
  void append(const PackedTexts& other) { append_range(other, 0, other.size()); }
  // Appends one cell per view: each buffer grows once, then every cell is one copy of its bytes.
  void append_views(const std::vector<std::string_view>& cells);
  // Appends every cell of `other`, moving its buffers' pages where this has room for them
  // (see append_moving); `other` is left unspecified, to be discarded.
  void append_moving(PackedTexts& other);
  // Room for `rows` more cells holding `bytes` more bytes in all.
  void reserve(uint64_t rows, uint64_t bytes);
  // Releases room beyond what the cells use.
  void shrink_to_fit();

  // offsets().size() == size() + 1, offsets()[0] == 0.
  const PooledVector<int64_t>& offsets() const { return offsets_; }
  const PooledVector<char>& bytes() const { return bytes_; }
  // The bytes, to be rewritten in place without changing the length of any cell.
  char* mutable_bytes() { return bytes_.data(); }
  uint64_t byte_size() const { return bytes_.size(); }
  // Bytes held by both buffers, counted by capacity.
  uint64_t capacity_bytes() const { return offsets_.capacity() * sizeof(int64_t) + bytes_.capacity(); }

  std::vector<std::string> to_strings() const;
  bool operator==(const PackedTexts& other) const {
    return offsets_ == other.offsets_ && bytes_ == other.bytes_;
  }

 private:
  PooledVector<int64_t> offsets_;
  PooledVector<char> bytes_;
};

}  // namespace tulmo
