// A deliberately naive transcription of the interaction model and the three
// kernels' loops, for the tests only.  It shares no code with kernels/: one
// flat loop per kernel, every operation written out in its fixed order, so
// that the kernels (and every fast path behind them) can be compared with
// it bit for bit.
#ifndef POLYLJ_TESTS_REFERENCE_H
#define POLYLJ_TESTS_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace reference {

// What "the same result" means throughout the tests: equal bit patterns,
// except that any NaN matches any NaN (a NaN's payload and sign are free).
inline bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Config {
  std::vector<double> pos;  // natom x dim, column-major
  int natom = 0;
  int dim = 0;
  int m = 1;
  double l = 10.0;
  double rc = 2.5;
  double &at(int atom, int k) { return pos[std::size_t(k) * natom + atom]; }
};

// natom atoms at the origin, for the caller to place.
inline Config make_config(int natom, int dim, int m, double l, double rc) {
  Config c;
  c.natom = natom;
  c.dim = dim;
  c.m = m;
  c.l = l;
  c.rc = rc;
  c.pos.assign(natom > 0 && dim > 0 ? std::size_t(natom) * std::size_t(dim) : 0, 0.0);
  return c;
}

// Pair geometry: rij[k] = image(pos(q,k) - pos(p,k)), d2 summed left to right.
inline double geometry(const Config &c, int p, int q, std::vector<double> &rij) {
  const std::int64_t n = c.natom;
  double d2 = 0.0;
  for (int k = 0; k < c.dim; ++k) {
    double d = c.pos[k * n + q] - c.pos[k * n + p];
    double quotient = d / c.l;
    double image = std::round(quotient);
    double shift = c.l * image;
    d = d - shift;
    rij[k] = d;
  }
  for (int k = 0; k < c.dim; ++k) {
    double sq = rij[k] * rij[k];
    d2 = d2 + sq;
  }
  return d2;
}

// The Lennard-Jones shift: -4*(1/r12 - 1/r6), r6 = (rc*(rc*rc))^2.
inline double shift_at(double rc) {
  double r6 = (rc * (rc * rc)) * (rc * (rc * rc));
  double r12 = r6 * r6;
  return -4.0 * (1.0 / r12 - 1.0 / r6);
}

struct Result {
  double penergy = 0.0;
  std::vector<double> forces;
};

// Pairs (i, j), i < j, lexicographic; i is the first atom.  With forces,
// each counted pair adds rij*w to atom i and subtracts it from atom j.
inline Result total(const Config &c, bool with_forces) {
  Result out;
  const int n = c.natom > 0 ? c.natom : 0;
  const int dim = c.dim > 0 ? c.dim : 0;
  out.forces.assign(std::size_t(n) * dim, 0.0);
  if (c.m == 0 && n >= 2) {
    out.penergy = std::numeric_limits<double>::quiet_NaN();
    for (double &f : out.forces) f = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  double rc2 = c.rc * c.rc;
  double ljshift = shift_at(c.rc);
  std::vector<double> rij(dim > 0 ? dim : 1);
  double pe = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      double d2 = geometry(c, i, j, rij);
      double w;
      if (j == i + 1 && (i + 1) % c.m != 0) {
        double r = std::sqrt(d2);
        pe = 1500.0 * ((r - 1.0) * (r - 1.0)) + pe;
        w = 3000.0 * (1.0 - 1.0 / r);
      } else if (d2 > rc2) {
        continue;
      } else {
        double u = 1.0 / d2;
        double s = u * (u * u);
        pe = (pe + 4.0 * (s * s - s)) + ljshift;
        w = u * (24.0 * s - 48.0 * (s * s));
      }
      if (!with_forces) continue;
      for (int k = 0; k < dim; ++k) {
        double f = rij[k] * w;
        out.forces[std::size_t(k) * n + i] = out.forces[std::size_t(k) * n + i] + f;
        out.forces[std::size_t(k) * n + j] = out.forces[std::size_t(k) * n + j] - f;
      }
    }
  }
  out.penergy = pe;
  return out;
}

// The chosen atom (counted from 0) with every other, partners ascending.
inline double single(const Config &c, int moveatom) {
  const int n = c.natom > 0 ? c.natom : 0;
  if (moveatom < 0 || moveatom >= n || (c.m == 0 && n >= 2))
    return std::numeric_limits<double>::quiet_NaN();
  double rc2 = c.rc * c.rc;
  double ljshift = shift_at(c.rc);
  std::vector<double> rij(c.dim > 0 ? c.dim : 1);
  double pe = 0.0;
  for (int j = 0; j < n; ++j) {
    if (j == moveatom) continue;
    double d2 = geometry(c, moveatom, j, rij);
    int upper = j > moveatom ? j : moveatom;
    if ((j - moveatom == 1 || moveatom - j == 1) && upper % c.m != 0) {
      double r = std::sqrt(d2);
      pe = 1500.0 * ((r - 1.0) * (r - 1.0)) + pe;
    } else if (d2 > rc2) {
      continue;
    } else {
      double u = 1.0 / d2;
      double s = u * (u * u);
      pe = (pe + 4.0 * (s * s - s)) + ljshift;
    }
  }
  return pe;
}

}  // namespace reference

#endif
