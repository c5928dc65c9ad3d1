// The vector path's cell-ordered views: the layers (the atoms of one z
// index of cells, in ascending order) and, a layer at a time, the slab of
// its cells' neighbour lists, merged from the three layers around it.
// Plain C++, built for the baseline: the vector units only read them.
#include <algorithm>
#include <climits>
#include <cstring>

#include "grid.h"

namespace polylj {
namespace cells {

using std::int32_t;
using std::int64_t;

std::size_t layers_bytes(const Grid &g) {
  const std::size_t entries = static_cast<std::size_t>(g.natom) + g.n;
  return Arena::size<int32_t>(g.n + 1) + 3 * Arena::size<int32_t>(entries);
}

bool build_layers(const Grid &g, Arena &a, Layers *ly) {
  const int n = g.n;
  const int64_t N = g.natom;
  ly->start = a.get<int32_t>(n + 1);
  ly->id = a.get<int32_t>(N + n);
  ly->where = a.get<int32_t>(N + n);
  ly->steps = a.get<std::uint32_t>(N + n);
  if (!ly->start || !ly->id || !ly->where || !ly->steps) return false;
  int32_t *fill = ly->start;
  std::memset(fill, 0, sizeof(int32_t) * (n + 1));
  for (int64_t i = 0; i < N; ++i) ++fill[(g.where[i] >> 20) + 1];
  // Each layer's start, then its sentinel one past its atoms.
  for (int z = 0; z < n; ++z) fill[z + 1] += fill[z] + 1;
  for (int z = 0; z < n; ++z) ly->id[fill[z + 1] - 1] = INT32_MAX;
  // fill[z] advances through layer z, then the starts shift back by one.
  for (int64_t i = 0; i < N; ++i) {
    const int32_t w = g.where[i];
    const int32_t e = fill[w >> 20]++;
    ly->id[e] = static_cast<int32_t>(i);
    ly->where[e] = w;
    ly->steps[e] = g.steps[i];
  }
  for (int z = n; z > 0; --z) ly->start[z] = ly->start[z - 1] + 1;
  ly->start[0] = 0;
  return true;
}

// The layers list every cell's atoms in ascending order.  The atoms of a layer go to its own
// cells, whose slots lie close together: scattered by atom number, they would be written at
// random over all of g.id.
void sort_cells(const Layers &ly, Grid *g) {
  const int n = g->n;
  const int64_t cells = int64_t{n} * n;
  for (int z = 0; z < n; ++z) {
    int32_t *next = g->start + z * cells;
    // Up to the layer's sentinel.
    for (int32_t e = ly.start[z]; e + 1 < ly.start[z + 1]; ++e) {
      const int32_t w = ly.where[e];
      g->id[next[(w >> 10 & 1023) * n + (w & 1023)]++] = ly.id[e];
    }
  }
  restore_starts(g);
}

namespace {

// The most atoms in one layer.
int64_t layer_most(const Grid &g) {
  const int64_t cells = int64_t{g.n} * g.n;
  int64_t most = 0;
  for (int z = 0; z < g.n; ++z)
    most = std::max<int64_t>(most, g.start[(z + 1) * cells] - g.start[z * cells]);
  return most;
}

// The most entries the lists of one layer take: each atom of the three
// layers around it is in 9 of them.  With room for the 8-wide reads past
// the last.
int64_t slab_size(const Grid &g) {
  const int n = g.n;
  int64_t most = 0;
  for (int z = 0; z < n; ++z) {
    int64_t held = 0;
    for (int d = -1; d <= 1; ++d) {
      const int64_t layer = int64_t{step_cell(z, d, n)} * n * n;
      held += g.start[layer + int64_t{n} * n] - g.start[layer];
    }
    most = std::max(most, 9 * held);
  }
  return most + kPad;
}

}  // namespace

std::size_t slab_bytes(const Grid &g) {
  const std::size_t cells = std::size_t(g.n) * g.n;
  const std::size_t size = static_cast<std::size_t>(slab_size(g));
  return Arena::size<int32_t>(cells + 1) + 3 * Arena::size<int32_t>(cells) +
         Arena::size<int32_t>(static_cast<std::size_t>(layer_most(g)) + 1) +
         Arena::size<std::uint64_t>(size) + Arena::size<Slab::Around>(g.n);
}

bool get_slab(const Grid &g, Arena &a, Slab *s) {
  const int n = g.n;
  const int64_t cells = int64_t{n} * n;
  const int64_t size = slab_size(g);
  s->start = a.get<int32_t>(cells + 1);
  s->fill = a.get<int32_t>(cells);
  s->sum = a.get<int32_t>(cells);
  s->slot = a.get<int32_t>(cells);
  s->spare = static_cast<int32_t>(layer_most(g));
  s->place = a.get<int32_t>(int64_t{s->spare} + 1);
  s->entry = a.get<std::uint64_t>(size);
  s->around = a.get<Slab::Around>(n);
  if (!s->start || !s->fill || !s->sum || !s->slot || !s->place || !s->entry || !s->around)
    return false;
  for (int c = 0; c < n; ++c)
    for (int d = -1; d <= 1; ++d) s->around[c].cell[d + 1] = step_cell(c, -d, n);
  return true;
}

// The lists of layer z, and the places of its atoms in them.
void build_slab(const Grid &g, const Layers &ly, int z, Slab *s) {
  const int n = g.n;
  const int cells = n * n;
  const Slab::Around *around = s->around;
  // The lists' lengths: the cells' fills summed over z, then y, then x.
  {
    const int32_t *start = g.start;
    const int64_t below = int64_t{step_cell(z, -1, n)} * cells;
    const int64_t here = int64_t{z} * cells;
    const int64_t above = int64_t{step_cell(z, 1, n)} * cells;
    int32_t *col = s->fill;
    for (int c = 0; c < cells; ++c)
      col[c] = (start[below + c + 1] - start[below + c]) +
               (start[here + c + 1] - start[here + c]) +
               (start[above + c + 1] - start[above + c]);
    for (int cy = 0; cy < n; ++cy) {
      const int32_t *lo = col + step_cell(cy, -1, n) * n;
      const int32_t *mid = col + cy * n;
      const int32_t *hi = col + step_cell(cy, 1, n) * n;
      for (int cx = 0; cx < n; ++cx) s->sum[cy * n + cx] = lo[cx] + mid[cx] + hi[cx];
    }
    s->start[0] = 0;
    for (int cy = 0; cy < n; ++cy) {
      const int32_t *row = s->sum + cy * n;
      for (int cx = 0; cx < n; ++cx) {
        const int c = cy * n + cx;
        s->start[c + 1] =
            s->start[c] + row[step_cell(cx, -1, n)] + row[cx] + row[step_cell(cx, 1, n)];
      }
    }
  }
  std::memcpy(s->fill, s->start, sizeof(int32_t) * cells);
  const int32_t first = g.start[int64_t{z} * cells];
  for (int c = 0; c < cells; ++c) s->slot[c] = g.start[int64_t{z} * cells + c] - first;
  // The three layers, z - 1, z, z + 1, merged in ascending order.  An atom
  // of layer z + k - 1 in the list of the cell at offset d = i - 1 along x
  // from its own (and j - 1 along y) lies k, i and j cell widths above
  // the corner its coordinates count from.
  int32_t from[3];
  for (int k = 0; k < 3; ++k) from[k] = ly.start[step_cell(z, k - 1, n)];
  int32_t f0 = from[0], f1 = from[1], f2 = from[2];
  auto widths = [](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
    return steps_word(i * kSteps, j * kSteps, k * kSteps);
  };
  const int32_t spare = s->spare;
  std::uint64_t *__restrict E = s->entry;
  int32_t *__restrict fill = s->fill;
  int32_t *__restrict slot = s->slot;
  int32_t *__restrict place = s->place;
  for (;;) {
    const int32_t v0 = ly.id[f0], v1 = ly.id[f1], v2 = ly.id[f2];
    const bool one = v1 < v0;
    const int32_t v01 = one ? v1 : v0;
    const bool two = v2 < v01;
    const int32_t b = two ? v2 : v01;
    if (b == INT32_MAX) break;
    const int k = two ? 2 : one ? 1 : 0;
    const int32_t e = two ? f2 : one ? f1 : f0;
    f0 += k == 0;
    f1 += k == 1;
    f2 += k == 2;
    const int32_t w = ly.where[e];
    const int cx = w & 1023, cy = w >> 10 & 1023;
    const Slab::Around &ax = around[cx];
    const Slab::Around &ay = around[cy];
    const std::uint64_t base =
        std::uint64_t{std::uint32_t(b)} << 32 | (ly.steps[e] + widths(0, 0, k));
    int32_t own = 0;
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      const int32_t row = ay.cell[j] * n;
#pragma GCC unroll 3
      for (int i = 0; i < 3; ++i) {
        const int32_t t = fill[row + ax.cell[i]]++;
        E[t] = base + widths(i, j, 0);
        if (i == 1 && j == 1) own = t;
      }
    }
    // Only an atom of layer z is in its own cell's list here; its cell
    // lists it in the same ascending order as the merge meets it.
    int32_t &next = slot[cy * n + cx];
    place[k == 1 ? next : spare] = own;
    next += k == 1;
  }
  // The 8-wide reads past the last list see numbers and coordinates that
  // their lanes' masks drop.
  const int32_t last = s->start[cells];
  for (int t = 0; t < kPad; ++t) E[last + t] = 0;
}

}  // namespace cells
}  // namespace polylj
