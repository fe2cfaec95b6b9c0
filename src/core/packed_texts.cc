/*
 * Grows, joins and compares packed text cells, kept as one byte buffer and an offsets vector with
 * one entry more than there are cells. The multi-cell appends settle the offset width first,
 * widening where the final byte count passes kNarrowBytes, and only then visit the offsets:
 * widening replaces that vector, so a reference taken earlier would dangle. Between appends the
 * last offset equals the byte count.
 */
#include "core/packed_texts.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/memory.h"

namespace tulmo {

namespace {

template <typename Offsets>
using OffsetOf = typename std::decay_t<Offsets>::value_type;

// Appends `count` offsets read at `from`, each moved by `shift`, converted to the width of `to`.
template <typename To, typename From>
void append_shifted(PooledVector<To>& to, const From* from, std::size_t count, int64_t shift) {
  const std::size_t old = to.size();
  to.resize(old + count);
  To* out = to.data() + old;
  // The sum is taken in 64 bits, so a negative shift works; the cast keeps the value because
  // callers widen first when the total needs it.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(from[i] + shift);
}

}  // namespace

void PackedTexts::clear() {
  if (wide()) offsets_ = Narrow();
  // The single 0 must stay: size() is the number of offsets less one.
  std::get<Narrow>(offsets_).assign(1, 0);
  bytes_.clear();
}

void PackedTexts::reserve(uint64_t rows, uint64_t bytes) {
  visit_mutable_offsets([rows](auto& offsets) { offsets.reserve(offsets.size() + rows); });
  bytes_.reserve(bytes_.size() + bytes);
}

void PackedTexts::widen() {
  if (wide()) return;
  const Narrow& narrow = std::get<Narrow>(offsets_);
  Wide wide;
  wide.reserve(narrow.capacity());
  wide.assign(narrow.begin(), narrow.end());
  // Comes last, since this assignment destroys the vector that `narrow` refers to.
  offsets_ = std::move(wide);
}

void PackedTexts::end_wide_cell() {
  widen();
  std::get<Wide>(offsets_).push_back(static_cast<int64_t>(bytes_.size()));
}

std::size_t PackedTexts::grow_bytes(uint64_t n) {
  const std::size_t at = bytes_.size();
  append_unwritten(bytes_, static_cast<std::size_t>(n));
  if (bytes_.size() > kNarrowBytes) widen();
  // The buffer may have moved, so callers fetch bytes_.data() after this call.
  return at;
}

void PackedTexts::append_range(const PackedTexts& other, uint64_t begin, uint64_t end) {
  const uint64_t first = other.offset(begin);
  // Taken before the insert changes byte_size(). With 4 bytes here and offsets 0, 3, 5, 9, 12
  // there, cells [2, 4) start at 5: the shift is -1, and 9, 12 become 8, 11.
  const int64_t shift = static_cast<int64_t>(byte_size()) - static_cast<int64_t>(first);
  const char* from = other.bytes_.data();
  bytes_.insert(bytes_.end(), from + first, from + other.offset(end));
  if (bytes_.size() > kNarrowBytes) widen();
  visit_mutable_offsets([&](auto& to) {
    other.visit_offsets([&](const auto& from) { append_shifted(to, from.data() + begin + 1, end - begin, shift); });
  });
}

void PackedTexts::append_views(const std::vector<std::string_view>& cells) {
  std::size_t bytes = 0;
  for (std::string_view cell : cells) bytes += cell.size();
  std::size_t end = grow_bytes(bytes);
  char* to = bytes_.data();
  visit_mutable_offsets([&](auto& offsets) {
    const std::size_t first = offsets.size();
    offsets.resize(first + cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!cells[i].empty()) std::memcpy(to + end, cells[i].data(), cells[i].size());
      end += cells[i].size();
      offsets[first + i] = static_cast<OffsetOf<decltype(offsets)>>(end);
    }
  });
}

// Offsets of one width move their pages with the shift applied on the way; offsets of two widths
// (only where this has just widened, or `other` was widened while small) are converted.
void PackedTexts::append_moving(PackedTexts& other) {
  const auto shift = static_cast<int64_t>(byte_size());
  const uint64_t count = other.size();
  // The sum is the largest offset to be written, so one test up front covers them all.
  if (byte_size() + other.byte_size() > kNarrowBytes) widen();
  visit_mutable_offsets([&](auto& to) {
    other.visit_mutable_offsets([&](auto& from) {
      using To = OffsetOf<decltype(to)>;
      if constexpr (std::is_same_v<To, OffsetOf<decltype(from)>>) {
        // Skips the leading 0 of `other`, as the last offset here already marks that start; the
        // capacity counted from there is one less too.
        tulmo::append_moving(to, from.data() + 1, count, from.capacity() - 1, [shift](To* first, To* last) {
          for (; first != last; ++first) *first = static_cast<To>(*first + shift);
        });
      } else {
        append_shifted(to, from.data() + 1, count, shift);
      }
    });
  });
  tulmo::append_moving(bytes_, other.bytes_.data(), other.bytes_.size(), other.bytes_.capacity());
}

void PackedTexts::shrink_to_fit() {
  visit_mutable_offsets([](auto& offsets) { offsets.shrink_to_fit(); });
  bytes_.shrink_to_fit();
}

std::vector<std::string> PackedTexts::to_strings() const {
  std::vector<std::string> result;
  result.reserve(size());
  for (uint64_t i = 0; i < size(); ++i) result.emplace_back((*this)[i]);
  return result;
}

bool PackedTexts::operator==(const PackedTexts& other) const {
  // Equal bytes are not enough: "ab", "c" and "a", "bc" share the bytes "abc" but have offsets 0,
  // 2, 3 and 0, 1, 3.
  return bytes_ == other.bytes_ && visit_offsets([&](const auto& mine) {
           return other.visit_offsets([&](const auto& theirs) {
             return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
           });
         });
}

}  // namespace tulmo
