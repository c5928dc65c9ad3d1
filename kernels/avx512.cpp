// The kernels for AVX-512 (F and BW): the shared implementation
// (simd-inl.h) over 512-bit vectors, eight doubles or sixteen 32-bit words
// to a vector.  Compiled with -mavx512f -mavx512bw -mpopcnt -mbmi;
// dispatch.cpp calls into it only on a CPU that has them.
//
// Every operation gives the bits of its AVX2 counterpart (avx2.cpp) lane by
// lane: the same IEEE operations and roundings, the same conversions of
// out-of-range values (0x80000000), the same NaN rules of max.  Lane masks
// come from the compare-into-mask instructions and are the unsigned lane
// bits simd-inl.h expects.
//
// As in avx2.cpp, nothing defined here may be shared with the baseline code:
// everything is in an unnamed namespace, and no standard-library template is
// instantiated.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>

#include "dispatch.h"
#include "impl.h"
#include "pair.h"
#include "stop.h"
#include "test_hooks.h"

namespace polylj {
namespace avx512 {
namespace {

struct V {
  static constexpr int kLanes = 8;
  static constexpr int kWords = 16;
  using D = __m512d;
  using W = __m512i;

  static __mmask8 first_lanes(int count) { return __mmask8((1u << count) - 1); }

  static D zero() { return _mm512_setzero_pd(); }
  static D set1(double x) { return _mm512_set1_pd(x); }
  static D loadu(const double *p) { return _mm512_loadu_pd(p); }
  // Masked-off lanes are not read, so the load cannot fault past the end of
  // an array.
  static D load_first(const double *p, int count) {
    return _mm512_maskz_loadu_pd(first_lanes(count), p);
  }
  static D gather(const double *base, const std::int32_t *idx) {
    const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(idx));
    return _mm512_i32gather_pd(i, base, 8);
  }
  static void storeu(double *p, D v) { _mm512_storeu_pd(p, v); }
  // vrndscalepd with no fraction bits kept is vroundpd: the same rounding
  // directions, NaN quieted, zeros keeping their signs.
  static D trunc(D x) {
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
  static D nearest(D x) {
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static D floor(D x) {
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  static D sqrt(D x) { return _mm512_sqrt_pd(x); }
  static D abs(D x) { return _mm512_abs_pd(x); }
  // vmaxpd returns its second operand when either is NaN or both are zeros,
  // as the 256-bit form does.
  static D max(D a, D b) { return _mm512_max_pd(a, b); }
  static D mul_add(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D mul_sub_from(D a, D b, D c) { return _mm512_fnmadd_pd(a, b, c); }
  // vptestmq: AVX-512F has no vmovmskpd for zmm (vpmovq2m is DQ).
  static unsigned sign_bits(D x) {
    return _mm512_test_epi64_mask(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MIN));
  }
  static D with_sign_of(D mag, D s) {
    const W sign = _mm512_and_si512(_mm512_castpd_si512(s), _mm512_set1_epi64(INT64_MIN));
    return _mm512_castsi512_pd(_mm512_or_si512(_mm512_castpd_si512(mag), sign));
  }
  static unsigned not_greater(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NGT_UQ); }
  static unsigned not_less(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ); }

  static void store_words(std::uint32_t *out, D even, D odd) {
    const __m256i e = _mm512_cvttpd_epi32(even);
    const __m256i o = _mm512_cvttpd_epi32(odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_or_si256(e, _mm256_slli_epi32(o, 16)));
  }
  static W set1w(std::uint32_t x) { return _mm512_set1_epi32(int(x)); }
  static W sq_words(const std::uint32_t *p, W x) {
    const W d = _mm512_sub_epi16(_mm512_loadu_si512(p), x);
    return _mm512_madd_epi16(d, d);
  }
  static W add_words(W a, W b) { return _mm512_add_epi32(a, b); }
  static unsigned words_not_above(W v, W t) { return _mm512_cmple_epu32_mask(v, t); }
  // vpcompressd into a register, then one full store: the register form
  // keeps the set lanes in ascending order and is fast on every AVX-512
  // core, the form that stores to memory is not.
  static int compact(std::int32_t *out, unsigned bits, W base) {
    const W lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const W idx = _mm512_maskz_compress_epi32(__mmask16(bits), _mm512_add_epi32(base, lanes));
    _mm512_storeu_si512(out, idx);
    return _mm_popcnt_u32(bits);
  }
};

#include "simd-inl.h"

}  // namespace

extern const Kernels kKernels{"avx512", energy<V>, single_energy<V>, energy_forces<V>};
extern const FilterHooks kFilterHooks{kept_by_filter<V>, kept_by_single_filter<V>};

}  // namespace avx512
}  // namespace polylj
