#include "core/memory.h"

#include <cstdint>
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
#if defined(__linux__) && defined(MREMAP_FIXED) && defined(MREMAP_DONTUNMAP)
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
  // The source's range stays mapped (fresh pages on its next touch), so its owner may still use
  // and free it, and no other thread can be handed the range meanwhile. Kernels without this
  // flag refuse, and the pages are copied.
  const bool moved = whole > 0 && mremap(aligned + head, whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                                         to + head) != MAP_FAILED;
  const std::size_t copied_from = moved ? head + whole : head;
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
