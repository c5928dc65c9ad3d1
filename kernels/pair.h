// The interaction model shared by every kernel: pair geometry, the bonded
// rule, the two pair terms and the rule that picks one; and the fast
// minimum image the vector paths may take in place of the literal one.
//
// Every result of the module is defined to the last bit by the order of
// operations written here.  Each value is rounded to double where it is
// formed (the build uses -ffp-contract=off, so no multiply-add fuses two
// roundings into one); any fast path elsewhere must reproduce these exact
// operations, in this order.
//
// Everything here has internal linkage (the unnamed namespace): the same
// header is compiled into translation units built for different instruction
// sets, and a shared inline copy would let the linker hand code built for
// AVX2 to the baseline path.  The templates take double or a SIMD vector of
// doubles (a GCC vector type, whose +, -, *, / act lane by lane, each lane
// rounded exactly as the scalar operation), so every path evaluates the same
// formulas written once; those with a parameter V take a vector type's
// operations struct (simd-inl.h's V) for what the operators cannot say.
#ifndef POLYLJ_KERNELS_PAIR_H
#define POLYLJ_KERNELS_PAIR_H

#include <cmath>
#include <cstdint>

namespace polylj {
namespace {

// Constants of one call, formed once from rc before the first pair.
//   rc2     = rc*rc
//   ljshift = -4*(1/r12 - 1/r6),  r6 = (rc*(rc*rc))*(rc*(rc*rc)), r12 = r6*r6
// The two reciprocals are taken separately, then subtracted: a counted
// Lennard-Jones pair exactly at rc then adds zero energy.
struct CallConstants {
  double rc2;
  double ljshift;
};

inline CallConstants call_constants(double rc) {
  const double rc3 = rc * (rc * rc);
  const double r6 = rc3 * rc3;
  const double r12 = r6 * r6;
  return CallConstants{rc * rc, -4.0 * (1.0 / r12 - 1.0 / r6)};
}

// Nearest integer with halves away from zero; NaN and infinities pass
// through unchanged.  std::round is exactly that.
inline double nearest_int(double q) { return std::round(q); }

// Minimum image of one displacement component d = pos(q,k) - pos(p,k):
//   n = nearest_int(d / l)   (the quotient is rounded to double first)
//   d - l*n                  (l*n rounded to double, then the difference)
// Only differences are imaged; positions are never wrapped.
//
// image_with is the second step with n already found.  A faster way of
// finding n must give the same n, or be used only on pairs whose result the
// choice of n cannot change.
template <class T> inline T image_with(T d, T l, T n) { return d - l * n; }

inline double min_image(double d, double l) { return image_with(d, l, nearest_int(d / l)); }

// One step of the left-to-right sum of squares that forms d2 from 0.
template <class T> inline T add_square(T d2, T r) { return d2 + r * r; }

// Pair geometry: rij = pos(q,.) - xp after the minimum image, one component
// at a time, and d2 = 0 + rij_1^2 + ... + rij_dim^2 summed left to right.
// xp is the first atom's coordinates (a copy); q is a row of pos, whose
// leading dimension is natom.  With dim <= 0, d2 = 0.
inline double pair_geometry(const double *pos, std::int64_t natom, int dim, std::int64_t q,
                            const double *xp, double l, double *rij) {
  double d2 = 0.0;
  for (int k = 0; k < dim; ++k) {
    const double d = pos[k * natom + q] - xp[k];
    rij[k] = min_image(d, l);
  }
  for (int k = 0; k < dim; ++k) d2 = add_square(d2, rij[k]);
  return d2;
}

// Atoms numbered a and a+1 from 1 are bonded when a mod m != 0, with the
// remainder of truncating division (so a negative m acts as |m|).  The
// caller guarantees m != 0 whenever there is a pair.
inline bool bonded_after(std::int64_t a_from1, int m) { return a_from1 % m != 0; }

// Energy added by one pair and the force scale w, with fij = rij*w the force
// on the pair's first atom.
template <class T> struct PairTermOf {
  T energy;
  T w;
};
using PairTerm = PairTermOf<double>;

// Harmonic bond, rest length 1; never tested against the cutoff.
//   r = sqrt(d2)
//   energy = 1500*((r-1)*(r-1))
//   w      = 3000*(1 - 1/r)         (1/r a division, then subtracted from 1)
// Accumulated as penergy = energy + penergy.
// bond_term_of takes r = sqrt(d2), which the vector paths form themselves
// (vsqrtpd rounds as sqrt does).
template <class T> inline PairTermOf<T> bond_term_of(T r) {
  return PairTermOf<T>{1500.0 * ((r - 1.0) * (r - 1.0)), 3000.0 * (1.0 - 1.0 / r)};
}

inline PairTerm bond_term(double d2) { return bond_term_of(std::sqrt(d2)); }

inline double add_bond(double penergy, const PairTerm &t) { return t.energy + penergy; }

// Truncated, shifted Lennard-Jones; only for a pair with !(d2 > rc2).
//   u = 1/d2, s = u*(u*u)
//   energy = 4*(s*s - s)
//   w      = u*(24*s - 48*(s*s))    (a multiplication by u, not a division)
// Accumulated as penergy = (penergy + energy) + ljshift: the pair term first,
// then the shift, for every counted pair on its own.
// lj_term_of_inverse takes u = 1/d2 already formed: a vector pass can
// divide with the geometry and form the terms later.
template <class T> inline PairTermOf<T> lj_term_of_inverse(T u) {
  const T s = u * (u * u);
  return PairTermOf<T>{4.0 * (s * s - s), u * (24.0 * s - 48.0 * (s * s))};
}

template <class T> inline PairTermOf<T> lj_term(T d2) {
  return lj_term_of_inverse<T>(1.0 / d2);
}

inline double add_lj(double penergy, const PairTerm &t, double ljshift) {
  return (penergy + t.energy) + ljshift;
}

// The cutoff test, an ordered comparison: d2 == rc2 counts, and a NaN d2 or
// rc2 makes the pair count.
inline bool beyond_cutoff(double d2, double rc2) { return d2 > rc2; }

// Which term a pair adds: a bonded pair the bond, at any distance; any
// other pair Lennard-Jones when it is within the cutoff; else nothing.
enum PairKind : unsigned char { kNoPair, kBondPair, kLjPair };

// within is !beyond_cutoff(d2, rc2), formed by the caller (on a vector path
// a lane's bit of !(d2 > rc2)); a bonded pair ignores it.
inline PairKind pair_kind(bool bonded, bool within) {
  return bonded ? kBondPair : within ? kLjPair : kNoPair;
}

inline PairKind pair_kind(bool bonded, double d2, double rc2) {
  return pair_kind(bonded, !beyond_cutoff(d2, rc2));
}

// The term of a pair that adds one (kind != kNoPair).
inline PairTerm pair_term(PairKind kind, double d2) {
  return kind == kBondPair ? bond_term(d2) : lj_term(d2);
}

// penergy after a pair of this kind (kind != kNoPair) whose energy is
// t.energy.
inline double add_pair(PairKind kind, double penergy, const PairTerm &t, double ljshift) {
  return kind == kBondPair ? add_bond(penergy, t) : add_lj(penergy, t, ljshift);
}

// One pair as the literal loops take it: false when it adds nothing (t is
// then left alone); otherwise penergy has its term added and t holds it.
inline bool counted_pair(bool bonded, double d2, const CallConstants &c, double &penergy,
                         PairTerm &t) {
  const PairKind kind = pair_kind(bonded, d2, c.rc2);
  if (kind == kNoPair) return false;
  t = pair_term(kind, d2);
  penergy = add_pair(kind, penergy, t, c.ljshift);
  return true;
}

// ---------------------------------------------------------------------------
// The fast minimum image of the vector paths

// Claim: where fast_image_box(|l|) holds and every coordinate involved is
// finite with |coordinate| <= kReach |l|, the fast integer
//   n' = fast_quotient(d, inv) = nearest-even(RN(d*inv)),  inv = RN(1/l),
// equals the literal n = nearest_int(RN(d/l)) wherever the fast image of
// the component is shorter than suspect_length(|l|); and where wide_box
// holds, a pair with a component that long is beyond the cutoff whichever
// integer is taken.
//
// Let x = d/l exactly.  inv is normal, so RN(d/l) = x(1 + e) and
// RN(d*inv) = x(1 + e1)(1 + e2) with |e|, |e1|, |e2| <= u = 2^-53 as long
// as the results are normal; for |x| < 1/4 both are below 1/2 and
// n = n' = a zero of the sign of d/l (a zero d or a tiny quotient
// included).  Otherwise both lie within delta = (2u + u^2)|x| of x, so if
// no half-integer h has |x - h| <= delta they lie strictly between the same
// two half-integers and have the same nearest integer whatever the rule for
// ties: n' == n, zeros' signs included, and the fast rij is the literal one
// bit for bit.
//
// With 2^-400 <= |l| <= 2^400 and |coordinate| <= 2^29 |l| (so
// |d| <= 2^30 |l|, |x| <= 2^30, and nothing overflows or loses normal
// range), if n' != n then |x - h| <= delta <= 2^-22 + 2^-76, and either m
// of the two integers next to h (n and n' are both among them) has
// |x - m| >= 0.5 - 2^-22 - 2^-76, i.e. |d - l*m| >= |l| (0.5 - 2^-22 - ..).
// With |m| <= 2^30 + 1, RN(l*m) is off by at most u (2^30 + 1)|l|, about
// 2^-23 |l|, and the last subtraction (a result below 0.6 |l|) by less than
// 2^-53 |l|: both the literal |rij_k| and the fast one are at least
// |l| (0.5 - 1.5 * 2^-22 - 2^-52) > |l| (0.5 - 2^-21), hence
//   if n' != n, both |rij_k| are >= suspect = RN(|l| (0.5 - 2^-21))
// (one rounding takes away at most 2^-54 |l|, well inside the 2^-23 |l|
// to spare).  A pair whose fast components all stay below suspect has
// n' == n in every component.  The others are "suspect" and are evaluated
// again with the true division.
//
// When suspect^2 > rc2 (1 + 2^-20) (wide_box), a suspect pair has
// d2 >= RN(suspect^2) > rc2 both ways, so it is beyond the cutoff whichever
// integer is chosen and contributes nothing: Lennard-Jones pairs need no
// check.  A bonded pair is never cut off and always needs it.
//
// Non-finite partners need no range: for d = +-inf, d*inv and d/l are the
// same infinity, n' = n = that infinity and rij = NaN both ways; NaN stays
// NaN.  Only finite coordinates beyond the reach need the true division.
constexpr double kReach = 0x1p29;  // |coordinate| / |l| on the fast image

inline bool fast_image_box(double box) { return box >= 0x1p-400 && box <= 0x1p400; }
inline double suspect_length(double box) { return box * (0.5 - 0x1p-21); }
inline bool wide_box(double suspect, double rc2) {
  return suspect * suspect > rc2 * (1.0 + 0x1p-20);
}

// n' for one component, and in lanes of a vector type V whose nearest
// rounds halves to even (simd-inl.h's V).
inline double fast_quotient(double d, double inv) { return __builtin_roundeven(d * inv); }
template <class V> typename V::D fast_quotient(typename V::D d, typename V::D inv) {
  return V::nearest(d * inv);
}

// Claim: nearest_int(q) = trunc(RN(q + copysign(kBelowHalf, q))) for every
// double q, kBelowHalf = 0.5 - 2^-54; lanes have no rounding with halves
// away from zero.
// For q >= 0 with k = floor(q + 0.5): if q >= 2^52, q is an integer and
// q + 0.49.. rounds back to q.  Otherwise the spacing v of q is <= 0.5, so
// q + 0.5 - k is a multiple of v; when positive it is >= v and the sum stays
// >= k (for v < 2^-54, q < 0.5 and k = 0); at q + 0.5 = k the sum k - 2^-54
// rounds to k (for k = 1 a tie, to the even 1.0).  From above,
// q + 0.5 <= k + 1 - v, and the spacing just below k + 1 is at most 2v
// (at most 2^-53 for k = 0), so the sum cannot round up to k + 1.
// Negative q is the mirror image and keeps -0; NaN and infinities pass.
// below_half is V::set1(kBelowHalf), formed once by the caller.
constexpr double kBelowHalf = 0x1.fffffffffffffp-2;
template <class V> typename V::D nearest_int(typename V::D q, typename V::D below_half) {
  return V::trunc(q + V::with_sign_of(below_half, q));
}

}  // namespace
}  // namespace polylj

#endif
