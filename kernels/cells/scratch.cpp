// The Arena's blocks: the one place the cell path asks the system for
// memory.
#include "scratch.h"

#include <cstdlib>

#include "memory.h"

namespace polylj {
namespace cells {

Arena::~Arena() {
  while (head_ != nullptr) {
    Block *b = head_;
    head_ = b->next;
    if (b->mapped)
      memory::release(b);
    else
      std::free(b);
  }
}

// Large blocks come from memory.h, which maps them with huge pages and
// keeps them for the next call; the others from the C library, which keeps
// them too.
char *Arena::raw(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
#if defined(__SANITIZE_ADDRESS__)
  const bool mapped = false;  // bounds the sanitizer checks
#else
  const bool mapped = bytes >= memory::kLarge;
#endif
  void *p = nullptr;
  if (mapped) {
    p = memory::obtain(kHeader + bytes);
    if (p == nullptr) return nullptr;
  } else if (posix_memalign(&p, 64, kHeader + bytes) != 0) {
    return nullptr;
  }
  Block *b = static_cast<Block *>(p);
  b->next = head_;
  b->mapped = mapped;
  head_ = b;
  return static_cast<char *>(p) + kHeader;
}

}  // namespace cells
}  // namespace polylj
