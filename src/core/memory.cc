#include "core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tulmo {

namespace {

// Runs shorter than this are copied: remapping costs system calls and splits mappings.
constexpr std::size_t kMinMovedBytes = std::size_t{1} << 20;

}  // namespace

bool move_pages(char* to, char* from, std::size_t bytes, std::size_t room) {
#if defined(__linux__) && defined(MREMAP_FIXED)
  if (bytes < kMinMovedBytes) return false;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto to_addr = reinterpret_cast<std::uintptr_t>(to);
  // Shift the source within its own room so that it sits at the destination's offset in a page.
  const std::size_t shift = (to_addr - reinterpret_cast<std::uintptr_t>(from)) & (page - 1);
  if (room < bytes + shift) return false;
  char* aligned = from + shift;
  std::memmove(aligned, from, bytes);
  const std::size_t head = ((to_addr + page - 1) & ~(page - 1)) - to_addr;
  const std::size_t whole = (bytes - head) & ~(page - 1);
  std::memcpy(to, aligned, head);
  if (whole > 0) {
    void* moved = mremap(aligned + head, whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED, to + head);
    if (moved == MAP_FAILED) {
      std::memcpy(to + head, aligned + head, bytes - head);
      return true;
    }
    // The source's range is unmapped now; map fresh pages there, since its owner will free it.
    void* refill = mmap(aligned + head, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (refill == MAP_FAILED) std::abort();
  }
  std::memcpy(to + head + whole, aligned + head + whole, bytes - head - whole);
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
