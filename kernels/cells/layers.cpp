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

namespace {

// A layer is cut into bands where its lists (27 entries of 8 bytes for
// each of its atoms) would pass kBandFrom, into bands of about kBandBytes.
// Measured at 10^6 and 10^7 atoms (BENCHMARKS.md, "Memory at scale and
// huge pages"): whole layers of lists of 5 MiB were faster than bands,
// bands of 3 to 6 MiB the fastest where whole layers took 24 MiB, and bands
// that fit a core's L2 (1 MiB) slower, as their halo rows grow.
constexpr double kBandFrom = 8.0 * 1024 * 1024;
constexpr double kBandBytes = 4.0 * 1024 * 1024;

// The rows [y0, y1) of band b, and the first and last rows of its
// sub-layers: y0 - 1 and y1 periodically, or all n rows for whole layers.
struct Band {
  int y0, y1;
  bool whole;
};

Band band_of(int height, int n, int b) {
  if (height == 0) return Band{0, n, true};
  const int y0 = b * height;
  return Band{y0, std::min(n, y0 + height), false};
}

// The atoms of layer z in rows [y0 - 1, y1] (periodically), or in all rows.
int64_t sub_layer_atoms(const Grid &g, int z, const Band &band) {
  const int n = g.n;
  const int64_t layer = int64_t{z} * n * n;
  auto rows = [&](int from, int to) {  // [from, to), 0 <= from <= to <= n
    return int64_t{g.start[layer + int64_t{to} * n] - g.start[layer + int64_t{from} * n]};
  };
  if (band.whole) return rows(0, n);
  return rows(band.y0, band.y1) +
         rows(step_cell(band.y0, -1, n), step_cell(band.y0, -1, n) + 1) +
         rows(band.y1 % n, band.y1 % n + 1);
}

}  // namespace

int band_height(const Grid &g, int forced) {
  const int n = g.n;
  int h = forced;
  if (h <= 0) {
    const double row = 27.0 * 8.0 * static_cast<double>(g.natom) / (double(n) * n);
    const double fit = kBandBytes / row;
    h = row * n <= kBandFrom || fit >= n ? n : fit < 1.0 ? 1 : static_cast<int>(fit);
  }
  // The copies of the halo rows are counted in 32 bits, as the atoms are.
  const bool counted = 3.0 * static_cast<double>(g.natom) + double(n) * n < double(INT32_MAX);
  return h <= n - 2 && counted ? h : 0;
}

std::size_t layers_bytes(const Grid &g, int height) {
  // Each atom is in the sub-layer of its own band and, in the first or the
  // last row of a band, in that of the band beside it: in three for bands
  // of one row.
  const std::size_t copies = height == 0 ? 1 : height == 1 ? 3 : 2;
  const std::size_t subs = height == 0 ? g.n : std::size_t(g.n) * ((g.n + height - 1) / height);
  const std::size_t entries = copies * static_cast<std::size_t>(g.natom) + subs;
  return Arena::size<int32_t>(subs + 1) + Arena::size<Layers::Member>(entries) +
         Arena::size<int32_t>(3 * std::size_t(g.n));
}

bool build_layers(const Grid &g, int height, Arena &a, Layers *ly) {
  const int n = g.n;
  const int64_t N = g.natom;
  ly->height = height;
  ly->bands = height == 0 ? 1 : (n + height - 1) / height;
  const int bands = ly->bands;
  const int subs = n * bands;
  ly->start = a.get<int32_t>(subs + 1);
  if (!ly->start) return false;
  // Each sub-layer's start, then its sentinel one past its atoms.
  int32_t *fill = ly->start;
  fill[0] = 0;
  for (int z = 0; z < n; ++z)
    for (int b = 0; b < bands; ++b) {
      const int u = z * bands + b;
      fill[u + 1] =
          fill[u] + static_cast<int32_t>(sub_layer_atoms(g, z, band_of(height, n, b))) + 1;
    }
  ly->member = a.get<Layers::Member>(fill[subs]);
  if (!ly->member) return false;
  for (int u = 0; u < subs; ++u) ly->member[fill[u + 1] - 1].id = INT32_MAX;
  // fill[u] advances through sub-layer u, then the starts shift back by one.
  auto put = [&](int u, int64_t i, int32_t w) {
    ly->member[fill[u]++] = Layers::Member{static_cast<int32_t>(i), w, g.steps[i]};
  };
  if (bands == 1) {
    for (int64_t i = 0; i < N; ++i) put(g.where[i] >> 20, i, g.where[i]);
  } else {
    // For each row, its band and the bands beside it whose halo it is (-1:
    // none); they differ, as every band has at most n - 2 rows.
    int32_t *rows = a.get<int32_t>(3 * n);
    if (!rows) return false;
    for (int b = 0; b < bands; ++b) {
      const Band band = band_of(height, n, b);
      for (int y = band.y0; y < band.y1; ++y) {
        rows[3 * y] = b;
        rows[3 * y + 1] = y == band.y0 ? (b + bands - 1) % bands : -1;
        rows[3 * y + 2] = y + 1 == band.y1 ? (b + 1) % bands : -1;
      }
    }
    for (int64_t i = 0; i < N; ++i) {
      const int32_t w = g.where[i];
      const int32_t *r = &rows[3 * (w >> 10 & 1023)];
      const int u = (w >> 20) * bands;
      put(u + r[0], i, w);
      if (r[1] >= 0) put(u + r[1], i, w);
      if (r[2] >= 0) put(u + r[2], i, w);
    }
  }
  for (int u = subs; u > 0; --u) ly->start[u] = ly->start[u - 1] + 1;
  ly->start[0] = 0;
  return true;
}

// The layers list every cell's atoms in ascending order.  The atoms of a layer go to its own
// cells, whose slots lie close together: scattered by atom number, they would be written at
// random over all of g.id.  A band's sub-layer gives the atoms of its own rows.
void sort_cells(const Layers &ly, Grid *g) {
  const int n = g->n;
  const int64_t cells = int64_t{n} * n;
  for (int z = 0; z < n; ++z) {
    int32_t *next = g->start + z * cells;
    for (int b = 0; b < ly.bands; ++b) {
      const Band band = band_of(ly.height, n, b);
      const int u = z * ly.bands + b;
      const unsigned rows = static_cast<unsigned>(band.y1 - band.y0);
      // Up to the sub-layer's sentinel.
      for (int32_t e = ly.start[u]; e + 1 < ly.start[u + 1]; ++e) {
        const int32_t w = ly.member[e].where;
        const int cy = w >> 10 & 1023;
        if (band.whole || static_cast<unsigned>(cy - band.y0) < rows)
          g->id[next[cy * n + (w & 1023)]++] = ly.member[e].id;
      }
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

// The most entries the lists of one band take: each atom of its three
// sub-layers is in at most 9 of them.  With room for the 8-wide reads past
// the last.
int64_t slab_size(const Grid &g, int height) {
  const int n = g.n;
  const int bands = height == 0 ? 1 : (n + height - 1) / height;
  int64_t most = 0;
  for (int z = 0; z < n; ++z)
    for (int b = 0; b < bands; ++b) {
      int64_t held = 0;
      for (int d = -1; d <= 1; ++d)
        held += sub_layer_atoms(g, step_cell(z, d, n), band_of(height, n, b));
      most = std::max(most, 9 * held);
    }
  return most + kPad;
}

// How many entries of a sub-layer ahead the merge fetches.
constexpr int kMergeAhead = 256;

// The merge of the three sub-layers of band [y0, y0 + rows) into its
// lists, from the cursors from[] on (kBands false: whole layers, rows = n).
// An atom of layer z + k - 1 in the list of the cell at offset d = i - 1
// along x from its own (and j - 1 along y) lies k, i and j cell widths
// above the corner its coordinates count from.
template <bool kBands>
void merge(const Grid &g, const Layers &ly, const int32_t *from, int y0, int rows, Slab *s) {
  const int n = g.n;
  const Slab::Around *around = s->around;
  int32_t f0 = from[0], f1 = from[1], f2 = from[2];
  auto widths = [](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
    return steps_word(i * kSteps, j * kSteps, k * kSteps);
  };
  const int32_t spare = s->spare;
  const Layers::Member *m = ly.member;
  std::uint64_t *__restrict E = s->entry;
  int32_t *__restrict fill = s->fill;
  int32_t *__restrict slot = s->slot;
  int32_t *__restrict place = s->place;
  for (;;) {
    const int32_t v0 = m[f0].id, v1 = m[f1].id, v2 = m[f2].id;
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
    if (kBands) {
      // The sub-layers come from memory, three short streams taken in
      // turn, which the hardware's fetching did not keep ahead of: lists 54
      // ns an atom at 10^7 atoms, 46 with this.
      __builtin_prefetch(m + e + kMergeAhead);
    }
    const int32_t w = m[e].where;
    const int cx = w & 1023, cy = w >> 10 & 1023;
    const Slab::Around &ax = around[cx];
    const Slab::Around &ay = around[cy];
    const std::uint64_t base =
        std::uint64_t{std::uint32_t(b)} << 32 | (m[e].steps + widths(0, 0, k));
    int32_t own = 0;
    if (kBands) {
      // The atom's row counted from the band's first, -1 to rows.  Rows
      // outside the band take the spare row of counters after the band's,
      // which point past the last list and do not advance.
      int lc = cy - y0;
      lc += lc < -1 ? n : 0;
      lc -= lc > rows ? n : 0;
#pragma GCC unroll 3
      for (int j = 0; j < 3; ++j) {
        const int r = lc + 1 - j;
        const bool in = static_cast<unsigned>(r) < static_cast<unsigned>(rows);
        const int32_t row = (in ? r : rows) * n;
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
          int32_t &f = fill[row + ax.cell[i]];
          const int32_t t = f;
          f += in;
          E[t] = base + widths(i, j, 0);
          if (i == 1 && j == 1) own = t;
        }
      }
      const bool mine = k == 1 && static_cast<unsigned>(lc) < static_cast<unsigned>(rows);
      int32_t &next = slot[(mine ? lc : rows) * n + cx];
      place[next] = own;
      next += mine;
    } else {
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
  }
}

}  // namespace

std::size_t slab_bytes(const Grid &g, int height) {
  const std::size_t cells = std::size_t(g.n) * g.n;
  const std::size_t size = static_cast<std::size_t>(slab_size(g, height));
  return Arena::size<int32_t>(cells + 1) + 3 * Arena::size<int32_t>(cells) +
         Arena::size<int32_t>(static_cast<std::size_t>(layer_most(g)) + 1) +
         Arena::size<std::uint64_t>(size) + Arena::size<Slab::Around>(g.n);
}

bool get_slab(const Grid &g, Arena &a, Slab *s, int height) {
  const int n = g.n;
  const int64_t cells = int64_t{n} * n;
  const int64_t size = slab_size(g, height);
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

namespace {

// The lists of the rows of band of layer z, merged from sub-layer b of the
// three layers around it, and the places of the band's atoms in them.
// The sub-layers may hold more rows than the band's and its halo (whole
// layers, for the team's parts): the merge sends those to the spare row.
void build_band(const Grid &g, const Layers &ly, int z, int b, const Band &band, Slab *s) {
  const int n = g.n;
  const int64_t layer = int64_t{z} * n * n;
  const int y0 = band.y0, rows = band.y1 - band.y0;
  const int cells = rows * n;
  s->row0 = y0;
  s->rows = rows;
  // The lists' lengths: the cells' fills summed over z, then y, then x.
  // For a band, col holds the rows y0 - 1 to y1.
  {
    const int32_t *start = g.start;
    const int64_t below = int64_t{step_cell(z, -1, n)} * n * n;
    const int64_t above = int64_t{step_cell(z, 1, n)} * n * n;
    int32_t *col = s->fill;
    const int col_rows = band.whole ? n : rows + 2;
    for (int q = 0; q < col_rows; ++q) {
      int r = band.whole ? q : y0 - 1 + q;
      r += r < 0 ? n : 0;
      r -= r >= n ? n : 0;
      for (int cx = 0; cx < n; ++cx) {
        const int64_t c = int64_t{r} * n + cx;
        col[q * n + cx] = (start[below + c + 1] - start[below + c]) +
                          (start[layer + c + 1] - start[layer + c]) +
                          (start[above + c + 1] - start[above + c]);
      }
    }
    for (int cy = 0; cy < rows; ++cy) {
      const int32_t *lo = col + (band.whole ? step_cell(cy, -1, n) : cy) * n;
      const int32_t *mid = col + (band.whole ? cy : cy + 1) * n;
      const int32_t *hi = col + (band.whole ? step_cell(cy, 1, n) : cy + 2) * n;
      for (int cx = 0; cx < n; ++cx) s->sum[cy * n + cx] = lo[cx] + mid[cx] + hi[cx];
    }
    s->start[0] = 0;
    for (int cy = 0; cy < rows; ++cy) {
      const int32_t *row = s->sum + cy * n;
      for (int cx = 0; cx < n; ++cx) {
        const int c = cy * n + cx;
        s->start[c + 1] =
            s->start[c] + row[step_cell(cx, -1, n)] + row[cx] + row[step_cell(cx, 1, n)];
      }
    }
  }
  const int32_t last = s->start[cells];
  std::memcpy(s->fill, s->start, sizeof(int32_t) * cells);
  const int64_t here = layer + int64_t{y0} * n;
  const int32_t first = g.start[here];
  for (int c = 0; c < cells; ++c) s->slot[c] = g.start[here + c] - first;
  int32_t from[3];
  for (int k = 0; k < 3; ++k) from[k] = ly.start[step_cell(z, k - 1, n) * ly.bands + b];
  if (band.whole) {
    merge<false>(g, ly, from, 0, n, s);
  } else {
    // The spare row after the band's: the writes of rows outside it go past
    // the last list, where the padding below overwrites them.
    for (int cx = 0; cx < n; ++cx) {
      s->fill[cells + cx] = last;
      s->slot[cells + cx] = s->spare;
    }
    merge<true>(g, ly, from, y0, rows, s);
  }
  // The 8-wide reads past the last list see numbers and coordinates that
  // their lanes' masks drop.
  for (int t = 0; t < kPad; ++t) s->entry[last + t] = 0;
}

}  // namespace

void build_slab(const Grid &g, const Layers &ly, int z, int b, Slab *s) {
  build_band(g, ly, z, b, band_of(ly.height, g.n, b), s);
}

void build_rows(const Grid &g, const Layers &ly, int z, int y0, int y1, Slab *s) {
  build_band(g, ly, z, 0, y1 - y0 >= g.n ? Band{0, g.n, true} : Band{y0, y1, false}, s);
}

}  // namespace cells
}  // namespace polylj
