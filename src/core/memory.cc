#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tulmo {

namespace {

// Runs shorter than this are copied: remapping costs system calls and splits mappings.
constexpr std::size_t kMinMovedBytes = std::size_t{1} << 20;

}  // namespace

#if defined(__linux__)

namespace {

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) & ~(page_size() - 1); }

char* map_fresh(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(block);
}

}  // namespace

// Kept blocks are page ranges of anonymous mappings, listed by size; a block is split where a
// smaller one is asked for, and the rest stays kept.
struct MemoryPool::State {
  std::mutex lock;
  std::condition_variable activity;
  std::multimap<std::size_t, char*> kept;
  std::size_t kept_bytes = 0;
  std::size_t lent_bytes = 0;
  std::size_t most_lent = 0;  // since the pool was last emptied
  std::chrono::steady_clock::time_point last_use;
  bool keeping = true;
  bool sweeper_running = false;

  void keep(char* block, std::size_t size) {
    kept.emplace(size, block);
    kept_bytes += size;
  }
  // Takes the kept block listed at `it` out of the list.
  std::pair<char*, std::size_t> unkeep(std::multimap<std::size_t, char*>::iterator it) {
    const std::pair<char*, std::size_t> block{it->second, it->first};
    kept_bytes -= it->first;
    kept.erase(it);
    return block;
  }
  // A block of `size` bytes made from kept pages where there are any.
  char* reuse_or_map(std::size_t size) {
    auto fit = kept.lower_bound(size);
    if (fit != kept.end()) {
      const auto [block, have] = unkeep(fit);
      if (have > size) keep(block + size, have - size);
      return block;
    }
    if (!kept.empty()) {  // the largest kept block, grown: its pages stay, the rest are new
      const auto [block, have] = unkeep(std::prev(kept.end()));
      void* grown = mremap(block, have, size, MREMAP_MAYMOVE);
      if (grown != MAP_FAILED) return static_cast<char*>(grown);
      keep(block, have);  // its range spans mappings that moved pages split off: map afresh
    }
    return map_fresh(size);
  }
  // Unmaps the largest kept blocks until at most `limit` bytes are kept.
  std::size_t unmap_beyond(std::size_t limit) {
    std::size_t freed = 0;
    while (kept_bytes > limit) {
      const auto [block, size] = unkeep(std::prev(kept.end()));
      munmap(block, size);
      freed += size;
    }
    return freed;
  }
  // Empties the pool once no block has been asked for or given back for kIdleSeconds.
  void sweep() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      if (kept.empty()) {
        activity.wait(hold);
        continue;
      }
      const auto due = last_use + std::chrono::seconds(kIdleSeconds);
      if (std::chrono::steady_clock::now() < due) {
        activity.wait_until(hold, due);
        continue;
      }
      unmap_beyond(0);
      most_lent = lent_bytes;
    }
  }
  void start_sweeper() {
    if (sweeper_running) return;
    try {
      std::thread([this] { sweep(); }).detach();
      sweeper_running = true;
    } catch (const std::system_error&) {
      // No thread to spare: kept blocks wait for the next release() or the cap.
    }
  }
};

MemoryPool& MemoryPool::instance() {
  // Never destroyed: blocks may come back while the process exits.
  static MemoryPool* const pool = new MemoryPool();
  return *pool;
}

MemoryPool::MemoryPool() : state_(new State()) {
  // A forked child gets the pool's lists but not its sweeper thread; the lock is held across fork
  // so the child never sees the lists half changed.
  pthread_atfork([] { instance().state_->lock.lock(); }, [] { instance().state_->lock.unlock(); },
                 [] {
                   State& s = *instance().state_;
                   s.sweeper_running = false;
                   s.lock.unlock();
                 });
}

void* MemoryPool::take(std::size_t bytes) {
  const std::size_t size = whole_pages(bytes);
  std::lock_guard<std::mutex> hold(state_->lock);
  char* block = state_->reuse_or_map(size);
  state_->lent_bytes += size;
  state_->most_lent = std::max(state_->most_lent, state_->lent_bytes);
  state_->last_use = std::chrono::steady_clock::now();
  return block;
}

void MemoryPool::give(void* block, std::size_t bytes) noexcept {
  const std::size_t size = whole_pages(bytes);
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->lent_bytes -= size;
  state_->keep(static_cast<char*>(block), size);
  state_->unmap_beyond(state_->keeping ? 2 * state_->most_lent : 0);
  state_->last_use = std::chrono::steady_clock::now();
  if (state_->keeping) state_->start_sweeper();
  state_->activity.notify_one();
}

std::size_t MemoryPool::release() noexcept {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->most_lent = state_->lent_bytes;
  return state_->unmap_beyond(0);
}

bool MemoryPool::set_keeping(bool keep) noexcept {
  std::lock_guard<std::mutex> hold(state_->lock);
  const bool was = std::exchange(state_->keeping, keep);
  if (!keep) {
    state_->most_lent = state_->lent_bytes;
    state_->unmap_beyond(0);
  }
  return was;
}

std::size_t MemoryPool::kept_bytes() const noexcept {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->kept_bytes;
}

std::size_t MemoryPool::lent_bytes() const noexcept {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->lent_bytes;
}

#else  // without page remapping every block comes from the heap and goes back at once

struct MemoryPool::State {
  std::atomic<std::size_t> lent_bytes{0};
};

MemoryPool& MemoryPool::instance() {
  static MemoryPool* const pool = new MemoryPool();
  return *pool;
}

MemoryPool::MemoryPool() : state_(new State()) {}

void* MemoryPool::take(std::size_t bytes) {
  void* block = ::operator new(bytes);
  state_->lent_bytes += bytes;
  return block;
}

void MemoryPool::give(void* block, std::size_t bytes) noexcept {
  state_->lent_bytes -= bytes;
  ::operator delete(block);
}

std::size_t MemoryPool::release() noexcept { return 0; }
bool MemoryPool::set_keeping(bool) noexcept { return false; }
std::size_t MemoryPool::kept_bytes() const noexcept { return 0; }
std::size_t MemoryPool::lent_bytes() const noexcept { return state_->lent_bytes; }

#endif

#if defined(__linux__) && defined(MREMAP_FIXED) && defined(MREMAP_DONTUNMAP)
namespace {

// The stretches of whole pages from `start` (page-aligned) on that are not in memory and span at
// least kMinMovedBytes, as (first page, page count); empty where residency cannot be told.
std::vector<std::pair<std::size_t, std::size_t>> absent_stretches(char* start, std::size_t pages, std::size_t page) {
  std::vector<unsigned char> resident(pages);
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  if (pages == 0 || mincore(start, pages * page, resident.data()) != 0) return stretches;
  const std::size_t min_pages = kMinMovedBytes / page;
  for (std::size_t p = 0; p < pages;) {
    const std::size_t first = p;
    while (p < pages && (resident[p] & 1) == 0) ++p;
    if (p - first >= min_pages) stretches.emplace_back(first, p - first);
    while (p < pages && (resident[p] & 1) != 0) ++p;
  }
  return stretches;
}

}  // namespace
#endif

bool move_pages(char* to, char* from, std::size_t bytes, std::size_t room) {
#if defined(__linux__) && defined(MREMAP_FIXED) && defined(MREMAP_DONTUNMAP)
  if (bytes < kMinMovedBytes) return false;
  const std::size_t page = page_size();
  const auto to_addr = reinterpret_cast<std::uintptr_t>(to);
  const std::size_t head = ((to_addr + page - 1) & ~(page - 1)) - to_addr;
  if (bytes <= head) return false;
  // Only destination pages not yet in memory take the source's pages: writing onto pages already
  // in memory costs less than the faults the source's emptied pages would take on their next use.
  const auto stretches = absent_stretches(to + head, (bytes - head) / page, page);
  if (stretches.empty()) return false;
  // Shift the source within its own room so that it sits at the destination's offset in a page.
  const std::size_t shift = (to_addr - reinterpret_cast<std::uintptr_t>(from)) & (page - 1);
  if (room < bytes + shift) return false;
  char* aligned = from + shift;
  std::memmove(aligned, from, bytes);
  // The source's range stays mapped (fresh pages on its next touch), so its owner may still use
  // and free it, and no other thread can be handed the range meanwhile. Kernels without this
  // flag refuse, and the pages are copied.
  std::size_t copied_from = 0;  // bytes before this offset are in place
  for (const auto& [first, count] : stretches) {
    const std::size_t at = head + first * page;
    const std::size_t length = count * page;
    if (mremap(aligned + at, length, length, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to + at) == MAP_FAILED) {
      continue;
    }
    std::memcpy(to + copied_from, aligned + copied_from, at - copied_from);
    copied_from = at + length;
  }
  std::memcpy(to + copied_from, aligned + copied_from, bytes - copied_from);
  return true;
#else
  (void)to;
  (void)from;
  (void)bytes;
  (void)room;
  return false;
#endif
}

}  // namespace tulmo
