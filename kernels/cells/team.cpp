// The vector path on a team of threads (threads.h).  Baseline code: the
// orchestration, the binning, the slots and the sum; the vector unit finds
// the candidates of a layer and forms the terms of a chunk.
//
// Each atom's force is one chain: the updates from its pairs (k, a), k < a,
// in ascending k, then from (a, j), j > a, in ascending j.  The pair (k, a)
// gives a the update a - fij, fij being formed with k as the first atom.
// Claim: forming the pair from a's side and adding, a + rij'*w, gives the
// same bits (but a NaN's sign).  A nonzero component of rij' is exactly
// -rij (a difference, its quotient by l, the rounding to an integer of
// either image and the image's subtraction are all odd in the
// difference); a zero one is +0 from either side.  d2 and w are the same,
// so rij'*w is -fij, or the same zero or NaN as fij, and a + (-f) is a - f,
// while adding or subtracting a zero leaves a force element as it is: it
// is never -0 (it starts at +0, and a sum is -0 only when both its terms
// are).  Thus one thread forms an atom's force by itself, from the atom's
// candidates on both sides in ascending order (the full lists below), at
// the cost of every pair's geometry twice.
//
// The energy is the running sum over the pairs (a, j), j > a, in the
// all-pairs order.  The threads take the atoms in chunks and write each
// chunk's counted terms, in order, to a slot: the pair term and the shift
// to be added after it (+0 after a bond term: (p + b) + 0 is b + p, for p
// is never -0).  The calling thread adds the slots up chunk by chunk, in
// order, and computes chunks itself while the next slot is not ready;
// the others wait for a slot once they are a ring of slots ahead.
//
// The lists do not depend on how the candidate phase shares its work
// (whole layers, or parts of a layer's rows, cut_units): each atom's list
// is made once, from its own cell's list, whichever rows its slab holds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "lists.h"
#include "serial.h"
#include "threads.h"

namespace polylj {
namespace cells {

using std::int32_t;
using std::int64_t;

namespace {

// Slots per thread: how far the threads may run ahead of the sum.
constexpr int kSlotsPerThread = 3;

struct Slot {
  std::atomic<int64_t> ready;  // the chunk whose terms it holds, or -1
  int64_t terms;
  double *energy, *shift;
};

struct Parallel {
  const System *s;
  Grid *g;
  Layers *ly;
  bool full;  // lists on both sides: the forces are wanted
  double *forces;
  double *penergy;
  const Interrupt *stop;
  const VectorCells *v;
  Arena **arenas;  // one per thread; arenas[0] is the caller's
  Head *head;
  std::atomic<int64_t> entries{0};
  // The candidate phase's units of work (find_candidates_shared): the
  // first whole layers, then parts of rows of each layer after them.
  std::atomic<int> next_unit{0};
  int whole = 0, parts = 1, units = 0;
  // Per thread: the terms each chunk can have at most (its pairs above its
  // atoms, the pair with the next atom included), counted from the lists
  // the thread made.
  int64_t *bound[threads::kMaxThreads] = {};
  std::atomic<bool> failed{false}, stopped{false};
  threads::Barrier barrier;
  // The exact pass.
  double *rec = nullptr;  // x, y, z, 0 per atom
  Slot *slots = nullptr;
  int nslots = 0;
  int64_t room = 0;  // of each slot
  // The calling thread's own, for the terms of a chunk that is late.
  double *own_energy = nullptr, *own_shift = nullptr;
  int64_t nchunks = 0;
  std::atomic<bool> slots_ready{false};
  std::atomic<int64_t> next_chunk{0}, summed{0};
  Chunks chunks{};
  // Binning: per thread, the atoms of each layer in its share, then where
  // its next one goes; and room for a layer's cursors.
  int32_t *per_layer = nullptr;             // count x n
  int32_t *cursors = nullptr;               // count x n^2; first each share's places
  int32_t most_fill[threads::kMaxThreads];  // per thread: the most atoms in a cell it sorted
  double expected = 0.0;                    // stored candidates per atom in a uniform liquid
};

// The atoms [lo, hi) of thread index's share, by static division.
inline void share_of(int64_t N, int index, int count, int64_t *lo, int64_t *hi) {
  const int64_t share = (N + count - 1) / count;
  *lo = std::min(N, index * share);
  *hi = std::min(N, *lo + share);
}

// bin, build_layers and sort_cells on a team: the same arrays, the same
// contents.  Each thread takes its share of the atoms in ascending order and
// its layers' atoms go after those of the shares before it, so every layer
// and every cell lists its atoms in ascending order as before.  The cells
// are counted a layer at a time by the thread that sorts the layer: counted
// while binning, every thread would add to every cell's count, and the
// atomic additions to lines that the others hold cost more than the rest
// of the binning.
void bin_shared(Parallel &p, int index, int count) {
  Grid &g = *p.g;
  Layers &ly = *p.ly;
  const System &s = *p.s;
  const int64_t N = s.natom;
  const int n = g.n;
  int64_t lo, hi;
  share_of(N, index, count, &lo, &hi);
  const int64_t cells = int64_t{n} * n;
  int32_t *next = p.cursors + index * cells;
  {
    int32_t *mine = p.per_layer + int64_t{index} * n;
    for (int z = 0; z < n; ++z) mine[z] = 0;
    // The records of the exact pass too: this is the last read of pos
    // (team_body).
    for (int64_t i = lo; i < hi; ++i) {
      float u;
      std::uint32_t qx, qy, qz;
      const double x = s.pos[i], y = s.pos[N + i], z = s.pos[2 * N + i];
      const int cx = bin_axis(x, g, &u, &qx);
      const int cy = bin_axis(y, g, &u, &qy);
      const int cz = bin_axis(z, g, &u, &qz);
      g.steps[i] = steps_word(qx, qy, qz);
      g.where[i] = cx | cy << 10 | cz << 20;
      ++mine[cz];
      double *r = p.rec + i * 4;
      r[0] = x;
      r[1] = y;
      r[2] = z;
      r[3] = 0.0;
    }
  }
  p.barrier.wait(count);
  // Each thread its share's first place in each layer, from the counts of
  // all; the calling thread also each layer's start, then its sentinel one
  // past its atoms, which is no atom's place.
  for (int z = 0, start = 0; z < n; ++z) {
    int32_t atoms = 0;
    for (int t = 0; t < count; ++t) {
      if (t == index) next[z] = start + atoms;
      atoms += p.per_layer[int64_t{t} * n + z];
    }
    if (index == 0) {
      ly.start[z] = start;
      ly.member[start + atoms].id = INT32_MAX;
    }
    start += atoms + 1;
    if (index == 0 && z + 1 == n) ly.start[n] = start;
  }
  if (index == 0) {
    for (int k = 0; k < kPad; ++k) g.id[N + k] = 0;
    g.start[int64_t{n} * n * n] = static_cast<int32_t>(N);
  }
  for (int64_t i = lo; i < hi; ++i) {
    const int32_t w = g.where[i];
    ly.member[next[w >> 20]++] = Layers::Member{static_cast<int32_t>(i), w, g.steps[i]};
  }
  p.barrier.wait(count);
  // A layer at a time: its cells' starts, from the atoms of the layers
  // before it (its start less their sentinels), then sort_cells on cursors
  // of the thread's own.
  int32_t most = 0;
  for (int z = index; z < n; z += count) {
    const int32_t first = ly.start[z], last = ly.start[z + 1] - 1;
    std::memset(next, 0, sizeof(int32_t) * cells);
    for (int32_t e = first; e < last; ++e) {
      const int32_t w = ly.member[e].where;
      ++next[(w >> 10 & 1023) * n + (w & 1023)];
    }
    int32_t *start = g.start + z * cells;
    int32_t at = first - z;
    for (int64_t c = 0; c < cells; ++c) {
      const int32_t fill = next[c];
      most = std::max(most, fill);
      start[c] = next[c] = at;
      at += fill;
    }
    for (int32_t e = first; e < last; ++e) {
      const int32_t w = ly.member[e].where;
      g.id[next[(w >> 10 & 1023) * n + (w & 1023)]++] = ly.member[e].id;
    }
  }
  p.most_fill[index] = most;
  p.barrier.wait(count);
}

// The candidate stores: as run_serial's first one, shared among the
// threads.  Each thread works them out for itself, alike, after the
// binning.
struct Sizes {
  int64_t stride;       // of a thread's spare lists
  int64_t first_block;  // entries of each thread's first store block
  int64_t limit;        // entries all stores may take together
};

Sizes store_sizes(const Parallel &p, int count) {
  int32_t most = 0;
  for (int t = 0; t < count; ++t) most = std::max(most, p.most_fill[t]);
  const int64_t N = p.s->natom;
  Sizes z;
  z.stride = 27 * int64_t{most} + kPad;
  const double share = static_cast<double>(N) / count;
  z.first_block = static_cast<int64_t>(share * (1.25 * p.expected + 8.0)) + z.stride + 64;
  z.limit = (p.full ? 2 : 1) * kMostPerAtom * N +
            int64_t{count} * 4 * (z.first_block + z.stride + 64);
  return z;
}

bool store_reserve(Parallel &p, const Sizes &z, Arena &a, Store *st, int64_t more) {
  if (st->used + more <= st->capacity) return true;
  const int64_t size = std::max({2 * st->capacity, more, z.first_block});
  if (p.entries.fetch_add(size, std::memory_order_relaxed) + size > z.limit) return false;
  int32_t *c = a.get<int32_t>(static_cast<std::size_t>(size));
  if (c == nullptr) return false;
  st->cand = c;
  st->used = 0;
  st->capacity = size;
  return true;
}

// The stores' growth, as the vector unit asks for it (lists.h's Grow).
struct StoreGrowth {
  Parallel *p;
  const Sizes *z;
  Arena *a;
  Store *st;
  static bool more(void *ctx, int64_t entries) {
    StoreGrowth *g = static_cast<StoreGrowth *>(ctx);
    return store_reserve(*g->p, *g->z, *g->a, g->st, entries);
  }
};

// How the layers are cut into units.  Layers are taken in rounds, one per
// thread; where the last round has fewer layers than threads, the others
// would wait for them at its end.  Those layers are cut into parts of
// rows, as many each as leave no thread two: each part merges the three
// layers around it into its own rows' lists (build_rows) and gathers them.
// The lists are the same however a layer is cut.  Below 4 rows a layer a
// part could not leave the two rows beside it distinct.
void cut_units(Parallel &p, int n, int count) {
  const int last = n % count;
  p.parts = last == 0 || n < 4 ? 1 : std::min(n, count / last);
  p.whole = p.parts == 1 ? n : n - last;
  p.units = p.whole + (n - p.whole) * p.parts;
}

// The candidates, on one thread of the team: the units it takes, one at a
// time.
bool find_candidates_shared(Parallel &p, int index, int count) {
  const Grid &g = *p.g;
  const Sizes z = store_sizes(p, count);
  const int n = g.n;
  Arena &a = *p.arenas[index];
  const std::size_t spare_size = static_cast<std::size_t>(kGroup * z.stride);
  const std::size_t chunks = static_cast<std::size_t>(p.nchunks);
  if (!a.pool(Arena::size<int32_t>(spare_size) + Arena::size<int64_t>(chunks) + slab_bytes(g) +
              Arena::size<int32_t>(static_cast<std::size_t>(z.first_block))))
    return false;
  Slab own;
  Store st;
  int32_t *spare = a.get<int32_t>(spare_size);
  int64_t *bound = a.get<int64_t>(chunks);
  if (!spare || !bound || !get_slab(g, a, &own) || !store_reserve(p, z, a, &st, z.first_block))
    return false;
  for (std::size_t c = 0; c < chunks; ++c) bound[c] = 0;
  p.bound[index] = bound;
  StoreGrowth growth{&p, &z, &a, &st};
  const Grow grow{StoreGrowth::more, &growth};
  for (;;) {
    if (index == 0 && asked_to_stop(p.stop)) p.stopped.store(true, std::memory_order_relaxed);
    if (p.stopped.load(std::memory_order_relaxed) || p.failed.load(std::memory_order_relaxed))
      return true;
    const int u = p.next_unit.fetch_add(1, std::memory_order_relaxed);
    if (u >= p.units) return true;
    int layer = u, y0 = 0, y1 = n;
    if (u >= p.whole) {
      const int part = (u - p.whole) % p.parts;
      layer = p.whole + (u - p.whole) / p.parts;
      y0 = part * n / p.parts;
      y1 = (part + 1) * n / p.parts;
    }
    build_rows(g, *p.ly, layer, y0, y1, &own);
    if (!p.v->find_layer_shared(g, own, layer, spare, z.stride, p.full, grow, &st, p.head,
                                bound))
      return false;
  }
}

// The running energy over one slot's terms, in order.  Never inlined: where
// a caller keeps the energy across calls (in a register they preserve,
// which no SSE register is), GCC moved it between a general register and
// an SSE one at every term, and the chain ran at a quarter of its rate.
[[gnu::noinline]] double add_terms(double penergy, const double *energy, const double *shift,
                                   int64_t n) {
  for (int64_t k = 0; k < n; ++k) penergy = (penergy + energy[k]) + shift[k];
  return penergy;
}

template <bool kForces>
void publish_chunk(Parallel &p, int64_t chunk) {
  Slot &slot = p.slots[chunk % p.nslots];
  const int64_t a0 = chunk * kChunkAtoms;
  const int64_t a1 = std::min(p.s->natom, a0 + kChunkAtoms);
  slot.terms = p.v->exact_chunk[kForces](p.chunks, a0, a1, slot.energy, slot.shift);
  slot.ready.store(chunk, std::memory_order_release);
}

// Each slot's terms, room of them.  False when they cannot be obtained.
bool get_slots(Parallel &p, Arena &a, int64_t room) {
  const std::size_t ns = static_cast<std::size_t>(p.nslots);
  // Four more for the four-wide stores past the last term.
  const std::size_t each = static_cast<std::size_t>(room) + 4;
  if (!a.pool(2 * (ns + 1) * Arena::size<double>(each))) return false;
  for (std::size_t k = 0; k < ns; ++k) {
    p.slots[k].energy = a.get<double>(each);
    p.slots[k].shift = a.get<double>(each);
    if (p.slots[k].energy == nullptr || p.slots[k].shift == nullptr) return false;
  }
  p.own_energy = a.get<double>(each);
  p.own_shift = a.get<double>(each);
  if (p.own_energy == nullptr || p.own_shift == nullptr) return false;
  p.room = room;
  return true;
}

// Whether chunk may write its slot: the chunk before it there has been
// written (by its own thread: the sum may have gone past it, see below) and
// added up.
inline bool slot_free(const Parallel &p, int64_t chunk) {
  if (chunk < p.nslots) return true;
  return p.slots[chunk % p.nslots].ready.load(std::memory_order_acquire) == chunk - p.nslots &&
         p.summed.load(std::memory_order_acquire) > chunk - p.nslots;
}

// How long the sum waits for a chunk that another thread holds before it
// forms the chunk's terms itself: a thread that the system has taken off
// its core (on a shared host) would hold up every chunk after it.  The
// terms are the same either way; that thread still writes the forces.
constexpr auto kLate = std::chrono::microseconds(300);

// The exact pass on the calling thread: the sum, in order, and chunks of
// its own while the next one is not ready.
template <bool kForces>
void sum_chunks(Parallel &p) {
  double penergy = 0.0;
  int spins = 0;
  auto since = std::chrono::steady_clock::now();
  for (int64_t chunk = 0; chunk < p.nchunks;) {
    if (asked_to_stop(p.stop)) {
      p.stopped.store(true, std::memory_order_relaxed);
      return;
    }
    const Slot &slot = p.slots[chunk % p.nslots];
    if (slot.ready.load(std::memory_order_acquire) == chunk) {
      penergy = add_terms(penergy, slot.energy, slot.shift, slot.terms);
      p.summed.store(++chunk, std::memory_order_release);
      spins = 0;
      continue;
    }
    // A chunk whose slot is free: never one that would wait for this sum.
    int64_t next = p.next_chunk.load(std::memory_order_relaxed);
    if (next < p.nchunks && slot_free(p, next) &&
        p.next_chunk.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
      publish_chunk<kForces>(p, next);
      spins = 0;
      continue;
    }
    if (spins++ % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (spins == 1) {
        since = now;
      } else if (now - since > kLate) {
        const int64_t a0 = chunk * kChunkAtoms;
        const int64_t terms = p.v->exact_chunk[false](
            p.chunks, a0, std::min(p.s->natom, a0 + kChunkAtoms), p.own_energy, p.own_shift);
        penergy = add_terms(penergy, p.own_energy, p.own_shift, terms);
        p.summed.store(++chunk, std::memory_order_release);
        spins = 0;
        continue;
      }
    }
    __builtin_ia32_pause();
  }
  *p.penergy = penergy;
}

template <bool kForces>
void take_chunks(Parallel &p) {
  for (;;) {
    if (p.stopped.load(std::memory_order_relaxed)) return;
    const int64_t chunk = p.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= p.nchunks) return;
    threads::wait_until(
        [&] { return slot_free(p, chunk) || p.stopped.load(std::memory_order_relaxed); });
    if (p.stopped.load(std::memory_order_relaxed)) return;
    publish_chunk<kForces>(p, chunk);
  }
}

template <bool kForces>
void team_body(void *ctx, int index, int count) {
  Parallel &p = *static_cast<Parallel *>(ctx);
  auto go = [&] {
    return !p.failed.load(std::memory_order_acquire) &&
           !p.stopped.load(std::memory_order_acquire);
  };
  // The binning holds the last read of pos, and barriers after it.  The
  // caller's poll may run a signal handler that resizes pos (the run then
  // stops), so no thread may still be reading it when the calling thread
  // first polls.
  bin_shared(p, index, count);
  if (index == 0 && asked_to_stop(p.stop)) p.stopped.store(true, std::memory_order_relaxed);
  if (!find_candidates_shared(p, index, count)) p.failed.store(true, std::memory_order_release);
  p.barrier.wait(count);
  if (index == 0) {
    // Slots larger than the first guess, where a chunk needs them.
    if (go()) {
      int64_t most = 0;
      for (int64_t c = 0; c < p.nchunks; ++c) {
        int64_t terms = 0;
        for (int t = 0; t < count; ++t) terms += p.bound[t][c];
        most = std::max(most, terms);
      }
      if (most > p.room && !get_slots(p, *p.arenas[0], most))
        p.failed.store(true, std::memory_order_release);
    }
    p.slots_ready.store(true, std::memory_order_release);
  } else {
    threads::wait_until([&] { return p.slots_ready.load(std::memory_order_acquire); });
  }
  if (!go()) return;
  // From here on nothing can fail.
  if (index == 0)
    sum_chunks<kForces>(p);
  else
    take_chunks<kForces>(p);
}

}  // namespace

template <bool kForces>
Result run_team(const VectorCells &v, const System &s, Grid &g, Arena &arena, int want,
                double *forces, double *penergy, const Interrupt *stop) {
  const int64_t N = s.natom;
  // What bin and build_layers obtain, in one pool, with the binning's own.
  Layers layers;
  const int n = g.n;
  const std::size_t ncells = std::size_t(n) * n * n;
  const std::size_t nn = static_cast<std::size_t>(N);
  const std::size_t cursors = static_cast<std::size_t>(want) * n * n;
  if (!arena.pool(bin_bytes(g, false) + layers_bytes(g) +
                  Arena::size<int32_t>(static_cast<std::size_t>(want) * n) +
                  Arena::size<int32_t>(cursors)))
    return Result::kDeclined;
  g.start = arena.get<int32_t>(ncells + 1);
  g.where = arena.get<int32_t>(nn);
  g.id = arena.get<int32_t>(nn + kPad);
  g.steps = arena.get<std::uint32_t>(nn);
  layers.start = arena.get<int32_t>(n + 1);
  layers.member = arena.get<Layers::Member>(nn + n);
  int32_t *per_layer = arena.get<int32_t>(static_cast<std::size_t>(want) * n);
  int32_t *cursor = arena.get<int32_t>(cursors);
  if (!g.start || !g.where || !g.id || !g.steps || !layers.start || !layers.member ||
      !per_layer || !cursor)
    return Result::kDeclined;
  // Each thread's scratch is the call's: freed when it returns, whichever
  // way.
  Arena helpers[threads::kMaxThreads - 1];
  Arena *arenas[threads::kMaxThreads];
  arenas[0] = &arena;
  for (int k = 1; k < threads::kMaxThreads; ++k) arenas[k] = &helpers[k - 1];
  Parallel p;
  p.s = &s;
  p.g = &g;
  p.ly = &layers;
  p.full = kForces;
  p.forces = forces;
  p.penergy = penergy;
  p.stop = stop;
  p.v = &v;
  p.arenas = arenas;
  p.per_layer = per_layer;
  p.cursors = cursor;
  if (!arena.pool(Arena::size<Head>(static_cast<std::size_t>(N)))) return Result::kDeclined;
  p.head = arena.get<Head>(static_cast<std::size_t>(N));
  if (p.head == nullptr) return Result::kDeclined;
  p.nchunks = (N + kChunkAtoms - 1) / kChunkAtoms;
  cut_units(p, n, want);
  p.nslots = kSlotsPerThread * want;
  p.chunks.e = Exact{s.pos, N, s.m, s.l, s.rc};
  p.chunks.forces = forces;
  {
    const std::size_t ns = static_cast<std::size_t>(p.nslots);
    if (!arena.pool(Arena::size<double>(4 * nn) + Arena::size<Slot>(ns)))
      return Result::kDeclined;
    p.rec = arena.get<double>(4 * nn);
    p.slots = arena.get<Slot>(ns);
    if (!p.rec || !p.slots) return Result::kDeclined;
    p.chunks.head = p.head;
    p.chunks.rec = p.rec;
    for (std::size_t k = 0; k < ns; ++k) {
      new (&p.slots[k]) Slot;
      p.slots[k].ready.store(-1, std::memory_order_relaxed);
    }
  }
  // Full lists hold the partners on both sides.
  const double cells = static_cast<double>(g.n) * g.n * g.n;
  const double reach = std::sqrt(static_cast<double>(g.reach2));
  const double half =
      static_cast<double>(N) / cells * (2.0 / 3.0) * M_PI * reach * reach * reach;
  p.expected = kForces ? 2.0 * half : half;
  // The slots for about the terms of a chunk of a uniform liquid; the rare
  // chunk with more makes them grow once its count is known.
  if (!get_slots(p, arena, static_cast<int64_t>(kChunkAtoms * (1.25 * half + 8.0))))
    return Result::kDeclined;
  threads::run(want, team_body<kForces>, &p);
  if (p.stopped.load()) return Result::kDone;
  if (p.failed.load()) return Result::kDeclined;
  return Result::kDone;
}

template Result run_team<false>(const VectorCells &, const System &, Grid &, Arena &, int,
                                double *, double *, const Interrupt *);
template Result run_team<true>(const VectorCells &, const System &, Grid &, Arena &, int,
                               double *, double *, const Interrupt *);

}  // namespace cells
}  // namespace polylj
