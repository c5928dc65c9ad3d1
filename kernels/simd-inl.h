// The vectorised kernels, written once for every instruction set.
//
// Included by one translation unit per instruction set (today avx2.cpp),
// inside that unit's own unnamed namespace and after it has defined
// `struct V`, the vector operations of its instruction set; there is no
// include guard on purpose.  Everything here follows the literal loops of
// scalar.cpp bit for bit; the comments give the reason at each place where
// the code departs from the literal form.
//
// Shape of a kernel call:
//   - Per call: a Plan says how the minimum image may be evaluated (Image)
//     and whether a fixed-point filter may pass over pairs before any
//     double arithmetic.
//   - Per first atom (a "row"): the pair with the next atom, the only one
//     that can be bonded, takes the scalar path (scalar_geometry).  The
//     other partners are visited kLanes (or kWords) at a time; the partners
//     that may count are appended, in order, to a list of candidates.
//   - settle() evaluates the candidates kLanes at a time with gathers: exact
//     rij and d2, the cutoff test, the Lennard-Jones terms in vector lanes;
//     then the counted pairs are added to penergy (and the forces) one at a
//     time, in partner order, exactly as the literal loop adds them.
//   - The single-atom kernel has the same shape over one row: its filter
//     lists candidates as it reads the partners (scaled_partners); where
//     the filter does not pay, the exact pass keeps the counted d2
//     themselves (single_segment).
//
// Requirements on V (all operations lane by lane, IEEE double, no
// contraction; D supports +, -, *, / as GCC vector types do):
//   kLanes, kWords            doubles per D, 32-bit words per W
//   D zero(), set1(x), loadu(p), load_first(p, count), gather(base, idx),
//     storeu(p, v), trunc, floor, nearest (ties to even), abs, max,
//     with_sign_of(mag, s)
//   D mul_add(a, b, c)           a*b + c, fused or not (only the range
//                                 guards and the single-atom filter use
//                                 it, never a result)
//   D mul_sub_from(a, b, c)      c - a*b, fused or not (the same)
//   unsigned sign_bits(v)        lane bits of the sign bits of v
//   unsigned not_greater(a, b)   lane bits of !(a > b)   (set for NaN)
//   unsigned not_less(a, b)      lane bits of !(a < b)   (set for NaN)
//   store_words(out, even, odd)  kLanes words even | odd << 16 from doubles
//                                 in [0, 65536)
//   W set1w, sq_words(p, x) (16-bit wrapping differences of the words at p
//     and x, each word's two squares summed exactly into 32 bits), add_words,
//     unsigned words_not_above(v, t) (lane bits of v <= t, unsigned)
//   int compact(out, bits, base)  stores base + l (base: the index of lane
//                                 0 in every word) for each set bit l, in
//                                 order, at out (may write kWords entries);
//                                 returns their number

// ---------------------------------------------------------------------------
// The plan of one call

// The fast minimum image (fast_quotient, suspect_length, wide_box) and
// nearest_int in lanes are pair.h's, with the arguments for them.

enum class Image { kGeneral, kFast, kFastWide };

struct Plan {
  CallConstants c;
  Image image;
  double l, inv, bound, suspect;
};

inline Plan make_plan(const System &s) {
  Plan p{call_constants(s.rc), Image::kGeneral, s.l, 0.0, 0.0, 0.0};
  const double box = __builtin_fabs(s.l);
  if (fast_image_box(box)) {
    p.inv = 1.0 / s.l;
    p.bound = box * kReach;
    p.suspect = suspect_length(box);
    p.image = wide_box(p.suspect, p.c.rc2) ? Image::kFastWide : Image::kFast;
  }
  return p;
}

// Broadcast constants and the two ways of finding the image.
template <class V> struct Lanes {
  using D = typename V::D;
  D l, inv, below_half, suspect, rc2;
  Image image;
  CallConstants c;

  explicit Lanes(const Plan &p)
      : l(V::set1(p.l)), inv(V::set1(p.inv)), below_half(V::set1(kBelowHalf)),
        suspect(V::set1(p.suspect)), rc2(V::set1(p.c.rc2)), image(p.image), c(p.c) {}
  // Member by member: the loops keep local copies in registers, and copied
  // whole, the struct goes through a string move whose start-up costs as
  // much as a short call's pairs.
  Lanes(const Lanes &o)
      : l(o.l), inv(o.inv), below_half(o.below_half), suspect(o.suspect), rc2(o.rc2),
        image(o.image), c(o.c) {}

  D quotient(D d) const { return fast_quotient<V>(d, inv); }
  D fast(D d) const { return image_with(d, l, quotient(d)); }
  D general(D d) const { return image_with(d, l, nearest_int<V>(d / l, below_half)); }
};

// ---------------------------------------------------------------------------
// Geometry of kLanes pairs at once

struct NoGuard {
  template <class D> void operator()(int, D) const {}
};

// d2 of kLanes pairs; diff(k) gives the differences pos(q,k) - pos(p,k) of
// their component k, keep(k, rij_k) receives each imaged component.  The
// operations and their order are pair_geometry's, lane by lane.  kTrack
// also returns the largest |rij_k| of each lane, for the suspect test.
// guard(k, n') sees each rounded quotient of the fast image.
template <class V, int DIM, bool kGeneral, bool kTrack, class Diff, class Keep,
          class Guard = NoGuard>
typename V::D lane_d2(const Lanes<V> &c, int dim, Diff &diff, Keep &keep,
                      typename V::D *largest, Guard guard = Guard()) {
  using D = typename V::D;
  D d2 = V::zero();
  D big = V::zero();
  for (int k = 0; k < (DIM > 0 ? DIM : dim); ++k) {
    const D d = diff(k);
    D r;
    if constexpr (kGeneral) {
      r = c.general(d);
    } else {
      const D q = c.quotient(d);
      guard(k, q);
      r = image_with(d, c.l, q);
    }
    if constexpr (kTrack) big = V::max(big, V::abs(r));
    keep(k, r);
    // The literal sum starts 0 + rij_1^2: a square is +0, positive, +inf
    // or NaN, and +0 plus any of them is that value, bit for bit.  Starting
    // from the first square saves an addition on every lane's chain.
    d2 = k == 0 ? r * r : add_square(d2, r);
  }
  if constexpr (kTrack) *largest = big;
  return d2;
}

// The exact d2 of kLanes pairs: the fast image where the plan allows it,
// formed again with the true division when a lane is suspect.  *general
// tells which way the values handed to keep were formed.
template <class V, int DIM, class Diff, class Keep>
typename V::D exact_d2(const Lanes<V> &c, int dim, Diff &diff, Keep &keep, bool *general) {
  typename V::D largest;
  switch (c.image) {
    case Image::kFastWide:
      *general = false;
      return lane_d2<V, DIM, false, false>(c, dim, diff, keep, &largest);
    case Image::kFast: {
      const typename V::D d2 = lane_d2<V, DIM, false, true>(c, dim, diff, keep, &largest);
      *general = V::not_less(largest, c.suspect) != 0;
      if (!*general) return d2;
      break;
    }
    case Image::kGeneral: *general = true; break;
  }
  return lane_d2<V, DIM, true, false>(c, dim, diff, keep, &largest);
}

// ---------------------------------------------------------------------------
// Candidates and their settlement

constexpr int kCapacity = 480;  // settle once the list passes this
constexpr int kListSize = 576;  // room for one more run of compactions and the padding

struct Candidates {
  alignas(64) std::int32_t idx[kListSize];
  int count;
};

template <bool B, class T, class F> struct Select {
  using type = T;
};
template <class T, class F> struct Select<false, T, F> {
  using type = F;
};

// The force on a row's first atom: in registers for a fixed dim, in place
// in forces otherwise.  Either way each component receives the row's
// contributions in partner order, after those of earlier rows.
template <int DIM> struct RowForce {
  double v[DIM];
  double *base;
  std::int64_t n;
  RowForce(double *forces, std::int64_t natom, std::int64_t i) : base(forces + i), n(natom) {
    for (int k = 0; k < DIM; ++k) v[k] = base[k * n];
  }
  double &at(int k) { return v[k]; }
  void store() {
    for (int k = 0; k < DIM; ++k) base[k * n] = v[k];
  }
};
template <> struct RowForce<0> {
  double *base;
  std::int64_t n;
  RowForce(double *forces, std::int64_t natom, std::int64_t i) : base(forces + i), n(natom) {}
  double &at(int k) { return base[k * n]; }
  void store() {}
};
struct NoForce {
  NoForce(double *, std::int64_t, std::int64_t) {}
  double &at(int);  // never used: the energy kernels have no forces
  void store() {}
};

// Evaluates the listed partners of first atom xp in list order and empties
// the list.  A listed pair beyond the cutoff (the filter keeps a margin)
// adds nothing, like every skipped pair.
template <class V, int DIM, bool kForces, class Force>
void settle(const System &s, const Lanes<V> &c, const double *xp, Candidates &list, double &pe,
            Force &fi, double *forces) {
  using D = typename V::D;
  constexpr int N = V::kLanes;
  const int count = list.count;
  if (count == 0) return;
  list.count = 0;
  // Spare lanes of the last group gather a real partner and are masked off.
  for (int e = count; e < count + N; ++e) list.idx[e] = list.idx[count - 1];
  const std::int64_t n = s.natom;
  const int dim = DIM > 0 ? DIM : s.dim;
  // In registers: read through s after every (may-alias) store, each
  // group's loads would wait for the stores before them.
  const double *const pos = s.pos;
  D first[DIM > 0 ? DIM : 1];
  if constexpr (DIM > 0) {
    for (int k = 0; k < DIM; ++k) first[k] = V::set1(xp[k]);
  }
  // The running sum in a register: through the reference it would be stored
  // and loaded again around every group, lengthening the serial chain.
  double sum_pe = pe;
  for (int b = 0; b < count; b += N) {
    const std::int32_t *idx = list.idx + b;
    const unsigned valid = count - b >= N ? (1u << N) - 1 : (1u << (count - b)) - 1;
    auto diff = [&](int k) {
      return V::gather(pos + k * n, idx) - (DIM > 0 ? first[k] : V::set1(xp[k]));
    };
    D r[DIM > 0 ? DIM : 1];
    auto keep = [&](int k, D v) {
      if constexpr (DIM > 0) r[k] = v;
      (void)k;
      (void)v;
    };
    bool general;
    const D d2 = exact_d2<V, DIM>(c, dim, diff, keep, &general);
    const unsigned counted = V::not_greater(d2, c.rc2) & valid;
    if (counted == 0) continue;
    // Lennard-Jones terms in lanes, then the serial sum in partner order.
    const PairTermOf<D> t = lj_term(d2);
    alignas(64) double energy[N];
    V::storeu(energy, t.energy);
    if (counted == (1u << N) - 1) {
      // The common case, a whole group counted, without the bit loop.
      for (int lane = 0; lane < N; ++lane) {
        sum_pe = add_lj(sum_pe, PairTerm{energy[lane], 0.0}, c.c.ljshift);
      }
    } else {
      for (unsigned m = counted; m != 0; m &= m - 1) {
        sum_pe = add_lj(sum_pe, PairTerm{energy[__builtin_ctz(m)], 0.0}, c.c.ljshift);
      }
    }
    if constexpr (kForces) {
      // fij_k = rij_k * w: on every lane that counts, the fast rij is the
      // literal one, zeros included (a component with n' != n would have
      // put the lane beyond the cutoff or sent it to the true division).
      // Each element of forces is its own chain and the partners of one
      // row are distinct, so updating component by component keeps the
      // literal order for every element.
      if constexpr (DIM > 0) {
        // The row's sums in locals: through fi they would go to memory and
        // back on every update, since the stores to forces may alias them.
        alignas(64) double f[DIM][N];
        double sum[DIM];
        for (int k = 0; k < DIM; ++k) {
          V::storeu(f[k], r[k] * t.w);
          sum[k] = fi.at(k);
        }
        auto apply = [&](int lane) {
          double *fj = forces + idx[lane];
          for (int k = 0; k < DIM; ++k) {
            sum[k] += f[k][lane];
            fj[k * n] -= f[k][lane];
          }
        };
        if (counted == (1u << N) - 1) {
          for (int lane = 0; lane < N; ++lane) apply(lane);  // as for the energies
        } else {
          for (unsigned m = counted; m != 0; m &= m - 1) apply(__builtin_ctz(m));
        }
        for (int k = 0; k < DIM; ++k) fi.at(k) = sum[k];
      } else {
        alignas(64) double f[N];
        for (int k = 0; k < dim; ++k) {
          const D d = diff(k);
          V::storeu(f, (general ? c.general(d) : c.fast(d)) * t.w);
          for (unsigned m = counted; m != 0; m &= m - 1) {
            const int lane = __builtin_ctz(m);
            fi.at(k) += f[lane];
            forces[k * n + idx[lane]] -= f[lane];
          }
        }
      }
    }
  }
  pe = sum_pe;
}

// pair_geometry of one pair with the fast image where the plan allows it.
// The argument for n' != n is per component, so a component within reach
// (|d| <= 2^30 |l|, checked here: the callers' scans and guards do not
// cover these pairs) that is not suspect keeps n'; any other takes the
// true division.
inline double scalar_geometry(const System &s, const Plan &p, std::int64_t q, const double *xp,
                              double *rij) {
  if (p.image == Image::kGeneral) return pair_geometry(s.pos, s.natom, s.dim, q, xp, s.l, rij);
  double d2 = 0.0;
  for (int k = 0; k < s.dim; ++k) {
    const double d = s.pos[k * s.natom + q] - xp[k];
    const double r = image_with(d, s.l, fast_quotient(d, p.inv));
    const bool fast = __builtin_fabs(d) <= 2.0 * p.bound && __builtin_fabs(r) < p.suspect;
    rij[k] = fast ? r : min_image(d, s.l);
  }
  for (int k = 0; k < s.dim; ++k) d2 = add_square(d2, rij[k]);
  return d2;
}

// The scalar pair of first atom i (copied to w.xp) with i + 1, the only
// partner that can be bonded, in the literal order.
template <bool kForces, class Force>
void first_pair(const System &s, const Plan &p, std::int64_t i, Scratch &w, double &pe,
                Force &fi, double *forces) {
  const std::int64_t n = s.natom;
  const std::int64_t j = i + 1;
  const double d2 = scalar_geometry(s, p, j, w.xp, w.rij);
  PairTerm t;
  if (!counted_pair(bonded_after(i + 1, s.m), d2, p.c, pe, t)) return;
  if constexpr (kForces) {
    for (int k = 0; k < s.dim; ++k) {
      w.fij[k] = w.rij[k] * t.w;
      fi.at(k) += w.fij[k];
      forces[k * n + j] -= w.fij[k];
    }
  }
}

// The pairs (i, i+1) of kFirstRows rows at a time, in lanes, ahead of the
// rows that add them: one at a time on the scalar path, a row's first pair
// cost as much as a few hundred filtered partners.  The operations are
// first_pair's, lane by lane, with one difference in where the fast image
// is trusted: a bonded pair is never cut off, so even in a wide box a
// suspect lane takes the true division (image kFast, not kFastWide).  The
// fast image needs every |d| within 2^30 |l|; total() takes it only after
// scan_coordinates has found every coordinate within half that.
constexpr int kFirstRows = 64;

template <int DIM> struct FirstPairs {
  std::int64_t i0 = 0;  // the first row held
  alignas(64) double energy[kFirstRows];
  alignas(64) double f[DIM][kFirstRows];  // fij = rij * w, with forces
  PairKind kind[kFirstRows];
};

// Fills fp for the rows i0 .. i0 + kFirstRows - 1 that have a pair.
template <class V, int DIM, bool kForces>
void first_pairs(const System &s, const Lanes<V> &c, std::int64_t i0, FirstPairs<DIM> &fp) {
  using D = typename V::D;
  constexpr int N = V::kLanes;
  static_assert(kFirstRows % N == 0, "whole groups of rows");
  const std::int64_t n = s.natom;
  Lanes<V> bonded = c;
  if (bonded.image == Image::kFastWide) bonded.image = Image::kFast;
  // Rows are numbered from 0, atoms in the bonded rule from 1: row i's pair
  // is bonded when (i + 1) mod |m| != 0 (m != 0 whenever there is a pair).
  const std::int64_t period = s.m < 0 ? -std::int64_t(s.m) : std::int64_t(s.m);
  std::int64_t phase = (i0 + 1) % period;
  fp.i0 = i0;
  const double *const pos = s.pos;
  for (int b = 0; b < kFirstRows && i0 + b + 1 < n; b += N) {
    const std::int64_t i = i0 + b;
    const int count = n - 1 - i < N ? int(n - 1 - i) : N;
    auto diff = [&](int k) {
      const double *p = pos + k * n + i;
      // A short group reads only its own lanes: past the end may be unmapped.
      return count == N ? V::loadu(p + 1) - V::loadu(p)
                        : V::load_first(p + 1, count) - V::load_first(p, count);
    };
    D r[DIM];
    auto keep = [&](int k, D v) { r[k] = v; };
    bool general;
    const D d2 = exact_d2<V, DIM>(bonded, DIM, diff, keep, &general);
    const unsigned near = V::not_greater(d2, c.rc2);
    const PairTermOf<D> bond = bond_term_of(V::sqrt(d2));
    const PairTermOf<D> lj = lj_term(d2);
    alignas(64) double e[2][N];
    alignas(64) double f[2][DIM > 0 ? DIM : 1][N];
    V::storeu(e[0], bond.energy);
    V::storeu(e[1], lj.energy);
    if constexpr (kForces) {
      for (int k = 0; k < DIM; ++k) {
        V::storeu(f[0][k], r[k] * bond.w);
        V::storeu(f[1][k], r[k] * lj.w);
      }
    }
    for (int lane = 0; lane < count; ++lane) {
      const bool is_bond = phase != 0;
      phase = phase + 1 == period ? 0 : phase + 1;
      const int t = is_bond ? 0 : 1;
      fp.kind[b + lane] = pair_kind(is_bond, (near >> lane & 1) != 0);
      fp.energy[b + lane] = e[t][lane];
      if constexpr (kForces) {
        for (int k = 0; k < DIM; ++k) fp.f[k][b + lane] = f[t][k][lane];
      }
    }
  }
}

// What row i's first pair adds, as first_pair adds it.
template <bool kForces, int DIM, class Force>
void add_first_pair(const FirstPairs<DIM> &fp, std::int64_t i, std::int64_t n, double ljshift,
                    double &pe, Force &fi, double *forces) {
  const int row = int(i - fp.i0);
  if (fp.kind[row] == kNoPair) return;
  pe = add_pair(fp.kind[row], pe, PairTerm{fp.energy[row], 0.0}, ljshift);
  if constexpr (kForces) {
    for (int k = 0; k < DIM; ++k) {
      fi.at(k) += fp.f[k][row];
      forces[k * n + i + 1] -= fp.f[k][row];
    }
  }
}

// After each group: a list past kCapacity is settled and starts again.
template <class Flush> void settle_when_full(Candidates &list, int &listed, Flush &flush) {
  if (listed > kCapacity) {
    list.count = listed;
    flush();
    listed = 0;
  }
}

// Lists the partners j0 <= j < j1 of first atom xp whose exact d2 counts
// (the total kernels without the filter).
template <class V, int DIM, class Flush>
void exact_row(const System &s, const Lanes<V> &c, const double *xp, std::int64_t j0,
               std::int64_t j1, Candidates &list, Flush &flush) {
  using D = typename V::D;
  constexpr int N = V::kLanes;
  const std::int64_t n = s.natom;
  const int dim = DIM > 0 ? DIM : s.dim;
  // The list's length and the constants live in registers: through memory
  // each group would wait for the stores of the one before.
  int listed = list.count;
  const Lanes<V> lanes = c;
  const double *const pos = s.pos;
  typename V::W base = V::set1w(std::uint32_t(j0));
  const typename V::W step = V::set1w(N);
  for (std::int64_t j = j0; j < j1; j += N, base = V::add_words(base, step)) {
    const int count = j1 - j < N ? int(j1 - j) : N;
    auto diff = [&](int k) {
      const double *p = pos + k * n + j;
      // A short group reads only its own lanes: past the end may be unmapped.
      return (count == N ? V::loadu(p) : V::load_first(p, count)) - V::set1(xp[k]);
    };
    auto keep = [](int, D) {};
    bool general;
    const D d2 = exact_d2<V, DIM>(lanes, dim, diff, keep, &general);
    const unsigned counted = V::not_greater(d2, lanes.rc2) & ((1u << count) - 1);
    listed += V::compact(list.idx + listed, counted, base);
    settle_when_full(list, listed, flush);
  }
  list.count = listed;
}

// ---------------------------------------------------------------------------
// The fixed-point filter of the total kernels
//
// Each coordinate x becomes F = floor(RN(x * g)) mod 2^16, g = RN(2^16/|l|):
// its place in the box in steps of |l|/2^16.  Two coordinates share one
// 32-bit word; the 16-bit wrapping difference of F is then a minimum image
// on the fixed-point torus, in [-2^15, 2^15), and pmaddwd squares and sums
// a word's two differences exactly (at most 2^31, exact as unsigned).
//
// Error bound, in steps, for |l| in [2^-400, 2^400] and every |x| <=
// 2^29 |l| (so X = x 2^16/|l| has |X| <= 2^45):
//   - RN(x*g) is within 2^-52.9 |X| <= 2^-7.9 of X; floor moves it by < 1;
//     so the raw difference of F is within 1 + 2^-6.9 of the exact
//     difference of X, up to a multiple of 2^16;
//   - the literal rij_k is (pos(q,k) - pos(p,k)) - l n plus the roundings of
//     the difference, of l*n and of the last subtraction: at most
//     u (2^31 + 2)|l|, i.e. 2^-6 steps;
// so rij_k in steps is dF_k + 2^16 K + e with an integer K and |e| < 1.04 <
// kStepError.  For K != 0 |dF_k + 2^16 K| >= 2^15 >= |dF_k|, so always
// |rij_k| >= |dF_k| - kStepError, and by the triangle inequality
// |rij| >= |dF| - kStepError sqrt(dim) >= |dF| - kStepError dim.
//
// A pair is discarded only when |dF|^2 > limit, limit + 1 > radius^2,
// radius = R + kStepError dim + 1 with R >= |rc| 2^16/|l| (1 + 2^-31): then
// |rij| > |rc| (1 + 2^-31) + |l| 2^-16, so every square and sum forming the
// literal d2 stays normal, and their roundings (relative 2 dim u) keep
// d2 > rc^2 (1 + 2^-32) >= rc2.  The literal loop skips the pair as well.
constexpr double kStepError = 1.25;
constexpr double kSteps = 65536.0;
constexpr double kLimitRadius = 46000.0;  // radius^2 stays below 2^31 - 1

// Groups of kWords partners that filter_row tests with one branch.
constexpr int kFilterGroups = 4;

struct Fixed {
  std::uint32_t *words = nullptr;  // blocks of (x_{2b} | x_{2b+1} << 16), stride apart
  std::int64_t stride = 0;
  int blocks = 0;
  std::uint32_t limit = 0;
};

// The filter's limit, or false when rc leaves no pair to discard safely
// (rc not finite, or the radius beyond what the 32-bit sums carry).
inline bool filter_limit(const Plan &p, double rc, int dim, std::uint32_t *limit) {
  const double reach = __builtin_fabs(rc) * (kSteps / __builtin_fabs(p.l)) * (1.0 + 0x1p-30);
  const double radius = reach + kStepError * dim + 1.0;
  if (!(radius < kLimitRadius)) return false;
  *limit = std::uint32_t(radius * radius) + 1;
  return true;
}

// Checks that every coordinate is finite and within p.bound (the condition
// of the fast image) and, when fx.words is set, fills the fixed-point copy.
template <class V> bool scan_coordinates(const System &s, const Plan &p, Fixed &fx) {
  using D = typename V::D;
  constexpr int N = V::kLanes;
  const std::int64_t n = s.natom;
  const D bound = V::set1(p.bound);
  const D g = V::set1(kSteps / __builtin_fabs(p.l));
  const D per_turn = V::set1(1.0 / kSteps);
  const D turn = V::set1(kSteps);
  // s - turn * floor(s / turn) is exact: both terms are multiples of the
  // spacing of s (at most 2^-7 for |s| <= 2^45) and the result lies in
  // [0, 2^16).  Its truncation is floor(s) mod 2^16.
  auto steps = [&](D x) {
    const D sx = x * g;
    return sx - turn * V::floor(sx * per_turn);
  };
  unsigned bad = 0;
  const int blocks = (s.dim + 1) / 2;
  for (int b = 0; b < blocks; ++b) {
    const double *even = s.pos + 2 * b * n;
    const double *odd = 2 * b + 1 < s.dim ? even + n : nullptr;
    for (std::int64_t j = 0; j < n; j += N) {
      const int count = n - j < N ? int(n - j) : N;
      const D xe = count == N ? V::loadu(even + j) : V::load_first(even + j, count);
      const D xo = odd == nullptr ? V::zero()
                   : count == N   ? V::loadu(odd + j)
                                  : V::load_first(odd + j, count);
      bad |= V::not_less(V::abs(xe), bound) | V::not_less(V::abs(xo), bound);
      if (fx.words != nullptr)
        V::store_words(fx.words + b * fx.stride + j, steps(xe), steps(xo));
    }
  }
  return bad == 0;
}

// The fixed-point copy for the filter, or none: when rc rules the filter out
// or the storage cannot be had, the exact test lists the candidates instead.
template <class V> Fixed make_fixed(const System &s, const Plan &p) {
  Fixed fx;
  if (!filter_limit(p, s.rc, s.dim, &fx.limit)) return fx;
  fx.blocks = (s.dim + 1) / 2;
  // Room for the groups past the last atom that filter_row reads with the
  // last one.
  fx.stride = s.natom + kFilterGroups * V::kWords;
  const std::size_t words = std::size_t(fx.blocks) * std::size_t(fx.stride);
  fx.words = static_cast<std::uint32_t *>(std::malloc(words * sizeof(std::uint32_t)));
  if (fx.words != nullptr) {
    for (int b = 0; b < fx.blocks; ++b) {
      std::uint32_t *pad = fx.words + b * fx.stride + s.natom;
      for (int e = 0; e < kFilterGroups * V::kWords; ++e) pad[e] = 0;
    }
  }
  return fx;
}

// Lists the partners j0 <= j < n of atom i that the filter keeps (j0 >= i + 2).
template <class V, int DIM, class Flush>
void filter_row(const Fixed &fx, std::int64_t i, std::int64_t j0, std::int64_t n, int dim,
                Candidates &list, Flush &flush) {
  using W = typename V::W;
  constexpr int N = V::kWords;
  const W limit = V::set1w(fx.limit);
  const std::uint32_t *w0 = fx.words;
  const std::uint32_t *w1 = fx.words + fx.stride;
  const W x0 = V::set1w(w0[i]);
  const W x1 = V::set1w(DIM == 0 || DIM > 2 ? w1[i] : 0);
  // Sums of up to three squares (at most 3 * 2^30) are exact in 32 bits
  // unsigned.  A longer sum may wrap past 2^32, which only makes it smaller:
  // it can keep a pair, never discard one, since every sum that matters
  // (at most limit < 2^31) is exact.
  const int blocks = (dim + 1) / 2;
  auto kept_of = [&](std::int64_t j) {
    W v = V::sq_words(w0 + j, x0);
    if constexpr (DIM == 3) {
      v = V::add_words(v, V::sq_words(w1 + j, x1));
    } else if constexpr (DIM == 0) {
      for (int b = 1; b < blocks; ++b) {
        const std::uint32_t *wb = fx.words + b * fx.stride;
        v = V::add_words(v, V::sq_words(wb + j, V::set1w(wb[i])));
      }
    }
    return V::words_not_above(v, limit);
  };
  int listed = list.count;  // in a register, as in exact_row
  W base = V::set1w(std::uint32_t(j0));
  const W step = V::set1w(N);
  const W stride = V::set1w(kFilterGroups * N);
  // kFilterGroups groups to a branch: most such runs keep nothing, and one
  // well-predicted test for all is cheaper than compacting nothing in each.
  // Groups past the end read the zero padding of the copy (kFilterGroups
  // kWords words) and keep none of their lanes.  The compactions of one run
  // overfill the list by at most kFilterGroups kWords before
  // settle_when_full looks at it (kListSize leaves room for that).
  static_assert(kCapacity + (kFilterGroups + 1) * N <= kListSize, "list too short");
  for (std::int64_t j = j0; j < n; j += kFilterGroups * N, base = V::add_words(base, stride)) {
    unsigned kept[kFilterGroups];
    unsigned any = 0;
    for (int g = 0; g < kFilterGroups; ++g) {
      kept[g] = kept_of(j + g * N);
      any |= kept[g];
    }
    if (n - j < kFilterGroups * N) {
      any = 0;
      for (int g = 0; g < kFilterGroups; ++g) {
        const std::int64_t left = n - j - g * N;
        kept[g] &= left >= N ? (1u << N) - 1 : left > 0 ? (1u << left) - 1 : 0u;
        any |= kept[g];
      }
    }
    if (any == 0) continue;
    W at = base;
    for (int g = 0; g < kFilterGroups; ++g, at = V::add_words(at, step)) {
      listed += V::compact(list.idx + listed, kept[g], at);
    }
    settle_when_full(list, listed, flush);
  }
  list.count = listed;
}

// ---------------------------------------------------------------------------
// The kernels

// About a millisecond of filtered pairs, or less.
constexpr std::int64_t kPairsPerPoll = 1 << 20;

// each(a, b) over [j0, j1) in runs of at most a poll's worth of partners,
// in order, asking stop after each run; false once the caller asked to
// stop.  Whatever each carries from run to run (a list of candidates, a
// row's force, penergy) goes on as it would in one run.
template <class Each>
bool in_runs(Stop &stop, std::int64_t j0, std::int64_t j1, Each &&each) {
  for (std::int64_t a = j0, b; a < j1; a = b) {
    b = j1 - a > stop.chunk() ? a + stop.chunk() : j1;
    each(a, b);
    if (stop.done(b - a)) return false;
  }
  return true;
}

// Total energy, with the forces when kForces: rows i in order; in each, the
// pair with i + 1, then the listed partners in ascending order.  A stop
// returns at once, its results unfinished.
template <class V, int DIM, bool kForces>
double total(const System &s, double *forces, Scratch &w) {
  const std::int64_t n = s.natom;
  const int dim = DIM > 0 ? DIM : s.dim;
  if constexpr (kForces) {
    for (std::int64_t e = 0; e < n * dim; ++e) forces[e] = 0.0;
  }
  Plan p = make_plan(s);
  Fixed fx;
  if (p.image != Image::kGeneral) {
    fx = make_fixed<V>(s, p);
    if (!scan_coordinates<V>(s, p, fx)) {
      p.image = Image::kGeneral;
      std::free(fx.words);
      fx.words = nullptr;
    }
  }
  const Lanes<V> c(p);
  using Force = typename Select<kForces, RowForce<DIM>, NoForce>::type;
  double pe = 0.0;
  Candidates list;
  list.count = 0;
  FirstPairs<(DIM > 0 ? DIM : 1)> fp;
  Stop stop(s, kPairsPerPoll);
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    for (int k = 0; k < dim; ++k) w.xp[k] = s.pos[k * n + i];
    Force fi(forces, n, i);
    if constexpr (DIM > 0) {
      if (i % kFirstRows == 0) first_pairs<V, DIM, kForces>(s, c, i, fp);
      add_first_pair<kForces>(fp, i, n, p.c.ljshift, pe, fi, forces);
    } else {
      first_pair<kForces>(s, p, i, w, pe, fi, forces);
    }
    auto flush = [&] { settle<V, DIM, kForces>(s, c, w.xp, list, pe, fi, forces); };
    const bool go_on = in_runs(stop, i + 2, n, [&](std::int64_t j0, std::int64_t j1) {
      if (fx.words != nullptr) {
        filter_row<V, DIM>(fx, i, j0, j1, dim, list, flush);
      } else {
        exact_row<V, DIM>(s, c, w.xp, j0, j1, list, flush);
      }
    });
    if (!go_on) break;
    flush();
    fi.store();
  }
  std::free(fx.words);
  return pe;
}

// The partners j0 <= j < j1 of the chosen atom xp, added to pe in order.
// The kernel needs no rij beyond d2, so a block of partners goes through
// three passes that keep each lane's chain short: the exact d2 of every
// partner; the counted d2, compacted in order; their Lennard-Jones terms in
// lanes, then added one at a time.  guard accumulates the squares of the
// fast image's rounded quotients (see single_pass).
// Long blocks (16 KB of stack for the two arrays) keep the set-up of each
// block and the wait between its passes rare.
constexpr int kBlock = 1024;

// The range guard of the fast image in the single-atom pass.  Each lane
// keeps sum = RN(n'^2 + sum) over the rounded quotients n' = nearest(RN(d
// * inv)) of its components, spread over kGuardSums sums so that no chain
// of fused additions slows the pass; the guard holds when every sum is
// below kGuardLimit = 2^58.
//   - A finite d with |x| = |d/l| > 2^30 has |RN(d*inv)| >= |x| (1 - u)^2
//     > 2^30 - 1/2, so |n'| >= 2^30, n'^2 >= 2^60 and, rounding being
//     monotone and every term >= 0, its sum stays >= 2^60 from then on (or
//     becomes +inf): the guard fails.  A product that overflows gives
//     n' = +-inf and an infinite sum.  With 2^58 the guard fails already
//     for |n'| >= 2^29, half the reach, whatever the roundings of the sums
//     (unfused, RN(RN(n'^2) + sum) is as monotone).
//   - A NaN quotient (a NaN coordinate) makes its sum NaN for good, and
//     the guard fails.  Infinite d need no range (both images give NaN)
//     and make the guard fail as well, which costs only the general pass.
//   - A sound configuration has small n' (a few boxes): at 2^58 the sums
//     of 10^6 partners would need |n'| of about 2^19 to come near it.
// The single-atom filter feeds it the rounded t of its box-scaled
// differences instead; the argument for those is at scaled_partners.
constexpr double kGuardLimit = 0x1p58;
constexpr int kGuardSums = 3;

template <class V> struct QuotientGuard {
  typename V::D sum[kGuardSums];
  QuotientGuard() {
    for (int g = 0; g < kGuardSums; ++g) sum[g] = V::zero();
  }
  void add(int k, typename V::D q) {
    typename V::D &g = sum[k % kGuardSums];
    g = V::mul_add(q, q, g);
  }
  bool holds() const {
    const typename V::D limit = V::set1(kGuardLimit);
    unsigned fails = 0;
    for (int g = 0; g < kGuardSums; ++g) fails |= V::not_less(sum[g], limit);
    return fails == 0;
  }
};

// Pass 1 of single_segment for one kind of image: two groups at a time, so
// that two independent chains are in flight.  Bit e % 64 of counted[e / 64]
// tells whether partner b0 + e counts (!(d2 > rc2), so a NaN d2 counts as
// in the literal loop); the bits of partners past size are clear.
template <class V, int DIM, Image kImage>
void block_d2(const double *pos, std::int64_t n, int dim, const Lanes<V> &lanes,
              const double *first, std::int64_t b0, int size, double *d2s,
              std::uint64_t *counted, QuotientGuard<V> &guard) {
  using D = typename V::D;
  constexpr int N = V::kLanes;
  // Local copies: vector types may alias any store, so through the
  // references every store to d2s would send them to memory and back.
  const Lanes<V> c = lanes;
  QuotientGuard<V> sums = guard;
  auto seen = [&sums](int k, D q) { sums.add(k, q); };
  double copy[DIM > 0 ? DIM : 1];
  const double *xp = first;
  if constexpr (DIM > 0) {
    for (int k = 0; k < DIM; ++k) copy[k] = first[k];
    xp = copy;
  }
  D largest;
  auto keep = [](int, D) {};
  // The lane bits of one group, each of its count lanes set when it counts.
  auto group = [&](int e, int count) -> std::uint64_t {
    auto diff = [&](int k) {
      const double *p = pos + k * n + b0 + e;
      // A short group reads only its own lanes: past the end may be unmapped.
      return (count == N ? V::loadu(p) : V::load_first(p, count)) - V::set1(xp[k]);
    };
    D d2;
    if constexpr (kImage == Image::kFast) {
      d2 = lane_d2<V, DIM, false, true>(c, dim, diff, keep, &largest, seen);
      if (V::not_less(largest, c.suspect) != 0) {
        d2 = lane_d2<V, DIM, true, false>(c, dim, diff, keep, &largest);
      }
    } else if constexpr (kImage == Image::kFastWide) {
      d2 = lane_d2<V, DIM, false, false>(c, dim, diff, keep, &largest, seen);
    } else {
      d2 = lane_d2<V, DIM, true, false>(c, dim, diff, keep, &largest);
    }
    V::storeu(d2s + e, d2);
    return V::not_greater(d2, c.rc2) & ((1u << count) - 1);
  };
  // 64 is a multiple of 2N: a word is filled by whole pairs of groups.
  static_assert(64 % (2 * N) == 0, "lane bits must fill whole words");
  std::uint64_t word = 0;
  int e = 0;
  for (; e + 2 * N <= size; e += 2 * N) {
    const std::uint64_t a = group(e, N);
    const std::uint64_t b = group(e + N, N);
    word |= (a | b << N) << (e % 64);
    if ((e + 2 * N) % 64 == 0) {
      counted[e / 64] = word;
      word = 0;
    }
  }
  for (; e < size; e += N) word |= group(e, size - e < N ? size - e : N) << (e % 64);
  if (size % 64 != 0) counted[size / 64] = word;
  guard = sums;
}

template <class V, int DIM>
void single_segment(const System &s, const Lanes<V> &c, const double *xp, std::int64_t j0,
                    std::int64_t j1, double &pe, QuotientGuard<V> &guard) {
  constexpr int N = V::kLanes;
  const std::int64_t n = s.natom;
  const int dim = DIM > 0 ? DIM : s.dim;
  const Lanes<V> lanes = c;
  QuotientGuard<V> seen = guard;
  alignas(64) double d2s[kBlock];
  alignas(64) double counted[kBlock + N];
  std::uint64_t bits[kBlock / 64];
  for (std::int64_t b0 = j0; b0 < j1; b0 += kBlock) {
    const int size = j1 - b0 < kBlock ? int(j1 - b0) : kBlock;
    switch (lanes.image) {
      case Image::kFastWide:
        block_d2<V, DIM, Image::kFastWide>(s.pos, n, dim, lanes, xp, b0, size, d2s, bits, seen);
        break;
      case Image::kFast:
        block_d2<V, DIM, Image::kFast>(s.pos, n, dim, lanes, xp, b0, size, d2s, bits, seen);
        break;
      case Image::kGeneral:
        block_d2<V, DIM, Image::kGeneral>(s.pos, n, dim, lanes, xp, b0, size, d2s, bits, seen);
        break;
    }
    // A few partners in a hundred count (a word of 64 holds three or four
    // at a thousand atoms): a set bit costs less to find than a group to
    // compact.
    int listed = 0;
    for (int word = 0; word < (size + 63) / 64; ++word) {
      const double *d2w = d2s + 64 * word;
      for (std::uint64_t m = bits[word]; m != 0; m &= m - 1) {
        counted[listed++] = d2w[__builtin_ctzll(m)];
      }
    }
    for (int b = 0; b < listed; b += N) {
      alignas(64) double energy[N];
      V::storeu(energy, lj_term(V::loadu(counted + b)).energy);
      const int count = listed - b < N ? listed - b : N;
      for (int q = 0; q < count; ++q) pe = add_lj(pe, PairTerm{energy[q], 0.0}, c.c.ljshift);
    }
  }
  guard = seen;
}

// The neighbours of the chosen atom, the only partners that can be bonded,
// on the scalar path as the literal loop takes them.
inline void neighbour_pairs(const System &s, const Plan &p, std::int64_t moveatom, Scratch &w,
                            double &pe) {
  for (std::int64_t j = moveatom - 1; j <= moveatom + 1; j += 2) {
    if (j < 0 || j >= s.natom) continue;
    const double d2 = scalar_geometry(s, p, j, w.xp, w.rij);
    PairTerm t;
    counted_pair(bonded_after(j > moveatom ? j : moveatom, s.m), d2, p.c, pe, t);
  }
}

// The distance filter of the single-atom kernel.  A copy of the whole
// configuration (as the total kernels' filter makes) would cost as much as
// the kernel itself, so each partner is tested as it is read, for boxes
// where few enough partners count for the listed ones to be worth their
// gathers (rc/|l| < kScaledBelow, a speed choice measured at 200 to 4000
// atoms; otherwise the exact pass, single_pass).  In units of the box, with
// inv = RN(1/l) and P_k = RN(x_k * inv) of the chosen atom, each partner's
// component gives
//   t = RN(y_k * inv - P_k)       (fused or not: mul_add)
//   f = t - nearest-even(t)       (exact: t and its integer are within 1/2)
// and the partner is listed unless rest = limit - f_1^2 - f_2^2 - ...
// (each step rounded, fused or not) is negative, limit = RN(radius^2),
// radius = R (1 + 2^-28) + 2^-19 (dim + 1), R = RN(|rc| |inv|): its sign
// bit is the test, one compare less per group.  settle() then evaluates
// the listed ones exactly.  The pass feeds the rounded t to the range guard of
// single_pass, and its result is used only when the guard holds.
//
// Why a discarded partner is beyond the cutoff in the literal arithmetic.
// Let X = x/l exactly for every coordinate and D = Y - X (one component;
// u = 2^-53).  The chosen atom has |X| < 2^29 (single() checks), so
// |P - X| <= 2.01 u 2^29.  The guard holds, so |nearest(t)| < 2^29 and
// |t| < 2^29 + 1/2.  Then t = (Y (1 + e0) - P)(1 + e2) (one more rounding
// of Y inv when not fused), |Y| <= |D| + 2^29, and solving for |D| gives
// |D| < 2^29 + 1 (so the fast image of settle() is within reach) and
// |t - D| <= |D| u + |X| u (1 + u) + u |t| (+ u |Y| unfused) < 2^-21.
// The literal rij is RN(d - RN(l n)) with d = RN(y - x) = l D (1 + e),
// |d/l - D| <= u |D| < 2^-23.9, and whatever integer n it takes (|n| <
// 2^29 + 2), |l n| u < |l| 2^-23.9: so
//   |rij_k| >= |l| (dist(D, Z) - 2^-22) >= |l| (|f_k| - 2^-20)
// (dist(t, Z) = |f_k|; the last rounding and any subnormal error, below
// 2^-1073 <= |l| 2^-673, fit in what is left of 2^-20).  By the triangle
// inequality |rij| >= |l| (|f| - 2^-20 sqrt(dim)).  A partner whose rest
// has its sign bit set has |f|^2 > limit (1 - 2^-45): otherwise every
// exact partial remainder lies in [limit 2^-45, limit], and the roundings
// (at most 2 dim u limit <= 2^-46 limit in all, dim <= 64, with limit >=
// 2^-36 keeping them normal) leave every computed one positive.  So |f| >
// radius (1 - 2^-40), |f| - 2^-20 dim > R (1 + 2^-29) + 2^-20 and
//   |rij| > |rc| (1 + 2^-30) + |l| 2^-20   (R is |rc/l| within 3u).
// The literal d2 sums the rounded squares of rij: at least |rij|^2 (1 -
// 65 u) - 2^-1067, which is > rc^2 (1 + 2^-31) + 2^-841 > RN(rc * rc)
// = rc2 (|l| 2^-20 >= 2^-420 keeps the absolute terms apart): the literal
// loop skips the partner too.  A NaN or infinite coordinate makes the
// guard fail, so a NaN rest never decides a result that is used.
// Only wide boxes (Image::kFastWide) take the filter, so that settle()
// may use the fast image without the suspect test.
constexpr double kScaledBelow = 0.42;
constexpr double kScaledSlack = 0x1p-28;   // relative, on R
constexpr double kScaledMargin = 0x1p-19;  // per coordinate, in boxes
constexpr int kScaledRun = 4;              // words of lane bits to a run

template <class V> struct ScaledFilter {
  typename V::D inv, limit;
  double first[64];  // -P_k of the chosen atom (dim <= 64)
};

// False when the plan or rc rules the filter out.
template <class V>
bool make_scaled_filter(const System &s, const Plan &p, const double *xp, ScaledFilter<V> *f) {
  if (p.image != Image::kFastWide || s.dim > 64) return false;
  const double reach = __builtin_fabs(s.rc) * __builtin_fabs(p.inv);
  if (!(reach < kScaledBelow)) return false;
  const double radius = reach * (1.0 + kScaledSlack) + kScaledMargin * (s.dim + 1);
  f->inv = V::set1(p.inv);
  f->limit = V::set1(radius * radius);
  for (int k = 0; k < s.dim; ++k) f->first[k] = -(xp[k] * p.inv);
  return true;
}

// Lists the partners j0 <= j < j1 the filter keeps, kWords at a time;
// guard receives every rounded t.
template <class V, int DIM, class Flush>
void scaled_partners(const System &s, const ScaledFilter<V> &f, std::int64_t j0,
                     std::int64_t j1, Candidates &list, QuotientGuard<V> &guard, Flush &flush) {
  using D = typename V::D;
  using W = typename V::W;
  constexpr int N = V::kLanes;
  constexpr int G = V::kWords / V::kLanes;
  const std::int64_t n = s.natom;
  const int dim = DIM > 0 ? DIM : s.dim;
  const D inv = f.inv, limit = f.limit;
  D first[DIM > 0 ? DIM : 1];
  if constexpr (DIM > 0) {
    for (int k = 0; k < DIM; ++k) first[k] = V::set1(f.first[k]);
  }
  QuotientGuard<V> sums = guard;
  const double *const pos = s.pos;
  int listed = list.count;
  auto group = [&](std::int64_t j, int count) -> unsigned {
    D rest = limit;
    for (int k = 0; k < dim; ++k) {
      const double *x = pos + k * n + j;
      const D t = V::mul_add(count == N ? V::loadu(x) : V::load_first(x, count), inv,
                             DIM > 0 ? first[k] : V::set1(f.first[k]));
      const D q = V::nearest(t);
      sums.add(k, q);
      const D r = t - q;
      rest = V::mul_sub_from(r, r, rest);
    }
    return ~V::sign_bits(rest) & ((1u << count) - 1);
  };
  W base = V::set1w(std::uint32_t(j0));
  const W step = V::set1w(G * N);
  std::int64_t j = j0;
  // kScaledRun words' groups first, then their compactions: each
  // compaction waits for its lane bits at the end of a long chain, and
  // with one word at a time those waits held back the next word's loads
  // (one word: about an eighth slower at 1000 atoms, two: a twentieth,
  // eight: a tenth).  The compactions of a run overfill the list by at
  // most kScaledRun kWords before settle_when_full looks at it.
  static_assert(kCapacity + kScaledRun * V::kWords + V::kLanes <= kListSize, "list too short");
  for (; j1 - j >= kScaledRun * G * N; j += kScaledRun * G * N) {
    unsigned kept[kScaledRun] = {};
    for (int w = 0; w < kScaledRun; ++w) {
      for (int g = 0; g < G; ++g) kept[w] |= group(j + (w * G + g) * N, N) << (g * N);
    }
    for (int w = 0; w < kScaledRun; ++w, base = V::add_words(base, step)) {
      listed += V::compact(list.idx + listed, kept[w], base);
    }
    settle_when_full(list, listed, flush);
  }
  for (; j < j1; j += G * N, base = V::add_words(base, step)) {
    unsigned kept = 0;
    if (j1 - j >= G * N) {
      for (int g = 0; g < G; ++g) kept |= group(j + g * N, N) << (g * N);
    } else {
      for (int g = 0; g < G; ++g) {
        const std::int64_t left = j1 - j - g * N;
        if (left > 0) kept |= group(j + g * N, left < N ? int(left) : N) << (g * N);
      }
    }
    listed += V::compact(list.idx + listed, kept, base);
    settle_when_full(list, listed, flush);
  }
  list.count = listed;
  guard = sums;
}

template <class V, int DIM>
bool single_scaled(const System &s, const Plan &p, const ScaledFilter<V> &f,
                   std::int64_t moveatom, Scratch &w, double *result) {
  const std::int64_t n = s.natom;
  const Lanes<V> c(p);
  QuotientGuard<V> guard;
  double pe = 0.0;
  NoForce none(nullptr, 0, 0);
  Candidates list;
  list.count = 0;
  auto flush = [&] { settle<V, DIM, false>(s, c, w.xp, list, pe, none, nullptr); };
  auto partners = [&](std::int64_t j0, std::int64_t j1) {
    scaled_partners<V, DIM>(s, f, j0, j1, list, guard, flush);
  };
  // A stop leaves the result unfinished and takes no second pass.
  *result = 0.0;
  Stop stop(s, kPairsPerPoll);
  if (!in_runs(stop, 0, moveatom - 1, partners)) return true;
  flush();
  neighbour_pairs(s, p, moveatom, w, pe);
  if (!in_runs(stop, moveatom + 2, n, partners)) return true;
  flush();
  *result = pe;
  return guard.holds();
}

// One pass of the single-atom kernel with the image p allows.  The fast
// image needs every finite difference within reach, |x| = |d/l| <= 2^30;
// rather than scanning the configuration first, the pass checks a bound
// it can form on the multiply-add units, which the rest of the pass
// leaves half idle, and reports false when the bound fails, so that the
// caller discards the result and runs the general pass.
template <class V, int DIM>
bool single_pass(const System &s, const Plan &p, std::int64_t moveatom, Scratch &w,
                 double *result) {
  const std::int64_t n = s.natom;
  const Lanes<V> c(p);
  QuotientGuard<V> guard;
  double pe = 0.0;
  auto partners = [&](std::int64_t j0, std::int64_t j1) {
    single_segment<V, DIM>(s, c, w.xp, j0, j1, pe, guard);
  };
  // A stop leaves the result unfinished and takes no second pass.
  *result = 0.0;
  Stop stop(s, kPairsPerPoll);
  if (!in_runs(stop, 0, moveatom - 1, partners)) return true;
  neighbour_pairs(s, p, moveatom, w, pe);
  if (!in_runs(stop, moveatom + 2, n, partners)) return true;
  *result = pe;
  return p.image == Image::kGeneral || guard.holds();
}

template <class V, int DIM>
double single(const System &s, std::int64_t moveatom, Scratch &w) {
  const std::int64_t n = s.natom;
  Plan p = make_plan(s);
  for (int k = 0; k < s.dim; ++k) {
    w.xp[k] = s.pos[k * n + moveatom];
    if (!(__builtin_fabs(w.xp[k]) < p.bound)) p.image = Image::kGeneral;
  }
  double pe;
  ScaledFilter<V> f;
  if (make_scaled_filter(s, p, w.xp, &f)) {
    if (single_scaled<V, DIM>(s, p, f, moveatom, w, &pe)) return pe;
  } else if (single_pass<V, DIM>(s, p, moveatom, w, &pe)) {
    return pe;
  }
  p.image = Image::kGeneral;
  single_pass<V, DIM>(s, p, moveatom, w, &pe);
  return pe;
}

// Entry points of the table.  dim <= 0 (every d2 is 0) and fewer than two
// atoms leave nothing to vectorise.
template <class V> double energy(const System &s, Scratch &w) {
  if (s.natom < 2 || s.dim <= 0) return scalar::energy(s, w);
  switch (s.dim) {
    case 1: return total<V, 1, false>(s, nullptr, w);
    case 2: return total<V, 2, false>(s, nullptr, w);
    case 3: return total<V, 3, false>(s, nullptr, w);
    default: return total<V, 0, false>(s, nullptr, w);
  }
}

template <class V> double energy_forces(const System &s, double *forces, Scratch &w) {
  if (s.natom < 2 || s.dim <= 0) return scalar::energy_forces(s, forces, w);
  switch (s.dim) {
    case 1: return total<V, 1, true>(s, forces, w);
    case 2: return total<V, 2, true>(s, forces, w);
    case 3: return total<V, 3, true>(s, forces, w);
    default: return total<V, 0, true>(s, forces, w);
  }
}

template <class V> double single_energy(const System &s, std::int64_t moveatom, Scratch &w) {
  if (s.natom < 2 || s.dim <= 0) return scalar::single_energy(s, moveatom, w);
  switch (s.dim) {
    case 1: return single<V, 1>(s, moveatom, w);
    case 2: return single<V, 2>(s, moveatom, w);
    case 3: return single<V, 3>(s, moveatom, w);
    default: return single<V, 0>(s, moveatom, w);
  }
}

template <class V> long kept_by_filter(const System &s, std::int64_t i, std::int32_t *out) {
  if (s.natom < 2 || s.dim <= 0) return -1;
  const Plan p = make_plan(s);
  if (p.image == Image::kGeneral) return -1;
  Fixed fx = make_fixed<V>(s, p);
  if (fx.words == nullptr) return -1;
  long kept = -1;
  if (scan_coordinates<V>(s, p, fx)) {
    kept = 0;
    Candidates list;
    list.count = 0;
    auto flush = [&] {
      for (int e = 0; e < list.count; ++e) out[kept++] = list.idx[e];
      list.count = 0;
    };
    switch (s.dim) {
      case 1: filter_row<V, 1>(fx, i, i + 2, s.natom, s.dim, list, flush); break;
      case 2: filter_row<V, 2>(fx, i, i + 2, s.natom, s.dim, list, flush); break;
      case 3: filter_row<V, 3>(fx, i, i + 2, s.natom, s.dim, list, flush); break;
      default: filter_row<V, 0>(fx, i, i + 2, s.natom, s.dim, list, flush); break;
    }
    flush();
  }
  std::free(fx.words);
  return kept;
}

// For tests: what scaled_partners keeps for moveatom, or -1 when the filter
// does not run for these arguments or its guard fails.
template <class V>
long kept_by_single_filter(const System &s, std::int64_t moveatom, std::int32_t *out) {
  if (s.natom < 2 || s.dim <= 0 || s.dim > 64) return -1;
  Plan p = make_plan(s);
  double xp[64];
  for (int k = 0; k < s.dim; ++k) {
    xp[k] = s.pos[k * s.natom + moveatom];
    if (!(__builtin_fabs(xp[k]) < p.bound)) p.image = Image::kGeneral;
  }
  ScaledFilter<V> f;
  if (!make_scaled_filter(s, p, xp, &f)) return -1;
  long kept = 0;
  Candidates list;
  list.count = 0;
  QuotientGuard<V> guard;
  auto flush = [&] {
    for (int e = 0; e < list.count; ++e) out[kept++] = list.idx[e];
    list.count = 0;
  };
  auto run = [&](std::int64_t j0, std::int64_t j1) {
    switch (s.dim) {
      case 1: scaled_partners<V, 1>(s, f, j0, j1, list, guard, flush); break;
      case 2: scaled_partners<V, 2>(s, f, j0, j1, list, guard, flush); break;
      case 3: scaled_partners<V, 3>(s, f, j0, j1, list, guard, flush); break;
      default: scaled_partners<V, 0>(s, f, j0, j1, list, guard, flush); break;
    }
    flush();
  };
  run(0, moveatom - 1);
  run(moveatom + 2, s.natom);
  return guard.holds() ? kept : -1;
}
