// Exact reservation for large, freshly built buffers.
#pragma once

#include <cstddef>
#include <vector>

namespace tulmo {

// Room for n elements in all, reserved exactly (no doubling past what the caller counted).
// Buffers get ordinary pages: where the host reclaims free memory in large blocks (free page
// reporting), huge pages come from those blocks and cost several times more to fault in.
// Never shrinks.
template <typename T>
void reserve_exactly(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
}

}  // namespace tulmo
