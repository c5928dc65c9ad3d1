// The cell path's vector part for AVX2 with FMA: sweep-inl.h over 256-bit
// vectors.  Compiled with -mavx2 -mfma -mpopcnt -mbmi; dispatch.cpp hands
// it out only on a CPU that has them.
//
// Nothing defined here may be shared with the baseline code: everything is
// in an unnamed namespace, and no standard-library template is instantiated
// (its inline copy, built for AVX2, could be the one the linker keeps).
#include <immintrin.h>

#include <cstdint>

#include "exact.h"
#include "grid.h"
#include "lists.h"
#include "pair.h"
#include "vector.h"

namespace polylj {
namespace cells {
namespace avx2 {
namespace {

// A step reads 8 entries of a slab as two shuffles of their halves, which
// leave entry kEntry[k] in lane k.
constexpr int kEntry[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// For each 8-bit mask of lanes, those lanes in the order of their entries
// (kEntry is its own inverse), for a permutation that packs them to the
// front; and for each count of entries, the lanes that hold the first.
struct alignas(32) OrderTable {
  std::int32_t lanes[256][8];
  unsigned live[9];
};
constexpr OrderTable make_order_table() {
  OrderTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int e = 0; e < 8; ++e)
      if (m >> kEntry[e] & 1) t.lanes[m][k++] = kEntry[e];
  }
  for (int n = 0; n <= 8; ++n)
    for (int lane = 0; lane < 8; ++lane)
      if (kEntry[lane] < n) t.live[n] |= 1u << lane;
  return t;
}
constexpr OrderTable kOrder = make_order_table();

// For each mask of four lanes, those lanes' 32-bit halves packed to the
// front in order.
struct alignas(32) PackTable {
  std::int32_t halves[16][8];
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

struct C {
  // The exact passes.
  static constexpr int kLanes = 4;
  using D = __m256d;
  using M = __m256d;

  static D set1(double x) { return _mm256_set1_pd(x); }
  static D zero() { return _mm256_setzero_pd(); }
  static D load(const double *p) { return _mm256_load_pd(p); }
  static void store(double *p, D v) { _mm256_store_pd(p, v); }
  static void store_unaligned(double *p, D v) { _mm256_storeu_pd(p, v); }
  static D nearest(D x) {
    return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static D abs(D x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
  static M not_greater(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_NGT_UQ); }
  static bool any_not_less(D a, D b) {
    return _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_NLT_UQ)) != 0;
  }
  static M both(M a, M b) { return _mm256_and_pd(a, b); }
  static M first_lanes(std::int64_t count) {
    return _mm256_castsi256_pd(
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3)));
  }
  static D keep(M m, D v) { return _mm256_and_pd(m, v); }
  static unsigned bits(M m) { return unsigned(_mm256_movemask_pd(m)); }
  template <int S>
  static void columns(const double *rec, const std::int32_t *js, D *x, D *y, D *z) {
    const __m256d p0 = _mm256_load_pd(rec + std::int64_t{js[0]} * S);
    const __m256d p1 = _mm256_load_pd(rec + std::int64_t{js[1]} * S);
    const __m256d p2 = _mm256_load_pd(rec + std::int64_t{js[2]} * S);
    const __m256d p3 = _mm256_load_pd(rec + std::int64_t{js[3]} * S);
    const __m256d a0 = _mm256_unpacklo_pd(p0, p1);  // x0 x1 z0 z1
    const __m256d a1 = _mm256_unpackhi_pd(p0, p1);  // y0 y1 w0 w1
    const __m256d a2 = _mm256_unpacklo_pd(p2, p3);
    const __m256d a3 = _mm256_unpackhi_pd(p2, p3);
    *x = _mm256_permute2f128_pd(a0, a2, 0x20);
    *y = _mm256_permute2f128_pd(a1, a3, 0x20);
    *z = _mm256_permute2f128_pd(a0, a2, 0x31);
  }
  static void rows(D fx, D fy, D fz, D *f) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d b0 = _mm256_unpacklo_pd(fx, fy);    // fx0 fy0 fx2 fy2
    const __m256d b1 = _mm256_unpackhi_pd(fx, fy);    // fx1 fy1 fx3 fy3
    const __m256d b2 = _mm256_unpacklo_pd(fz, zero);  // fz0 0 fz2 0
    const __m256d b3 = _mm256_unpackhi_pd(fz, zero);  // fz1 0 fz3 0
    f[0] = _mm256_permute2f128_pd(b0, b2, 0x20);
    f[1] = _mm256_permute2f128_pd(b1, b3, 0x20);
    f[2] = _mm256_permute2f128_pd(b0, b2, 0x31);
    f[3] = _mm256_permute2f128_pd(b1, b3, 0x31);
  }
  static void pack(double *out, D v, unsigned mask) {
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(kPack.halves[mask]));
    _mm256_storeu_pd(out, _mm256_castsi256_pd(
                              _mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), order)));
  }
  static void prefetch(const double *p) {
    _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0);
  }

  // The candidate search.
  static constexpr int kSteps = 8;
  using F = __m256;
  using I = __m256i;
  struct Step {
    F x, y, z;
    I id;
  };

  static F set1f(float x) { return _mm256_set1_ps(x); }
  static I set1i(std::int32_t x) { return _mm256_set1_epi32(x); }
  static Step load_step(const std::uint64_t *entry) {
    const float *e = reinterpret_cast<const float *>(entry);
    const __m256 a = _mm256_loadu_ps(e);
    const __m256 b = _mm256_loadu_ps(e + 8);
    const __m256i w = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
    const __m256i axis = _mm256_set1_epi32(1023);
    return Step{_mm256_cvtepi32_ps(_mm256_and_si256(w, axis)),
                _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 10), axis)),
                _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 20)),
                _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD))};
  }
  // The steps are whole numbers below 1024: every difference, square and
  // sum here is exact in floats, fused or not.
  static unsigned within(const Step &v, F x, F y, F z, F reach2) {
    const __m256 dx = _mm256_sub_ps(v.x, x);
    const __m256 dy = _mm256_sub_ps(v.y, y);
    const __m256 dz = _mm256_sub_ps(v.z, z);
    const __m256 d2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dy, dy, _mm256_mul_ps(dx, dx)));
    return unsigned(_mm256_movemask_ps(_mm256_cmp_ps(d2, reach2, _CMP_LE_OQ)));
  }
  static unsigned live(int count) { return kOrder.live[count]; }
  static unsigned near(I id, I before) {
    const __m256i off = _mm256_sub_epi32(id, before);
    const __m256i near = _mm256_cmpeq_epi32(_mm256_min_epu32(off, _mm256_set1_epi32(2)), off);
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(near)));
  }
  static unsigned below(I id, I self) {
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(self, id))));
  }
  static int compact(std::int32_t *out, I id, unsigned mask) {
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(kOrder.lanes[mask]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permutevar8x32_epi32(id, order));
    return _mm_popcnt_u32(mask);
  }
  static void copy8(const std::int32_t *from, std::int32_t *to) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
  }
};

#include "sweep-inl.h"

}  // namespace

extern const VectorCells kVectorCells = kCells;

}  // namespace avx2
}  // namespace cells
}  // namespace polylj
