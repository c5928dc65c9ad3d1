#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace polylj {
namespace memory {
namespace {

// Each block's first 64 bytes hold its mapping's length; the caller's bytes
// follow.
constexpr std::size_t kHeader = 64;

// A kept block is one word: its mapping's address, a multiple of
// kHugePage, with its length in huge pages in the low bits.  0: empty.
constexpr int kSlots = kMostKept;
constexpr std::uintptr_t kUnits = kHugePage - 1;
std::atomic<std::uintptr_t> slots[kSlots];
std::atomic<std::size_t> kept_bytes{0};

std::size_t mapping_length(std::size_t bytes) {
  return (bytes + kHeader + kHugePage - 1) & ~(kHugePage - 1);
}

void *map_aligned(std::size_t length) {
  // The excess on either side of the aligned range goes back at once.
  const std::size_t asked = length + kHugePage;
  void *p = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (at + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (start > at) munmap(p, start - at);
  const std::size_t after = (at + asked) - (start + length);
  if (after > 0) munmap(reinterpret_cast<void *>(start + length), after);
#ifdef MADV_HUGEPAGE
  // Refused where the system has no transparent huge pages: small pages
  // then, which serve all the same.
  madvise(reinterpret_cast<void *>(start), length, MADV_HUGEPAGE);
#endif
#ifdef MADV_WIPEONFORK
  // A forked child (multiprocessing's workers) sees the block as fresh
  // zero pages: shared copy-on-write instead, its first write to each huge
  // page would split it into small ones, which the child's calls would
  // keep reusing, 12% slower at 10^7 atoms.  The child's kept slots stay
  // valid; obtain() writes the header again.
  madvise(reinterpret_cast<void *>(start), length, MADV_WIPEONFORK);
#endif
  return reinterpret_cast<void *>(start);
}

// The smallest kept block of at least length, but not twice as long: a call
// on a smaller system maps its own rather than holding a larger one.
void *take_kept(std::size_t length, std::size_t *have_length) {
  for (;;) {
    int best = -1;
    std::uintptr_t word = 0;
    for (int k = 0; k < kSlots; ++k) {
      const std::uintptr_t w = slots[k].load(std::memory_order_relaxed);
      if (w == 0) continue;
      const std::size_t have = (w & kUnits) * kHugePage;
      if (have < length || have / 2 >= length) continue;
      if (best < 0 || have < (word & kUnits) * kHugePage) {
        best = k;
        word = w;
      }
    }
    if (best < 0) return nullptr;
    // Another thread may have taken it meanwhile: then look again.
    if (slots[best].compare_exchange_strong(word, 0, std::memory_order_acquire)) {
      *have_length = (word & kUnits) * kHugePage;
      kept_bytes.fetch_sub(*have_length, std::memory_order_relaxed);
      return reinterpret_cast<void *>(word & ~kUnits);
    }
  }
}

bool keep(void *mapping, std::size_t length) {
  const std::size_t units = length / kHugePage;
  if (units > kUnits) return false;
  if (kept_bytes.fetch_add(length, std::memory_order_relaxed) + length > kept_limit()) {
    kept_bytes.fetch_sub(length, std::memory_order_relaxed);
    return false;
  }
  const std::uintptr_t word = reinterpret_cast<std::uintptr_t>(mapping) | units;
  for (int k = 0; k < kSlots; ++k) {
    std::uintptr_t empty = 0;
    if (slots[k].compare_exchange_strong(empty, word, std::memory_order_release)) return true;
  }
  kept_bytes.fetch_sub(length, std::memory_order_relaxed);
  return false;
}

}  // namespace

void *obtain(std::size_t bytes) {
  if (bytes > SIZE_MAX / 2) return nullptr;
  std::size_t length = mapping_length(bytes);
  void *mapping = take_kept(length, &length);
  if (mapping == nullptr) mapping = map_aligned(length);
  if (mapping == nullptr) return nullptr;
  // A kept block may be longer than asked; it goes back at its own length.
  *static_cast<std::size_t *>(mapping) = length;
  return static_cast<char *>(mapping) + kHeader;
}

void release(void *block) {
  if (block == nullptr) return;
  void *mapping = static_cast<char *>(block) - kHeader;
  const std::size_t length = *static_cast<std::size_t *>(mapping);
  if (!keep(mapping, length)) munmap(mapping, length);
}

int kept_blocks(Span *out, int room) {
  int n = 0;
  for (int k = 0; k < kSlots && n < room; ++k) {
    const std::uintptr_t w = slots[k].load(std::memory_order_relaxed);
    if (w != 0)
      out[n++] = Span{reinterpret_cast<const void *>(w & ~kUnits), (w & kUnits) * kHugePage};
  }
  return n;
}

std::size_t kept_limit() {
  static const std::size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
    return static_cast<std::size_t>(pages) / 8 * static_cast<std::size_t>(page);
  }();
  return limit;
}

void trim() {
  for (int k = 0; k < kSlots; ++k) {
    const std::uintptr_t w = slots[k].exchange(0, std::memory_order_acquire);
    if (w == 0) continue;
    kept_bytes.fetch_sub((w & kUnits) * kHugePage, std::memory_order_relaxed);
    munmap(reinterpret_cast<void *>(w & ~kUnits), (w & kUnits) * kHugePage);
  }
}

}  // namespace memory
}  // namespace polylj
