// Appends that move whole pages instead of copying into fresh ones.
//
// Large buffers get ordinary pages, never huge-page advice: where the host reclaims free memory in
// large blocks (free page reporting), huge pages come from those blocks and cost several times
// more to fault in.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace tulmo {

// Places `bytes` bytes from `from` at `to` by moving the source's whole pages into the
// destination's address range, copying only the partial pages at both ends. The source's storage
// must hold `room` bytes from `from` on; its contents are left unspecified, its pages still
// readable and writable. False (nothing done) where pages cannot be moved: too small a run, too
// little room to align the source with the destination, or no page remapping on this system.
bool move_pages(char* to, char* from, std::size_t bytes, std::size_t room);

// Appends the `count` elements at `from` to `v`. Where `v` already has room for them, large runs
// move the source's pages instead of copying into `v`'s fresh ones, which would fault them in a
// second time. The source's storage holds `room` elements from `from` on; after the call its
// contents are unspecified.
template <typename T>
void append_moving(std::vector<T>& v, T* from, std::size_t count, std::size_t room) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
  T* end = v.data() + v.size();
  if (v.capacity() - v.size() >= count && move_pages(reinterpret_cast<char*>(end), reinterpret_cast<char*>(from),
                                                     count * sizeof(T), room * sizeof(T))) {
    from = end;  // the elements now sit in v's room: taking them in copies each onto itself
  }
  v.insert(v.end(), from, from + count);
}

}  // namespace tulmo
