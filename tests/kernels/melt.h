// Test and benchmark configurations: melts of random-walk chains.
#ifndef POLYLJ_TESTS_MELT_H
#define POLYLJ_TESTS_MELT_H

#include <cmath>
#include <cstdint>
#include <random>

#include "reference.h"

namespace melt {

// natom atoms in chains of m, in a periodic box of the given number
// density.  Each chain starts at a random point of the box and walks on with
// steps of length 1 in random directions, without wrapping back into the
// box, as unwrapped coordinates of a simulation do.  `shift_boxes` moves each
// chain by a random whole number of boxes in [-shift_boxes, shift_boxes]
// along every axis.
inline reference::Config chains(int natom, int dim, int m, double density, double rc,
                                std::uint64_t seed, int shift_boxes = 0) {
  reference::Config c =
      reference::make_config(natom, dim, m, std::pow(natom / density, 1.0 / dim), rc);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> in_box(0.0, c.l);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> boxes(-shift_boxes, shift_boxes);
  std::vector<double> step(dim);
  for (int a = 0; a < natom; ++a) {
    if (a % m == 0) {
      for (int k = 0; k < dim; ++k) c.at(a, k) = in_box(rng) + boxes(rng) * c.l;
      continue;
    }
    double norm2 = 0.0;
    for (int k = 0; k < dim; ++k) {
      step[k] = gauss(rng);
      norm2 += step[k] * step[k];
    }
    const double scale = 1.0 / std::sqrt(norm2);
    for (int k = 0; k < dim; ++k) c.at(a, k) = c.at(a - 1, k) + step[k] * scale;
  }
  return c;
}

}  // namespace melt

// Three-dimensional melts described by a record, with a choice of where the
// atoms lie: unwrapped walks, wrapped into the box, or each atom moved by
// its own whole number of boxes (up to 10^5).  Step lengths 0.9 .. 1.1.
namespace testing_melt {

using reference::Config;

enum class Placement { kUnwrapped, kWrapped, kFarOut };

struct Melt {
  const char *name;
  int natom;
  int m;
  double density;
  double rc;
  Placement placement;
  std::uint64_t seed;
};

inline Config melt(const Melt &p) {
  Config c = reference::make_config(p.natom, 3, p.m, std::cbrt(p.natom / p.density), p.rc);
  std::mt19937_64 rng(p.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int chain = p.m < 0 ? -p.m : p.m;
  double at[3] = {0, 0, 0};
  for (int a = 0; a < p.natom; ++a) {
    if (a % chain == 0) {
      for (double &x : at) x = c.l * unit(rng);
    } else {
      double step[3], len2 = 0;
      for (double &x : step) {
        x = normal(rng);
        len2 += x * x;
      }
      const double len = (0.9 + 0.2 * unit(rng)) / std::sqrt(len2);
      for (int k = 0; k < 3; ++k) at[k] += step[k] * len;
    }
    for (int k = 0; k < 3; ++k) {
      double x = at[k];
      if (p.placement == Placement::kWrapped) x -= c.l * std::floor(x / c.l);
      if (p.placement == Placement::kFarOut) x += c.l * std::floor(2e5 * unit(rng) - 1e5);
      c.at(a, k) = x;
    }
  }
  return c;
}

}  // namespace testing_melt

#endif
