// The interaction model shared by every kernel: pair geometry, the bonded
// rule and the two pair terms.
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
// formulas written once.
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

inline double min_image(double d, double l) {
  return image_with(d, l, nearest_int(d / l));
}

// One step of the left-to-right sum of squares that forms d2 from 0.
template <class T> inline T add_square(T d2, T r) { return d2 + r * r; }

// Pair geometry: rij = pos(q,.) - xp after the minimum image, one component
// at a time, and d2 = 0 + rij_1^2 + ... + rij_dim^2 summed left to right.
// xp is the first atom's coordinates (a copy); q is a row of pos, whose
// leading dimension is natom.  With dim <= 0, d2 = 0.
inline double pair_geometry(const double *pos, std::int64_t natom, int dim,
                            std::int64_t q, const double *xp, double l,
                            double *rij) {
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
inline bool bonded_after(std::int64_t a_from1, int m) {
  return a_from1 % m != 0;
}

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

inline double add_bond(double penergy, const PairTerm &t) {
  return t.energy + penergy;
}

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

template <class T> inline PairTermOf<T> lj_term(T d2) { return lj_term_of_inverse<T>(1.0 / d2); }

inline double add_lj(double penergy, const PairTerm &t, double ljshift) {
  return (penergy + t.energy) + ljshift;
}

// The cutoff test, an ordered comparison: d2 == rc2 counts, and a NaN d2 or
// rc2 makes the pair count.
inline bool beyond_cutoff(double d2, double rc2) { return d2 > rc2; }

// Where the vector kernels' fast minimum image, n' = nearest-even(RN(d*inv))
// with inv = RN(1/l), may stand for the literal one (the argument is at the
// head of simd-inl.h; the cell path relies on it too): boxes with
// 2^-400 <= |l| <= 2^400 (false for NaN, infinities and 0) and coordinates
// within 2^29 boxes.  A component where n' and the literal n differ is at
// least suspect_length(|l|) long either way; in a wide box that length
// squared exceeds rc2 with a margin, so such a pair is beyond the cutoff
// both ways and Lennard-Jones pairs need no check.
inline bool fast_image_box(double box) { return box >= 0x1p-400 && box <= 0x1p400; }
inline double suspect_length(double box) { return box * (0.5 - 0x1p-21); }
inline bool wide_box(double suspect, double rc2) {
  return suspect * suspect > rc2 * (1.0 + 0x1p-20);
}

}  // namespace
}  // namespace polylj

#endif
