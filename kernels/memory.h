// Large scratch blocks for the cell path: mapped from the system at an
// alignment of 2 MiB and advised to take transparent huge pages, and kept
// for the next call when given back.
//
// The blocks are read at random (an atom's neighbours, its candidates'
// records), so on 4 KiB pages nearly every read past the caches also misses
// the TLB: at 10^6 atoms a call takes 14% longer on them, at 10^7 24%.
// Asked for through malloc, what a block cost depended on the heap's
// history: memory the C library had faulted in on small pages kept them,
// and it gave some blocks back to the system and faulted them in again at
// the next call (at 2*10^5 atoms 37 ms in some processes, 63 in others).
// A block mapped here is advised before its first touch, so wherever the
// system grants huge pages on request (transparent_hugepage/enabled
// "always" or "madvise") it has them.
//
// A fresh block costs its page faults and the clearing of every page: at
// 10^7 atoms 12-23% of a call.  So blocks given back are kept, and the
// next request that one fits takes it, already faulted in.  What is kept
// is bounded (kept_limit()); a block beyond the bound goes back to the
// system at once.  Nothing is locked: the kept blocks are words of one
// array, taken and put by compare-and-swap, so threads and forks need no
// handlers.  A forked child sees its copies of the blocks as fresh pages
// (MADV_WIPEONFORK), which it faults in on huge pages again.
#ifndef POLYLJ_KERNELS_MEMORY_H
#define POLYLJ_KERNELS_MEMORY_H

#include <cstddef>

namespace polylj {
namespace memory {

// The size of a huge page, and the smallest block worth a mapping of its
// own: below it the C library's heap serves as well.
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kLarge = 2 * kHugePage;

// At least bytes of scratch, aligned to 64 bytes, uninitialised (or left as
// an earlier call wrote it); nullptr when the system refuses.  A refusal is
// never papered over: the caller then declines.
void *obtain(std::size_t bytes);

// Gives back a block from obtain, to keep or to unmap; nullptr is ignored.
void release(void *block);

// The kept blocks' mappings, up to room of them into out; returns their
// number.  For benchmarks, which report whether the scratch they measured
// had huge pages, and for tests.
struct Span {
  const void *start;
  std::size_t length;
};
constexpr int kMostKept = 128;
int kept_blocks(Span *out, int room);

// The most bytes kept at once: an eighth of the physical memory.
std::size_t kept_limit();

// Unmaps every kept block.
void trim();

}  // namespace memory
}  // namespace polylj

#endif
