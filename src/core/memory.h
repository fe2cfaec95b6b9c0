// Memory advice for large, freshly reserved buffers.
#pragma once

#include <cstddef>

namespace tulmo {

// Buffers at least this large are worth backing with huge pages.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

// Asks the kernel to back the 2 MiB-aligned interior of [data, data + bytes) with huge pages.
// Only untouched pages benefit, so call it right after reserving. A no-op where unsupported
// or below kHugePageThreshold.
void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace tulmo
