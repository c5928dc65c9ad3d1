// The Arena's blocks: the one place the cell path asks the system for
// memory.
#include "scratch.h"

#include <cstdlib>

#include <sys/mman.h>

namespace polylj {
namespace cells {

Arena::~Arena() {
  while (head_ != nullptr) {
    Block *b = head_;
    head_ = b->next;
    std::free(b);
  }
}

// Large blocks are read at random (an atom's neighbours), so they ask for
// huge pages, which spare most TLB misses.  They are aligned here, within
// a block asked for with the alignment of a cache line: asking the C
// library for 2 MiB alignment makes it ask for more than the size it saw
// freed, so it maps fresh memory from the system at every call and every
// page of it faults in again.
char *Arena::raw(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
  const bool huge = bytes >= 2 * kHuge;
  void *p = nullptr;
  if (posix_memalign(&p, 64, kHeader + bytes + (huge ? kHuge : 0)) != 0) return nullptr;
  Block *b = static_cast<Block *>(p);
  b->next = head_;
  head_ = b;
  char *data = static_cast<char *>(p) + kHeader;
  if (!huge) return data;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
  data += (kHuge - at % kHuge) % kHuge;
#ifdef MADV_HUGEPAGE
  madvise(data, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
  return data;
}

}  // namespace cells
}  // namespace polylj
