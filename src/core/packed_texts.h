// Text cells packed into one byte buffer: cell i is bytes[offset(i), offset(i + 1)). The offsets
// are 32-bit while the bytes fit them (at most kNarrowBytes: the Arrow string layout) and 64-bit
// beyond (the Arrow large-string layout); the texts widen once, when an append takes the bytes past
// that limit. Appending a cell copies its bytes and one offset; nothing is allocated per cell.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/memory.h"

namespace tulmo {

class PackedTexts {
 public:
  // The most bytes 32-bit offsets address.
  static constexpr uint64_t kNarrowBytes = INT32_MAX;

  PackedTexts() : offsets_(Narrow(1, 0)) {}

  // Calls f with the offsets, a PooledVector<int32_t> or a PooledVector<int64_t> of size() + 1
  // entries, the first 0: loops over cells instantiate once per width instead of testing it per cell.
  template <typename F>
  decltype(auto) visit_offsets(F&& f) const {
    return wide() ? f(*std::get_if<Wide>(&offsets_)) : f(*std::get_if<Narrow>(&offsets_));
  }

  uint64_t size() const {
    return visit_offsets([](const auto& offsets) { return static_cast<uint64_t>(offsets.size() - 1); });
  }
  bool empty() const { return size() == 0; }
  // Unchecked: i <= size().
  uint64_t offset(uint64_t i) const {
    return visit_offsets([i](const auto& offsets) { return static_cast<uint64_t>(offsets[i]); });
  }
  // Unchecked: i < size().
  std::string_view operator[](uint64_t i) const {
    return visit_offsets([&](const auto& offsets) {
      return std::string_view(bytes_.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    });
  }

  void push_back(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    end_cell();
  }
  void push_empty() { end_cell(); }
  // No cells, 32-bit offsets; the room of the bytes stays, and that of the offsets where they were 32-bit.
  void clear();
  // Appends cells [begin, end) of `other`: one copy of their bytes, then their offsets.
  void append_range(const PackedTexts& other, uint64_t begin, uint64_t end);
  void append(const PackedTexts& other) { append_range(other, 0, other.size()); }
  // Appends one cell per view: each buffer grows once, then every cell is one copy of its bytes.
  void append_views(const std::vector<std::string_view>& cells);
  // Appends cells[begin, end) as append_views does, each cell i the view's text where keep(i) and
  // empty text where not; `bytes` is the size of the texts kept. Each view that is not empty must
  // have kViewSlack readable bytes from its start: short cells are copied as one fixed-size load
  // and store.
  static constexpr std::size_t kViewSlack = 16;
  template <typename Cells, typename Keep>
  void append_padded_views(const Cells& cells, std::size_t begin, std::size_t end, uint64_t bytes, Keep keep);
  // Appends every cell of `other`, moving its buffers' pages where this has room for them and the
  // offsets are of one width (see append_moving); `other` is left unspecified, to be discarded.
  void append_moving(PackedTexts& other);
  // Room for `rows` more cells holding `bytes` more bytes in all.
  void reserve(uint64_t rows, uint64_t bytes);
  // Releases room beyond what the cells use.
  void shrink_to_fit();
  // Switches to 64-bit offsets, the cells unchanged. Appends do this by themselves when they take
  // the bytes past kNarrowBytes; clear() switches back.
  void widen();

  // Whether the offsets are 64-bit.
  bool wide() const { return offsets_.index() == 1; }
  const PooledVector<char>& bytes() const { return bytes_; }
  // The bytes, to be rewritten in place without changing the length of any cell.
  char* mutable_bytes() { return bytes_.data(); }
  uint64_t byte_size() const { return bytes_.size(); }
  // Bytes held by the buffers, counted by capacity.
  uint64_t capacity_bytes() const {
    return visit_offsets([](const auto& offsets) { return offsets.capacity() * sizeof(offsets[0]); }) +
           bytes_.capacity();
  }

  std::vector<std::string> to_strings() const;
  // Equal cells, whatever the widths of the offsets.
  bool operator==(const PackedTexts& other) const;

 private:
  using Narrow = PooledVector<int32_t>;
  using Wide = PooledVector<int64_t>;

  template <typename F>
  decltype(auto) visit_mutable_offsets(F&& f) {
    return wide() ? f(*std::get_if<Wide>(&offsets_)) : f(*std::get_if<Narrow>(&offsets_));
  }
  // Ends a cell at the end of the bytes; the widening and the wide offsets are out of line.
  void end_cell() {
    Narrow* narrow = std::get_if<Narrow>(&offsets_);
    if (narrow != nullptr && bytes_.size() <= kNarrowBytes) {
      narrow->push_back(static_cast<int32_t>(bytes_.size()));
    } else {
      end_wide_cell();
    }
  }
  void end_wide_cell();
  // Grows the bytes by n unwritten bytes, widening the offsets if they pass kNarrowBytes; the
  // position of the first new byte.
  std::size_t grow_bytes(uint64_t n);

  std::variant<Narrow, Wide> offsets_;
  PooledVector<char> bytes_;
};

template <typename Cells, typename Keep>
void PackedTexts::append_padded_views(const Cells& cells, std::size_t begin, std::size_t end, uint64_t bytes,
                                      Keep keep) {
  std::size_t at = grow_bytes(bytes);
  append_unwritten(bytes_, kViewSlack);
  char* const to = bytes_.data();
  visit_mutable_offsets([&](auto& offsets) {
    using Offset = typename std::decay_t<decltype(offsets)>::value_type;
    const std::size_t first = offsets.size();
    append_unwritten(offsets, end - begin);
    Offset* out = offsets.data() + first;
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view cell = keep(i) ? cells[i] : std::string_view();
      if (cell.size() - 1 < kViewSlack) {
        std::memcpy(to + at, cell.data(), kViewSlack);
      } else if (!cell.empty()) {
        std::memcpy(to + at, cell.data(), cell.size());
      }
      at += cell.size();
      *out++ = static_cast<Offset>(at);
    }
  });
  bytes_.resize(at);
}

}  // namespace tulmo
