#include "core/packed_texts.h"

#include "core/memory.h"

namespace tulmo {

namespace {

// Reserves exactly, and backs a large fresh buffer with huge pages before it is touched.
template <typename T>
void reserve_more(std::vector<T>& v, uint64_t more) {
  const uint64_t wanted = v.size() + more;
  if (wanted <= v.capacity()) return;
  v.reserve(wanted);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

void PackedTexts::reserve(uint64_t rows, uint64_t bytes) {
  reserve_more(offsets_, rows);
  reserve_more(bytes_, bytes);
}

void PackedTexts::append_range(const PackedTexts& other, uint64_t begin, uint64_t end) {
  const int64_t first = other.offsets_[begin];
  const int64_t shift = offsets_.back() - first;
  bytes_.insert(bytes_.end(), other.bytes_.begin() + first, other.bytes_.begin() + other.offsets_[end]);
  for (uint64_t i = begin + 1; i <= end; ++i) offsets_.push_back(other.offsets_[i] + shift);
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
