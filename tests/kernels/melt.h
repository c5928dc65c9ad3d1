// Melts of bead-spring chains for the tests and the benchmarks: chains of
// |m| atoms as random walks of unit steps from random starts in the box.
#ifndef POLYLJ_TESTS_MELT_H
#define POLYLJ_TESTS_MELT_H

#include <cmath>
#include <cstdint>
#include <random>

#include "reference.h"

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

// Chains as random walks of unit steps (lengths 0.9 .. 1.1) from random
// starts; unwrapped coordinates unless asked otherwise.  Far out, each atom
// is moved by its own whole number of boxes, up to 10^5.
inline Config melt(const Melt &p) {
  Config c;
  c.natom = p.natom;
  c.dim = 3;
  c.m = p.m;
  c.rc = p.rc;
  c.l = std::cbrt(p.natom / p.density);
  c.pos.assign(3 * std::size_t(p.natom), 0.0);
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
      if (p.placement == Placement::kFarOut)
        x += c.l * std::floor(2e5 * unit(rng) - 1e5);
      c.at(a, k) = x;
    }
  }
  return c;
}

}  // namespace testing_melt

#endif
