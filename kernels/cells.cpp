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
//  3. For q = 0 .. natom-1 ascending, finds the atoms p <= q-2 of the 27
//     cells around q's that pass the float test with a bound slightly above
//     rc, and files the pair (q, p) under p's bucket (a block of 2^11
//     consecutive atoms).  Pairs are filed in ascending q, so each bucket
//     holds the pairs of its atoms in ascending q.
//  4. Per bucket, a stable counting sort by p gives each atom its partners
//     in ascending order, and the exact pass visits the bucket's atoms in
//     ascending order: first the pair (i, i+1), which may be bonded and is
//     never filed, then the filed partners, through the exact pair geometry
//     and cutoff test of pair.h.  The pairs the float test let through in
//     excess are passed over there, as the all-pairs loops pass them over.
// The energy and every force element thus take the counted pairs' terms in
// the all-pairs order, so the bits are the same.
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
// pair in neighbouring cells; kMarginUlps takes four times that.  With cells
// exactly rc wide, l = 12 and rc = 3, the atoms at x = 3 - 2^-51 and
// x = 6 + 1000*l are two cells apart, yet the literal image gives d2 = 9.
#include "cells.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
// Stored pairs per atom beyond which the path declines: at most 2 KiB of
// pair storage per atom.  A melt of density 0.85 with rc = 2.5 needs 30.
constexpr int64_t kMaxPairsPerAtom = 256;
constexpr int kBucketShift = 11;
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
  template <class T>
  T *get(std::size_t n) {
    if (n > (SIZE_MAX - kHeader) / sizeof(T)) return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, 64, kHeader + n * sizeof(T)) != 0) return nullptr;
    Block *b = static_cast<Block *>(p);
    b->next = head_;
    head_ = b;
    return reinterpret_cast<T *>(static_cast<char *>(p) + kHeader);
  }

 private:
  struct Block {
    Block *next;
  };
  static constexpr std::size_t kHeader = 64;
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
  int32_t max_fill = 0;      // most atoms in one cell
};

bool plan(const System &s, const Options &o, Grid *g) {
  if (s.dim != 3 || s.natom < 2 || s.natom < o.min_natom || s.m == 0) return false;
  const double L = std::fabs(s.l);
  const double R = std::fabs(s.rc);
  // A NaN fails both tests, like an infinity or a zero.
  if (!(L > 0.0 && L <= DBL_MAX) || !(R > 0.0 && R <= DBL_MAX)) return false;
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

bool bin(const System &s, Arena &a, Grid *g) {
  const int64_t N = s.natom;
  const int n = g->n;
  const int64_t ncells = static_cast<int64_t>(n) * n * n;
  g->start = a.get<int32_t>(ncells + 1);
  g->x = a.get<float>(N + kPad);
  g->y = a.get<float>(N + kPad);
  g->z = a.get<float>(N + kPad);
  g->id = a.get<int32_t>(N + kPad);
  g->slot = a.get<int32_t>(N);
  g->where = a.get<int32_t>(N);
  float *u = a.get<float>(3 * N);
  if (!g->start || !g->x || !g->y || !g->z || !g->id || !g->slot || !g->where || !u)
    return false;
  std::memset(g->start, 0, sizeof(int32_t) * (ncells + 1));
  for (int64_t i = 0; i < N; ++i) {
    const int cx = bin_axis(s.pos[i], *g, &u[3 * i]);
    const int cy = bin_axis(s.pos[N + i], *g, &u[3 * i + 1]);
    const int cz = bin_axis(s.pos[2 * N + i], *g, &u[3 * i + 2]);
    g->where[i] = cx | cy << 10 | cz << 20;
    ++g->start[(static_cast<int64_t>(cz) * n + cy) * n + cx + 1];
  }
  int32_t most = 0;
  for (int64_t c = 0; c < ncells; ++c) {
    if (g->start[c + 1] > most) most = g->start[c + 1];
    g->start[c + 1] += g->start[c];
  }
  g->max_fill = most;
  // Atoms in ascending order, so each cell lists its atoms ascending; each
  // start[c] advances to the next cell's start, then all shift back by one.
  for (int64_t i = 0; i < N; ++i) {
    const int32_t w = g->where[i];
    const int64_t c = (static_cast<int64_t>(w >> 20) * n + (w >> 10 & 1023)) * n + (w & 1023);
    const int32_t k = g->start[c]++;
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
// Candidates of one atom q: the slots of the 27 cells around q's cell, as
// runs of consecutive slots, each with q's coordinates shifted to the image
// that faces the run.  Along x the three cells of a row are one run unless
// the row wraps.  n >= 3, so no cell occurs twice.

struct Run {
  int32_t begin, end;
  float qx, qy, qz;
};

inline int runs_around(const Grid &g, int32_t q, Run *r) {
  const int n = g.n;
  const float fn = static_cast<float>(n);
  const int32_t w = g.where[q];
  const int ix = w & 1023, iy = w >> 10 & 1023, iz = w >> 20;
  const int32_t k = g.slot[q];
  const float xq = g.x[k], yq = g.y[k], zq = g.z[k];
  int count = 0;
  for (int dz = -1; dz <= 1; ++dz) {
    int cz = iz + dz;
    float qz = zq;
    if (cz < 0) {
      cz += n;
      qz = zq + fn;
    } else if (cz >= n) {
      cz -= n;
      qz = zq - fn;
    }
    for (int dy = -1; dy <= 1; ++dy) {
      int cy = iy + dy;
      float qy = yq;
      if (cy < 0) {
        cy += n;
        qy = yq + fn;
      } else if (cy >= n) {
        cy -= n;
        qy = yq - fn;
      }
      const int32_t *row = g.start + (static_cast<int64_t>(cz) * n + cy) * n;
      if (ix == 0) {
        r[count++] = Run{row[0], row[2], xq, qy, qz};
        r[count++] = Run{row[n - 1], row[n], xq + fn, qy, qz};
      } else if (ix == n - 1) {
        r[count++] = Run{row[n - 2], row[n], xq, qy, qz};
        r[count++] = Run{row[0], row[1], xq - fn, qy, qz};
      } else {
        r[count++] = Run{row[ix - 1], row[ix + 2], xq, qy, qz};
      }
    }
  }
  return count;
}

// The atoms p <= q-2 of the runs that pass the float test, in any order.
int gather_plain(const Grid &g, int32_t q, const Run *r, int nruns, int32_t *out) {
  int count = 0;
  for (int k = 0; k < nruns; ++k) {
    for (int32_t t = r[k].begin; t < r[k].end; ++t) {
      const float dx = g.x[t] - r[k].qx;
      const float dy = g.y[t] - r[k].qy;
      const float dz = g.z[t] - r[k].qz;
      const bool near = dx * dx + dy * dy + dz * dz <= g.reach2;
      out[count] = g.id[t];
      count += near & (g.id[t] < q - 1);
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

POLYLJ_AVX2 int gather_avx2(const Grid &g, int32_t q, const Run *r, int nruns,
                            int32_t *out) {
  const __m256 reach2 = _mm256_set1_ps(g.reach2);
  const __m256i below = _mm256_set1_epi32(q - 1);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i fields = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256i seven = _mm256_set1_epi32(7);
  int32_t *o = out;
  for (int k = 0; k < nruns; ++k) {
    const __m256 qx = _mm256_set1_ps(r[k].qx);
    const __m256 qy = _mm256_set1_ps(r[k].qy);
    const __m256 qz = _mm256_set1_ps(r[k].qz);
    for (int32_t t = r[k].begin; t < r[k].end; t += 8) {
      const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(g.x + t), qx);
      const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(g.y + t), qy);
      const __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(g.z + t), qz);
      const __m256 d2 =
          _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dx, dx)));
      const __m256i ids = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g.id + t));
      const __m256i keep = _mm256_and_si256(
          _mm256_cmpgt_epi32(below, ids),
          _mm256_cmpgt_epi32(_mm256_set1_epi32(r[k].end - t), lane));
      const int mask = _mm256_movemask_ps(_mm256_and_ps(
          _mm256_cmp_ps(d2, reach2, _CMP_LE_OQ), _mm256_castsi256_ps(keep)));
      const __m256i order = _mm256_and_si256(
          _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kCompress.lanes[mask])),
                            fields),
          seven);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(o),
                          _mm256_permutevar8x32_epi32(ids, order));
      o += __builtin_popcount(static_cast<unsigned>(mask));
    }
  }
  return static_cast<int>(o - out);
}

bool have_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
bool have_avx2() { return false; }
#endif

// ---------------------------------------------------------------------
// Filed pairs: per bucket of 2^kBucketShift atoms p, a list of chunks of
// (q, p) in filing order.

struct Pair {
  int32_t q, p;
};
constexpr int kChunkPairs = 1022;  // a chunk is 8 KiB
struct Chunk {
  Chunk *next;
  int32_t count;
  int32_t unused;
  Pair e[kChunkPairs];
};
constexpr int kSlabChunks = 64;

class Filing {
 public:
  Filing(Arena &a, int64_t buckets, int64_t cap) : arena_(a), cap_(cap) {
    head_ = a.get<Chunk *>(buckets);
    tail_ = a.get<Chunk *>(buckets);
    if (head_ && tail_) {
      for (int64_t b = 0; b < buckets; ++b) head_[b] = tail_[b] = nullptr;
      ok_ = true;
    }
  }
  bool ok() const { return ok_; }
  Chunk *head(int64_t b) const { return head_[b]; }

  bool add(int32_t q, const int32_t *p, int count) {
    total_ += count;
    if (total_ > cap_) return false;
    for (int t = 0; t < count; ++t) {
      const int64_t b = p[t] >> kBucketShift;
      Chunk *c = tail_[b];
      if (c == nullptr || c->count == kChunkPairs) {
        Chunk *fresh = take();
        if (fresh == nullptr) return false;
        if (c == nullptr) head_[b] = fresh; else c->next = fresh;
        tail_[b] = c = fresh;
      }
      c->e[c->count++] = Pair{q, p[t]};
    }
    return true;
  }

 private:
  Chunk *take() {
    if (left_ == 0) {
      slab_ = arena_.get<Chunk>(kSlabChunks);
      if (slab_ == nullptr) return nullptr;
      left_ = kSlabChunks;
    }
    Chunk *c = &slab_[--left_];
    c->next = nullptr;
    c->count = 0;
    return c;
  }

  Arena &arena_;
  int64_t cap_;
  int64_t total_ = 0;
  Chunk **head_ = nullptr;
  Chunk **tail_ = nullptr;
  Chunk *slab_ = nullptr;
  int left_ = 0;
  bool ok_ = false;
};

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

// Atoms base .. base+count-1; atom base+k's partners are
// list[ends[k-1] .. ends[k]) (from 0 for k = 0), ascending.  Forces are
// accumulated in the caller's column-major array, zeroed beforehand.
template <bool kForces>
double exact_plain(const Exact &e, double *forces, int64_t base, int32_t count,
                   const int32_t *ends, const int32_t *list, double penergy) {
  const int64_t N = e.natom;
  for (int32_t k = 0; k < count; ++k) {
    const int64_t i = base + k;
    double fij[3], xp[3], rij[3];
    if (i + 1 < N && first_pair(e, i, &penergy, fij) && kForces) {
      for (int c = 0; c < 3; ++c) forces[c * N + i] += fij[c];
      for (int c = 0; c < 3; ++c) forces[c * N + i + 1] -= fij[c];
    }
    for (int c = 0; c < 3; ++c) xp[c] = e.pos[c * N + i];
    for (int32_t t = k ? ends[k - 1] : 0; t < ends[k]; ++t) {
      const int64_t j = list[t];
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
// The literal minimum image of four components: n = round(d/l) with halves
// away from zero, then d - l*n.  trunc(q) and q - trunc(q) are exact, and
// the blend keeps trunc's signed zero, as std::round does.
POLYLJ_AVX2 inline __m256d image4(__m256d d, __m256d l) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d q = _mm256_div_pd(d, l);
  const __m256d t = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d away = _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(q, t)),
                                     _mm256_set1_pd(0.5), _CMP_GE_OQ);
  const __m256d step = _mm256_or_pd(_mm256_and_pd(q, sign), _mm256_set1_pd(1.0));
  const __m256d n = _mm256_blendv_pd(t, _mm256_add_pd(t, step), away);
  return _mm256_sub_pd(d, _mm256_mul_pd(l, n));
}

// As exact_plain, on records of the positions (x, y, z, 0) followed, with
// forces, by the force accumulators (fx, fy, fz, 0).  Four partners at a
// time through the same operations as pair.h; the counted ones are then
// accumulated one by one in ascending order.  list holds 3 valid atom
// numbers after its end.
template <bool kForces>
POLYLJ_AVX2 double exact_avx2(const Exact &e, double *rec, int64_t base, int32_t count,
                              const int32_t *ends, const int32_t *list, double penergy) {
  constexpr int S = kForces ? 8 : 4;
  const int64_t N = e.natom;
  const __m256d l = _mm256_set1_pd(e.l);
  const __m256d rc2 = _mm256_set1_pd(e.c.rc2);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d c24 = _mm256_set1_pd(24.0);
  const __m256d c48 = _mm256_set1_pd(48.0);
  const __m256d zero = _mm256_setzero_pd();
  const double ljshift = e.c.ljshift;
  alignas(32) double ev[4];
  alignas(32) double fv[16];
  for (int32_t k = 0; k < count; ++k) {
    const int64_t i = base + k;
    double *ri = rec + i * S;
    __m256d fi = kForces ? _mm256_load_pd(ri + 4) : zero;
    double fij[3];
    if (i + 1 < N && first_pair(e, i, &penergy, fij) && kForces) {
      const __m256d f = _mm256_setr_pd(fij[0], fij[1], fij[2], 0.0);
      fi = _mm256_add_pd(fi, f);
      double *fj = rec + (i + 1) * S + 4;
      _mm256_store_pd(fj, _mm256_sub_pd(_mm256_load_pd(fj), f));
    }
    const __m256d xi = _mm256_set1_pd(ri[0]);
    const __m256d yi = _mm256_set1_pd(ri[1]);
    const __m256d zi = _mm256_set1_pd(ri[2]);
    const int32_t from = k ? ends[k - 1] : 0;
    const int32_t to = ends[k];
    for (int32_t t = from; t < to; t += 4) {
      const int32_t *js = list + t;
      const __m256d p0 = _mm256_load_pd(rec + int64_t{js[0]} * S);
      const __m256d p1 = _mm256_load_pd(rec + int64_t{js[1]} * S);
      const __m256d p2 = _mm256_load_pd(rec + int64_t{js[2]} * S);
      const __m256d p3 = _mm256_load_pd(rec + int64_t{js[3]} * S);
      const __m256d a0 = _mm256_unpacklo_pd(p0, p1);  // x0 x1 z0 z1
      const __m256d a1 = _mm256_unpackhi_pd(p0, p1);  // y0 y1 w0 w1
      const __m256d a2 = _mm256_unpacklo_pd(p2, p3);
      const __m256d a3 = _mm256_unpackhi_pd(p2, p3);
      const __m256d rx = image4(_mm256_sub_pd(_mm256_permute2f128_pd(a0, a2, 0x20), xi), l);
      const __m256d ry = image4(_mm256_sub_pd(_mm256_permute2f128_pd(a1, a3, 0x20), yi), l);
      const __m256d rz = image4(_mm256_sub_pd(_mm256_permute2f128_pd(a0, a2, 0x31), zi), l);
      // 0 + rx^2 is rx^2: a square is never -0.
      const __m256d d2 = _mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(rx, rx), _mm256_mul_pd(ry, ry)), _mm256_mul_pd(rz, rz));
      const int live = to - t >= 4 ? 0xF : (1 << (to - t)) - 1;
      // Not beyond the cutoff; a NaN counts.
      int mask = _mm256_movemask_pd(_mm256_cmp_pd(d2, rc2, _CMP_NGT_UQ)) & live;
      if (mask == 0) continue;
      const __m256d u = _mm256_div_pd(one, d2);
      const __m256d s = _mm256_mul_pd(u, _mm256_mul_pd(u, u));
      const __m256d ss = _mm256_mul_pd(s, s);
      _mm256_store_pd(ev, _mm256_mul_pd(four, _mm256_sub_pd(ss, s)));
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
        _mm256_store_pd(fv, _mm256_permute2f128_pd(b0, b2, 0x20));
        _mm256_store_pd(fv + 4, _mm256_permute2f128_pd(b1, b3, 0x20));
        _mm256_store_pd(fv + 8, _mm256_permute2f128_pd(b0, b2, 0x31));
        _mm256_store_pd(fv + 12, _mm256_permute2f128_pd(b1, b3, 0x31));
      }
      while (mask != 0) {
        const int lane = __builtin_ctz(static_cast<unsigned>(mask));
        mask &= mask - 1;
        penergy = (penergy + ev[lane]) + ljshift;
        if (kForces) {
          const __m256d f = _mm256_load_pd(fv + 4 * lane);
          fi = _mm256_add_pd(fi, f);
          double *fj = rec + int64_t{js[lane]} * S + 4;
          _mm256_store_pd(fj, _mm256_sub_pd(_mm256_load_pd(fj), f));
        }
      }
    }
    if (kForces) _mm256_store_pd(ri + 4, fi);
  }
  return penergy;
}
#endif

// ---------------------------------------------------------------------

template <bool kForces>
bool run(const System &s, double *forces, double *penergy, const Options &o) {
  Grid g;
  if (!plan(s, o, &g)) return false;
  Arena arena;
  if (!bin(s, arena, &g)) return false;
  const int64_t N = s.natom;
  const bool simd = o.simd && have_avx2();

  const int64_t buckets = ((N - 1) >> kBucketShift) + 1;
  Filing filing(arena, buckets, kMaxPairsPerAtom * N);
  int64_t most = 27 * int64_t{g.max_fill};
  if (most > N) most = N;
  int32_t *found = arena.get<int32_t>(most + kPad);
  if (!filing.ok() || found == nullptr) return false;
  Run runs[18];
  for (int32_t q = 0; q < N; ++q) {
    const int nruns = runs_around(g, q, runs);
    int count;
#ifdef POLYLJ_CELLS_AVX2
    if (simd)
      count = gather_avx2(g, q, runs, nruns, found);
    else
#endif
      count = gather_plain(g, q, runs, nruns, found);
    if (!filing.add(q, found, count)) return false;
  }

  // Scratch of the exact pass: the largest bucket's partner lists, plus
  // 3 valid atom numbers for the four-wide reads past a list's end.
  int64_t largest = 0;
  for (int64_t b = 0; b < buckets; ++b) {
    int64_t total = 0;
    for (const Chunk *c = filing.head(b); c != nullptr; c = c->next) total += c->count;
    if (total > largest) largest = total;
  }
  int32_t *list = arena.get<int32_t>(largest + 4);
  int32_t *ends = arena.get<int32_t>(int64_t{1} << kBucketShift);
  double *rec = nullptr;
  constexpr int S = kForces ? 8 : 4;
  if (simd) rec = arena.get<double>(N * S);
  if (list == nullptr || ends == nullptr || (simd && rec == nullptr)) return false;

  // From here on nothing can fail.
  const Exact e{s.pos, N, s.m, s.l, call_constants(s.rc)};
  if (simd) {
    for (int64_t a = 0; a < N; ++a) {
      double *r = rec + a * S;
      for (int k = 0; k < 3; ++k) r[k] = s.pos[k * N + a];
      for (int k = 3; k < S; ++k) r[k] = 0.0;
    }
  } else if (kForces) {
    for (int64_t k = 0; k < 3 * N; ++k) forces[k] = 0.0;
  }
  double pe = 0.0;
  for (int64_t b = 0; b < buckets; ++b) {
    const int64_t base = b << kBucketShift;
    const int32_t count =
        static_cast<int32_t>(N - base < (int64_t{1} << kBucketShift) ? N - base
                                                                     : int64_t{1} << kBucketShift);
    // Stable counting sort by p: each atom's partners stay in filing order,
    // which is ascending.
    std::memset(ends, 0, sizeof(int32_t) * count);
    for (const Chunk *c = filing.head(b); c != nullptr; c = c->next)
      for (int32_t t = 0; t < c->count; ++t) ++ends[c->e[t].p - base];
    int32_t sum = 0;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t here = ends[k];
      ends[k] = sum;
      sum += here;
    }
    for (const Chunk *c = filing.head(b); c != nullptr; c = c->next)
      for (int32_t t = 0; t < c->count; ++t) list[ends[c->e[t].p - base]++] = c->e[t].q;
    for (int t = 0; t < 4; ++t) list[sum + t] = 0;
#ifdef POLYLJ_CELLS_AVX2
    if (simd)
      pe = exact_avx2<kForces>(e, rec, base, count, ends, list, pe);
    else
#endif
      pe = exact_plain<kForces>(e, forces, base, count, ends, list, pe);
  }
  if (simd && kForces)
    for (int k = 0; k < 3; ++k)
      for (int64_t a = 0; a < N; ++a) forces[k * N + a] = rec[a * S + 4 + k];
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
