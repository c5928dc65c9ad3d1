// The plan of one call and the bins: which systems the cell path takes,
// its grid, and every atom's cell.
//
// Why the candidates include every counted pair.  Write u = 2^-53 and
// X = max|pos|.  For a pair the all-pairs loop counts, the literal minimum
// image rij differs from an exact image y = pos(q) - pos(p) - l*n of the
// displacement by at most u*(4X + l + rc) per component (the difference,
// l*n and the image subtraction each round once), and d2 <= rc2 bounds
// |rij| by rc*(1 + 3u); so |y| <= rc + 8u*(X + l + rc).  Wrapping a
// coordinate (x - l*floor(x/l)) and scaling it to cell widths displace it
// by at most u*(X + 4l) from an exact image, so two atoms whose cells are
// not neighbours are at least width - 2u*(X + 4l) apart in every image.
// Cells at least rc + 16u*(X + l + rc) wide therefore hold every counted
// pair in neighbouring cells; kMarginUlps takes four times that.  The float
// test has its own slack, far above its rounding.  The vector path's test on
// steps is exact (differences of at most 1023 steps, squared and summed, in
// floats) and its bound adds sqrt(3) steps: rounding to steps moves each
// coordinate by at most half a step.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "grid.h"
#include "pair.h"

namespace polylj {
namespace cells {

using std::int32_t;
using std::int64_t;

bool plan(const System &s, const Options &o, bool simd, Grid *g) {
  const int64_t least = simd ? o.min_natom : o.min_natom_plain;
  if (s.dim != 3 || s.natom < 2 || s.natom < least || s.m == 0) return false;
  const double L = std::fabs(s.l);
  const double R = std::fabs(s.rc);
  // A NaN fails both tests, like an infinity or a zero.
  if (!(L > 0.0 && L <= DBL_MAX) || !(R > 0.0 && R <= DBL_MAX)) return false;
  // Where the exact pass's fast image holds (see fast_image4).
  // R * R is rc * rc, bit for bit.
  if (!fast_image_box(L) || !wide_box(suspect_length(L), R * R)) return false;
  double X = 0.0;
  for (int64_t e = 0; e < 3 * s.natom; ++e) {
    const double a = std::fabs(s.pos[e]);
    if (!(a <= DBL_MAX)) return false;
    if (a > X) X = a;
  }
  if (X > kFarOut * L) return false;
  const double width = R + o.margin_scale * kMarginUlps * DBL_EPSILON * (X + L + R);
  double fit = std::floor(L / width);
  double cap = std::floor(std::cbrt(static_cast<double>(s.natom))) + 1.0;
  if (cap < 3.0) cap = 3.0;
  if (cap > kMaxCells) cap = kMaxCells;
  if (!(fit < cap)) fit = cap;
  int n = static_cast<int>(fit);
  while (n >= 3 && L / n < width) --n;
  if (n < 3 || n < o.min_cells) return false;
  g->n = n;
  g->L = L;
  g->scale = n / L;
  g->natom = s.natom;
  const double reach = width * g->scale + kFloatSlack * (n + 1);
  g->reach2 =
      std::nextafter(static_cast<float>(reach * reach * (1.0 + 1.0 / 1048576.0)), FLT_MAX);
  // Rounding to steps moves each coordinate by at most half a step, so a
  // difference by at most one step per axis.
  const double reach_steps = reach * kSteps + std::sqrt(3.0) + 0.01;
  g->reach2_steps = std::nextafter(static_cast<float>(reach_steps * reach_steps), FLT_MAX);
  return true;
}

// start, they shift back by one.
void restore_starts(Grid *g) {
  for (int64_t c = int64_t{g->n} * g->n * g->n; c > 0; --c) g->start[c] = g->start[c - 1];
  g->start[0] = 0;
}

// What bin() takes of a pool.
std::size_t bin_bytes(const Grid &g, bool plain) {
  const std::size_t N = static_cast<std::size_t>(g.natom);
  const std::size_t cells = std::size_t(g.n) * g.n * g.n;
  std::size_t b = Arena::size<int32_t>(cells + 1) + Arena::size<int32_t>(N) +
                  Arena::size<int32_t>(N + kPad);
  if (plain)
    b += Arena::size<float>(3 * N) + 3 * Arena::size<float>(N + kPad) +
         2 * Arena::size<int32_t>(N);
  else
    b += Arena::size<std::uint32_t>(N);
  return b;
}

// Every cell's atoms in ascending order (id, in slot order); the plain path
// also takes their coordinates in slot order (x, y, z) and each atom's slot,
// the AVX2 path each atom's coordinates within its cell in steps.  For the
// AVX2 path, bin leaves id and start to sort_cells, which fills them from
// the layers.
bool bin(const System &s, bool plain, Arena &a, Grid *g, const Interrupt *stop) {
  const int64_t N = s.natom;
  const int n = g->n;
  const int64_t ncells = static_cast<int64_t>(n) * n * n;
  g->start = a.get<int32_t>(ncells + 1);
  g->where = a.get<int32_t>(N);
  g->id = a.get<int32_t>(N + kPad);
  if (!g->start || !g->where || !g->id) return false;
  float *u = nullptr;
  if (!plain) {
    g->steps = a.get<std::uint32_t>(N);
    if (!g->steps) return false;
  } else {
    g->cell = a.get<int32_t>(N);
    u = g->own = a.get<float>(3 * N);
    g->x = a.get<float>(N + kPad);
    g->y = a.get<float>(N + kPad);
    g->z = a.get<float>(N + kPad);
    g->slot = a.get<int32_t>(N);
    if (!g->cell || !u || !g->x || !g->y || !g->z || !g->slot) return false;
  }
  std::memset(g->start, 0, sizeof(int32_t) * (ncells + 1));
  for (int64_t i = 0; i < N; ++i) {
    if ((i & 65535) == 65535 && asked_to_stop(stop)) return true;
    float ux, uy, uz;
    std::uint32_t qx, qy, qz;
    const int cx = bin_axis(s.pos[i], *g, &ux, &qx);
    const int cy = bin_axis(s.pos[N + i], *g, &uy, &qy);
    const int cz = bin_axis(s.pos[2 * N + i], *g, &uz, &qz);
    if (plain) {
      u[3 * i] = ux;
      u[3 * i + 1] = uy;
      u[3 * i + 2] = uz;
    } else {
      g->steps[i] = steps_word(qx, qy, qz);
    }
    g->where[i] = cx | cy << 10 | cz << 20;
    const int64_t c = (static_cast<int64_t>(cz) * n + cy) * n + cx;
    if (plain) g->cell[i] = static_cast<int32_t>(c);
    ++g->start[c + 1];
  }
  int32_t most = 0;
  for (int64_t c = 0; c < ncells; ++c) {
    if (g->start[c + 1] > most) most = g->start[c + 1];
    g->start[c + 1] += g->start[c];
  }
  g->max_fill = most;
  for (int k = 0; k < kPad; ++k) g->id[N + k] = 0;
  if (!plain) return true;
  // Atoms in ascending order, so each cell lists its atoms ascending.
  for (int64_t i = 0; i < N; ++i) {
    const int32_t k = g->start[g->cell[i]]++;
    g->id[k] = static_cast<int32_t>(i);
    g->x[k] = u[3 * i];
    g->y[k] = u[3 * i + 1];
    g->z[k] = u[3 * i + 2];
    g->slot[i] = k;
  }
  restore_starts(g);
  for (int k = 0; k < kPad; ++k) g->x[N + k] = g->y[N + k] = g->z[N + k] = 0.0f;
  return true;
}

}  // namespace cells
}  // namespace polylj
