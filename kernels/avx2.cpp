// The kernels for AVX2 with FMA: the shared implementation (simd-inl.h) over
// 256-bit vectors.  Compiled with -mavx2 -mfma -mpopcnt -mbmi; dispatch.cpp
// calls into it only on a CPU that has them.
//
// Nothing defined here may be shared with the baseline code: everything is
// in an unnamed namespace, and no standard-library template is instantiated
// (its inline copy, built for AVX2, could be the one the linker keeps).
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>

#include "dispatch.h"
#include "impl.h"
#include "pair.h"
#include "stop.h"
#include "test_hooks.h"

namespace polylj {
namespace avx2 {
namespace {

// For each 8-bit lane mask, the numbers of its set lanes in order.
struct CompactTable {
  std::uint8_t lanes[256][8];
};
constexpr CompactTable make_compact_table() {
  CompactTable t{};
  for (int bits = 0; bits < 256; ++bits) {
    int c = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((bits >> lane) & 1) t.lanes[bits][c++] = std::uint8_t(lane);
    }
  }
  return t;
}
alignas(64) constexpr CompactTable kCompact = make_compact_table();

struct V {
  static constexpr int kLanes = 4;
  static constexpr int kWords = 8;
  using D = __m256d;
  using W = __m256i;

  static D zero() { return _mm256_setzero_pd(); }
  static D set1(double x) { return _mm256_set1_pd(x); }
  static D loadu(const double *p) { return _mm256_loadu_pd(p); }
  // vmaskmovpd reads nothing of a masked lane, so it cannot fault past the
  // end of an array.
  static D load_first(const double *p, int count) {
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    return _mm256_maskload_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), lane));
  }
  // Four loads and two inserts: on AMD cores as fast as vgatherdpd or faster.
  static D gather(const double *base, const std::int32_t *idx) {
    const __m128d lo = _mm_loadh_pd(_mm_load_sd(base + idx[0]), base + idx[1]);
    const __m128d hi = _mm_loadh_pd(_mm_load_sd(base + idx[2]), base + idx[3]);
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
  }
  static void storeu(double *p, D v) { _mm256_storeu_pd(p, v); }
  static D trunc(D x) { return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static D nearest(D x) {
    return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static D floor(D x) { return _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static D sqrt(D x) { return _mm256_sqrt_pd(x); }
  static D abs(D x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
  static D max(D a, D b) { return _mm256_max_pd(a, b); }
  static D mul_add(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D mul_sub_from(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
  static unsigned sign_bits(D x) { return unsigned(_mm256_movemask_pd(x)); }
  static D with_sign_of(D mag, D s) {
    return _mm256_or_pd(mag, _mm256_and_pd(_mm256_set1_pd(-0.0), s));
  }
  static unsigned not_greater(D a, D b) {
    return unsigned(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_NGT_UQ)));
  }
  static unsigned not_less(D a, D b) {
    return unsigned(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_NLT_UQ)));
  }

  static void store_words(std::uint32_t *out, D even, D odd) {
    const __m128i e = _mm256_cvttpd_epi32(even);
    const __m128i o = _mm256_cvttpd_epi32(odd);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_or_si128(e, _mm_slli_epi32(o, 16)));
  }
  static W set1w(std::uint32_t x) { return _mm256_set1_epi32(int(x)); }
  static W sq_words(const std::uint32_t *p, W x) {
    const W d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), x);
    return _mm256_madd_epi16(d, d);
  }
  static W add_words(W a, W b) { return _mm256_add_epi32(a, b); }
  static unsigned words_not_above(W v, W t) {
    const W le = _mm256_cmpeq_epi32(_mm256_min_epu32(v, t), v);
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(le)));
  }
  static int compact(std::int32_t *out, unsigned bits, W base) {
    const __m128i lanes =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kCompact.lanes[bits]));
    const W idx = _mm256_add_epi32(_mm256_cvtepu8_epi32(lanes), base);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), idx);
    return _mm_popcnt_u32(bits);
  }
};

#include "simd-inl.h"

}  // namespace

extern const Kernels kKernels{"avx2", energy<V>, single_energy<V>, energy_forces<V>};
extern const FilterHooks kFilterHooks{kept_by_filter<V>, kept_by_single_filter<V>};

}  // namespace avx2
}  // namespace polylj
