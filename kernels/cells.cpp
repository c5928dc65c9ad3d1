// The cell path of the total energy and energy-and-forces kernels.
//
// One call, dim = 3:
//  1. Checks that the cell path is exact for these arguments (finite
//     coordinates, l and rc; at least three cells of width rc + margin per
//     edge; coordinates not so far out that the margin is lost) and that it
//     pays.
//  2. Bins the atoms, wrapped into the box, into n^3 cells by a counting
//     sort, so that every cell lists its atoms in ascending order, and keeps
//     their coordinates, in cell widths, as floats for a cheap distance test
//     with a bounded error.
//  3. Visits i = 0 .. natom-1 in ascending order.  First the pair (i, i+1),
//     which may be bonded, exactly as the all-pairs loop takes it.  Then the
//     atoms j >= i+2 of the 27 cells around i's that pass the float test
//     with a bound slightly above rc: in each cell these are a suffix of its
//     list, and as i advances only the cell of atom i+1 loses one.  They are
//     sorted (a few dozen numbers, in registers) and go through the exact
//     pair geometry and cutoff test of pair.h, where the ones the float test
//     let through in excess are passed over as the all-pairs loops pass
//     them over.
// The energy and every force element thus take the counted pairs' terms in
// the all-pairs order, so the bits are the same.  Memory is linear in natom:
// no pair is stored.
//
// The AVX2 path (sweep_avx2) does the same with 8-wide float tests, a rank
// sort in registers and a 4-wide exact pass on the all-pairs kernels' fast
// minimum image (see fast_image4); it gathers from row triples (see
// Triples), passing over those beyond reach, gathers consecutive atoms of
// one cell together, finds atom i+2's candidates before atom i's exact
// pass, and fetches ahead.  The plain path (sweep_plain) is the reference
// for it and serves machines without AVX2.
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
// test has its own slack, far above its rounding.
#include "cells.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "pair.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define POLYLJ_CELLS_AVX2 1
#define POLYLJ_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace polylj {
namespace cells {
namespace {

using std::int32_t;
using std::int64_t;

// The cell width is rc plus this many units of 2^-52 of (X + |l| + |rc|);
// 8 suffice (see above).
constexpr double kMarginUlps = 32.0;
// Coordinates beyond this many box lengths from the origin make the path
// decline: the margin then grows towards the float test's slack.
constexpr double kFarOut = 1048576.0;
// Slack of the float test, in cell widths per cell across the box: far above
// the float rounding of coordinates below n + 1 cell widths (about 2^-21).
constexpr double kFloatSlack = 1.0 / 262144.0;
// Cells per edge: at most about one atom per cell, and 10 bits per index.
constexpr int kMaxCells = 1024;
// Candidates of one atom up to which they are sorted in registers (a
// multiple of 32).
constexpr int kRankSortMax = 128;
// How many atoms ahead the cells around an atom are fetched.
constexpr int kAhead = 6;
// The candidates of an atom are found kRing - 1 atoms ahead of its exact
// pass, so that their records can be fetched meanwhile.
constexpr int kRing = 3;
// Slack after the slot-ordered arrays, for the 8-wide loads.
constexpr int kPad = 8;

// ---------------------------------------------------------------------
// Scratch: every block of one call comes from an Arena, which frees them
// all when the call returns, whichever way it returns.

class Arena {
 public:
  Arena() = default;
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;
  ~Arena() {
    while (head_ != nullptr) {
      Block *b = head_;
      head_ = b->next;
      std::free(b);
    }
  }
  // n elements of T, 64-byte aligned, uninitialised; nullptr on failure.
  // Large blocks are read at random (an atom's neighbours), so they ask for
  // huge pages, which spare most TLB misses.
  template <class T>
  T *get(std::size_t n) {
    if (n > (SIZE_MAX - kHuge) / sizeof(T)) return nullptr;
    const std::size_t bytes = n * sizeof(T);
    const bool huge = bytes >= 2 * kHuge;
    const std::size_t header = huge ? kHuge : kHeader;
    void *p = nullptr;
    if (posix_memalign(&p, huge ? kHuge : 64, header + bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    if (huge) madvise(static_cast<char *>(p) + kHuge, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
    Block *b = static_cast<Block *>(p);
    b->next = head_;
    head_ = b;
    return reinterpret_cast<T *>(static_cast<char *>(p) + header);
  }

 private:
  struct Block {
    Block *next;
  };
  static constexpr std::size_t kHeader = 64;
  static constexpr std::size_t kHuge = std::size_t{1} << 21;
  Block *head_ = nullptr;
};

// ---------------------------------------------------------------------
// The grid of one call.

struct Grid {
  int n = 0;           // cells per edge, >= 3
  double L = 0.0;      // |l|
  double scale = 0.0;  // n / |l|: coordinates in cell widths
  float reach2 = 0.0f; // float test bound on the squared distance, cell units
  int64_t natom = 0;
  int32_t *start = nullptr;  // n^3 + 1: each cell's first slot
  float *x = nullptr, *y = nullptr, *z = nullptr;  // slot order, cell units
  int32_t *id = nullptr;     // slot order: atom numbers, ascending per cell
  int32_t *slot = nullptr;   // per atom: its slot
  int32_t *where = nullptr;  // per atom: cell indices, 10 bits each
  int32_t *cell = nullptr;   // per atom: cell number
  float *own = nullptr;      // per atom: x, y, z in cell units, in atom order
  int32_t max_fill = 0;      // most atoms in one cell
};

bool have_avx2();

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
  g->reach2 = std::nextafter(static_cast<float>(reach * reach * (1.0 + 1.0 / 1048576.0)),
                             FLT_MAX);
  return true;
}

// Cell index along one axis and the coordinate in cell widths, from the
// position wrapped into [0, L) (up to rounding, which the margin covers).
inline int bin_axis(double x, const Grid &g, float *u) {
  const double t = x - g.L * std::floor(x / g.L);
  const double v = t * g.scale;
  *u = static_cast<float>(v);
  int c = static_cast<int>(v);  // v > -1 always: truncation gives 0 below 0
  if (c > g.n - 1) c = g.n - 1;
  return c;
}

// The slot-order arrays (x, y, z, id, slot) only with slots: the AVX2 path
// reads the triples, built from own.
bool bin(const System &s, bool slots, Arena &a, Grid *g) {
  const int64_t N = s.natom;
  const int n = g->n;
  const int64_t ncells = static_cast<int64_t>(n) * n * n;
  g->start = a.get<int32_t>(ncells + 1);
  g->where = a.get<int32_t>(N);
  g->cell = a.get<int32_t>(N);
  float *u = g->own = a.get<float>(3 * N);
  if (!g->start || !g->where || !g->cell || !u) return false;
  if (slots) {
    g->x = a.get<float>(N + kPad);
    g->y = a.get<float>(N + kPad);
    g->z = a.get<float>(N + kPad);
    g->id = a.get<int32_t>(N + kPad);
    g->slot = a.get<int32_t>(N);
    if (!g->x || !g->y || !g->z || !g->id || !g->slot) return false;
  }
  std::memset(g->start, 0, sizeof(int32_t) * (ncells + 1));
  for (int64_t i = 0; i < N; ++i) {
    const int cx = bin_axis(s.pos[i], *g, &u[3 * i]);
    const int cy = bin_axis(s.pos[N + i], *g, &u[3 * i + 1]);
    const int cz = bin_axis(s.pos[2 * N + i], *g, &u[3 * i + 2]);
    g->where[i] = cx | cy << 10 | cz << 20;
    g->cell[i] = static_cast<int32_t>((static_cast<int64_t>(cz) * n + cy) * n + cx);
    ++g->start[g->cell[i] + 1];
  }
  int32_t most = 0;
  for (int64_t c = 0; c < ncells; ++c) {
    if (g->start[c + 1] > most) most = g->start[c + 1];
    g->start[c + 1] += g->start[c];
  }
  g->max_fill = most;
  if (!slots) return true;
  // Atoms in ascending order, so each cell lists its atoms ascending; each
  // start[c] advances to the next cell's start, then all shift back by one.
  for (int64_t i = 0; i < N; ++i) {
    const int32_t k = g->start[g->cell[i]]++;
    g->x[k] = u[3 * i];
    g->y[k] = u[3 * i + 1];
    g->z[k] = u[3 * i + 2];
    g->id[k] = static_cast<int32_t>(i);
    g->slot[i] = k;
  }
  for (int64_t c = ncells; c > 0; --c) g->start[c] = g->start[c - 1];
  g->start[0] = 0;
  for (int k = 0; k < kPad; ++k) {
    g->x[N + k] = g->y[N + k] = g->z[N + k] = 0.0f;
    g->id[N + k] = 0;
  }
  return true;
}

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

inline int wrap_cell(int c, int n, float *shift) {
  *shift = c < 0 ? static_cast<float>(n) : c >= n ? -static_cast<float>(n) : 0.0f;
  return c < 0 ? c + n : c >= n ? c - n : c;
}

// Calls f(row, sy, sz, cy, cz) for the 9 rows of cells along x around the
// cell w (packed indices): row is the number of the row's first cell, sy
// and sz the shifts of the image of i that faces it, cy and cz its indices.
template <class F>
inline void rows_around(const Grid &g, int32_t w, F f) {
  const int n = g.n;
  const int iy = w >> 10 & 1023, iz = w >> 20;
  for (int dz = -1; dz <= 1; ++dz) {
    float sz;
    const int cz = wrap_cell(iz + dz, n, &sz);
    for (int dy = -1; dy <= 1; ++dy) {
      float sy;
      const int cy = wrap_cell(iy + dy, n, &sy);
      f((static_cast<int64_t>(cz) * n + cy) * n, sy, sz, cy, cz);
    }
  }
}

inline void neighbourhood(const Grid &g, int32_t w, Neighbourhood *nb) {
  const int ix = w & 1023;
  int k = 0;
  rows_around(g, w, [&](int64_t row, float sy, float sz, int, int) {
    for (int dx = -1; dx <= 1; ++dx, ++k) {
      float sx;
      nb->cell[k] = static_cast<int32_t>(row + wrap_cell(ix + dx, g.n, &sx));
      nb->dx[k] = sx;
      nb->dy[k] = sy;
      nb->dz[k] = sz;
    }
  });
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

#ifdef POLYLJ_CELLS_AVX2
// For each 8-bit mask, the lanes it selects packed to the front, 3 bits each.
struct CompressTable {
  std::uint32_t lanes[256];
};
constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    std::uint32_t packed = 0;
    int k = 0;
    for (int lane = 0; lane < 8; ++lane)
      if (m >> lane & 1) packed |= static_cast<std::uint32_t>(lane) << (3 * k++);
    t.lanes[m] = packed;
  }
  return t;
}
constexpr CompressTable kCompress = make_compress_table();

// The AVX2 path gathers from row triples: for each cell c, the atoms of the
// cells c-1, c, c+1 along x, in ascending order of their numbers, with x
// shifted (by n) where a neighbour lies across the periodic face, so that
// the three are one run around c.  Every atom is stored three times.  The
// 27 cells around an atom are then 9 triples, and the atoms numbered i+2
// or more are a suffix of each, [from[c], start[c+1]): one contiguous run
// per triple where there were three short ones per triple of cells.
struct Triples {
  int32_t *start;  // n^3 + 1
  int32_t *from;   // n^3: the first entry numbered i+2 or more
  float *x, *y, *z;
  int32_t *id;
};

// The cell index c + d along one axis, periodically, for |d| <= 1 and
// 0 <= c < n: without the division of a remainder, which is taken per atom.
inline int step_cell(int c, int d, int n) {
  float shift;
  return wrap_cell(c + d, n, &shift);
}

// Stored once per triple that holds the cell: the triples centred on
// cx - 1, cx, cx + 1.
bool build_triples(const Grid &g, Arena &a, Triples *t) {
  const int n = g.n;
  const int64_t N = g.natom;
  const int64_t ncells = int64_t{n} * n * n;
  t->start = a.get<int32_t>(ncells + 1);
  t->from = a.get<int32_t>(ncells);
  t->x = a.get<float>(3 * N + kPad);
  t->y = a.get<float>(3 * N + kPad);
  t->z = a.get<float>(3 * N + kPad);
  t->id = a.get<int32_t>(3 * N + kPad);
  if (!t->start || !t->from || !t->x || !t->y || !t->z || !t->id) return false;
  t->start[0] = 0;
  for (int64_t row = 0; row < ncells; row += n)
    for (int cx = 0; cx < n; ++cx) {
      int32_t held = 0;
      for (int d = -1; d <= 1; ++d) {
        const int64_t k = row + step_cell(cx, d, n);
        held += g.start[k + 1] - g.start[k];
      }
      t->start[row + cx + 1] = t->start[row + cx] + held;
    }
  std::memcpy(t->from, t->start, sizeof(int32_t) * ncells);
  const float fn = static_cast<float>(n);
  for (int64_t i = 0; i < N; ++i) {
    const int32_t w = g.where[i];
    const int ix = w & 1023;
    const int64_t row = g.cell[i] - ix;
    const float *u = g.own + 3 * i;
    for (int d = -1; d <= 1; ++d) {
      // Centred on ix - d, the atom is its neighbour d.
      const int centre = step_cell(ix, -d, n);
      const float shift = centre + d < 0 ? -fn : centre + d >= n ? fn : 0.0f;
      const int32_t e = t->from[row + centre]++;
      t->x[e] = u[0] + shift;
      t->y[e] = u[1];
      t->z[e] = u[2];
      t->id[e] = static_cast<int32_t>(i);
    }
  }
  std::memcpy(t->from, t->start, sizeof(int32_t) * ncells);
  for (int k = 0; k < kPad; ++k) {
    t->x[3 * N + k] = t->y[3 * N + k] = t->z[3 * N + k] = 0.0f;
    t->id[3 * N + k] = 0;
  }
  return true;
}

// Atom a is numbered below i+2 from now on: it leaves the suffix of the
// three triples that hold it, at their front.
inline void consume(const Grid &g, Triples *t, int64_t a) {
  const int n = g.n;
  const int ix = g.where[a] & 1023;
  const int64_t row = g.cell[a] - ix;
  ++t->from[row + step_cell(ix, -1, n)];
  ++t->from[row + ix];
  ++t->from[row + step_cell(ix, 1, n)];
}

// The 9 triples around a cell, each with the shift of i's y and z to the
// image that faces it and the lower faces of its cells in y and z, in cell
// widths.
struct Around {
  int32_t triple[9];
  // Three lanes past the 9, for the 4-wide test of far triples.
  alignas(32) float dy[12], dz[12];
  alignas(32) double ly[12], lz[12];
};

inline void around(const Grid &g, int32_t w, Around *r) {
  int k = 0;
  rows_around(g, w, [&](int64_t row, float sy, float sz, int cy, int cz) {
    r->triple[k] = static_cast<int32_t>(row + (w & 1023));
    r->dy[k] = sy;
    r->dz[k] = sz;
    r->ly[k] = cy;
    r->lz[k++] = cz;
  });
  for (; k < 12; ++k) r->dy[k] = r->dz[k] = 0.0f, r->ly[k] = r->lz[k] = 0.0;
}

// How far outside its cell's faces an atom's float coordinate can lie, in
// cell widths: the cell comes from the double coordinate v < n + 1, within
// 2^-22 of [c, c+1) (wrapping's rounding, below u*(X + 4l) in box lengths,
// times n <= 1024), and the float rounds v by at most 2^-24 (n + 1).
constexpr double kFaceSlack = 0x1p-13;

#ifdef POLYLJ_CELLS_AVX2
// The distances from q to the slabs [lo, lo + 1] widened by kFaceSlack,
// four at a time (at most one of below and above is positive).
POLYLJ_AVX2 inline __m256d face_gap4(__m128 q, __m256d lo) {
  const __m256d v = _mm256_cvtps_pd(q);
  const __m256d below = _mm256_sub_pd(_mm256_sub_pd(lo, _mm256_set1_pd(kFaceSlack)), v);
  const __m256d above = _mm256_sub_pd(v, _mm256_add_pd(lo, _mm256_set1_pd(1.0 + kFaceSlack)));
  return _mm256_max_pd(_mm256_max_pd(below, above), _mm256_setzero_pd());
}
#endif

// An 8-wide step of the gather: from entry t of triple k.
struct Step {
  int32_t t, k;
};

// Steps of one gather at most (a triple holds at most 3 max_fill atoms),
// and room for the 8 written past the last.
inline int64_t max_steps(const Grid &g) { return 8 + 27 * (int64_t{g.max_fill} / 8 + 1); }

// The candidates' atom numbers, in any order.  A triple is passed over when
// even its faces in y and z, widened by kFaceSlack, are farther from i's
// coordinates q than the float test's reach: every atom in it then lies at
// a distance d from q with d^2 >= gap_y^2 + gap_z^2 (in double, relative
// error below 2^-50) > reach2 (1 + 2^-18 - 2^-50), and the float test's d2,
// rounded five times by 2^-24 at most, stays above reach2: it would have
// failed them all.  That passes over about a quarter of the corner triples.
// The 8-wide steps over the 9 triples are listed first, and then taken in
// one loop: a loop per triple would mispredict its branches at almost every
// triple.  The test of far triples and the listing of the usual steps (up
// to eight per triple, written in two stores whatever their number) take no
// branch either.
//
// With kPair, atom i+1 is in i's cell, and the same steps give its
// candidates too, in ids2 (their number in *count2): the loads and the
// steps are shared.  A triple is then passed over only when it is far for
// both (the float test fails every atom of a triple far for i+1, so taking
// it for i adds nothing to i+1's), and atom i+2, still in the suffixes, is
// left out of i+1's candidates.
template <bool kPair>
POLYLJ_AVX2 int gather_avx2(const Grid &g, const Triples &tr, const Around &nb, int32_t i,
                            Step *steps, int32_t *ids, int32_t *ids2, int *count2) {
  const float *__restrict x = tr.x;
  const float *__restrict y = tr.y;
  const float *__restrict z = tr.z;
  const int32_t *__restrict id = tr.id;
  // Read in atom order, not slot order: one atom after the other.
  const float *own = g.own + 3 * int64_t{i};
  alignas(32) float qy[2][12], qz[2][12];
  int32_t end[9];
  // Bit k: triple k is passed over.  Branches here would mispredict at
  // almost every triple.
  const __m256d beyond = _mm256_set1_pd(g.reach2 * (1.0 + 0x1p-18));
  constexpr int kAtoms = kPair ? 2 : 1;
  int far = -1;
  for (int p = 0; p < kAtoms; ++p) {
    const float *q = own + 3 * p;
    int its = 0;
    for (int k = 0; k < 12; k += 4) {
      const __m128 y4 = _mm_add_ps(_mm_set1_ps(q[1]), _mm_load_ps(nb.dy + k));
      const __m128 z4 = _mm_add_ps(_mm_set1_ps(q[2]), _mm_load_ps(nb.dz + k));
      _mm_store_ps(qy[p] + k, y4);
      _mm_store_ps(qz[p] + k, z4);
      const __m256d gy = face_gap4(y4, _mm256_load_pd(nb.ly + k));
      const __m256d gz = face_gap4(z4, _mm256_load_pd(nb.lz + k));
      const __m256d d2 = _mm256_add_pd(_mm256_mul_pd(gy, gy), _mm256_mul_pd(gz, gz));
      its |= _mm256_movemask_pd(_mm256_cmp_pd(d2, beyond, _CMP_GT_OQ)) << k;
    }
    far &= its;
  }
  int nsteps = 0;
#pragma GCC unroll 9
  for (int k = 0; k < 9; ++k) {
    const int32_t c = nb.triple[k];
    const int32_t t = tr.from[c];
    end[k] = tr.start[c + 1];
    // end >= t.
    const int32_t n = ((end[k] - t + 7) >> 3) & ((far >> k & 1) - 1);
    const __m256i tk = _mm256_setr_epi32(t, k, t, k, t, k, t, k);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(steps + nsteps),
                        _mm256_add_epi32(tk, _mm256_setr_epi32(0, 0, 8, 0, 16, 0, 24, 0)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(steps + nsteps + 4),
                        _mm256_add_epi32(tk, _mm256_setr_epi32(32, 0, 40, 0, 48, 0, 56, 0)));
    nsteps += n < 8 ? n : 8;
    if (__builtin_expect(n > 8, 0))
      for (int32_t u = t + 64; u < end[k]; u += 8) steps[nsteps++] = Step{u, k};
  }
  const __m256 reach2 = _mm256_set1_ps(g.reach2);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i fields = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256i seven = _mm256_set1_epi32(7);
  const __m256i after = _mm256_set1_epi32(kPair ? i + 2 : 0);
  // The lanes that pass the float test for q, packed to the front of out.
  auto take = [&](__m256 dx, __m256 dy, __m256 dz, __m256i keep, __m256i idv, int32_t *out)
                  POLYLJ_AVX2 {
    const __m256 d2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dx, dx)));
    const int mask = _mm256_movemask_ps(
        _mm256_and_ps(_mm256_cmp_ps(d2, reach2, _CMP_LE_OQ), _mm256_castsi256_ps(keep)));
    const __m256i order = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kCompress.lanes[mask])), fields),
        seven);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_permutevar8x32_epi32(idv, order));
    return __builtin_popcount(static_cast<unsigned>(mask));
  };
  const __m256 qx = _mm256_set1_ps(own[0]);
  const __m256 qx2 = _mm256_set1_ps(own[kAtoms * 3 - 3]);
  int count = 0, count_2 = 0;
  for (int w = 0; w < nsteps; ++w) {
    const int32_t t = steps[w].t;
    const int k = steps[w].k;
    const __m256 xt = _mm256_loadu_ps(x + t), yt = _mm256_loadu_ps(y + t),
                 zt = _mm256_loadu_ps(z + t);
    const __m256i idv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(id + t));
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(end[k] - t), lane);
    count += take(_mm256_sub_ps(xt, qx), _mm256_sub_ps(yt, _mm256_broadcast_ss(qy[0] + k)),
                  _mm256_sub_ps(zt, _mm256_broadcast_ss(qz[0] + k)), live, idv, ids + count);
    if (kPair)
      count_2 += take(_mm256_sub_ps(xt, qx2), _mm256_sub_ps(yt, _mm256_broadcast_ss(qy[1] + k)),
                      _mm256_sub_ps(zt, _mm256_broadcast_ss(qz[1] + k)),
                      _mm256_and_si256(live, _mm256_cmpgt_epi32(idv, after)), idv,
                      ids2 + count_2);
  }
  if (kPair) *count2 = count_2;
  return count;
}

// The places among the count numbers ids of the 8R from base: the number
// of smaller ones (the numbers are distinct).  The lanes past count are
// blended to INT32_MAX, which no number passes, rather than stored, which
// would stall the loads.  R + R + 1 registers: R <= 7 stays in registers.
template <int R>
POLYLJ_AVX2 inline void rank_block(const int32_t *ids, int count, int base, int32_t *place) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i none = _mm256_set1_epi32(INT32_MAX);
  __m256i key[R], rank[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - base - 8 * r), lane);
    key[r] = _mm256_blendv_epi8(
        none, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ids + base + 8 * r)), live);
    rank[r] = _mm256_setzero_si256();
  }
  for (int b = 0; b < count; ++b) {
    const __m256i v = _mm256_set1_epi32(ids[b]);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) rank[r] = _mm256_sub_epi32(rank[r], _mm256_cmpgt_epi32(key[r], v));
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm256_store_si256(reinterpret_cast<__m256i *>(place + base + 8 * r), rank[r]);
}

// As rank_block for the whole of count <= 8R numbers, padded to 8R with a
// number above them all, which passes none: the loops then run a number of times
// fixed for each R, and their exits are predicted.
template <int R>
POLYLJ_AVX2 inline void rank_all(const int32_t *ids, int32_t *place) {
  __m256i key[R], rank[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    key[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ids + 8 * r));
    rank[r] = _mm256_setzero_si256();
  }
#pragma GCC unroll 8
  for (int b = 0; b < 8 * R; ++b) {
    const __m256i v = _mm256_set1_epi32(ids[b]);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) rank[r] = _mm256_sub_epi32(rank[r], _mm256_cmpgt_epi32(key[r], v));
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm256_store_si256(reinterpret_cast<__m256i *>(place + 8 * r), rank[r]);
}

// Puts the count <= kRankSortMax candidates' atom numbers ids, which are
// distinct, in ascending order into sorted: each one's place is the number
// of smaller ones.  Asks for each one's record of stride S in rec on the
// way, in the same loop (a loop of its own would mispredict its exit once
// more per atom).  Up to 56 in one block sized to count (each comparison
// of one number with the block costs a register per 8); beyond, blocks of
// 32.
//
// Up to 56 numbers, ids is padded to the next multiple of 8 (it has room)
// with natom, above every atom number, and the padding's places, all
// count, go to sorted[count], which the caller overwrites.  The padding
// asks for the record past the last: a prefetch never faults, and that
// address is as cheap to ask for as any (masking the padding's requests
// cost about 1%).
template <int R, int S>
POLYLJ_AVX2 inline void rank_sort_all(int32_t *ids, int32_t *sorted, const double *rec) {
  alignas(32) int32_t place[8 * R];
  rank_all<R>(ids, place);
#pragma GCC unroll 8
  for (int t = 0; t < 8 * R; ++t) {
    sorted[place[t]] = ids[t];
    _mm_prefetch(reinterpret_cast<const char *>(rec + int64_t{ids[t]} * S), _MM_HINT_T0);
  }
}

template <int S>
POLYLJ_AVX2 void rank_sort(int32_t *ids, int count, int32_t natom, int32_t *sorted,
                           const double *rec) {
  if (count <= 56)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(ids + count), _mm256_set1_epi32(natom));
  switch ((count + 7) >> 3) {
    case 0:
    case 1: return rank_sort_all<1, S>(ids, sorted, rec);
    case 2: return rank_sort_all<2, S>(ids, sorted, rec);
    case 3: return rank_sort_all<3, S>(ids, sorted, rec);
    case 4: return rank_sort_all<4, S>(ids, sorted, rec);
    case 5: return rank_sort_all<5, S>(ids, sorted, rec);
    case 6: return rank_sort_all<6, S>(ids, sorted, rec);
    case 7: return rank_sort_all<7, S>(ids, sorted, rec);
    default: break;
  }
  alignas(32) int32_t place[kRankSortMax];
  for (int base = 0; base < count; base += 32) rank_block<4>(ids, count, base, place);
  for (int t = 0; t < count; ++t) {
    sorted[place[t]] = ids[t];
    _mm_prefetch(reinterpret_cast<const char *>(rec + int64_t{ids[t]} * S), _MM_HINT_T0);
  }
}

bool have_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
bool have_avx2() { return false; }
#endif

// ---------------------------------------------------------------------
// The exact pass.

struct Exact {
  const double *pos;  // natom x 3, column-major
  int64_t natom;
  int m;
  double l;
  CallConstants c;
};

// The pair (i, i+1), i + 1 < natom, exactly as the all-pairs loop takes it:
// bonded at any distance, or a Lennard-Jones pair subject to the cutoff.
// Returns false when the pair contributes nothing; otherwise fij is set.
inline bool first_pair(const Exact &e, int64_t i, double *penergy, double *fij) {
  double xp[3], rij[3];
  for (int k = 0; k < 3; ++k) xp[k] = e.pos[k * e.natom + i];
  const double d2 = pair_geometry(e.pos, e.natom, 3, i + 1, xp, e.l, rij);
  PairTerm t;
  if (bonded_after(i + 1, e.m)) {
    t = bond_term(d2);
    *penergy = add_bond(*penergy, t);
  } else if (!beyond_cutoff(d2, e.c.rc2)) {
    t = lj_term(d2);
    *penergy = add_lj(*penergy, t, e.c.ljshift);
  } else {
    return false;
  }
  for (int k = 0; k < 3; ++k) fij[k] = rij[k] * t.w;
  return true;
}

// The pair (i, i+1), then the candidates, on the caller's column-major
// forces, zeroed beforehand.
template <bool kForces>
double sweep_plain(const Grid &g, const Exact &e, int32_t *from, int32_t *cand,
                   double *forces) {
  const int64_t N = e.natom;
  Neighbourhood nb;
  int32_t last = -1;
  double penergy = 0.0;
  ++from[g.cell[0]];
  for (int64_t i = 0; i < N; ++i) {
    if (i + 1 < N) ++from[g.cell[i + 1]];
    double fij[3], xp[3], rij[3];
    if (i + 1 < N && first_pair(e, i, &penergy, fij) && kForces) {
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
      if (beyond_cutoff(d2, e.c.rc2)) continue;
      const PairTerm pt = lj_term(d2);
      penergy = add_lj(penergy, pt, e.c.ljshift);
      if (!kForces) continue;
      for (int c = 0; c < 3; ++c) fij[c] = rij[c] * pt.w;
      for (int c = 0; c < 3; ++c) forces[c * N + i] += fij[c];
      for (int c = 0; c < 3; ++c) forces[c * N + j] -= fij[c];
    }
  }
  return penergy;
}

#ifdef POLYLJ_CELLS_AVX2
// n = round(q) with halves away from zero, as std::round: trunc(q) and
// q - trunc(q) are exact, and the blend keeps trunc's signed zero.  *frac
// is |q - trunc(q)|.
POLYLJ_AVX2 inline __m256d round_away4(__m256d q, __m256d *frac) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d t = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  *frac = _mm256_andnot_pd(sign, _mm256_sub_pd(q, t));
  const __m256d away = _mm256_cmp_pd(*frac, _mm256_set1_pd(0.5), _CMP_GE_OQ);
  const __m256d step = _mm256_or_pd(_mm256_and_pd(q, sign), _mm256_set1_pd(1.0));
  return _mm256_blendv_pd(t, _mm256_add_pd(t, step), away);
}

// The literal minimum image of four components: d - l*round(d/l).
POLYLJ_AVX2 inline __m256d image4(__m256d d, __m256d l) {
  __m256d frac;
  const __m256d n = round_away4(_mm256_div_pd(d, l), &frac);
  return _mm256_sub_pd(d, _mm256_mul_pd(l, n));
}

// The fast minimum image of the all-pairs kernels (simd-inl.h, where the
// argument is made):  n' = nearest-even(RN(d*inv)), inv = RN(1/l), then
// d - l*n'.  It can differ from the literal n only in a component
// whose image, either way, is at least |l| (0.5 - 2^-21) long, given
// 2^-400 <= |l| <= 2^400 and every coordinate within 2^29 |l|.  plan()
// takes the cell path only there (coordinates within kFarOut = 2^20 boxes)
// and only when that length squared exceeds rc2 (1 + 2^-20), so that such a
// pair is beyond the cutoff both ways and adds nothing.  Three cells of
// width above rc fit in the box, so |l| > 3 rc and the condition always
// holds; it is checked all the same.  Where n' == n, zeros take the sign
// of d/l either way, so the components are the literal ones bit for bit.
POLYLJ_AVX2 inline __m256d fast_image4(__m256d d, __m256d l, __m256d inverse) {
  const __m256d n =
      _mm256_round_pd(_mm256_mul_pd(d, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return _mm256_sub_pd(d, _mm256_mul_pd(l, n));
}

// Asks for the coordinates and numbers in the 9 triples around the cell w
// (packed indices), which a gather a few atoms later will read: far from
// the previous chain, they are rarely in cache.
POLYLJ_AVX2 inline void prefetch_around(const Grid &g, const Triples &tr, int32_t w) {
  rows_around(g, w, [&](int64_t row, float, float, int, int) {
    const int64_t c = row + (w & 1023);
    for (int32_t t = tr.from[c]; t < tr.start[c + 1]; t += 16) {
      _mm_prefetch(reinterpret_cast<const char *>(tr.x + t), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char *>(tr.y + t), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char *>(tr.z + t), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char *>(tr.id + t), _MM_HINT_T0);
    }
  });
}

// The count candidates ids of atom a, sorted, in order[0 .. count),
// followed by 3 copies of a for the four-wide reads past the end, and their
// records of stride S in rec asked for.
template <int S>
POLYLJ_AVX2 void order_avx2(int32_t *ids, int count, int32_t a, int32_t natom, int32_t *order,
                            const double *rec) {
  if (count <= kRankSortMax) {
    rank_sort<S>(ids, count, natom, order, rec);
  } else {
    std::copy(ids, ids + count, order);
    std::sort(order, order + count);
    for (int t = 0; t < count; ++t)
      _mm_prefetch(reinterpret_cast<const char *>(rec + int64_t{order[t]} * S), _MM_HINT_T0);
  }
  for (int t = 0; t < 3; ++t) order[count + t] = a;
}

// As sweep_plain, on records in atom order of the positions (x, y, z, 0)
// followed, with forces, by the force accumulators (fx, fy, fz, 0).  Four
// partners at a time through the same operations as pair.h; the counted
// ones are then accumulated one by one in ascending order.  The candidates
// of atom i+2 are found before the exact pass of atom i, so that their
// records can be fetched meanwhile.  Later atoms touch only higher-numbered
// partners, so atom i's force is final after its own pass and goes to the
// caller's column-major forces then.
template <bool kForces>
POLYLJ_AVX2 double sweep_avx2(const Grid &g, const Exact &e, Triples tr, Step *steps,
                              int32_t *const ids[2], int32_t *const sorted[kRing],
                              double *rec, double *forces) {
  constexpr int S = kForces ? 8 : 4;
  const int64_t N = e.natom;
  const __m256d l = _mm256_set1_pd(e.l);
  const __m256d inverse = _mm256_set1_pd(1.0 / e.l);
  const __m256d rc2 = _mm256_set1_pd(e.c.rc2);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d c24 = _mm256_set1_pd(24.0);
  const __m256d c48 = _mm256_set1_pd(48.0);
  const __m256d zero = _mm256_setzero_pd();
  const double ljshift = e.c.ljshift;
  alignas(32) double ev[4];
  Around nb;
  int32_t last = -1;
  // The candidates of atom a, in sorted[a % kRing], and their records asked
  // for.  The atoms numbered a+1 or less must have been consumed.
  int counts[kRing];
  // Atom a+1's, found with a's when they share a cell (see gather_avx2),
  // in ids[1].
  int64_t paired = -1;
  int paired_count = 0;
  auto next = [&](int64_t a) POLYLJ_AVX2 {
    int count;
    int32_t *found = ids[0];
    const int32_t ia = static_cast<int32_t>(a);
    if (a == paired) {
      count = paired_count;
      found = ids[1];
    } else {
      if (g.cell[a] != last) {
        last = g.cell[a];
        around(g, g.where[a], &nb);
      }
      if (a + 1 < N && g.cell[a + 1] == g.cell[a]) {
        count = gather_avx2<true>(g, tr, nb, ia, steps, ids[0], ids[1], &paired_count);
        paired = a + 1;
      } else {
        count = gather_avx2<false>(g, tr, nb, ia, steps, ids[0], nullptr, nullptr);
      }
    }
    order_avx2<S>(found, count, ia, static_cast<int32_t>(N), sorted[a % kRing], rec);
    counts[a % kRing] = count;
  };
  // (i + 1) % |m|: zero where atom i ends a chain.  A counter spares a
  // division per atom.
  const int64_t chain = e.m < 0 ? -int64_t{e.m} : int64_t{e.m};
  int64_t place = 1 % chain;
  double penergy = 0.0;
  consume(g, &tr, 0);
  for (int64_t a = 0; a < kRing - 1 && a < N; ++a) {
    if (a + 1 < N) consume(g, &tr, a + 1);
    next(a);
  }
  for (int64_t i = 0; i < N; ++i) {
    if (i + kAhead < N && g.cell[i + kAhead] != g.cell[i + kAhead - 1])
      prefetch_around(g, tr, g.where[i + kAhead]);
    const int64_t a = i + kRing - 1;
    if (a < N) {
      if (a + 1 < N) consume(g, &tr, a + 1);
      next(a);
    }
    const int count = counts[i % kRing];
    double *ri = rec + i * S;
    const bool bonded = place != 0;
    place = place + 1 == chain ? 0 : place + 1;
    __m256d fi = kForces ? _mm256_load_pd(ri + 4) : zero;
    if (i + 1 < N) {
      // The pair (i, i+1) as first_pair takes it, on the records: the
      // fourth lanes are 0 - 0 and never leave the records.
      double *rj = ri + S;
      const __m256d r = image4(_mm256_sub_pd(_mm256_load_pd(rj), _mm256_load_pd(ri)), l);
      alignas(32) double sq[4];
      _mm256_store_pd(sq, _mm256_mul_pd(r, r));
      const double d2 = (sq[0] + sq[1]) + sq[2];
      PairTerm t;
      bool counted = true;
      if (bonded) {
        t = bond_term(d2);
        penergy = add_bond(penergy, t);
      } else if (!beyond_cutoff(d2, e.c.rc2)) {
        t = lj_term(d2);
        penergy = add_lj(penergy, t, ljshift);
      } else {
        counted = false;
      }
      if (kForces && counted) {
        const __m256d fp = _mm256_mul_pd(r, _mm256_set1_pd(t.w));
        fi = _mm256_add_pd(fi, fp);
        _mm256_store_pd(rj + 4, _mm256_sub_pd(_mm256_load_pd(rj + 4), fp));
      }
    }
    const int32_t *order = sorted[i % kRing];
    const __m256d xi = _mm256_set1_pd(ri[0]);
    const __m256d yi = _mm256_set1_pd(ri[1]);
    const __m256d zi = _mm256_set1_pd(ri[2]);
    for (int t = 0; t < count; t += 4) {
      const int32_t *js = order + t;
      const __m256d p0 = _mm256_load_pd(rec + int64_t{js[0]} * S);
      const __m256d p1 = _mm256_load_pd(rec + int64_t{js[1]} * S);
      const __m256d p2 = _mm256_load_pd(rec + int64_t{js[2]} * S);
      const __m256d p3 = _mm256_load_pd(rec + int64_t{js[3]} * S);
      const __m256d a0 = _mm256_unpacklo_pd(p0, p1);  // x0 x1 z0 z1
      const __m256d a1 = _mm256_unpackhi_pd(p0, p1);  // y0 y1 w0 w1
      const __m256d a2 = _mm256_unpacklo_pd(p2, p3);
      const __m256d a3 = _mm256_unpackhi_pd(p2, p3);
      const __m256d dx = _mm256_sub_pd(_mm256_permute2f128_pd(a0, a2, 0x20), xi);
      const __m256d dy = _mm256_sub_pd(_mm256_permute2f128_pd(a1, a3, 0x20), yi);
      const __m256d dz = _mm256_sub_pd(_mm256_permute2f128_pd(a0, a2, 0x31), zi);
      const __m256d rx = fast_image4(dx, l, inverse);
      const __m256d ry = fast_image4(dy, l, inverse);
      const __m256d rz = fast_image4(dz, l, inverse);
      // 0 + rx^2 is rx^2: a square is never -0.
      const __m256d d2 = _mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(rx, rx), _mm256_mul_pd(ry, ry)), _mm256_mul_pd(rz, rz));
      const int live = count - t >= 4 ? 0xF : (1 << (count - t)) - 1;
      // Not beyond the cutoff; a NaN counts.
      int mask = _mm256_movemask_pd(_mm256_cmp_pd(d2, rc2, _CMP_NGT_UQ)) & live;
      if (mask == 0) continue;
      const __m256d u = _mm256_div_pd(one, d2);
      const __m256d s = _mm256_mul_pd(u, _mm256_mul_pd(u, u));
      const __m256d ss = _mm256_mul_pd(s, s);
      _mm256_store_pd(ev, _mm256_mul_pd(four, _mm256_sub_pd(ss, s)));
      __m256d f[4];
      if (kForces) {
        const __m256d w = _mm256_mul_pd(u, _mm256_sub_pd(_mm256_mul_pd(c24, s),
                                                          _mm256_mul_pd(c48, ss)));
        const __m256d fx = _mm256_mul_pd(rx, w);
        const __m256d fy = _mm256_mul_pd(ry, w);
        const __m256d fz = _mm256_mul_pd(rz, w);
        const __m256d b0 = _mm256_unpacklo_pd(fx, fy);    // fx0 fy0 fx2 fy2
        const __m256d b1 = _mm256_unpackhi_pd(fx, fy);    // fx1 fy1 fx3 fy3
        const __m256d b2 = _mm256_unpacklo_pd(fz, zero);  // fz0 0 fz2 0
        const __m256d b3 = _mm256_unpackhi_pd(fz, zero);  // fz1 0 fz3 0
        f[0] = _mm256_permute2f128_pd(b0, b2, 0x20);
        f[1] = _mm256_permute2f128_pd(b1, b3, 0x20);
        f[2] = _mm256_permute2f128_pd(b0, b2, 0x31);
        f[3] = _mm256_permute2f128_pd(b1, b3, 0x31);
      }
      if (mask == 0xF) {
#pragma GCC unroll 4
        for (int lane = 0; lane < 4; ++lane) {
          penergy = (penergy + ev[lane]) + ljshift;
          if (kForces) {
            fi = _mm256_add_pd(fi, f[lane]);
            double *fj = rec + int64_t{js[lane]} * S + 4;
            _mm256_store_pd(fj, _mm256_sub_pd(_mm256_load_pd(fj), f[lane]));
          }
        }
        continue;
      }
      while (mask != 0) {
        const int lane = __builtin_ctz(static_cast<unsigned>(mask));
        mask &= mask - 1;
        penergy = (penergy + ev[lane]) + ljshift;
        if (kForces) {
          fi = _mm256_add_pd(fi, f[lane]);
          double *fj = rec + int64_t{js[lane]} * S + 4;
          _mm256_store_pd(fj, _mm256_sub_pd(_mm256_load_pd(fj), f[lane]));
        }
      }
    }
    // Every pair of atom i has been taken: its force is final.
    if (kForces) {
      alignas(32) double f[4];
      _mm256_store_pd(f, fi);
      for (int k = 0; k < 3; ++k) forces[k * N + i] = f[k];
    }
  }
  return penergy;
}
#endif

// ---------------------------------------------------------------------

template <bool kForces>
bool run(const System &s, double *forces, double *penergy, const Options &o) {
  const bool simd = o.simd && have_avx2();
  Grid g;
  if (!plan(s, o, simd, &g)) return false;
  Arena arena;
  if (!bin(s, !simd, arena, &g)) return false;
  const int64_t N = s.natom;
  constexpr int S = kForces ? 8 : 4;

  const int64_t ncells = int64_t{g.n} * g.n * g.n;
  int32_t *from = simd ? nullptr : arena.get<int32_t>(ncells);
  int64_t most = 27 * int64_t{g.max_fill};
  if (most > N) most = N;
  // Room for the 8-wide stores past the last candidate and for the sort's
  // 8-wide reads; the sorted candidates have 3 more for the four-wide reads.
  int32_t *ids[2] = {arena.get<int32_t>(most + kRankSortMax + kPad),
                     simd ? arena.get<int32_t>(most + kRankSortMax + kPad) : nullptr};
  int32_t *sorted[kRing];
  bool have_sorted = true;
  for (int k = 0; k < kRing; ++k) {
    sorted[k] = simd ? arena.get<int32_t>(most + 4) : ids[0];
    have_sorted = have_sorted && sorted[k] != nullptr;
  }
  Step *steps = simd ? arena.get<Step>(max_steps(g)) : nullptr;
  double *rec = simd ? arena.get<double>(N * S) : nullptr;
  if ((!simd && !from) || !ids[0] || !have_sorted || (simd && (!steps || !rec || !ids[1])))
    return false;
  Triples triples{};
  if (simd && !build_triples(g, arena, &triples)) return false;

  // From here on nothing can fail.
  if (!simd) std::memcpy(from, g.start, sizeof(int32_t) * ncells);
  const Exact e{s.pos, N, s.m, s.l, call_constants(s.rc)};
  double pe;
#ifdef POLYLJ_CELLS_AVX2
  if (simd) {
    for (int64_t a = 0; a < N; ++a) {
      double *r = rec + a * S;
      for (int k = 0; k < 3; ++k) r[k] = s.pos[k * N + a];
      for (int k = 3; k < S; ++k) r[k] = 0.0;
    }
    pe = sweep_avx2<kForces>(g, e, triples, steps, ids, sorted, rec, forces);
  } else
#endif
  {
    if (kForces)
      for (int64_t k = 0; k < 3 * N; ++k) forces[k] = 0.0;
    pe = sweep_plain<kForces>(g, e, from, ids[0], forces);
  }
  *penergy = pe;
  return true;
}

}  // namespace

bool energy(const System &s, double *penergy, const Options &o) {
  return run<false>(s, nullptr, penergy, o);
}

bool energy_forces(const System &s, double *forces, double *penergy, const Options &o) {
  return run<true>(s, forces, penergy, o);
}

}  // namespace cells
}  // namespace polylj
