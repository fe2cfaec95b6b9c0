#include "core/packed_texts.h"

#include <cstring>

#include "core/memory.h"

namespace tulmo {

void PackedTexts::reserve(uint64_t rows, uint64_t bytes) {
  offsets_.reserve(offsets_.size() + rows);
  bytes_.reserve(bytes_.size() + bytes);
}

void PackedTexts::append_range(const PackedTexts& other, uint64_t begin, uint64_t end) {
  const int64_t first = other.offsets_[begin];
  const int64_t shift = offsets_.back() - first;
  bytes_.insert(bytes_.end(), other.bytes_.begin() + first, other.bytes_.begin() + other.offsets_[end]);
  const std::size_t old_size = offsets_.size();
  offsets_.insert(offsets_.end(), other.offsets_.begin() + static_cast<std::ptrdiff_t>(begin + 1),
                  other.offsets_.begin() + static_cast<std::ptrdiff_t>(end + 1));
  for (std::size_t i = old_size; i < offsets_.size(); ++i) offsets_[i] += shift;
}

void PackedTexts::append_views(const std::vector<std::string_view>& cells) {
  std::size_t bytes = 0;
  for (std::string_view cell : cells) bytes += cell.size();
  std::size_t end = bytes_.size();
  const std::size_t first = offsets_.size();
  bytes_.resize(end + bytes);
  offsets_.resize(first + cells.size());
  char* to = bytes_.data();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].empty()) std::memcpy(to + end, cells[i].data(), cells[i].size());
    end += cells[i].size();
    offsets_[first + i] = static_cast<int64_t>(end);
  }
}

void PackedTexts::append_moving(PackedTexts& other) {
  const int64_t shift = offsets_.back();
  tulmo::append_moving(offsets_, other.offsets_.data() + 1, other.size(), other.offsets_.capacity() - 1,
                       [shift](int64_t* first, int64_t* last) {
                         for (; first != last; ++first) *first += shift;
                       });
  tulmo::append_moving(bytes_, other.bytes_.data(), other.bytes_.size(), other.bytes_.capacity());
}

void PackedTexts::shrink_to_fit() {
  offsets_.shrink_to_fit();
  bytes_.shrink_to_fit();
}

std::vector<std::string> PackedTexts::to_strings() const {
  std::vector<std::string> result;
  result.reserve(size());
  for (uint64_t i = 0; i < size(); ++i) result.emplace_back((*this)[i]);
  return result;
}

}  // namespace tulmo
