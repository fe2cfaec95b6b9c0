// Memory advice for large, freshly reserved buffers.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace tulmo {

// Buffers at least this large are worth backing with huge pages.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

// Asks the kernel to back the 2 MiB-aligned interior of [data, data + bytes) with huge pages.
// Only untouched pages benefit, so call it right after reserving. A no-op where unsupported
// or below kHugePageThreshold.
void advise_huge_pages(const void* data, std::size_t bytes);

// Room for n elements in all, reserved exactly; a large fresh buffer gets huge pages before it is
// touched. Never shrinks.
template <typename T>
void reserve_exactly(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  if constexpr (!std::is_same_v<T, bool>) advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tulmo
