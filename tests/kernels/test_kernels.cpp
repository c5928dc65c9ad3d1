// The three kernel entry points against the literal reference (bit for bit),
// against hand-computed values, against the identities that tie them
// together, and the allocation-failure report.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "polylj.h"
#include "reference.h"
#include "support.h"

namespace {

using reference::Config;
using Rows = std::vector<std::vector<double>>;  // one row per atom

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Prefilled into every output, so that an output the kernel fails to write,
// or writes past its end, shows up.
const double kSentinel = -7.25e77;
const std::size_t kGuard = 4;

std::size_t elements(const Config &c) {
  return c.natom > 0 && c.dim > 0 ? std::size_t(c.natom) * std::size_t(c.dim) : 0;
}

// --- the entry points, called as a foreign caller calls them ---------------

double kernel_energy(const Config &c) {
  double e = kSentinel;
  calcenergy_(c.pos.data(), &c.m, &c.l, &c.rc, &e, &c.dim, &c.natom);
  return e;
}

double kernel_single(const Config &c, int moveatom) {
  double e = kSentinel;
  calcsingleenergy_(c.pos.data(), &c.m, &moveatom, &c.l, &c.rc, &e, &c.dim, &c.natom);
  return e;
}

struct EnergyForces {
  double penergy;
  std::vector<double> forces;  // natom x dim, column-major
};

// forces starts as garbage, with guard elements past natom*dim that must
// survive the call.
EnergyForces kernel_energy_forces(const Config &c) {
  const std::size_t n = elements(c);
  std::vector<double> buffer(n + kGuard, kSentinel);
  double e = kSentinel;
  calcenergyforces_(c.pos.data(), &c.m, &c.l, &c.rc, &e, buffer.data(), &c.dim, &c.natom);
  for (std::size_t g = n; g < buffer.size(); ++g)
    EXPECT_SAME_BITS(buffer[g], kSentinel) << "written past natom*dim at " << g;
  buffer.resize(n);
  return {e, buffer};
}

// The single energy of every atom in turn.
std::vector<double> every_single(const Config &c, double (*single)(const Config &, int)) {
  std::vector<double> out;
  for (int a = 0; a < c.natom; ++a) out.push_back(single(c, a));
  return out;
}

double force(const EnergyForces &ef, const Config &c, int a, int k) {
  return ef.forces[std::size_t(k) * std::size_t(c.natom) + std::size_t(a)];
}

// --- configurations ----------------------------------------------------------

Config config(int dim, int m, double l, double rc, const Rows &atoms) {
  Config c = reference::make_config(int(atoms.size()), dim, m, l, rc);
  for (int a = 0; a < c.natom; ++a)
    for (int k = 0; k < dim; ++k) c.at(a, k) = atoms[std::size_t(a)][std::size_t(k)];
  return c;
}

std::vector<double> column_major(const Rows &atoms) {
  std::vector<double> out;
  const std::size_t dim = atoms.empty() ? 0 : atoms[0].size();
  for (std::size_t k = 0; k < dim; ++k)
    for (const auto &atom : atoms) out.push_back(atom[k]);
  return out;
}

// Deterministic and the same on every platform (no <random> distributions).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (double(next() >> 11) * 0x1p-53);
  }

 private:
  std::uint64_t state_;
};

// Random-walk chains of |m| atoms with unwrapped coordinates: each chain
// starts anywhere in five box lengths per axis, each step is about one bond
// long.  A lattice walk starts on integers and steps by exactly 1 along an
// axis, so displacements of exactly half a box and pairs exactly at rc
// occur.  min_sep and rc_band reject steps that bring the new atom closer
// than min_sep to any atom, or (unbonded) within rc_band of the cutoff.
struct Walk {
  int natom, dim, m;
  double l, rc;
  bool lattice = false;
  double min_sep = 0.0;
  double rc_band = 0.0;
};

Config random_chains(const Walk &w, std::uint64_t seed) {
  Rng rng(seed);
  Config c = config(w.dim, w.m, w.l, w.rc,
                    Rows(std::size_t(w.natom), std::vector<double>(std::size_t(w.dim))));
  const int chain = w.m == 0 ? w.natom : std::abs(w.m);
  std::vector<double> rij(std::size_t(w.dim > 0 ? w.dim : 1));
  for (int a = 0; a < w.natom; ++a) {
    const bool first = a % chain == 0;
    for (int attempt = 0;; ++attempt) {
      if (attempt == 10000) throw std::runtime_error("random_chains: cannot place an atom");
      if (first) {
        for (int k = 0; k < w.dim; ++k) {
          const double x = rng.uniform(-2 * w.l, 3 * w.l);
          c.at(a, k) = w.lattice ? std::floor(x) : x;
        }
      } else if (w.lattice) {
        const int axis = int(rng.next() % std::uint64_t(w.dim));
        for (int k = 0; k < w.dim; ++k) c.at(a, k) = c.at(a - 1, k);
        c.at(a, axis) += rng.next() % 2 ? 1.0 : -1.0;
      } else {
        std::vector<double> step(std::size_t(w.dim));
        double norm2 = 0;
        do {
          norm2 = 0;
          for (double &s : step) {
            s = rng.uniform(-1, 1);
            norm2 += s * s;
          }
        } while (norm2 < 0.01 || norm2 > 1);
        const double scale = rng.uniform(0.9, 1.1) / std::sqrt(norm2);
        for (int k = 0; k < w.dim; ++k)
          c.at(a, k) = c.at(a - 1, k) + step[std::size_t(k)] * scale;
      }
      bool ok = true;
      for (int b = 0; b < a && ok; ++b) {
        const double d = std::sqrt(reference::geometry(c, b, a, rij));
        const bool bonded = b == a - 1 && !first;
        ok = d >= w.min_sep && (bonded || std::fabs(d - std::fabs(w.rc)) >= w.rc_band);
      }
      if (ok) break;
    }
  }
  return c;
}

// --- randomised configurations against the reference ------------------------

struct RandomCase {
  const char *name;
  Walk walk;
  std::uint64_t seed;
};

class RandomChains : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomChains, MatchReferenceBitForBit) {
  const Config c = random_chains(GetParam().walk, GetParam().seed);
  const reference::Result want = reference::total(c, true);

  const double e = kernel_energy(c);
  EXPECT_SAME_BITS(e, want.penergy);
  const EnergyForces ef = kernel_energy_forces(c);
  EXPECT_SAME_BITS(ef.penergy, e);
  EXPECT_SAME_BITS(ef.forces, want.forces);

  const std::vector<double> singles = every_single(c, kernel_single);
  const std::vector<double> want_singles = every_single(c, reference::single);
  EXPECT_SAME_BITS(singles, want_singles);
}

INSTANTIATE_TEST_SUITE_P(
    , RandomChains,
    ::testing::Values(
        RandomCase{"Dense3D", {300, 3, 10, 8.0, 2.5}, 1},
        RandomCase{"ShortLastChain", {257, 3, 7, 6.5, 3.0}, 2},
        RandomCase{"OneDimension", {200, 1, 4, 37.0, 2.5}, 3},
        RandomCase{"TwoDimensions", {220, 2, 5, 15.0, 2.0}, 4},
        RandomCase{"FourDimensions", {180, 4, 6, 5.0, 2.5}, 5},
        RandomCase{"NoBonds", {150, 3, 1, 6.0, 2.5}, 6},
        RandomCase{"NegativeChainLengthAndCutoff", {150, 3, -8, 7.0, -2.5}, 7},
        RandomCase{"ChainLongerThanSystem", {120, 2, 500, 9.0, 1.12}, 8},
        RandomCase{"CutoffBeyondHalfBox", {100, 3, 100, 4.0, 2.5}, 9},
        RandomCase{"LatticeHalvesAndCutoffTies", {150, 3, 10, 10.0, 2.0, true, 0.5}, 10},
        RandomCase{"LatticePlane", {80, 2, 8, 20.0, 2.0, true, 0.5}, 11},
        // Half a box (2) is within the cutoff: the image's sign shows in forces.
        RandomCase{"LatticeHalfBoxWithinCutoff", {30, 3, 5, 4.0, 2.5, true, 0.5}, 12}),
    [](const ::testing::TestParamInfo<RandomCase> &p) { return p.param.name; });

// --- edge cases: the reference and exact values ------------------------------

struct EdgeCase {
  std::string name;
  Config c;
  std::optional<double> energy;
  std::optional<Rows> forces;
  std::optional<std::vector<double>> singles;  // for moveatom = 0 .. natom-1
};

Rows all(int natom, int dim, double v) {
  return Rows(std::size_t(natom), std::vector<double>(std::size_t(dim), v));
}

// Two atoms, at the origin and x along the first axis.
Config pair_on_axis(int dim, int m, double l, double rc, double x) {
  Rows atoms = all(2, dim, 0.0);
  atoms[1][0] = x;
  return config(dim, m, l, rc, atoms);
}

Config line(int m, double l, double rc, const std::vector<double> &xs) {
  Rows atoms;
  for (double x : xs) atoms.push_back({x});
  return config(1, m, l, rc, atoms);
}

// At 0, 1 and 2 with m = 2: pair (1,2) a bond at rest, (1,3) exactly at the
// cutoff, (2,3) across the chain boundary at distance 1.
Config three_atoms(double l, double rc) { return line(2, l, rc, {0, 1, 2}); }

// Seven atoms 2 apart with rc = 2: every consecutive pair is either a bond
// (energy 1500, force 3000 towards the partner) or a Lennard-Jones pair at
// the cutoff (energy 0, force 0.181640625), so each atom's force tells which
// of its neighbours it is bonded to.  Other pairs lie beyond the cutoff.
Config seven_atoms(int m) { return line(m, 1000, 2, {0, 2, 4, 6, 8, 10, 12}); }

Config no_atoms(int natom) {
  Config c = config(3, 2, 10, 2.5, {});
  c.natom = natom;
  return c;
}

const double kLJ1 = 0.0615234375;  // shifted LJ at distance 1, rc = 2
const double kAtRc = 0.181640625;  // |fij| of an unbonded pair 2 apart at rc = 2
const Rows kThreeForces{{0.181640625}, {-24}, {23.818359375}};
const Rows kSevenChainsOf3{{3000},          {0},     {-3000 + kAtRc}, {3000 - kAtRc}, {0},
                           {-3000 + kAtRc}, {-kAtRc}};
const std::vector<double> kSevenSinglesChainsOf3{1500, 3000, 1500, 1500, 3000, 1500, 0};

std::vector<EdgeCase> edge_cases() {
  const Rows bond2{{3000, 0, 0}, {-3000, 0, 0}};
  Config m0_one_atom = config(2, 0, 10, 2.5, {{1, 2}});
  return {
      {"BondedPairAtDistance2", pair_on_axis(3, 2, 10, 2.5, 2), 1500, bond2, {{1500, 1500}}},
      {"BondedPairBeyondCutoff", pair_on_axis(3, 2, 10, 1.5, 2), 1500, bond2, {{1500, 1500}}},
      {"UnbondedPairAtCutoff",
       pair_on_axis(3, 1, 10, 2, 2),
       0,
       Rows{{kAtRc, 0, 0}, {-kAtRc, 0, 0}},
       {{0, 0}}},
      {"UnbondedPairJustBeyondCutoff",
       pair_on_axis(3, 1, 10, std::nextafter(2.0, 0.0), 2),
       0,
       all(2, 3, 0),
       {{0, 0}}},
      {"MinimumImage", line(1, 10, 2, {0.5, 9.5}), kLJ1, Rows{{24}, {-24}}, {{kLJ1, kLJ1}}},
      {"NegativeBoxEdgeActsAsItsMagnitude",
       line(1, -10, 2, {0.5, 9.5}),
       kLJ1,
       Rows{{24}, {-24}},
       {{kLJ1, kLJ1}}},
      {"ThreeAtoms", three_atoms(100, 2), kLJ1, kThreeForces, {{0, kLJ1, kLJ1}}},
      {"NegativeCutoffActsAsItsMagnitude",
       three_atoms(100, -2),
       kLJ1,
       kThreeForces,
       {{0, kLJ1, kLJ1}}},
      // A NaN cutoff counts every pair; only the shift, not the force, is NaN.
      {"NaNCutoff", three_atoms(100, kNaN), kNaN, kThreeForces, {{kNaN, kNaN, kNaN}}},
      // rc = 0: the shift is NaN, but no pair at a positive distance counts.
      {"ZeroCutoff",
       line(2, 100, 0, {0, 2, 5}),
       1500,
       Rows{{3000}, {-3000}, {0}},
       {{1500, 1500, 0}}},
      {"InfiniteBoxEdge", three_atoms(kInf, 2), kNaN, all(3, 1, kNaN), {{kNaN, kNaN, kNaN}}},
      {"ZeroBoxEdge", three_atoms(0, 2), kNaN, all(3, 1, kNaN), {{kNaN, kNaN, kNaN}}},
      {"NaNBoxEdge", three_atoms(kNaN, 2), kNaN, all(3, 1, kNaN), {{kNaN, kNaN, kNaN}}},
      {"NaNCoordinate", config(2, 1, 10, 2.5, {{kNaN, 0}, {1, 0}, {5, 5}, {0, 7}}), kNaN,
       all(4, 2, kNaN), std::vector<double>(4, kNaN)},
      {"SevenAtomsChainsOf3", seven_atoms(3), 6000, kSevenChainsOf3, kSevenSinglesChainsOf3},
      {"NegativeChainLength", seven_atoms(-3), 6000, kSevenChainsOf3, kSevenSinglesChainsOf3},
      {"ChainLength1", seven_atoms(1), 0, Rows{{kAtRc}, {0}, {0}, {0}, {0}, {0}, {-kAtRc}},
       std::vector<double>(7, 0)},
      {"ChainLongerThanSystem",
       seven_atoms(10),
       9000,
       Rows{{3000}, {0}, {0}, {0}, {0}, {0}, {-3000}},
       {{1500, 3000, 3000, 3000, 3000, 3000, 1500}}},
      {"CoincidentBondedAtoms",
       config(2, 2, 10, 2.5, {{1, 1}, {1, 1}}),
       1500,
       all(2, 2, kNaN),
       {{1500, 1500}}},
      {"CoincidentUnbondedAtoms",
       config(2, 1, 10, 2.5, {{1, 1}, {1, 1}}),
       kNaN,
       all(2, 2, kNaN),
       {{kNaN, kNaN}}},
      // dim 0: every pair is coincident; only the middle atom's partners
      // are all bonded.
      {"Dim0OneChain", config(0, 3, 10, 2.5, all(3, 0, 0)), kNaN, Rows{}, {{kNaN, 3000, kNaN}}},
      {"Dim0OneBond", config(0, 2, 10, 2.5, all(2, 0, 0)), 1500, Rows{}, {{1500, 1500}}},
      {"Dim0UnbondedPair",
       config(0, 2, 10, 2.5, all(3, 0, 0)),
       kNaN,
       Rows{},
       {{kNaN, kNaN, kNaN}}},
      {"NegativeDimActsAs0",
       config(-2, 3, 10, 2.5, all(3, 0, 0)),
       kNaN,
       Rows{},
       {{kNaN, 3000, kNaN}}},
      {"NoAtoms", no_atoms(0), 0, Rows{}, std::vector<double>{}},
      {"NegativeAtomCount", no_atoms(-4), 0, Rows{}, std::vector<double>{}},
      {"OneAtom", config(3, 2, 10, 2.5, {{1, 2, 3}}), 0, all(1, 3, 0), {{0}}},
      // Without a pair the chain length is never used.
      {"ChainLength0OneAtom", m0_one_atom, 0, all(1, 2, 0), {{0}}},
      // With a pair there is no bonded test: everything is NaN.
      {"ChainLength0",
       config(2, 0, 10, 2.5, {{0, 0}, {3, 0}, {9, 9}}),
       kNaN,
       all(3, 2, kNaN),
       {{kNaN, kNaN, kNaN}}},
  };
}

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCases, MatchReferenceAndExactValues) {
  const EdgeCase &t = GetParam();
  const Config &c = t.c;
  const reference::Result want = reference::total(c, true);

  const double e = kernel_energy(c);
  const EnergyForces ef = kernel_energy_forces(c);
  EXPECT_SAME_BITS(e, want.penergy);
  EXPECT_SAME_BITS(ef.penergy, want.penergy);
  EXPECT_SAME_BITS(ef.forces, want.forces);
  if (t.energy) {
    EXPECT_SAME_BITS(e, *t.energy);
  }
  if (t.forces) {
    EXPECT_SAME_BITS(ef.forces, column_major(*t.forces));
  }

  const std::vector<double> singles = every_single(c, kernel_single);
  const std::vector<double> want_singles = every_single(c, reference::single);
  EXPECT_SAME_BITS(singles, want_singles);
  if (t.singles) {
    EXPECT_SAME_BITS(singles, *t.singles);
  }

  // No chosen atom: refused with NaN, pos never read out of range.
  for (int outside : {INT_MIN, -1, c.natom > 0 ? c.natom : 0, INT_MAX})
    EXPECT_TRUE(std::isnan(kernel_single(c, outside))) << "moveatom " << outside;
}

INSTANTIATE_TEST_SUITE_P(, EdgeCases, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase> &p) {
                           return p.param.name;
                         });

// Minimum image in a box of 10, seen through a bond (which counts at any
// distance): the force's sign tells the image's sign, so rounding a half
// to even instead of away from zero shows.  Positions outside the box are
// never wrapped, only their difference.
TEST(MinimumImage, HalvesRoundAwayFromZero) {
  const struct {
    double displacement, image;
  } cases[] = {{12.5, 2.5}, {-17.5, 2.5}, {5, -5}, {-5, 5}, {25, -5}, {-25, 5}, {0.5, 0.5}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.displacement);
    const Config c = pair_on_axis(1, 2, 10, 2.5, k.displacement);
    const double r = std::fabs(k.image);
    const EnergyForces ef = kernel_energy_forces(c);
    EXPECT_SAME_BITS(ef.penergy, 1500 * ((r - 1) * (r - 1)));
    EXPECT_DOUBLE_EQ(ef.forces[0], k.image * 3000 * (1 - 1 / r));
    EXPECT_SAME_BITS(ef.forces[1], -ef.forces[0]);
    EXPECT_SAME_BITS(ef.forces, reference::total(c, true).forces);
  }
}

// --- identities ---------------------------------------------------------------

// Moderate energies, no pair within 0.05 of the cutoff, nothing closer than 0.9.
Config separated_chains() { return random_chains({32, 3, 8, 12.0, 2.5, false, 0.9, 0.05}, 21); }

Config lattice_chains() { return random_chains({150, 3, 10, 10.0, 2.0, true, 0.5}, 10); }

// Every pair is counted once in the total and once from each of its atoms;
// moving one atom changes the total by the change of its single energy.
TEST(Identities, SingleEnergiesAccountForTheTotal) {
  for (Config c : {separated_chains(), lattice_chains()}) {
    const double total = kernel_energy(c);
    double sum = 0, scale = 0;
    for (int a = 0; a < c.natom; ++a) {
      const double s = kernel_single(c, a);
      sum += s;
      scale += std::fabs(s);
    }
    EXPECT_NEAR(sum, 2 * total, 1e-12 * scale);

    const int moved = c.natom / 2;
    const double before = kernel_single(c, moved);
    for (int k = 0; k < c.dim; ++k) c.at(moved, k) += 0.3;
    EXPECT_NEAR(kernel_energy(c) - total, kernel_single(c, moved) - before,
                1e-12 * (scale + std::fabs(total)));
  }
}

TEST(Identities, ForcesSumToZero) {
  for (const Config &c : {separated_chains(), lattice_chains()}) {
    const EnergyForces ef = kernel_energy_forces(c);
    for (int k = 0; k < c.dim; ++k) {
      double sum = 0, scale = 0;
      for (int a = 0; a < c.natom; ++a) {
        sum += force(ef, c, a, k);
        scale += std::fabs(force(ef, c, a, k));
      }
      EXPECT_GT(scale, 0);
      EXPECT_NEAR(sum, 0, 1e-12 * scale) << "component " << k;
    }
  }
}

// The force is minus the gradient of the energy: a central difference of
// the total energy for every coordinate of every atom.
TEST(Identities, ForcesAreMinusTheEnergyGradient) {
  Config c = separated_chains();
  const EnergyForces ef = kernel_energy_forces(c);
  const double h = 1e-6;
  for (int a = 0; a < c.natom; ++a) {
    for (int k = 0; k < c.dim; ++k) {
      const double x = c.at(a, k);
      c.at(a, k) = x + h;
      const double up = kernel_energy(c);
      c.at(a, k) = x - h;
      const double down = kernel_energy(c);
      c.at(a, k) = x;
      const double f = force(ef, c, a, k);
      EXPECT_NEAR(-(up - down) / (2 * h), f, 1e-6 * (1 + std::fabs(f)))
          << "atom " << a << ", coordinate " << k;
    }
  }
}

// --- the allocation-failure report ---------------------------------------

struct ChildOutcome {
  int status;
  std::string out, err;
};

std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, std::size_t(n));
  close(fd);
  return text;
}

// Runs body in a forked child with its own stdout and stderr pipes.
ChildOutcome run_in_child(const std::function<void()> &body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);  // or the child would flush the parent's pending output too
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    body();
    _exit(99);
  }
  close(out[1]);
  close(err[1]);
  ChildOutcome r;
  r.err = drain(err[0]);
  r.out = drain(out[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// natom = 0 (1 for the single energy, which refuses a call without a chosen
// atom before it allocates) and dim = 2^30 ask for 8 GiB per scratch vector,
// far beyond the address-space limit; pos is never read.
TEST(AllocationFailure, ReportsOnStderrAndExitsWith1) {
  static double pos[1] = {0}, forces[1], penergy;
  static const int m = 2, dim = 1 << 30, none = 0, one = 1, first = 0;
  static const double l = 10, rc = 2.5;
  const struct {
    const char *kernel;
    void (*call)();
  } kernels[] = {
      {"calcenergy_", [] { calcenergy_(pos, &m, &l, &rc, &penergy, &dim, &none); }},
      {"calcsingleenergy_",
       [] { calcsingleenergy_(pos, &m, &first, &l, &rc, &penergy, &dim, &one); }},
      {"calcenergyforces_",
       [] { calcenergyforces_(pos, &m, &l, &rc, &penergy, forces, &dim, &none); }},
  };
  const std::string report = std::string("Operating system error: ") + std::strerror(ENOMEM) +
                             "\nMemory allocation failed\n";
  for (const auto &k : kernels) {
    SCOPED_TRACE(k.kernel);
    const ChildOutcome r = run_in_child([&] {
      const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
      setrlimit(RLIMIT_AS, &limit);
      // stdout is a pipe, so this stays buffered until the exit flushes it.
      std::fputs("flushed at exit", stdout);
      k.call();
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(r.out, "flushed at exit");
  }
}

}  // namespace
