// The cell path's vector part for AVX-512 (F and BW): sweep-inl.h with the
// candidate search 16 entries a step, in 512-bit vectors with mask
// registers and compressing stores, and the exact passes in 256-bit lanes
// (quad-inl.h), as on AVX2.  Compiled with -mavx512f -mavx512bw -mpopcnt
// -mbmi; dispatch.cpp hands it out only on a CPU that has them (and AVX2).
//
// Nothing defined here may be shared with the baseline code: everything is
// in an unnamed namespace, and no standard-library template is instantiated
// (its inline copy, built for AVX-512, could be the one the linker keeps).
#include <immintrin.h>

#include <cstdint>

#include "grid.h"
#include "lists.h"
#include "pair.h"
#include "vector.h"

namespace polylj {
namespace cells {
namespace avx512 {
namespace {

#include "quad-inl.h"

struct C : Quad {
  // The candidate search.  A step's entries are in their own order in the
  // lanes, so a compressing store keeps them ascending.
  static constexpr int kSteps = 16;
  using F = __m512;
  using I = __m512i;
  struct Step {
    F x, y, z;
    I id;
  };

  static F set1f(float x) { return _mm512_set1_ps(x); }
  static I set1i(std::int32_t x) { return _mm512_set1_epi32(x); }
  static Step load_step(const std::uint64_t *entry) {
    const __m512i a = _mm512_loadu_si512(entry);
    const __m512i b = _mm512_loadu_si512(entry + 8);
    const __m512i low =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i high = _mm512_add_epi32(low, _mm512_set1_epi32(1));
    const __m512i w = _mm512_permutex2var_epi32(a, low, b);
    const __m512i axis = _mm512_set1_epi32(1023);
    return Step{_mm512_cvtepi32_ps(_mm512_and_si512(w, axis)),
                _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(w, 10), axis)),
                _mm512_cvtepi32_ps(_mm512_srli_epi32(w, 20)),
                _mm512_permutex2var_epi32(a, high, b)};
  }
  // The steps are whole numbers below 1024: every difference, square and
  // sum here is exact in floats, fused or not.
  static unsigned within(const Step &v, F x, F y, F z, F reach2) {
    const __m512 dx = _mm512_sub_ps(v.x, x);
    const __m512 dy = _mm512_sub_ps(v.y, y);
    const __m512 dz = _mm512_sub_ps(v.z, z);
    const __m512 d2 = _mm512_fmadd_ps(dz, dz, _mm512_fmadd_ps(dy, dy, _mm512_mul_ps(dx, dx)));
    return _mm512_cmp_ps_mask(d2, reach2, _CMP_LE_OQ);
  }
  static unsigned live(int count) { return (1u << count) - 1; }
  static unsigned near(I id, I before) {
    return _mm512_cmple_epu32_mask(_mm512_sub_epi32(id, before), _mm512_set1_epi32(2));
  }
  static unsigned below(I id, I self) { return _mm512_cmpgt_epi32_mask(self, id); }
  static int compact(std::int32_t *out, I id, unsigned mask) {
    _mm512_mask_compressstoreu_epi32(out, __mmask16(mask), id);
    return _mm_popcnt_u32(mask);
  }
};

#include "sweep-inl.h"

}  // namespace

extern const VectorCells kVectorCells = kCells;

}  // namespace avx512
}  // namespace cells
}  // namespace polylj
