// Bitmaps between Arrow (bit set = valid or true, least significant bit first) and the engine's
// std::vector<bool> masks, a machine word at a time where the standard library's layout allows.
#pragma once

#include <cstdint>
#include <vector>

namespace tulmo::python {

// Number of set entries.
int64_t count_set(const std::vector<bool>& bits);
// The entries as an Arrow bitmap, each bit inverted when `invert` (a null mask gives validity).
std::vector<uint8_t> to_bitmap(const std::vector<bool>& bits, bool invert);
// The vector's own storage when it already is an Arrow bitmap (libstdc++ on a little-endian
// machine), else null. Valid while the vector is not changed.
const uint8_t* bitmap_view(const std::vector<bool>& bits);

// Appends `count` entries to `out`: bits offset .. offset + count - 1 of an Arrow bitmap,
// each inverted when `invert` (validity gives a null mask).
void append_bitmap(std::vector<bool>& out, const uint8_t* bitmap, int64_t offset, int64_t count, bool invert);
// ORs the inverted bits offset .. offset + count - 1 of a validity bitmap into entries
// first .. first + count - 1 of `mask`, so that rows invalid there become null too.
void or_invalid(std::vector<bool>& mask, uint64_t first, const uint8_t* validity, int64_t offset, int64_t count);
// Clears the entries of `values` from `first` on where `mask` is set (both of one length).
void clear_masked(std::vector<bool>& values, const std::vector<bool>& mask, uint64_t first);

}  // namespace tulmo::python
