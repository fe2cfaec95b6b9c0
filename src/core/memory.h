// Large buffers kept between uses, and appends that move whole pages instead of copying into
// fresh ones.
//
// Large buffers get ordinary pages, never huge-page advice: where the host reclaims free memory in
// large blocks (free page reporting), huge pages come from those blocks and cost several times
// more to fault in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tulmo {

// Blocks of kPooledBytes or more. While keeping is on, freed blocks are kept so that the next large
// buffer reuses their pages instead of faulting fresh ones in (a first touch of a page costs
// microseconds); the pool then keeps at most twice the most it has lent out at once since it was
// last emptied, and returns every kept block to the system after kIdleSeconds without a request,
// on release(), or when keeping is turned off. Keeping is on at start; with it off, a freed block
// goes back to the system at once. Thread-safe; the one instance lives as long as the process.
class MemoryPool {
 public:
  static constexpr std::size_t kPooledBytes = std::size_t{1} << 20;
  static constexpr unsigned kIdleSeconds = 10;

  static MemoryPool& instance();

  // A block of at least `bytes` (kPooledBytes or more), page-aligned; std::bad_alloc when the
  // system has none. Give it back with the same `bytes`.
  void* take(std::size_t bytes);
  void give(void* block, std::size_t bytes) noexcept;
  // Returns every kept block to the system; the bytes returned.
  std::size_t release() noexcept;
  // Turns keeping of freed blocks on or off (off also releases what is kept); the previous setting.
  bool set_keeping(bool keep) noexcept;
  // Bytes kept for reuse, and bytes lent out now.
  std::size_t kept_bytes() const noexcept;
  std::size_t lent_bytes() const noexcept;

 private:
  struct State;
  MemoryPool();
  State* state_;
};

// What a pooled vector's elements are made from when they are to be left unwritten: PoolAllocator
// constructs nothing from it (see append_unwritten). Where a vector assigns one to an element
// instead (an insert before elements it has), the element gets T's zero.
struct Unwritten {
  template <typename T>
  operator T() const noexcept {
    return T();
  }
};

// A standard allocator that takes buffers of MemoryPool::kPooledBytes or more from the pool and
// smaller ones from the heap.
template <typename T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > max_size()) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= MemoryPool::kPooledBytes) return static_cast<T*>(MemoryPool::instance().take(bytes));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= MemoryPool::kPooledBytes) {
      MemoryPool::instance().give(p, bytes);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  static constexpr std::size_t max_size() noexcept { return std::size_t(-1) / 2 / sizeof(T); }
  // An element made from Unwritten is default-initialised: a number keeps whatever its memory held.
  template <typename U>
  void construct(U* p, Unwritten) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
    ::new (static_cast<void*>(p)) U;
  }

  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const PoolAllocator<U>&) const noexcept {
    return false;
  }
};

// Storage of column values and texts: a vector whose large buffers come from the pool.
template <typename T>
using PooledVector = std::vector<T, PoolAllocator<T>>;

// A range of Unwritten values, counted by position: a vector inserting it grows by its length in
// one step, and its loop that constructs the elements does nothing, so it is left out.
class UnwrittenCursor {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Unwritten;
  using difference_type = std::ptrdiff_t;
  using pointer = const Unwritten*;
  using reference = Unwritten;

  explicit UnwrittenCursor(std::size_t i) : i_(i) {}
  Unwritten operator*() const { return Unwritten(); }
  UnwrittenCursor& operator++() {
    ++i_;
    return *this;
  }
  UnwrittenCursor operator++(int) { return UnwrittenCursor(i_++); }
  UnwrittenCursor& operator--() {
    --i_;
    return *this;
  }
  UnwrittenCursor& operator+=(difference_type k) {
    i_ += static_cast<std::size_t>(k);
    return *this;
  }
  UnwrittenCursor operator+(difference_type k) const { return UnwrittenCursor(i_ + static_cast<std::size_t>(k)); }
  difference_type operator-(const UnwrittenCursor& other) const { return static_cast<difference_type>(i_ - other.i_); }
  bool operator==(const UnwrittenCursor& other) const { return i_ == other.i_; }
  bool operator!=(const UnwrittenCursor& other) const { return i_ != other.i_; }

 private:
  std::size_t i_;
};

// Grows v by n elements without writing them, for a loop that writes every one of them next: where
// a resize would first fill them with zeros, a second trip through the memory. They hold whatever
// their memory held until then.
template <typename T>
void append_unwritten(PooledVector<T>& v, std::size_t n) {
  v.insert(v.end(), UnwrittenCursor(0), UnwrittenCursor(n));
}

// Compares element by element, whatever the vectors' allocators.
template <typename T>
bool operator==(const PooledVector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <typename T>
bool operator==(const std::vector<T>& a, const PooledVector<T>& b) {
  return b == a;
}

// Places `bytes` bytes from `from` at `to` by moving the source's whole pages into the
// destination's address range where the destination's pages are not yet in memory (stretches of
// 1 MiB or more), copying the rest. The source's storage must hold `room` bytes from
// `from` on; its contents are left unspecified, its pages still readable and writable (moved ones
// come back fresh on their next touch). False (nothing done) where no pages are moved: too small a
// run, a destination already in memory, too little room to align the source with the
// destination, or no page remapping on this system.
bool move_pages(char* to, char* from, std::size_t bytes, std::size_t room);

// Appends the `count` elements at `from` to `v`, then calls `adjust(first, last)` on the appended
// elements, a cache-sized stretch at a time where they are copied (so that a change to each, such
// as shifting text offsets, costs no second trip through memory). Where `v` already has room for
// them, large runs move the source's pages into that room where it is not yet in memory, instead
// of faulting fresh pages in to copy onto; room already in memory (reused, as in repeated reads)
// is copied onto, which leaves the source's pages in place for its next use. The source's storage
// holds `room` elements from `from` on; after the call its contents are unspecified.
template <typename T, typename Allocator, typename Adjust>
void append_moving(std::vector<T, Allocator>& v, T* from, std::size_t count, std::size_t room, Adjust adjust) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
  const std::size_t old = v.size();
  T* end = v.data() + old;
  if (v.capacity() - old >= count && move_pages(reinterpret_cast<char*>(end), reinterpret_cast<char*>(from),
                                                count * sizeof(T), room * sizeof(T))) {
    v.insert(v.end(), end, end + count);  // the elements now sit in v's room: each is copied onto itself
    adjust(v.data() + old, v.data() + v.size());
    return;
  }
  constexpr std::size_t kStretch = (std::size_t{64} << 10) / sizeof(T);
  for (std::size_t done = 0; done < count; done += kStretch) {
    const std::size_t n = std::min(kStretch, count - done);
    v.insert(v.end(), from + done, from + done + n);
    adjust(v.data() + v.size() - n, v.data() + v.size());
  }
}

template <typename T, typename Allocator>
void append_moving(std::vector<T, Allocator>& v, T* from, std::size_t count, std::size_t room) {
  append_moving(v, from, count, room, [](T*, T*) {});
}

}  // namespace tulmo
