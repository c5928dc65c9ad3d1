// The cell path's exact passes in 256-bit lanes: four doubles, one record
// (x, y, z, 0) per vector.  The operations sweep-inl.h asks of C for them
// (and the search's copy8), shared by the units whose C derives from Quad
// (cells/avx2.cpp, cells/avx512.cpp); included inside each unit's unnamed
// namespace, built with that unit's flags, so nothing is shared between the
// units.  No include guard on purpose.  Needs AVX2; no fused operation.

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

struct Quad {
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
    const __m256i order =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(kPack.halves[mask]));
    _mm256_storeu_pd(
        out, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), order)));
  }
  // Eight candidate numbers, for the search's lists.
  static void copy8(const std::int32_t *from, std::int32_t *to) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
  }
  [[gnu::always_inline]] static void prefetch(const double *p) {
    _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0);
  }
};
