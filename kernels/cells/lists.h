// The stored candidates of the vector path: for each atom, the partners
// the steps test lets through, in ascending order.  Built in cell order by
// a vector unit (sweep-inl.h) into stores the baseline code obtains
// (lists.cpp, team.cpp); read in atom order by the exact pass.
#ifndef POLYLJ_KERNELS_CELLS_LISTS_H
#define POLYLJ_KERNELS_CELLS_LISTS_H

#include <cstdint>

#include "grid.h"

namespace polylj {
namespace cells {

// Atoms of a cell whose candidates are found together.
constexpr int kGroup = 4;
// Candidates stored per atom at most, on average: a liquid has a few dozen.
constexpr std::int64_t kMostPerAtom = 512;

// More room in a store, from the baseline code that owns its Arena: false
// when it cannot be had (the path then declines).
struct Grow {
  bool (*more)(void *ctx, std::int64_t entries);
  void *ctx;
};

// The serial path's store.  Every atom's candidates, sorted:
// head[i].count of them at list_of(ls, i), followed by copies of i up to a
// multiple of four (for the four-wide reads past the end, whose records
// are then in cache).  Lists start at multiples of four entries, so that a
// 32-bit head covers 2^34 of them.  The store grows as needed, up to limit
// entries; past that (a cluster far denser than any liquid) the cell path
// declines rather than take memory that grows with natom squared.
struct Lists {
  struct Head {
    std::uint32_t at;  // in fours of entries
    std::int32_t count;
  };
  std::int32_t *cand = nullptr;
  std::int64_t used = 0, capacity = 0, limit = 0;
  Head *head = nullptr;
};

// The team's lists.  An atom's candidates: count of them at list,
// ascending, the first lower below the atom, followed by three copies of
// the atom (for the four-wide reads past the end).  Energy-only lists hold
// the partners above the atom only (lower = 0).
struct Head {
  const std::int32_t *list;
  std::int32_t count;
  std::int32_t lower;
};

// One thread's candidate store: blocks of its arena, each filled from the
// start; a list never spans two.
struct Store {
  std::int32_t *cand = nullptr;
  std::int64_t used = 0, capacity = 0;
};

// Room for `more` entries (and the 8-wide stores past them) at
// cand + used, the lists so far copied over (lists.cpp).
bool reserve(Arena &a, Lists *ls, std::int64_t more);

namespace {

inline const std::int32_t *list_of(const Lists &ls, std::int64_t i) {
  return ls.cand + 4 * std::int64_t{ls.head[i].at};
}

// Where atom a's run starts in its cell's list: after a, at self, and after
// a + 1 when that comes next.
inline std::int32_t run_start(const Slab &s, std::int32_t self, std::int32_t a,
                              std::int32_t end) {
  const std::int32_t t = self + 1;
  return t < end && (s.entry[t] >> 32) == static_cast<std::uint32_t>(a + 1) ? t + 1 : t;
}

// The copies past a multiple of four are overwritten by the next list.
inline void close_list(Lists *ls, std::int32_t a, int count) {
  ls->head[a] = Lists::Head{static_cast<std::uint32_t>(ls->used / 4), count};
  std::int32_t *pad = ls->cand + ls->used + count;
  pad[0] = pad[1] = pad[2] = a;
  ls->used += (count + 3) & ~3;
}

}  // namespace

}  // namespace cells
}  // namespace polylj

#endif
