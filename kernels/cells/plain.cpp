// The plain C++ path: no stored pair, scratch linear in natom.  For each
// atom in ascending order, the pair with the next atom, then the atoms of
// the 27 cells around it that pass the float test, sorted, through pair.h's
// exact geometry and cutoff test.
#include <algorithm>
#include <cstring>

#include "grid.h"
#include "pair.h"
#include "plain.h"

namespace polylj {
namespace cells {

using std::int32_t;
using std::int64_t;

namespace {

// ---------------------------------------------------------------------
// Candidates of atom i: in each of the 27 cells around i's cell, the atoms
// numbered i+2 or more.  Cells list their atoms in ascending order, so these
// are a suffix of each cell, [from[c], start[c+1]); as i advances by one,
// only the cell of atom i+1 loses its first atom.  n >= 3, so no cell occurs
// twice.

struct Neighbourhood {
  int32_t cell[27];
  // What to add to i's coordinates (in cell widths) for the image of i that
  // faces the cell: 0, or n across a periodic face.
  float dx[27], dy[27], dz[27];
};

// The 27 cells around the cell w (packed indices), with the shifts of the
// image of i that faces each.
inline void neighbourhood(const Grid &g, int32_t w, Neighbourhood *nb) {
  const int n = g.n;
  const int ix = w & 1023, iy = w >> 10 & 1023, iz = w >> 20;
  int k = 0;
  for (int dz = -1; dz <= 1; ++dz) {
    float sz;
    const int cz = wrap_cell(iz + dz, n, &sz);
    for (int dy = -1; dy <= 1; ++dy) {
      float sy;
      const int cy = wrap_cell(iy + dy, n, &sy);
      const int64_t row = (static_cast<int64_t>(cz) * n + cy) * n;
      for (int dx = -1; dx <= 1; ++dx, ++k) {
        float sx;
        nb->cell[k] = static_cast<int32_t>(row + wrap_cell(ix + dx, n, &sx));
        nb->dx[k] = sx;
        nb->dy[k] = sy;
        nb->dz[k] = sz;
      }
    }
  }
}

// The candidates' atom numbers, in any order.
int gather_plain(const Grid &g, const Neighbourhood &nb, const int32_t *from, int32_t si,
                 int32_t *out) {
  int count = 0;
  for (int k = 0; k < 27; ++k) {
    const int32_t c = nb.cell[k];
    const float qx = g.x[si] + nb.dx[k];
    const float qy = g.y[si] + nb.dy[k];
    const float qz = g.z[si] + nb.dz[k];
    for (int32_t t = from[c]; t < g.start[c + 1]; ++t) {
      const float dx = g.x[t] - qx;
      const float dy = g.y[t] - qy;
      const float dz = g.z[t] - qz;
      out[count] = g.id[t];
      count += dx * dx + dy * dy + dz * dz <= g.reach2;
    }
  }
  return count;
}

// The pair (i, i+1), i + 1 < natom, exactly as the all-pairs loop takes it.
// Returns false when the pair contributes nothing; otherwise fij is set.
inline bool first_pair(const System &s, const CallConstants &c, int64_t i, double *penergy,
                       double *fij) {
  double xp[3], rij[3];
  for (int k = 0; k < 3; ++k) xp[k] = s.pos[k * s.natom + i];
  const double d2 = pair_geometry(s.pos, s.natom, 3, i + 1, xp, s.l, rij);
  const bool bonded = bonded_after(i + 1, s.m);
  PairTerm t;
  if (!counted_pair(bonded, d2, c, *penergy, t)) return false;
  for (int k = 0; k < 3; ++k) fij[k] = rij[k] * t.w;
  return true;
}

template <bool kForces>
double sweep_plain(const Grid &g, const System &e, int32_t *from, int32_t *cand, double *forces,
                   const Interrupt *stop) {
  const CallConstants cc = call_constants(e.rc);
  const int64_t N = e.natom;
  Neighbourhood nb;
  int32_t last = -1;
  double penergy = 0.0;
  ++from[g.cell[0]];
  for (int64_t i = 0; i < N; ++i) {
    if ((i & 1023) == 1023 && asked_to_stop(stop)) break;
    if (i + 1 < N) ++from[g.cell[i + 1]];
    double fij[3], xp[3], rij[3];
    if (i + 1 < N && first_pair(e, cc, i, &penergy, fij) && kForces) {
      for (int c = 0; c < 3; ++c) forces[c * N + i] += fij[c];
      for (int c = 0; c < 3; ++c) forces[c * N + i + 1] -= fij[c];
    }
    if (g.cell[i] != last) {
      last = g.cell[i];
      neighbourhood(g, g.where[i], &nb);
    }
    const int count = gather_plain(g, nb, from, g.slot[i], cand);
    std::sort(cand, cand + count);
    for (int c = 0; c < 3; ++c) xp[c] = e.pos[c * N + i];
    for (int t = 0; t < count; ++t) {
      const int64_t j = cand[t];
      const double d2 = pair_geometry(e.pos, N, 3, j, xp, e.l, rij);
      if (beyond_cutoff(d2, cc.rc2)) continue;
      const PairTerm pt = lj_term(d2);
      penergy = add_lj(penergy, pt, cc.ljshift);
      if (!kForces) continue;
      for (int c = 0; c < 3; ++c) fij[c] = rij[c] * pt.w;
      for (int c = 0; c < 3; ++c) forces[c * N + i] += fij[c];
      for (int c = 0; c < 3; ++c) forces[c * N + j] -= fij[c];
    }
  }
  return penergy;
}

}  // namespace

template <bool kForces>
Result run_plain(const System &s, const Grid &g, Arena &arena, double *forces, double *penergy,
                 const Interrupt *stop) {
  const int64_t N = s.natom;
  const int64_t ncells = int64_t{g.n} * g.n * g.n;
  const int64_t most = std::min<int64_t>(27 * int64_t{g.max_fill}, N);
  if (!arena.pool(Arena::size<int32_t>(ncells) + Arena::size<int32_t>(most)))
    return Result::kDeclined;
  int32_t *from = arena.get<int32_t>(ncells);
  int32_t *cand = arena.get<int32_t>(most);
  if (!from || !cand) return Result::kDeclined;
  // From here on nothing can fail.
  std::memcpy(from, g.start, sizeof(int32_t) * ncells);
  if (kForces)
    for (int64_t k = 0; k < 3 * N; ++k) forces[k] = 0.0;
  *penergy = sweep_plain<kForces>(g, s, from, cand, forces, stop);
  return Result::kDone;
}

template Result run_plain<false>(const System &, const Grid &, Arena &, double *, double *,
                                 const Interrupt *);
template Result run_plain<true>(const System &, const Grid &, Arena &, double *, double *,
                                const Interrupt *);

}  // namespace cells
}  // namespace polylj
