// The configurations the implementations are compared on with the literal
// reference: random melts, inputs that sit exactly on the decisions the fast
// paths take (half-box displacements, the cutoff), non-finite and extreme
// arguments.  Each generator hands every configuration to check(c, what) in
// turn; the native tests check them all, the emulated ones a sample.
#ifndef POLYLJ_TESTS_CASES_H
#define POLYLJ_TESTS_CASES_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "melt.h"
#include "reference.h"

namespace cases {

using reference::Config;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

inline std::string label(const Config &c, const char *extra = "") {
  char text[200];
  std::snprintf(text, sizeof text, "natom=%d dim=%d m=%d l=%.17g rc=%.17g %s", c.natom, c.dim,
                c.m, c.l, c.rc, extra);
  return text;
}

template <class Check> void random_melts(Check &&check) {
  struct Case {
    int natom, dim, m;
    double density, rc;
    int shift_boxes;
  };
  const Case cases[] = {
      {2, 3, 10, 0.85, 2.5, 0},
      {3, 3, 2, 0.85, 2.5, 0},
      {5, 3, 10, 0.85, 2.5, 1},
      {13, 3, 4, 0.85, 2.5, 0},
      {31, 3, 10, 0.85, 2.5, 3},
      {97, 3, 10, 0.85, 2.5, 0},
      {203, 3, 10, 0.85, 2.5, 2},
      {517, 3, 10, 0.85, 2.5, 0},
      {517, 3, 10, 0.85, 2.5, 1000},
      {101, 3, 10, 0.3, 2.5, 0},
      {61, 3, 10, 2.0, 1.2, 0},
      {45, 3, 10, 0.85, 6.0, 0},
      {73, 1, 5, 0.85, 2.5, 1},
      {211, 1, 10, 0.85, 2.5, 0},
      {73, 2, 5, 0.85, 2.5, 1},
      {150, 2, 10, 0.85, 2.5, 0},
      {73, 4, 5, 0.85, 2.5, 1},
      {150, 4, 10, 0.85, 1.5, 0},
      {57, 5, 3, 0.85, 1.5, 0},
      {43, 7, 1, 0.85, 1.2, 0},
      // Several blocks of the single-atom kernel's exact pass on either
      // side of the chosen atom (rc/l too large for its filter).
      {2500, 3, 10, 0.85, 6.1, 1},
  };
  std::uint64_t seed = 1;
  for (const Case &cs : cases) {
    const Config c =
        melt::chains(cs.natom, cs.dim, cs.m, cs.density, cs.rc, seed++, cs.shift_boxes);
    check(c, label(c));
  }
}

// Coordinates at whole and half multiples of l, a few ulps either way, so
// that many quotients rij/l sit on or next to a half-integer, with cutoffs at
// and around l/2 where such a pair is decided by the last bit.
// far_boxes > 0 moves every odd atom that many boxes away, so that the
// pairs of a chosen atom near the box reach partners beyond the fast image's
// range.
inline Config half_box(double l, double rc, int dim, int m, std::uint64_t seed,
                       double far_boxes = 0) {
  Config c = reference::make_config(37, dim, m, l, rc);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> whole(-3, 3), half(0, 1), ulps(-3, 3);
  for (std::size_t e = 0; e < c.pos.size(); ++e) {
    double &x = c.pos[e];
    x = whole(rng) * l + half(rng) * (0.5 * l) + (e % 2 == 1 ? far_boxes * l : 0.0);
    for (int u = ulps(rng); u != 0; u += u > 0 ? -1 : 1)
      x = std::nextafter(x, u > 0 ? kInf : -kInf);
  }
  return c;
}

template <class Check> void half_box_displacements(Check &&check) {
  for (double l : {10.0, 0.3, 7.1, 3.0}) {
    const double half = 0.5 * l;
    const double cutoffs[] = {half,
                              std::nextafter(half, 0.0),
                              std::nextafter(half, kInf),
                              half * 0.999,
                              half * std::sqrt(2.0),
                              half * std::sqrt(3.0),
                              0.25 * l,
                              0.15 * l};
    std::uint64_t seed = 100;
    for (double rc : cutoffs) {
      for (int dim : {1, 3}) {
        for (int m : {1, 4}) {
          const Config c = half_box(l, rc, dim, m, seed++);
          check(c, label(c));
          Config neg = c;  // a negative edge images the same way
          neg.l = -l;
          check(neg, label(neg));
          for (double far : {0x1p40, -0x1p36}) {
            const Config f = half_box(l, rc, dim, m, seed++, far);
            check(f, label(f, "far partners"));
          }
        }
      }
    }
  }
  // Single displacements exactly at half-integer multiples of l: 5 -> -5,
  // -5 -> 5, 12.5 -> 2.5, -17.5 -> 2.5, and one ulp either side.
  for (double d : {5.0, -5.0, 12.5, -17.5, 15.0, -25.0}) {
    for (double shifted : {std::nextafter(d, -kInf), d, std::nextafter(d, kInf)}) {
      Config c = reference::make_config(11, 1, 1, 10.0, 5.0);
      for (int a = 1; a < 11; a += 2) c.pos[a] = shifted;
      check(c, label(c, "half-box pairs"));
    }
  }
}

// Displacements d near (k + 1/2) l for which the fast image's integer,
// nearest-even(RN(d * RN(1/l))), is not the literal round(RN(d/l)), and the
// two images differ in length; the cutoff lies between them (at either one
// the shifted term would add exactly 0), so taking the wrong integer changes
// the energy.  Every path must still give the literal result, above all
// calcsingleenergy, whose chosen atom is near the box.  At 2^40 boxes the
// coordinates are beyond the fast image's reach; at just under 2^29 boxes
// they are inside it, where the products disagree only within about 2^-23
// of a half-integer and only the suspect test (with its margin) can tell.
// planted_at receives, for each number of boxes, how many such partners
// were found.
template <class Check>
void fast_image_disagreements(Check &&check, std::vector<std::pair<double, int>> &planted_at) {
  // calcsingleenergy_'s range guard holds below 2^29 boxes and fails from
  // there on: 2^29 - 1 and 2^29 + 1 take either side, and 2^33 + 1 is about
  // where a guard set too far out would let the wrong integer through.
  for (double boxes : {0x1p40, 0x1p33 + 1, 0x1p29 + 1, 0x1p29 - 1}) {
    int planted = 0;  // over all l: 1/0.3 rounds so well that 0.3 has none within reach
    for (double l : {7.1, 0.3, 0.7, 10.0 / 3.0, 10.56}) {
      for (int back = 0, here = 0; back < 4000 && here < 4; ++back) {
        double x = (boxes - back + 0.5) * l;
        for (int u = 0; u < 4; ++u) x = std::nextafter(x, -kInf);
        for (int step = 0; step < 8 && here < 4; ++step, x = std::nextafter(x, kInf)) {
          const double n_literal = std::round(x / l);
          const double n_fast = std::nearbyint(x * (1.0 / l));
          const double r_literal = x - l * n_literal;
          const double r_fast = x - l * n_fast;
          if (n_fast == n_literal || std::fabs(r_literal) == std::fabs(r_fast)) continue;
          ++planted;
          ++here;
          Config c = reference::make_config(7, 1, 1, l,
                                            0.5 * (std::fabs(r_literal) + std::fabs(r_fast)));
          const std::string where = boxes > 0x1p29 ? "beyond reach" : "within reach";
          // Atom 0 pairs with 1 and 3 across the boxes, either way round.
          c.pos = {0.0, x, 0.3 * l, -x, 0.55 * l, x + 0.2 * l, 0.8 * l};
          check(c, label(c, (where + ", far partners").c_str()));
          // Only atom 3 far: as the chosen atom, all its partners are near.
          c.pos = {0.0, 0.3 * l, 0.1 * l, x, 0.55 * l, 0.42 * l, 0.8 * l};
          check(c, label(c, (where + ", one far atom").c_str()));
          // The far atom as the neighbour of atom 1, unbonded and bonded.
          c.pos = {0.3 * l, 0.0, x, 0.55 * l, 0.8 * l, 0.1 * l, 0.42 * l};
          for (int m : {1, 7}) {
            c.m = m;
            check(c, label(c, (where + ", far neighbour").c_str()));
          }
        }
      }
    }
    planted_at.emplace_back(boxes, planted);
  }
}

// Pairs planted at d2 = rc2 and a few ulps or filter steps either side, near
// the box faces and far outside the box.
inline Config planted(double l, double rc, int dim, std::uint64_t seed, int far_boxes) {
  Config c = reference::make_config(2 * 23, dim, 1, l, rc);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> boxes(-far_boxes, far_boxes), pick(0, 3);
  std::normal_distribution<double> gauss;
  const double stretch[] = {0.0,   0x1p-52, -0x1p-52, 0x1p-50, -0x1p-50, -1e-6,
                            -2e-5, -5e-5,   -1e-4,    1e-5,    2e-5,     0.0};
  std::vector<double> dir(dim);
  for (int p = 0; p < c.natom / 2; ++p) {
    const int a = 2 * p;
    for (int k = 0; k < dim; ++k) {
      const double faces[] = {0.0, std::nextafter(l, 0.0), -0.5 * l, unit(rng) * l};
      c.at(a, k) = faces[pick(rng)] + boxes(rng) * l;
    }
    double norm2 = 0.0;
    const bool axis = p % 3 == 0;
    for (int k = 0; k < dim; ++k) {
      dir[k] = axis ? (k == p % dim ? 1.0 : 0.0) : gauss(rng);
      norm2 += dir[k] * dir[k];
    }
    const double length = rc * (1.0 + stretch[p % 12]) / std::sqrt(norm2);
    for (int k = 0; k < dim; ++k) c.at(a + 1, k) = c.at(a, k) + dir[k] * length;
  }
  return c;
}

template <class Check> void pairs_at_the_cutoff(Check &&check) {
  std::uint64_t seed = 500;
  for (double l : {10.0, 7.1, 3.0, 0.3}) {
    for (double rc : {2.5, 1.0, 0.3 * l, 0.5 * l}) {
      for (int dim : {1, 2, 3, 4}) {
        for (int far : {0, 1000}) {
          const Config c = planted(l, rc, dim, seed++, far);
          check(c, label(c, far ? "far" : "near"));
        }
      }
    }
  }
}

inline Config base_melt(int dim = 3) { return melt::chains(41, dim, 10, 0.85, 2.5, 77, 1); }

template <class Check> void extreme_arguments(Check &&check) {
  struct Case {
    const char *what;
    void (*change)(Config &);
  };
  const Case cases[] = {
      {"NaN coordinate", [](Config &c) { c.at(17, 1) = kNaN; }},
      {"NaN first atom", [](Config &c) { c.at(0, 0) = kNaN; }},
      {"infinite coordinate", [](Config &c) { c.at(23, 2) = kInf; }},
      {"minus infinite coordinate", [](Config &c) { c.at(40, 0) = -kInf; }},
      {"coincident unbonded atoms",
       [](Config &c) {
         for (int k = 0; k < 3; ++k) c.at(30, k) = c.at(5, k);
       }},
      {"coincident bonded atoms",
       [](Config &c) {
         for (int k = 0; k < 3; ++k) c.at(12, k) = c.at(11, k);
       }},
      {"signed zeros",
       [](Config &c) {
         c.at(3, 0) = 0.0;
         c.at(9, 0) = -0.0;
         c.at(3, 1) = -0.0;
         c.at(9, 1) = 0.0;
       }},
      {"l = 0", [](Config &c) { c.l = 0.0; }},
      {"l = inf", [](Config &c) { c.l = kInf; }},
      {"l = -inf", [](Config &c) { c.l = -kInf; }},
      {"l negative", [](Config &c) { c.l = -c.l; }},
      {"l = NaN", [](Config &c) { c.l = kNaN; }},
      {"l = 1e-300", [](Config &c) { c.l = 1e-300; }},
      {"l = 1e300", [](Config &c) { c.l = 1e300; }},
      {"l = 1.5e308", [](Config &c) { c.l = 1.5e308; }},
      {"l = 2^-400", [](Config &c) { c.l = 0x1p-400; }},
      {"l = 2^400", [](Config &c) { c.l = 0x1p400; }},
      {"rc = 0", [](Config &c) { c.rc = 0.0; }},
      {"rc negative", [](Config &c) { c.rc = -2.5; }},
      {"rc = NaN", [](Config &c) { c.rc = kNaN; }},
      {"rc = inf", [](Config &c) { c.rc = kInf; }},
      {"rc = 1e-300", [](Config &c) { c.rc = 1e-300; }},
      {"rc = 1e300", [](Config &c) { c.rc = 1e300; }},
      {"rc = l", [](Config &c) { c.rc = c.l; }},
      {"m = 1", [](Config &c) { c.m = 1; }},
      {"m negative", [](Config &c) { c.m = -3; }},
      {"m = natom", [](Config &c) { c.m = c.natom; }},
      {"m > natom", [](Config &c) { c.m = c.natom + 5; }},
      {"one atom 1e3 boxes out", [](Config &c) { c.at(20, 0) += 1e3 * c.l; }},
      {"one atom 1e9 boxes out", [](Config &c) { c.at(20, 1) += 1e9 * c.l; }},
      {"first atom 1e9 boxes out", [](Config &c) { c.at(0, 2) -= 1e9 * c.l; }},
      {"all atoms 2^28 boxes out",
       [](Config &c) {
         for (double &x : c.pos) x += 0x1p28 * c.l;
       }},
      {"one atom at 1e15", [](Config &c) { c.at(33, 0) = 1e15; }},
      {"one atom at 1e300", [](Config &c) { c.at(33, 0) = 1e300; }},
      {"atoms at +-1.7e308",
       [](Config &c) {
         c.at(7, 0) = 1.7e308;
         c.at(8, 0) = -1.7e308;
       }},
  };
  for (const Case &cs : cases) {
    Config c = base_melt();
    cs.change(c);
    check(c, label(c, cs.what));
  }
  for (int dim : {0, -1, 1, 2, 4}) {
    Config c = base_melt(dim > 0 ? dim : 1);
    if (dim <= 0) {
      c.dim = dim;
      c.pos.clear();
    }
    check(c, label(c, "dim"));
  }
  for (int natom : {0, 1, 2}) {
    Config c = base_melt();
    c.natom = natom;
    c.pos.resize(std::size_t(natom) * 3);
    check(c, label(c, "few atoms"));
  }
}

// calcsingleenergy_'s exact pass marks the counted partners lane by lane in
// words of 64: partners at d2 = rc2 and at the neighbouring values of d2,
// in every lane of a group, on both sides of word boundaries and in the
// short group at the end, among partners beyond the cutoff.  The chosen
// atom is the first (partners after it) or, mirrored, the last.
// *planted receives the number of partners within or at about the cutoff.
inline Config single_exact_rows(int dim, int *planted_out) {
  const double l = 10.0, rc = 4.3;  // rc/l too large for the single-atom filter
  const int natom = 2 + 3 * 64 + 7;
  Config c = reference::make_config(natom, dim, 1, l, rc);
  for (int k = 0; k < dim; ++k) c.at(1, k) = 4.5;  // the neighbour, beyond the cutoff
  int planted = 0;
  for (int j = 2; j < natom; ++j) {
    const int e = j - 2;  // the partner's place in its block
    const bool near = e % 64 < 8 || e % 64 >= 60 || j + 5 >= natom;
    if (!near) {
      for (int k = 0; k < dim; ++k) c.at(j, k) = 5.0 - 0.01 * k - 0.001 * (j % 7);
      continue;
    }
    // Every third: rc itself and rc a few ulps either way, so that
    // d2 = RN(r*r) lands on rc2 and on the values next to it, above and
    // below (such a pair adds next to nothing).  The others add plenty.
    double r = 1.1 + 0.01 * (j % 13);
    if (planted++ % 3 == 0) {
      r = rc;
      const int ulps = (planted / 3) % 5 - 2;
      for (int u = 0; u < std::abs(ulps); ++u) r = std::nextafter(r, ulps > 0 ? kInf : 0.0);
    }
    c.at(j, j % dim) = (j % 2 == 0 ? r : -r);
  }
  *planted_out = planted;
  return c;
}

// c with its atoms in reverse order.
inline Config mirrored(const Config &c) {
  Config m = c;
  const std::size_t n = std::size_t(c.natom);
  for (std::size_t a = 0; a < n; ++a) {
    for (int k = 0; k < c.dim; ++k) m.pos[k * n + (n - 1 - a)] = c.pos[k * n + a];
  }
  return m;
}

// The worst cases of the fixed-point conversion: a pair exactly at the
// cutoff across the periodic boundary, its coordinates a thousandth of a
// filter step off the grid either way and on either side of zero, where
// truncation (or floor) moves the two ends apart by almost two steps.
template <class Check> void step_edges(Check &&check) {
  const double l = 10.0, step = l / 65536;
  for (double fp : {0.001, 0.999}) {
    for (double fq : {0.001, 0.999}) {
      for (int kp : {-3, 0, 2}) {
        for (int kq : {-1, 0, 1}) {
          for (int dim : {1, 3}) {
            Config c = reference::make_config(8, dim, 1, l, 0.0);  // rc set below
            c.at(0, 0) = (1000 + fp + kp * 65536.0) * step;
            c.at(2, 0) = (1000 + 9830 + fq + kq * 65536.0) * step;
            for (int a : {1, 3, 4, 5, 6, 7}) c.at(a, 0) = (25000.0 + 6000.0 * a) * step;
            std::vector<double> rij(static_cast<std::size_t>(dim));
            const double d2 = reference::geometry(c, 0, 2, rij);
            c.rc = std::sqrt(d2);
            while (c.rc * c.rc < d2) c.rc = std::nextafter(c.rc, kInf);
            check(c, label(c, "step edges"));
          }
        }
      }
    }
  }
}

// A partner far out (on either side of the single-atom filter's range
// guard) or not finite, also when it lies within the cutoff of the chosen
// atom in the periodic image.
template <class Check> void far_and_non_finite_partners(Check &&check) {
  struct Case {
    const char *what;
    double shift;  // added to atom 7's first coordinate
  };
  const Case cases[] = {{"2^14 boxes", 0x1p14}, {"2^20 boxes", 0x1p20},
                        {"2^27 boxes", 0x1p27}, {"-2^29 - 1 boxes", -0x1p29 - 1},
                        {"2^40 boxes", 0x1p40}, {"NaN", kNaN},
                        {"inf", kInf}};
  for (const Case &cs : cases) {
    Config c = melt::chains(61, 3, 5, 0.85, 2.5, 1400, 0);
    c.rc = 0.15 * c.l;
    for (int k = 0; k < 3; ++k) c.at(7, k) = c.at(20, k) + (k == 0 ? 0.3 * c.rc : 0.0);
    c.at(7, 0) += std::isfinite(cs.shift) ? cs.shift * c.l : cs.shift;
    check(c, label(c, cs.what));
  }
  Config c = melt::chains(2003, 3, 10, 0.85, 2.5, 1401, 2);
  check(c, label(c, "melt the single-atom filter takes"));
}

}  // namespace cases

#endif
