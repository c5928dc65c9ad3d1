// The cell path's vector part for AVX2 with FMA: sweep-inl.h over 256-bit
// vectors.  Compiled with -mavx2 -mfma -mpopcnt -mbmi; dispatch.cpp hands
// it out only on a CPU that has them.
//
// Nothing defined here may be shared with the baseline code: everything is
// in an unnamed namespace, and no standard-library template is instantiated
// (its inline copy, built for AVX2, could be the one the linker keeps).
#include <immintrin.h>

#include <cstdint>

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

#include "quad-inl.h"

struct C : Quad {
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
    const __m256i order =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(kOrder.lanes[mask]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_permutevar8x32_epi32(id, order));
    return _mm_popcnt_u32(mask);
  }
};

#include "sweep-inl.h"

}  // namespace

extern const VectorCells kVectorCells = kCells;

}  // namespace avx2
}  // namespace cells
}  // namespace polylj
