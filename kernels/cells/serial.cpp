// The vector path on the calling thread.  Two phases: the candidates of
// every atom in cell order, a layer at a time (find_layer), stored sorted;
// then the exact pass in atom order (sweep) on records of the positions,
// fetching ahead.  Baseline code: the vector unit does the work between two
// polls.
#include <algorithm>
#include <cmath>

#include "lists.h"
#include "serial.h"

namespace polylj {
namespace cells {

using std::int32_t;
using std::int64_t;

namespace {

// Records beyond about twice a core's L2 cache.
constexpr int64_t kSpreadBytes = int64_t{1} << 20;
// Atoms of the exact pass between two polls.
constexpr int64_t kAtomsPerPoll = 4096;

struct Growing {
  Arena *arena;
  Lists *ls;
  static bool more(void *ctx, int64_t entries) {
    Growing *g = static_cast<Growing *>(ctx);
    return reserve(*g->arena, g->ls, entries);
  }
};

}  // namespace

template <bool kForces>
Result run_serial(const VectorCells &v, const System &s, Grid &g, Arena &arena, int band_rows,
                  double *forces, double *penergy, const Interrupt *stop) {
  const int64_t N = s.natom;
  constexpr int S = kForces ? 8 : 4;
  // The bins and layers are read only until the candidates are found, the
  // records only after: one pool holds either.
  const std::size_t n = static_cast<std::size_t>(N);
  Layers layers;
  const int height = band_height(g, band_rows);
  if (!arena.pool(std::max(bin_bytes(g, false) + layers_bytes(g, height),
                           Arena::size<double>(n * S))) ||
      !bin(s, false, arena, &g, stop))
    return Result::kDeclined;
  // A stopped bin leaves the cells of the atoms after it unwritten (in a
  // kept block, whatever an earlier call left there), which build_layers
  // would take for indices.
  if (asked_to_stop(stop)) return Result::kDone;
  if (!build_layers(g, height, arena, &layers)) return Result::kDeclined;
  sort_cells(layers, &g);
  const int64_t longest = 27 * int64_t{g.max_fill};
  const int64_t stride = longest + kPad;
  // A first store for about the candidates of a uniform liquid: half the
  // atoms within reach, and each list's copies.
  const double cells = static_cast<double>(g.n) * g.n * g.n;
  const double reach = std::sqrt(static_cast<double>(g.reach2));
  const double atoms = static_cast<double>(N);
  const double expected = atoms / cells * (2.0 / 3.0) * M_PI * reach * reach * reach;
  Lists ls;
  ls.limit = std::min(kMostPerAtom * N + 2 * longest + 64, int64_t{4} << 32);
  const int64_t first = std::min<int64_t>(
      static_cast<int64_t>(atoms * (1.25 * expected + 4.0)) + 2 * longest + 64, ls.limit);
  // The bins and layers are in the first pool; one more for the blocks
  // obtained below, summed as they are; a block the sum missed would come
  // by itself, and the store's growth does.
  if (!arena.pool(Arena::size<int32_t>((kGroup - 1) * stride) + Arena::size<Lists::Head>(n) +
                  slab_bytes(g, height) + Arena::size<int32_t>(first)))
    return Result::kDeclined;
  Slab slab;
  int32_t *spare = arena.get<int32_t>((kGroup - 1) * stride);
  ls.head = arena.get<Lists::Head>(n);
  // Over the bins and layers, which the exact pass no longer reads.
  double *rec = arena.reuse_first<double>(n * S);
  if (!spare || !ls.head || !rec || !get_slab(g, arena, &slab, height) ||
      !reserve(arena, &ls, first))
    return Result::kDeclined;
  Growing growing{&arena, &ls};
  const Grow grow{Growing::more, &growing};
  for (int z = 0; z < g.n; ++z) {
    if (asked_to_stop(stop)) return Result::kDone;
    for (int b = 0; b < layers.bands; ++b) {
      build_slab(g, layers, z, b, &slab);
      if (!v.find_layer(g, slab, z, spare, stride, grow, &ls)) return Result::kDeclined;
    }
  }
  // From here on nothing can fail; the records overwrite the bins.
  for (int64_t a = 0; a < N; ++a) {
    double *r = rec + a * S;
    for (int k = 0; k < 3; ++k) r[k] = s.pos[k * N + a];
    for (int k = 3; k < S; ++k) r[k] = 0.0;
  }
  const Exact e{s.pos, N, s.m, s.l, s.rc};
  const auto sweep =
      v.sweep[kForces][N * S * static_cast<int64_t>(sizeof(double)) > kSpreadBytes];
  double energy = 0.0;
  for (int64_t a0 = 0; a0 < N; a0 += kAtomsPerPoll) {
    if (a0 > 0 && asked_to_stop(stop)) return Result::kDone;
    energy = sweep(e, ls, rec, forces, a0, std::min(N, a0 + kAtomsPerPoll), energy);
  }
  *penergy = energy;
  return Result::kDone;
}

template Result run_serial<false>(const VectorCells &, const System &, Grid &, Arena &, int,
                                  double *, double *, const Interrupt *);
template Result run_serial<true>(const VectorCells &, const System &, Grid &, Arena &, int,
                                 double *, double *, const Interrupt *);

}  // namespace cells
}  // namespace polylj
