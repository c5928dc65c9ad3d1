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
// the all-pairs order, so the bits are the same.  The plain path
// (sweep_plain) stores no pair; its scratch is linear in natom.
//
// The AVX2 path finds the same candidates in two phases.  First, in cell
// order (find_candidates), from each cell's list of the atoms of the 27
// cells around it in ascending order: an atom's candidates are one run of
// it, tested 8 at a time and already sorted, for up to four atoms of the
// cell at once, on coordinates in fixed point (kSteps steps per cell
// width); they are stored per atom.  Then, in atom order (sweep_avx2), the
// exact pass takes them four at a time on the all-pairs kernels' fast
// minimum image (see fast_image4), fetching ahead.  The
// stored candidates are a few dozen per atom in a liquid; a cluster that
// would need more than kMostPerAtom on average makes the path decline.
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
// test has its own slack, far above its rounding.  The AVX2 path's test on
// steps is exact (differences of at most 1023 steps, squared and summed, in
// floats) and its bound adds sqrt(3) steps: rounding to steps moves each
// coordinate by at most half a step.
#include "cells.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "memory.h"
#include "pair.h"
#include "threads.h"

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
// Slack after the slot-ordered arrays, for the 8-wide loads.
constexpr int kPad = 8;
// The AVX2 path's coordinates: steps per cell width.  Within the 27 cells
// around a cell, relative to the lowest corner of the cell below and
// behind it, they lie in [0, 3 kSteps] on each axis: 10 bits each.
constexpr int kSteps = 341;

// x, y, z in steps packed as the AVX2 path keeps them.
constexpr std::uint32_t steps_word(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x | y << 10 | z << 20;
}

// A stop asked for through System::interrupt: the caller's poll, asked on
// the calling thread only, at most once a millisecond however often the
// loops look.
class Stop {
 public:
  explicit Stop(const Interrupt *in) : in_(in != nullptr && in->poll != nullptr ? in : nullptr) {}
  bool poll() {
    if (in_ == nullptr) return false;
    if (stopped_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(1)) return false;
    last_ = now;
    stopped_ = in_->poll(in_->ctx);
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const Interrupt *in_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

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
      if (b->mapped)
        memory::release(b);
      else
        std::free(b);
    }
  }
  // Obtains one block of bytes now, from which the next requests are carved
  // while they fit.  The C library then sees the same two or three
  // requests in every call on a system of a given size, and keeps their
  // memory for the next call; a few dozen requests of all sizes made it
  // return memory to the system and fault it in again, every other call or
  // so (which cost up to a third of a call at 20,000 atoms).
  bool pool(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    // Every array a block of its own, whose bounds the sanitizer checks.
    (void)bytes;
    return true;
#endif
    next_ = raw(bytes);
    left_ = next_ != nullptr ? bytes : 0;
    if (first_ == nullptr) {
      first_ = next_;
      first_bytes_ = left_;
    }
    return next_ != nullptr;
  }
  // n elements of T over the start of the first pool, once the caller no
  // longer reads what was carved from there: memory the call has already
  // faulted in, rather than fresh pages (at a million atoms, clearing the
  // fresh pages is a tenth of a call).  Without room there, a block of its
  // own.
  template <class T>
  T *reuse_first(std::size_t n) {
    if (n <= first_bytes_ / sizeof(T)) return reinterpret_cast<T *>(first_);
    return get<T>(n);
  }
  // n elements of T, 64-byte aligned, uninitialised; nullptr on failure.
  template <class T>
  T *get(std::size_t n) {
    if (n > (SIZE_MAX - 2 * kHuge) / sizeof(T)) return nullptr;
    const std::size_t bytes = size<T>(n);
    if (bytes <= left_) {
      char *p = next_;
      next_ += bytes;
      left_ -= bytes;
      return reinterpret_cast<T *>(p);
    }
    return reinterpret_cast<T *>(raw(bytes));
  }
  // What get<T>(n) takes of a pool.
  template <class T>
  static std::size_t size(std::size_t n) {
    return (n * sizeof(T) + 63) & ~std::size_t{63};
  }

 private:
  // Large blocks come from memory.h, which maps them with huge pages and
  // keeps them for the next call; the others from the C library, which
  // keeps them too.
  char *raw(std::size_t bytes) {
    if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
#if defined(__SANITIZE_ADDRESS__)
    const bool mapped = false;  // bounds the sanitizer checks
#else
    const bool mapped = bytes >= memory::kLarge;
#endif
    void *p = nullptr;
    if (mapped) {
      p = memory::obtain(kHeader + bytes);
      if (p == nullptr) return nullptr;
    } else if (posix_memalign(&p, 64, kHeader + bytes) != 0) {
      return nullptr;
    }
    Block *b = static_cast<Block *>(p);
    b->next = head_;
    b->mapped = mapped;
    head_ = b;
    return static_cast<char *>(p) + kHeader;
  }

  struct Block {
    Block *next;
    bool mapped;
  };
  static constexpr std::size_t kHeader = 64;
  static constexpr std::size_t kHuge = std::size_t{1} << 21;
  Block *head_ = nullptr;
  char *next_ = nullptr;
  std::size_t left_ = 0;
  char *first_ = nullptr;
  std::size_t first_bytes_ = 0;
};

// ---------------------------------------------------------------------
// The grid of one call.

struct Grid {
  int n = 0;           // cells per edge, >= 3
  double L = 0.0;      // |l|
  double scale = 0.0;  // n / |l|: coordinates in cell widths
  float reach2 = 0.0f; // float test bound on the squared distance, cell units
  float reach2_steps = 0.0f;  // the same bound in steps, for the AVX2 path
  int64_t natom = 0;
  int32_t *start = nullptr;  // n^3 + 1: each cell's first slot
  // The plain path's: slot order, cell units.
  float *x = nullptr, *y = nullptr, *z = nullptr;
  int32_t *id = nullptr;     // slot order: atom numbers, ascending per cell
  int32_t *slot = nullptr;   // the plain path's, per atom: its slot
  int32_t *where = nullptr;  // per atom: cell indices, 10 bits each
  int32_t *cell = nullptr;   // the plain path's, per atom: cell number
  float *own = nullptr;      // the plain path's, per atom: x, y, z in cell units
  // The AVX2 path's, per atom: x, y, z within its cell in steps, 10 bits each.
  std::uint32_t *steps = nullptr;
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
  // Rounding to steps moves each coordinate by at most half a step, so a
  // difference by at most one step per axis.
  const double reach_steps = reach * kSteps + std::sqrt(3.0) + 0.01;
  g->reach2_steps = std::nextafter(static_cast<float>(reach_steps * reach_steps), FLT_MAX);
  return true;
}

// Cell index along one axis and the coordinate in cell widths, from the
// position wrapped into [0, L) (up to rounding, which the margin covers);
// also the coordinate within the cell in steps, in [0, kSteps].
inline int bin_axis(double x, const Grid &g, float *u, std::uint32_t *steps) {
  const double t = x - g.L * std::floor(x / g.L);
  const double v = t * g.scale;
  *u = static_cast<float>(v);
  int c = static_cast<int>(v);  // v > -1 always: truncation gives 0 below 0
  if (c > g.n - 1) c = g.n - 1;
  // v - c is in [0, 1] but for rounding, which the clamp keeps from
  // spilling into the next axis's bits.
  const int q = static_cast<int>((v - c) * kSteps + 0.5);
  *steps = static_cast<std::uint32_t>(q < 0 ? 0 : q > kSteps ? kSteps : q);
  return c;
}

// Once each start[c] has advanced past its cell's atoms to the next cell's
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
bool bin(const System &s, bool plain, Arena &a, Grid *g, Stop *stop) {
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
    if ((i & 65535) == 65535 && stop->poll()) return true;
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

// The cell index c + d along one axis, periodically, for |d| <= 1 and
// 0 <= c < n: without the division of a remainder.
inline int step_cell(int c, int d, int n) {
  float shift;
  return wrap_cell(c + d, n, &shift);
}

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

#ifdef POLYLJ_CELLS_AVX2
// The AVX2 path finds every atom's candidates in cell order, where the
// atoms around a cell are read once for all the atoms in it, and stores
// them, sorted, for the exact pass in atom order.
//
// It takes the cells one layer (z index) at a time.  For each cell c of
// the layer, the atoms of the 27 cells around c are listed in ascending
// order of their numbers, with coordinates of the image that faces c (in
// cell widths, shifted by n across a periodic face): its neighbour list.
// The atoms numbered i+2 or more are then a suffix of the list of i's
// cell, which starts just after i itself (and after i+1 when it follows):
// one contiguous run, whose atoms that pass the float test are i's
// candidates in ascending order.  No sort is needed.
//
// The lists of a layer come from a merge of the three layers around it,
// each of which lists its atoms in ascending order: the merged atoms are
// appended to the 9 lists of the layer that hold them.

// The atoms of each layer in ascending order, with their coordinates
// within their cells in steps and their packed cell indices.  Each layer
// ends with a sentinel numbered INT32_MAX, which the merge never takes.
struct Layers {
  int32_t *start;  // n + 1
  int32_t *id, *where;
  std::uint32_t *steps;
};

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

// Every cell's atoms in ascending order (g.id), from the layers, which list
// them so.  The atoms of a layer go to its own cells, whose slots lie close
// together: scattered by atom number, they would be written at random over
// all of g.id.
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

// The neighbour lists of the cells of one layer, numbered cy * n + cx.
struct Slab {
  int32_t *start;  // n^2 + 1
  int32_t *fill;   // n^2
  int32_t *sum;    // n^2: partial sums of the cells' fills
  int32_t *slot;   // n^2: each cell's next slot, counted from the layer's first
  // For each slot of the layer (in g.id), the place of its atom in its own
  // cell's list, and a spare element at the end, spare.  By slot rather than
  // by atom number, it is written and read in order and stays in cache.
  int32_t *place;
  int32_t spare;
  // Entry t: the atom's coordinates in steps relative to the corner of the
  // cell below and behind the list's (x, y, z in bits 0, 10 and 20) in the
  // low half, its number in the high half: one store where it is built, one
  // shuffle per 8 entries where it is read.
  std::uint64_t *entry;
  // For each index c along an axis, the cells c + 1, c, c - 1
  // (periodically) whose neighbour at offset d = -1, 0, 1 it is.
  struct Around {
    int32_t cell[3];
  } *around;  // n
};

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
      col[c] = (start[below + c + 1] - start[below + c]) + (start[here + c + 1] - start[here + c]) +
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

// A step reads 8 entries of a list as two shuffles of their halves, which
// leave entry kEntry[k] in lane k.
constexpr int kEntry[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// For each 8-bit mask of lanes, those lanes in the order of their entries
// (kEntry is its own inverse), for a permutation that packs them to the
// front.
struct alignas(32) OrderTable {
  int32_t lanes[256][8];
};
constexpr OrderTable make_order_table() {
  OrderTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int e = 0; e < 8; ++e)
      if (m >> kEntry[e] & 1) t.lanes[m][k++] = kEntry[e];
  }
  return t;
}
constexpr OrderTable kOrder = make_order_table();

struct Step8 {
  __m256 x, y, z;
  __m256i id;
};

POLYLJ_AVX2 inline Step8 load_step(const Slab &s, int32_t t) {
  const float *e = reinterpret_cast<const float *>(s.entry + t);
  const __m256 a = _mm256_loadu_ps(e);
  const __m256 b = _mm256_loadu_ps(e + 8);
  const __m256i w = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
  const __m256i axis = _mm256_set1_epi32(1023);
  return Step8{_mm256_cvtepi32_ps(_mm256_and_si256(w, axis)),
               _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 10), axis)),
               _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 20)),
               _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD))};
}

// One atom of a gather: its coordinates and where its candidates go.
struct Seeker {
  __m256 x, y, z;
  int32_t *out;
  int count;
};

// The entries of v that pass the float test for a (and keep, with kMask),
// packed to the end of its candidates in the order of the entries.
template <bool kMask>
POLYLJ_AVX2 inline void take(const Step8 &v, __m256 reach2, __m256i keep, Seeker *a) {
  const __m256 dx = _mm256_sub_ps(v.x, a->x);
  const __m256 dy = _mm256_sub_ps(v.y, a->y);
  const __m256 dz = _mm256_sub_ps(v.z, a->z);
  const __m256 d2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dx, dx)));
  __m256 pass = _mm256_cmp_ps(d2, reach2, _CMP_LE_OQ);
  if (kMask) pass = _mm256_and_ps(pass, _mm256_castsi256_ps(keep));
  const int mask = _mm256_movemask_ps(pass);
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(kOrder.lanes[mask]));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(a->out + a->count),
                      _mm256_permutevar8x32_epi32(v.id, order));
  a->count += __builtin_popcount(static_cast<unsigned>(mask));
}

// The entries [from, to) for kAtoms seekers (Seeker or FullSeeker): whole
// steps, then one masked.
template <int kAtoms, class Seekers>
POLYLJ_AVX2 inline void scan(const Slab &s, __m256 reach2, int32_t from, int32_t to,
                             Seekers *a) {
  int32_t t = from;
  for (; t + 8 <= to; t += 8) {
    const Step8 v = load_step(s, t);
    for (int k = 0; k < kAtoms; ++k) take<false>(v, reach2, _mm256_setzero_si256(), a + k);
  }
  if (t < to) {
    const Step8 v = load_step(s, t);
    const __m256i live = _mm256_cmpgt_epi32(
        _mm256_set1_epi32(to - t), _mm256_setr_epi32(kEntry[0], kEntry[1], kEntry[2], kEntry[3],
                                                     kEntry[4], kEntry[5], kEntry[6], kEntry[7]));
    for (int k = 0; k < kAtoms; ++k) take<true>(v, reach2, live, a + k);
  }
}

// The atom's coordinates come from its own entry, which is in cache,
// rather than from the atom-ordered ones, which are not.
POLYLJ_AVX2 inline Seeker seeker(const Slab &s, int32_t self, int32_t *out) {
  const std::uint32_t w = static_cast<std::uint32_t>(s.entry[self]);
  return Seeker{_mm256_set1_ps(static_cast<float>(w & 1023)),
                _mm256_set1_ps(static_cast<float>(w >> 10 & 1023)),
                _mm256_set1_ps(static_cast<float>(w >> 20)), out, 0};
}

// The candidates of kAtoms atoms of one cell, a_0 < a_1 < ...: for each,
// the entries of its run [begin[k], end) of the cell's list that pass the
// float test, in ascending order, into out[k] (8 past the last are
// written); returns their numbers in count[k].  The runs are nested, so
// the loads of a step serve every atom whose run has begun: the part
// [begin[k], begin[k+1]) is taken for atoms 0 .. k.
template <int kAtoms>
POLYLJ_AVX2 void gather_group(const Slab &s, float reach2, const int32_t *begin, int32_t end,
                              const int32_t *self, int32_t *const *out, int *count) {
  const __m256 r2 = _mm256_set1_ps(reach2);
  Seeker a[kAtoms];
  for (int k = 0; k < kAtoms; ++k) a[k] = seeker(s, self[k], out[k]);
  auto bound = [&](int k) { return k < kAtoms && begin[k] < end ? begin[k] : end; };
  scan<1>(s, r2, bound(0), bound(1), a);
  if (kAtoms > 1) scan<kAtoms < 2 ? 1 : 2>(s, r2, bound(1), bound(2), a);
  if (kAtoms > 2) scan<kAtoms < 3 ? 1 : 3>(s, r2, bound(2), bound(3), a);
  if (kAtoms > 3) scan<kAtoms < 4 ? 1 : 4>(s, r2, bound(3), bound(4), a);
  for (int k = 0; k < kAtoms; ++k) count[k] = a[k].count;
}

// Every atom's candidates, sorted: head[i].count of them at list(i),
// followed by copies of i up to a multiple of four (for the four-wide reads
// past the end, whose records are then in cache).  Lists start at multiples
// of four entries, so that a 32-bit head covers 2^34 of them.  The store
// grows as needed, up to limit entries; past that (a cluster far denser
// than any liquid) the cell path declines rather than take memory that
// grows with natom squared.
struct Lists {
  struct Head {
    std::uint32_t at;  // in fours of entries
    int32_t count;
  };
  int32_t *cand = nullptr;
  int64_t used = 0, capacity = 0, limit = 0;
  Head *head = nullptr;
  const int32_t *list(int64_t i) const { return cand + 4 * int64_t{head[i].at}; }
};

// Room for more entries (and the 8-wide stores past them) at cand + used.
bool reserve(Arena &a, Lists *ls, int64_t more) {
  const int64_t need = ls->used + more;
  if (need <= ls->capacity) return true;
  if (need > ls->limit) return false;
  const int64_t grown = std::min(std::max(2 * ls->capacity, need), ls->limit);
  int32_t *c = a.get<int32_t>(grown);
  if (c == nullptr) return false;
  if (ls->used > 0) std::memcpy(c, ls->cand, sizeof(int32_t) * ls->used);
  ls->cand = c;
  ls->capacity = grown;
  return true;
}

// Where atom a's run starts in its cell's list: after a, at self, and after
// a + 1 when that comes next.
inline int32_t run_start(const Slab &s, int32_t self, int32_t a, int32_t end) {
  const int32_t t = self + 1;
  return t < end && (s.entry[t] >> 32) == static_cast<std::uint32_t>(a + 1) ? t + 1 : t;
}

// The copies past a multiple of four are overwritten by the next list.
inline void close_list(Lists *ls, int32_t a, int count) {
  ls->head[a] = Lists::Head{static_cast<std::uint32_t>(ls->used / 4), count};
  int32_t *pad = ls->cand + ls->used + count;
  pad[0] = pad[1] = pad[2] = a;
  ls->used += (count + 3) & ~3;
}

// Atoms of a cell whose candidates are found together.
constexpr int kGroup = 4;

// count numbers from spare to the list store, in whole 8-wide steps
// (reserve leaves room for the last).
POLYLJ_AVX2 inline void move_list(const int32_t *from, int count, int32_t *to) {
  for (int t = 0; t < count; t += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + t),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + t)));
}

// spare holds kGroup - 1 lists of up to stride numbers each.
POLYLJ_AVX2 bool find_candidates(const Grid &g, const Layers &ly, Slab *s,
                                 int32_t *spare, int64_t stride, Arena &a, Lists *ls,
                                 Stop *stop) {
  const int n = g.n;
  for (int z = 0; z < n; ++z) {
    if (stop->poll()) return true;
    build_slab(g, ly, z, s);
    const int32_t first = g.start[int64_t{z} * n * n];
    for (int c = 0; c < n * n; ++c) {
      const int64_t cg = int64_t{z} * n * n + c;
      const int32_t *atoms = g.id + g.start[cg];
      const int32_t *place = s->place + (g.start[cg] - first);
      const int fill = g.start[cg + 1] - g.start[cg];
      const int32_t end = s->start[c + 1];
      for (int k = 0; k < fill; k += kGroup) {
        const int group = fill - k < kGroup ? fill - k : kGroup;
        int32_t begin[kGroup];
        int32_t self[kGroup];
        int32_t *out[kGroup];
        int count[kGroup];
        for (int p = 0; p < group; ++p) {
          self[p] = place[k + p];
          begin[p] = run_start(*s, self[p], atoms[k + p], end);
        }
        // Each list, its copies and the 8 written past its last.
        if (!reserve(a, ls, group * (int64_t{end - begin[0]} + 3) + 8)) return false;
        out[0] = ls->cand + ls->used;
        for (int p = 1; p < group; ++p) out[p] = spare + (p - 1) * stride;
        switch (group) {
          case 1: gather_group<1>(*s, g.reach2_steps, begin, end, self, out, count); break;
          case 2: gather_group<2>(*s, g.reach2_steps, begin, end, self, out, count); break;
          case 3: gather_group<3>(*s, g.reach2_steps, begin, end, self, out, count); break;
          default: gather_group<4>(*s, g.reach2_steps, begin, end, self, out, count); break;
        }
        close_list(ls, atoms[k], count[0]);
        for (int p = 1; p < group; ++p) {
          move_list(out[p], count[p], ls->cand + ls->used);
          close_list(ls, atoms[k + p], count[p]);
        }
      }
    }
  }
  return true;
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
                   double *forces, Stop *stop) {
  const int64_t N = e.natom;
  Neighbourhood nb;
  int32_t last = -1;
  double penergy = 0.0;
  ++from[g.cell[0]];
  for (int64_t i = 0; i < N; ++i) {
    if ((i & 1023) == 1023 && stop->poll()) break;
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

// Groups of four candidates whose geometry the exact pass computes before
// their terms.
constexpr int kChunk = 8;
// How many atoms ahead the records of an atom's candidates are fetched.
constexpr int kAhead = 4;
// Records beyond about twice a core's L2 cache.
constexpr int64_t kSpreadBytes = int64_t{1} << 20;

// The exact pass's constants, in every lane.
struct Wide {
  __m256d l, inverse, rc2, one, four, c24, c48, zero, suspect, shift;
  __m256i lanes;
};

POLYLJ_AVX2 inline Wide wide(double l, const CallConstants &c) {
  return Wide{_mm256_set1_pd(l),
              _mm256_set1_pd(1.0 / l),
              _mm256_set1_pd(c.rc2),
              _mm256_set1_pd(1.0),
              _mm256_set1_pd(4.0),
              _mm256_set1_pd(24.0),
              _mm256_set1_pd(48.0),
              _mm256_setzero_pd(),
              _mm256_set1_pd(suspect_length(std::fabs(l))),
              _mm256_set1_pd(c.ljshift),
              _mm256_setr_epi64x(0, 1, 2, 3)};
}

// A group's image components, 1/d2 and the lanes within the cutoff.
struct Geometry {
  __m256d rx, ry, rz, u, counts;
};

// The geometry of the group of four candidates js of the atom at (xi, yi,
// zi), on records of S doubles, the first three the position.
template <int S>
POLYLJ_AVX2 inline Geometry group_geometry(const double *rec, const int32_t *js, __m256d xi,
                                           __m256d yi, __m256d zi, const Wide &wc) {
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
  const __m256d rx = fast_image4(dx, wc.l, wc.inverse);
  const __m256d ry = fast_image4(dy, wc.l, wc.inverse);
  const __m256d rz = fast_image4(dz, wc.l, wc.inverse);
  // 0 + rx^2 is rx^2: a square is never -0.
  const __m256d d2 = _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(rx, rx), _mm256_mul_pd(ry, ry)), _mm256_mul_pd(rz, rz));
  // counts: not beyond the cutoff; a NaN counts.
  return Geometry{rx, ry, rz, _mm256_div_pd(wc.one, d2), _mm256_cmp_pd(d2, wc.rc2, _CMP_NGT_UQ)};
}

// The Lennard-Jones energy and weight of a group's lanes, as pair.h forms
// them from u = 1/d2.
struct LjLanes {
  __m256d energy, weight;
};

POLYLJ_AVX2 inline LjLanes lj_lanes(__m256d u, const Wide &wc) {
  const __m256d s = _mm256_mul_pd(u, _mm256_mul_pd(u, u));
  const __m256d ss = _mm256_mul_pd(s, s);
  return LjLanes{
      _mm256_mul_pd(wc.four, _mm256_sub_pd(ss, s)),
      _mm256_mul_pd(u, _mm256_sub_pd(_mm256_mul_pd(wc.c24, s), _mm256_mul_pd(wc.c48, ss)))};
}

// Each lane's force rij * w as (fx, fy, fz, 0), into f[lane].
POLYLJ_AVX2 inline void lane_forces(const Geometry &g, __m256d w, const Wide &wc, __m256d *f) {
  const __m256d fx = _mm256_mul_pd(g.rx, w);
  const __m256d fy = _mm256_mul_pd(g.ry, w);
  const __m256d fz = _mm256_mul_pd(g.rz, w);
  const __m256d b0 = _mm256_unpacklo_pd(fx, fy);       // fx0 fy0 fx2 fy2
  const __m256d b1 = _mm256_unpackhi_pd(fx, fy);       // fx1 fy1 fx3 fy3
  const __m256d b2 = _mm256_unpacklo_pd(fz, wc.zero);  // fz0 0 fz2 0
  const __m256d b3 = _mm256_unpackhi_pd(fz, wc.zero);  // fz1 0 fz3 0
  f[0] = _mm256_permute2f128_pd(b0, b2, 0x20);
  f[1] = _mm256_permute2f128_pd(b1, b3, 0x20);
  f[2] = _mm256_permute2f128_pd(b0, b2, 0x31);
  f[3] = _mm256_permute2f128_pd(b1, b3, 0x31);
}

// The pair of a with its neighbour b = a - 1 or a + 1 in the numbering,
// from a's side, as first_pair takes it: bonded at any distance, or a
// Lennard-Jones pair subject to the cutoff.  False when it contributes
// nothing; otherwise the term and its force on a.
POLYLJ_AVX2 inline bool neighbour_pair(const double *ra, const double *rb, bool bonded,
                                       const Wide &wc, const CallConstants &c, PairTerm *t,
                                       __m256d *f) {
  const __m256d dv = _mm256_sub_pd(_mm256_load_pd(rb), _mm256_load_pd(ra));
  __m256d r = fast_image4(dv, wc.l, wc.inverse);
  // The fast image is the literal one unless a component is suspect (see
  // fast_image4); a bond can be that long.
  if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), r), wc.suspect,
                                       _CMP_NLT_UQ)) != 0)
    r = image4(dv, wc.l);
  alignas(32) double sq[4];
  _mm256_store_pd(sq, _mm256_mul_pd(r, r));
  const double d2 = (sq[0] + sq[1]) + sq[2];
  if (bonded) {
    *t = bond_term(d2);
  } else if (!beyond_cutoff(d2, c.rc2)) {
    *t = lj_term(d2);
  } else {
    return false;
  }
  *f = _mm256_mul_pd(r, _mm256_set1_pd(t->w));
  return true;
}

// The exact pass, as sweep_plain, on the stored candidate lists and on
// records in atom order of the positions (x, y, z, 0) followed, with
// forces, by the force accumulators (fx, fy, fz, 0).  Four partners at a
// time through the same operations as pair.h; the counted ones are then
// accumulated one by one in ascending order.  Later atoms touch only
// higher-numbered partners, so atom i's force is final after its own pass
// and goes to the caller's column-major forces then.
template <bool kForces, bool kSpread>
POLYLJ_AVX2 double sweep_avx2(const Exact &e, const Lists &ls, double *rec, double *forces,
                              Stop *stop) {
  constexpr int S = kForces ? 8 : 4;
  const int64_t N = e.natom;
  const Wide wc = wide(e.l, e.c);
  const double ljshift = e.c.ljshift;
  // The candidates' records, and the lists a little further on: both lie
  // anywhere in memory.  The records of atom i + kAhead's candidates are
  // fetched before atom i's groups or, with kSpread, four at a time along
  // them and the rest after: all at once, the misses of an atom whose
  // surroundings are not in cache (as where a chain placed anywhere
  // begins) would be more than the core keeps in flight, and the loads
  // behind them would wait.  Where the records are few, the fetches along
  // the groups cost more than they spare.
  auto fetch = [&](const int32_t *js, const int32_t *end) POLYLJ_AVX2 {
    for (; js < end; ++js)
      _mm_prefetch(reinterpret_cast<const char *>(rec + int64_t{*js} * S), _MM_HINT_T0);
  };
  auto fetch_all = [&](int64_t a) POLYLJ_AVX2 {
    const int32_t *js = ls.list(a);
    for (int t = 0; t < ls.head[a].count; ++t)
      _mm_prefetch(reinterpret_cast<const char *>(rec + int64_t{js[t]} * S), _MM_HINT_T0);
  };
  for (int64_t a = 0; a < kAhead && a < N; ++a) fetch_all(a);
  Geometry geo[kChunk];
  // (i + 1) % |m|: zero where atom i ends a chain.  A counter spares a
  // division per atom.
  const int64_t chain = e.m < 0 ? -int64_t{e.m} : int64_t{e.m};
  int64_t place = 1 % chain;
  double penergy = 0.0;
  for (int64_t i = 0; i < N; ++i) {
    if ((i & 4095) == 4095 && stop->poll()) break;
    if (!kSpread && i + kAhead < N) fetch_all(i + kAhead);
    const int32_t *ahead = ls.cand, *ahead_end = ls.cand;
    if (kSpread && i + kAhead < N) {
      ahead = ls.list(i + kAhead);
      ahead_end = ahead + ls.head[i + kAhead].count;
    }
    if (i + 2 * kAhead < N) {
      const char *list = reinterpret_cast<const char *>(ls.list(i + 2 * kAhead));
      _mm_prefetch(list, _MM_HINT_T0);
      _mm_prefetch(list + 64, _MM_HINT_T0);
    }
    const int count = ls.head[i].count;
    double *ri = rec + i * S;
    const bool bonded = place != 0;
    place = place + 1 == chain ? 0 : place + 1;
    __m256d fi = kForces ? _mm256_load_pd(ri + 4) : wc.zero;
    if (i + 1 < N) {
      // The pair (i, i+1) as first_pair takes it, on the records: the
      // fourth lanes are 0 - 0 and never leave the records.
      double *rj = ri + S;
      PairTerm t;
      __m256d fp;
      if (neighbour_pair(ri, rj, bonded, wc, e.c, &t, &fp)) {
        penergy = bonded ? add_bond(penergy, t) : add_lj(penergy, t, ljshift);
        if (kForces) {
          fi = _mm256_add_pd(fi, fp);
          _mm256_store_pd(rj + 4, _mm256_sub_pd(_mm256_load_pd(rj + 4), fp));
        }
      }
    }
    const int32_t *order = ls.list(i);
    const __m256d xi = _mm256_set1_pd(ri[0]);
    const __m256d yi = _mm256_set1_pd(ri[1]);
    const __m256d zi = _mm256_set1_pd(ri[2]);
    // Up to kChunk groups of four at a time: first the geometry of each
    // group, which depends on no other group, then the terms, added in
    // order.  Taken group by group, the terms of one wait at the end of a
    // long chain (the loads, the image, the division), and the core finds
    // too few of the next groups' operations ahead of them to fill the wait.
    for (int t0 = 0; t0 < count; t0 += 4 * kChunk) {
      const int t1 = std::min(count, t0 + 4 * kChunk);
      for (int t = t0, k = 0; t < t1; t += 4, ++k) {
        // The last four may reach into the copies of atom i + kAhead that
        // follow its list.
        if (kSpread && ahead < ahead_end) {
          fetch(ahead, ahead + 4);
          ahead += 4;
        }
        geo[k] = group_geometry<S>(rec, order + t, xi, yi, zi, wc);
      }
      for (int t = t0, k = 0; t < t1; t += 4, ++k) {
        const int32_t *js = order + t;
        double *const rj[4] = {rec + int64_t{js[0]} * S, rec + int64_t{js[1]} * S,
                               rec + int64_t{js[2]} * S, rec + int64_t{js[3]} * S};
        const __m256d counts = geo[k].counts;
        const LjLanes lj = lj_lanes(geo[k].u, wc);
        // The lanes' terms in ascending order.  masked: the lanes outside
        // keep add +0 twice to the energy and, as their w is +0 and their rij
        // finite, +0 or -0 to each force element.  x + 0 and x - 0 are x for
        // every x but -0, and neither the energy nor a force element is ever
        // -0 (they start at +0, and a sum is -0 only when both its terms are).
        auto take = [&](auto masked, __m256d keep) POLYLJ_AVX2 {
          constexpr bool kMasked = decltype(masked)::value;
          alignas(32) double ev[4], sh[4];
          _mm256_store_pd(ev, kMasked ? _mm256_and_pd(keep, lj.energy) : lj.energy);
          if (kMasked) _mm256_store_pd(sh, _mm256_and_pd(keep, wc.shift));
          __m256d f[4];
          if (kForces)
            lane_forces(geo[k], kMasked ? _mm256_and_pd(keep, lj.weight) : lj.weight, wc, f);
  #pragma GCC unroll 4
          for (int lane = 0; lane < 4; ++lane) {
            penergy = (penergy + ev[lane]) + (kMasked ? sh[lane] : ljshift);
            if (kForces) {
              fi = _mm256_add_pd(fi, f[lane]);
              double *fj = rj[lane] + 4;
              _mm256_store_pd(fj, _mm256_sub_pd(_mm256_load_pd(fj), f[lane]));
            }
          }
        };
        // Four candidates that all count are the rule.  Otherwise the lanes
        // are masked rather than taken one by one: the group at the end of a
        // list and its copies of i would send the branches on which lanes
        // count astray at nearly every atom.
        if (count - t >= 4 && _mm256_movemask_pd(counts) == 0xF) {
          take(std::false_type{}, counts);
        } else {
          take(std::true_type{},
               _mm256_and_pd(counts, _mm256_castsi256_pd(_mm256_cmpgt_epi64(
                                         _mm256_set1_epi64x(count - t), wc.lanes))));
        }
      }
    }
    if (kSpread) fetch(ahead, ahead_end);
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
Result run_plain(const System &s, const Grid &g, Arena &arena, double *forces, double *penergy,
                 Stop *stop) {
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
  const Exact e{s.pos, N, s.m, s.l, call_constants(s.rc)};
  *penergy = sweep_plain<kForces>(g, e, from, cand, forces, stop);
  return stop->stopped() ? Result::kStopped : Result::kDone;
}

#ifdef POLYLJ_CELLS_AVX2
// Candidates stored per atom at most, on average: a liquid has a few dozen.
constexpr int64_t kMostPerAtom = 512;

template <bool kForces>
POLYLJ_AVX2 Result run_avx2(const System &s, const Grid &g, const Layers &layers, Arena &arena,
                            double *forces, double *penergy, Stop *stop) {
  const int64_t N = s.natom;
  constexpr int S = kForces ? 8 : 4;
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
  // The bins and layers are in the first pool (see run); one more for the
  // blocks obtained below, summed as they are; a block the sum missed would
  // come by itself, and the store's growth does.
  const std::size_t n = static_cast<std::size_t>(N);
  if (!arena.pool(Arena::size<int32_t>((kGroup - 1) * stride) + Arena::size<Lists::Head>(n) +
                  slab_bytes(g) + Arena::size<int32_t>(first)))
    return Result::kDeclined;
  Slab slab;
  int32_t *spare = arena.get<int32_t>((kGroup - 1) * stride);
  ls.head = arena.get<Lists::Head>(N);
  // Over the bins and layers, which the exact pass no longer reads.
  double *rec = arena.reuse_first<double>(n * S);
  if (!spare || !ls.head || !rec || !get_slab(g, arena, &slab) ||
      !reserve(arena, &ls, first) ||
      !find_candidates(g, layers, &slab, spare, stride, arena, &ls, stop))
    return Result::kDeclined;
  if (stop->stopped()) return Result::kStopped;
  // From here on nothing can fail; the records overwrite the bins.
  for (int64_t a = 0; a < N; ++a) {
    double *r = rec + a * S;
    for (int k = 0; k < 3; ++k) r[k] = s.pos[k * N + a];
    for (int k = 3; k < S; ++k) r[k] = 0.0;
  }
  const Exact e{s.pos, N, s.m, s.l, call_constants(s.rc)};
  *penergy = N * S * static_cast<int64_t>(sizeof(double)) > kSpreadBytes
                 ? sweep_avx2<kForces, true>(e, ls, rec, forces, stop)
                 : sweep_avx2<kForces, false>(e, ls, rec, forces, stop);
  return stop->stopped() ? Result::kStopped : Result::kDone;
}
#endif

#ifdef POLYLJ_CELLS_AVX2
// ---------------------------------------------------------------------
// The parallel path.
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

// Atoms per chunk of the exact pass.
constexpr int64_t kChunkAtoms = 512;
// Slots per thread: how far the threads may run ahead of the sum.
constexpr int kSlotsPerThread = 3;

// An atom's candidates: count of them at list, ascending, the first lower
// below the atom, followed by three copies of the atom (for the four-wide
// reads past the end).  Energy-only lists hold the partners above the atom
// only (lower = 0).
struct Head {
  const int32_t *list;
  int32_t count;
  int32_t lower;
};

// One thread's candidate store: blocks of its arena, each filled from the
// start; a list never spans two.
struct Store {
  int32_t *cand = nullptr;
  int64_t used = 0, capacity = 0;
};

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
  Stop *stop;
  Arena **arenas;  // one per thread; arenas[0] is the caller's
  Head *head;
  int64_t first_block;    // entries of each thread's first store block
  int64_t stride;         // of a thread's spare lists
  int64_t limit;          // entries all stores may take together
  std::atomic<int64_t> entries{0};
  std::atomic<int> next_layer{0};
  std::atomic<bool> failed{false}, stopped{false};
  threads::Barrier barrier;
  // The exact pass.
  double *rec = nullptr;  // x, y, z, 0 per atom
  // Per chunk: the terms it can have at most (its pairs above its atoms,
  // the pair with the next atom included), counted as the lists are made.
  std::atomic<int64_t> *bound = nullptr;
  Slot *slots = nullptr;
  int nslots = 0;
  int64_t room = 0;  // of each slot
  // The calling thread's own, for the terms of a chunk that is late.
  double *own_energy = nullptr, *own_shift = nullptr;
  int64_t nchunks = 0;
  std::atomic<bool> slots_ready{false};
  std::atomic<int64_t> next_chunk{0}, summed{0};
  CallConstants c{};
  // Binning: per thread, the atoms of each layer in its share, then where
  // its next one goes; and room for a layer's cursors.
  int32_t *per_layer = nullptr;  // count x n
  int32_t *cursors = nullptr;    // count x n^2
  double expected = 0.0;         // stored candidates per atom in a uniform liquid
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
// and every cell lists its atoms in ascending order as before.
void bin_shared(Parallel &p, int index, int count) {
  Grid &g = *p.g;
  Layers &ly = *p.ly;
  const System &s = *p.s;
  const int64_t N = s.natom;
  const int n = g.n;
  const int64_t ncells = int64_t{n} * n * n;
  int64_t lo, hi;
  share_of(N, index, count, &lo, &hi);
  int32_t *mine = p.per_layer + int64_t{index} * n;
  for (int z = 0; z < n; ++z) mine[z] = 0;
  for (int64_t i = lo; i < hi; ++i) {
    float u;
    std::uint32_t qx, qy, qz;
    const int cx = bin_axis(s.pos[i], g, &u, &qx);
    const int cy = bin_axis(s.pos[N + i], g, &u, &qy);
    const int cz = bin_axis(s.pos[2 * N + i], g, &u, &qz);
    g.steps[i] = steps_word(qx, qy, qz);
    g.where[i] = cx | cy << 10 | cz << 20;
    __atomic_fetch_add(&g.start[(static_cast<int64_t>(cz) * n + cy) * n + cx + 1], 1,
                       __ATOMIC_RELAXED);
    ++mine[cz];
  }
  p.barrier.wait(count);
  if (index == 0) {
    int32_t most = 0;
    for (int64_t c = 0; c < ncells; ++c) {
      if (g.start[c + 1] > most) most = g.start[c + 1];
      g.start[c + 1] += g.start[c];
    }
    g.max_fill = most;
    for (int k = 0; k < kPad; ++k) g.id[N + k] = 0;
    // Each layer's start, then its sentinel one past its atoms; each
    // share's first place in each layer.
    ly.start[0] = 0;
    for (int z = 0; z < n; ++z) {
      int32_t atoms = 0;
      for (int t = 0; t < count; ++t) {
        int32_t &c = p.per_layer[int64_t{t} * n + z];
        const int32_t k = c;
        c = ly.start[z] + atoms;
        atoms += k;
      }
      ly.start[z + 1] = ly.start[z] + atoms + 1;
      ly.id[ly.start[z + 1] - 1] = INT32_MAX;
    }
    // The candidate stores: as run_avx2's first one, shared among the
    // threads.
    p.stride = 27 * int64_t{g.max_fill} + kPad;
    const double share = static_cast<double>(N) / count;
    p.first_block = static_cast<int64_t>(share * (1.25 * p.expected + 8.0)) + p.stride + 64;
    p.limit = (p.full ? 2 : 1) * kMostPerAtom * N +
              int64_t{count} * 4 * (p.first_block + p.stride + 64);
  }
  p.barrier.wait(count);
  for (int64_t i = lo; i < hi; ++i) {
    const int32_t w = g.where[i];
    const int32_t e = mine[w >> 20]++;
    ly.id[e] = static_cast<int32_t>(i);
    ly.where[e] = w;
    ly.steps[e] = g.steps[i];
  }
  p.barrier.wait(count);
  // sort_cells, a layer at a time, on cursors of the thread's own.
  const int64_t cells = int64_t{n} * n;
  int32_t *next = p.cursors + index * cells;
  for (int z = index; z < n; z += count) {
    std::memcpy(next, g.start + z * cells, sizeof(int32_t) * cells);
    for (int32_t e = ly.start[z]; e + 1 < ly.start[z + 1]; ++e) {
      const int32_t w = ly.where[e];
      g.id[next[(w >> 10 & 1023) * n + (w & 1023)]++] = ly.id[e];
    }
  }
  p.barrier.wait(count);
}

bool store_reserve(Parallel &p, Arena &a, Store *st, int64_t more) {
  if (st->used + more <= st->capacity) return true;
  const int64_t size = std::max({2 * st->capacity, more, p.first_block});
  if (p.entries.fetch_add(size, std::memory_order_relaxed) + size > p.limit) return false;
  int32_t *c = a.get<int32_t>(static_cast<std::size_t>(size));
  if (c == nullptr) return false;
  st->cand = c;
  st->used = 0;
  st->capacity = size;
  return true;
}

// An atom of a full gather: the atom's coordinates, its number (a) and the
// one before it (a - 1), which with a + 1 are left out: those two pairs
// are taken directly, bonded or not.
struct FullSeeker {
  __m256 x, y, z;
  __m256i id, before;
  int32_t *out;
  int count, lower;
};

template <bool kMask>
POLYLJ_AVX2 inline void take(const Step8 &v, __m256 reach2, __m256i keep, FullSeeker *a) {
  const __m256 dx = _mm256_sub_ps(v.x, a->x);
  const __m256 dy = _mm256_sub_ps(v.y, a->y);
  const __m256 dz = _mm256_sub_ps(v.z, a->z);
  const __m256 d2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dx, dx)));
  __m256i pass = _mm256_castps_si256(_mm256_cmp_ps(d2, reach2, _CMP_LE_OQ));
  // id - (a - 1) in 0 .. 2 as an unsigned number: a - 1, a or a + 1.
  const __m256i off = _mm256_sub_epi32(v.id, a->before);
  const __m256i near = _mm256_cmpeq_epi32(_mm256_min_epu32(off, _mm256_set1_epi32(2)), off);
  pass = _mm256_andnot_si256(near, pass);
  if (kMask) pass = _mm256_and_si256(pass, keep);
  const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(pass));
  const int below = _mm256_movemask_ps(
      _mm256_castsi256_ps(_mm256_and_si256(pass, _mm256_cmpgt_epi32(a->id, v.id))));
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(kOrder.lanes[mask]));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(a->out + a->count),
                      _mm256_permutevar8x32_epi32(v.id, order));
  a->count += __builtin_popcount(static_cast<unsigned>(mask));
  a->lower += __builtin_popcount(static_cast<unsigned>(below));
}

// The candidates on both sides of kAtoms atoms of one cell: every entry of
// the cell's list [begin, end) that passes the float test, but the atom and
// its two neighbours in the numbering, in ascending order into out[k] (8
// past the last are written).
template <int kAtoms>
POLYLJ_AVX2 void gather_full(const Slab &s, float reach2, int32_t begin, int32_t end,
                             const int32_t *self, const int32_t *atom, int32_t *const *out,
                             int *count, int *lower) {
  const __m256 r2 = _mm256_set1_ps(reach2);
  FullSeeker a[kAtoms];
  for (int k = 0; k < kAtoms; ++k) {
    const Seeker q = seeker(s, self[k], out[k]);
    a[k] = FullSeeker{q.x, q.y, q.z, _mm256_set1_epi32(atom[k]), _mm256_set1_epi32(atom[k] - 1),
                      out[k], 0, 0};
  }
  scan<kAtoms>(s, r2, begin, end, a);
  for (int k = 0; k < kAtoms; ++k) {
    count[k] = a[k].count;
    lower[k] = a[k].lower;
  }
}

// The candidates, on one thread of the team: the layers it takes, one at a
// time.
POLYLJ_AVX2 bool find_candidates_shared(Parallel &p, int index) {
  const Grid &g = *p.g;
  const Layers &ly = *p.ly;
  Arena &a = *p.arenas[index];
  const int n = g.n;
  const std::size_t spare_size = static_cast<std::size_t>(kGroup * p.stride);
  if (!a.pool(Arena::size<int32_t>(spare_size) + slab_bytes(g) +
              Arena::size<int32_t>(static_cast<std::size_t>(p.first_block))))
    return false;
  Slab slab;
  Store st;
  int32_t *spare = a.get<int32_t>(spare_size);
  if (!spare || !get_slab(g, a, &slab) || !store_reserve(p, a, &st, p.first_block)) return false;
  for (;;) {
    if (index == 0 && p.stop->poll()) p.stopped.store(true, std::memory_order_relaxed);
    if (p.stopped.load(std::memory_order_relaxed) || p.failed.load(std::memory_order_relaxed))
      return true;
    const int z = p.next_layer.fetch_add(1, std::memory_order_relaxed);
    if (z >= n) return true;
    build_slab(g, ly, z, &slab);
    const int32_t first = g.start[int64_t{z} * n * n];
    for (int c = 0; c < n * n; ++c) {
      const int64_t cg = int64_t{z} * n * n + c;
      const int32_t *atoms = g.id + g.start[cg];
      const int32_t *place = slab.place + (g.start[cg] - first);
      const int fill = g.start[cg + 1] - g.start[cg];
      const int32_t end = slab.start[c + 1];
      for (int k = 0; k < fill; k += kGroup) {
        const int group = fill - k < kGroup ? fill - k : kGroup;
        int32_t begin[kGroup], self[kGroup];
        int32_t *out[kGroup];
        int count[kGroup], lower[kGroup] = {0, 0, 0, 0};
        for (int q = 0; q < group; ++q) {
          self[q] = place[k + q];
          begin[q] = run_start(slab, self[q], atoms[k + q], end);
          out[q] = spare + q * p.stride;
        }
        if (p.full) {
          const int32_t from = slab.start[c];
          const float r2 = g.reach2_steps;
          const int32_t *ids = atoms + k;
          switch (group) {
            case 1: gather_full<1>(slab, r2, from, end, self, ids, out, count, lower); break;
            case 2: gather_full<2>(slab, r2, from, end, self, ids, out, count, lower); break;
            case 3: gather_full<3>(slab, r2, from, end, self, ids, out, count, lower); break;
            default: gather_full<4>(slab, r2, from, end, self, ids, out, count, lower); break;
          }
        } else {
          switch (group) {
            case 1: gather_group<1>(slab, g.reach2_steps, begin, end, self, out, count); break;
            case 2: gather_group<2>(slab, g.reach2_steps, begin, end, self, out, count); break;
            case 3: gather_group<3>(slab, g.reach2_steps, begin, end, self, out, count); break;
            default: gather_group<4>(slab, g.reach2_steps, begin, end, self, out, count); break;
          }
        }
        for (int q = 0; q < group; ++q) {
          const int32_t atom = atoms[k + q];
          if (!store_reserve(p, a, &st, int64_t{count[q]} + 8)) return false;
          int32_t *list = st.cand + st.used;
          move_list(out[q], count[q], list);
          list[count[q]] = list[count[q] + 1] = list[count[q] + 2] = atom;
          st.used += count[q] + 3;
          p.head[atom] = Head{list, count[q], lower[q]};
          p.bound[atom / kChunkAtoms].fetch_add(count[q] - lower[q] + 1,
                                                std::memory_order_relaxed);
        }
      }
    }
  }
}

// For each mask of four lanes, those lanes' 32-bit halves packed to the
// front in order.
struct alignas(32) PackTable {
  int32_t halves[16][8];
};
constexpr PackTable make_pack_table() {
  PackTable t{};
  for (int m = 0; m < 16; ++m) {
    int k = 0;
    for (int lane = 0; lane < 4; ++lane)
      if (m >> lane & 1) {
        t.halves[m][2 * k] = 2 * lane;
        t.halves[m][2 * k + 1] = 2 * lane + 1;
        ++k;
      }
  }
  return t;
}
constexpr PackTable kPack = make_pack_table();

// The atoms [a0, a1) of the exact pass: each atom's force, complete, to the
// caller's forces (kForces), and the counted terms of its pairs above it,
// in order, to energy and shift; returns how many.
template <bool kForces>
POLYLJ_AVX2 int64_t exact_chunk(const Parallel &p, int64_t a0, int64_t a1, double *energy_out,
                                double *shift_out) {
  const int64_t N = p.s->natom;
  const double *rec = p.rec;
  const Wide wc = wide(p.s->l, p.c);
  const int64_t chain = p.s->m < 0 ? -int64_t{p.s->m} : int64_t{p.s->m};
  // a % |m|: zero where atom a (from 0) begins a chain.
  int64_t place = a0 % chain;
  int64_t n = 0;
  Geometry geo[kChunk];
  auto fetch_all = [&](int64_t a) POLYLJ_AVX2 {
    const Head &h = p.head[a];
    for (int t = kForces ? 0 : h.lower; t < h.count; ++t)
      _mm_prefetch(reinterpret_cast<const char *>(rec + int64_t{h.list[t]} * 4), _MM_HINT_T0);
  };
  for (int64_t a = a0; a < a0 + kAhead && a < a1; ++a) fetch_all(a);
  for (int64_t a = a0; a < a1; ++a) {
    if (a + kAhead < a1) fetch_all(a + kAhead);
    const Head h = p.head[a];
    const double *ra = rec + a * 4;
    const __m256d xi = _mm256_set1_pd(ra[0]);
    const __m256d yi = _mm256_set1_pd(ra[1]);
    const __m256d zi = _mm256_set1_pd(ra[2]);
    __m256d fi = wc.zero;
    // Candidates [from, to) of the list, as sweep_avx2 takes them; with
    // kEnergy their counted terms go out too.
    auto candidates = [&](int from, int to, auto with_energy) POLYLJ_AVX2 {
      constexpr bool kEnergy = decltype(with_energy)::value;
      for (int t0 = from; t0 < to; t0 += 4 * kChunk) {
        const int t1 = std::min(to, t0 + 4 * kChunk);
        for (int t = t0, k = 0; t < t1; t += 4, ++k) {
          geo[k] = group_geometry<4>(rec, h.list + t, xi, yi, zi, wc);
        }
        for (int t = t0, k = 0; t < t1; t += 4, ++k) {
          const __m256d keep = _mm256_and_pd(
              geo[k].counts,
              _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(to - t), wc.lanes)));
          const LjLanes lj = lj_lanes(geo[k].u, wc);
          if (kEnergy) {
            const int mask = _mm256_movemask_pd(keep);
            const __m256i order =
                _mm256_load_si256(reinterpret_cast<const __m256i *>(kPack.halves[mask]));
            _mm256_storeu_pd(energy_out + n, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(
                                                 _mm256_castpd_si256(lj.energy), order)));
            _mm256_storeu_pd(shift_out + n, wc.shift);
            n += __builtin_popcount(static_cast<unsigned>(mask));
          }
          if (kForces) {
            // Lanes outside keep add +0 or -0 (their w is +0, their rij
            // finite), which leaves fi as it is: fi is never -0.
            __m256d f[4];
            lane_forces(geo[k], _mm256_and_pd(keep, lj.weight), wc, f);
  #pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane) fi = _mm256_add_pd(fi, f[lane]);
          }
        }
      }
    };
    const bool after_bond = place != 0;  // (a - 1, a) is bonded
    place = place + 1 == chain ? 0 : place + 1;
    const bool before_bond = place != 0;  // (a, a + 1) is bonded
    PairTerm t;
    __m256d f;
    if (kForces) {
      candidates(0, h.lower, std::false_type{});
      if (a >= 1 && neighbour_pair(ra, ra - 4, after_bond, wc, p.c, &t, &f))
        fi = _mm256_add_pd(fi, f);
    }
    if (a + 1 < N && neighbour_pair(ra, ra + 4, before_bond, wc, p.c, &t, &f)) {
      energy_out[n] = t.energy;
      shift_out[n] = before_bond ? 0.0 : p.c.ljshift;
      ++n;
      if (kForces) fi = _mm256_add_pd(fi, f);
    }
    candidates(h.lower, h.count, std::true_type{});
    if (kForces) {
      alignas(32) double fa[4];
      _mm256_store_pd(fa, fi);
      for (int k = 0; k < 3; ++k) p.forces[k * N + a] = fa[k];
    }
  }
  return n;
}

// The running energy over one slot's terms, in order.
double add_terms(double penergy, const double *energy, const double *shift, int64_t n) {
  for (int64_t k = 0; k < n; ++k) penergy = (penergy + energy[k]) + shift[k];
  return penergy;
}

template <bool kForces>
POLYLJ_AVX2 void publish_chunk(Parallel &p, int64_t chunk) {
  Slot &slot = p.slots[chunk % p.nslots];
  const int64_t a0 = chunk * kChunkAtoms;
  const int64_t a1 = std::min(p.s->natom, a0 + kChunkAtoms);
  slot.terms = exact_chunk<kForces>(p, a0, a1, slot.energy, slot.shift);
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
POLYLJ_AVX2 void sum_chunks(Parallel &p) {
  double penergy = 0.0;
  int spins = 0;
  auto since = std::chrono::steady_clock::now();
  for (int64_t chunk = 0; chunk < p.nchunks;) {
    if (p.stop->poll()) {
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
        const int64_t terms = exact_chunk<false>(p, a0, std::min(p.s->natom, a0 + kChunkAtoms),
                                                 p.own_energy, p.own_shift);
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
POLYLJ_AVX2 void take_chunks(Parallel &p) {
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
  bin_shared(p, index, count);
  const int64_t N = p.s->natom;
  int64_t lo, hi;
  share_of(N, index, count, &lo, &hi);
  for (int64_t a = lo; a < hi; ++a) {
    double *r = p.rec + a * 4;
    for (int k = 0; k < 3; ++k) r[k] = p.s->pos[k * N + a];
    r[3] = 0.0;
  }
  // The last read of pos.  The caller's poll may run a signal handler that
  // resizes it (the run then stops), so no thread may still be reading it
  // when the calling thread first polls.
  p.barrier.wait(count);
  if (index == 0 && p.stop->poll()) p.stopped.store(true, std::memory_order_relaxed);
  if (!find_candidates_shared(p, index)) p.failed.store(true, std::memory_order_release);
  p.barrier.wait(count);
  if (index == 0) {
    // Slots larger than the first guess, where a chunk needs them.
    if (go()) {
      int64_t most = 0;
      for (int64_t c = 0; c < p.nchunks; ++c)
        most = std::max(most, p.bound[c].load(std::memory_order_relaxed));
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

template <bool kForces>
Result run_parallel(const System &s, Grid &g, Arena &arena, int want, Stop *stop, double *forces,
                    double *penergy) {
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
  layers.id = arena.get<int32_t>(nn + n);
  layers.where = arena.get<int32_t>(nn + n);
  layers.steps = arena.get<std::uint32_t>(nn + n);
  int32_t *per_layer = arena.get<int32_t>(static_cast<std::size_t>(want) * n);
  int32_t *cursor = arena.get<int32_t>(cursors);
  if (!g.start || !g.where || !g.id || !g.steps || !layers.start || !layers.id ||
      !layers.where || !layers.steps || !per_layer || !cursor)
    return Result::kDeclined;
  std::memset(g.start, 0, sizeof(int32_t) * (ncells + 1));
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
  p.arenas = arenas;
  p.per_layer = per_layer;
  p.cursors = cursor;
  if (!arena.pool(Arena::size<Head>(static_cast<std::size_t>(N)))) return Result::kDeclined;
  p.head = arena.get<Head>(static_cast<std::size_t>(N));
  if (p.head == nullptr) return Result::kDeclined;
  p.nchunks = (N + kChunkAtoms - 1) / kChunkAtoms;
  p.nslots = kSlotsPerThread * want;
  p.c = call_constants(s.rc);
  {
    const std::size_t chunks = static_cast<std::size_t>(p.nchunks);
    const std::size_t ns = static_cast<std::size_t>(p.nslots);
    if (!arena.pool(Arena::size<double>(4 * nn) + Arena::size<std::atomic<int64_t>>(chunks) +
                    Arena::size<Slot>(ns)))
      return Result::kDeclined;
    p.rec = arena.get<double>(4 * nn);
    p.bound = arena.get<std::atomic<int64_t>>(chunks);
    p.slots = arena.get<Slot>(ns);
    if (!p.rec || !p.bound || !p.slots) return Result::kDeclined;
    for (std::size_t c = 0; c < chunks; ++c) new (&p.bound[c]) std::atomic<int64_t>(0);
    for (std::size_t k = 0; k < ns; ++k) {
      new (&p.slots[k]) Slot;
      p.slots[k].ready.store(-1, std::memory_order_relaxed);
    }
  }
  // Full lists hold the partners on both sides.
  const double cells = static_cast<double>(g.n) * g.n * g.n;
  const double reach = std::sqrt(static_cast<double>(g.reach2));
  const double half = static_cast<double>(N) / cells * (2.0 / 3.0) * M_PI * reach * reach * reach;
  p.expected = kForces ? 2.0 * half : half;
  // The slots for about the terms of a chunk of a uniform liquid; the rare
  // chunk with more makes them grow once its count is known.
  if (!get_slots(p, arena, static_cast<int64_t>(kChunkAtoms * (1.25 * half + 8.0))))
    return Result::kDeclined;
  threads::run(want, team_body<kForces>, &p);
  if (p.stopped.load()) return Result::kStopped;
  if (p.failed.load()) return Result::kDeclined;
  return Result::kDone;
}
#endif

// The threads a call asks for: 1 unless the AVX2 path runs on a system
// large enough to share.
int team_wanted(const System &s, const Options &o) {
  if (o.threads > 0) return o.threads < threads::kMaxThreads ? o.threads : threads::kMaxThreads;
  if (s.natom < o.parallel_from) return 1;
  const int64_t most = o.atoms_per_thread > 0 ? s.natom / o.atoms_per_thread : s.natom;
  const int cpus = threads::available(s.thread_limit);
  const int team = most < cpus ? static_cast<int>(most < 1 ? 1 : most) : cpus;
  return team < o.min_team ? 1 : team;
}

template <bool kForces>
Result run(const System &s, double *forces, double *penergy, const Options &o) {
  const bool simd = o.simd && have_avx2();
  Grid g;
  if (!plan(s, o, simd, &g)) return Result::kDeclined;
  Stop stop(s.interrupt);
  Arena arena;
#ifdef POLYLJ_CELLS_AVX2
  const int want = simd ? team_wanted(s, o) : 1;
  if (want > 1) return run_parallel<kForces>(s, g, arena, want, &stop, forces, penergy);
  if (simd) {
    // The bins and layers are read only until the candidates are found,
    // the records only after: one pool holds either.
    const std::size_t N = static_cast<std::size_t>(s.natom);
    const std::size_t phase1 = bin_bytes(g, false) + layers_bytes(g);
    const std::size_t records = Arena::size<double>(N * (kForces ? 8 : 4));
    Layers layers;
    if (!arena.pool(std::max(phase1, records)) || !bin(s, false, arena, &g, &stop))
      return Result::kDeclined;
    // A stopped bin leaves the cells of the atoms after it unwritten (in a
    // kept block, whatever an earlier call left there), which build_layers
    // would take for indices.
    if (stop.stopped()) return Result::kStopped;
    if (!build_layers(g, arena, &layers)) return Result::kDeclined;
    sort_cells(layers, &g);
    return run_avx2<kForces>(s, g, layers, arena, forces, penergy, &stop);
  }
#endif
  if (!arena.pool(bin_bytes(g, true)) || !bin(s, true, arena, &g, &stop))
    return Result::kDeclined;
  if (stop.stopped()) return Result::kStopped;
  return run_plain<kForces>(s, g, arena, forces, penergy, &stop);
}

}  // namespace

Result energy(const System &s, double *penergy, const Options &o) {
  return run<false>(s, nullptr, penergy, o);
}

Result energy_forces(const System &s, double *forces, double *penergy, const Options &o) {
  return run<true>(s, forces, penergy, o);
}

}  // namespace cells
}  // namespace polylj
