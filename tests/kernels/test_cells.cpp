// The cell path against the all-pairs loops and the literal reference: the
// same bits for every configuration it accepts, and a refusal (so that the
// all-pairs path runs) on each side of every threshold.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cells.h"
#include "dispatch.h"
#include "impl.h"
#include "melt.h"
#include "polylj.h"
#include "reference.h"
#include "support.h"

namespace {

using polylj::System;
using polylj::cells::Options;
using polylj::cells::Result;
using reference::Config;
using testing_melt::melt;
using testing_melt::Melt;
using testing_melt::Placement;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using support::cell_path_forced;
using support::system_of;

struct Out {
  double penergy = 0.0;
  std::vector<double> forces;
};

Out all_pairs(const Config &c, bool with_forces) {
  support::Scratch scratch(c.dim);
  Out out;
  out.forces.assign(c.pos.size(), 0.0);
  const System s = system_of(c);
  out.penergy = with_forces ? polylj::scalar::energy_forces(s, out.forces.data(), scratch.w)
                            : polylj::scalar::energy(s, scratch.w);
  return out;
}

// Runs the cell path; false when it declines.  Outputs start as garbage, to
// show that every element is written.
bool cells(const Config &c, bool with_forces, const Options &o, Out *out) {
  out->penergy = -1.25;
  out->forces.assign(c.pos.size(), 7.5);
  const System s = system_of(c);
  const polylj::cells::Result r =
      with_forces ? polylj::cells::energy_forces(s, out->forces.data(), &out->penergy, o)
                  : polylj::cells::energy(s, &out->penergy, o);
  EXPECT_NE(r, polylj::cells::Result::kStopped);
  return r == polylj::cells::Result::kDone;
}

::testing::AssertionResult identical(const Out &want, const Out &got, bool with_forces) {
  std::string d = bits::difference("penergy", "want", got.penergy, want.penergy);
  if (d.empty() && with_forces) d = bits::difference("forces", "want", got.forces, want.forces);
  return support::report(d);
}

// Whether the cell path's vector part runs here by default.
bool have_vector() { return polylj::best_cells() != nullptr; }

// Every version of the cell path this CPU runs: the plain one (simd false)
// and each vector part the dispatch hands out.
struct Version {
  std::string name;
  bool simd;
  const polylj::cells::VectorCells *vector;
};

std::vector<Version> versions() {
  std::vector<Version> all{{"plain", false, nullptr}};
  const std::pair<polylj::Target, const char *> targets[] = {
      {polylj::Target::kAvx2, "avx2"}, {polylj::Target::kAvx512, "avx512"}};
  for (const auto &t : targets) {
    const polylj::cells::VectorCells *v = polylj::cells_for(t.first);
    if (v == nullptr) continue;
    bool seen = false;
    for (const Version &w : all) seen = seen || w.vector == v;
    if (!seen) all.push_back({t.second, true, v});
  }
  return all;
}

// Checks every version of the cell path against the all-pairs loops, and
// against the reference when it is small enough.
void expect_exact(const Config &c, const Options &o = cell_path_forced()) {
  for (bool with_forces : {true, false}) {
    const Out want = all_pairs(c, with_forces);
    if (c.natom <= 3000) {
      const reference::Result r = reference::total(c, with_forces);
      Out ref{r.penergy, r.forces};
      ASSERT_TRUE(identical(ref, want, with_forces)) << "all-pairs loops against the reference";
    }
    for (const Version &v : versions()) {
      Options oo = o;
      oo.simd = v.simd;
      oo.version = v.vector;
      Out got;
      ASSERT_TRUE(cells(c, with_forces, oo, &got))
          << "the cell path declined (" << v.name << ")";
      EXPECT_TRUE(identical(want, got, with_forces))
          << (with_forces ? "energy_forces" : "energy") << " (" << v.name << ")";
    }
  }
}

// ---------------------------------------------------------------------
// Configurations.

const Melt kMelts[] = {
    {"melt_300", 300, 10, 0.85, 2.3, Placement::kUnwrapped, 1},
    {"melt_2000", 2000, 10, 0.85, 2.5, Placement::kUnwrapped, 2},
    {"melt_2000_wrapped", 2000, 10, 0.85, 2.5, Placement::kWrapped, 3},
    {"melt_2000_far_out", 2000, 10, 0.85, 2.5, Placement::kFarOut, 4},
    {"monomers", 1500, 1, 0.85, 2.5, Placement::kUnwrapped, 6},
    {"one_chain", 1000, 1000, 0.85, 2.5, Placement::kUnwrapped, 7},
    {"odd_chains_negative_m", 1001, -7, 0.85, 2.5, Placement::kUnwrapped, 8},
    {"dilute", 1000, 10, 0.005, 2.5, Placement::kUnwrapped, 9},
    {"gas_of_monomers", 2000, 1, 0.0002, 1.5, Placement::kWrapped, 10},
    {"compressed", 1500, 10, 1.6, 2.5, Placement::kUnwrapped, 11},
    {"long_cutoff", 1500, 10, 0.85, 4.0, Placement::kUnwrapped, 12},
    {"short_cutoff", 1500, 10, 0.85, 1.12, Placement::kFarOut, 13},
};

// natom atoms in a cube of edge 1.25 in a large box.
void ball(Config &c, int natom) {
  c.natom = natom;
  c.l = 1000.0;
  c.rc = 2.5;
  c.pos.resize(3 * std::size_t(natom));
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.25);
  for (double &x : c.pos) x = 500.0 + u(rng);
}

Config small_melt() { return melt({"", 500, 10, 0.85, 2.5, Placement::kUnwrapped, 41}); }

class MeltTest : public ::testing::TestWithParam<Melt> {};

TEST_P(MeltTest, SameBitsAsAllPairs) { expect_exact(melt(GetParam())); }

// The threads' counts that the parallel path is checked with; 1 is the
// serial path.
const int kTeams[] = {1, 2, 3, 7, 16};

// Every thread count gives the all-pairs bits, forced through the options
// (16 threads on 15 or fewer CPUs included) and through the environment.
// On these melts (3 to 13 cells per edge) 2, 3, 7 and 16 threads also cut,
// from 4 cells per edge, the layers of a last round into parts of rows.
TEST_P(MeltTest, SameBitsOnEveryThreadCount) {
  const Config c = melt(GetParam());
  for (bool with_forces : {true, false}) {
    const Out want = all_pairs(c, with_forces);
    for (int team : kTeams) {
      SCOPED_TRACE(testing::Message() << team << " threads, forces " << with_forces);
      Options o = cell_path_forced();
      o.threads = team;
      Out got;
      ASSERT_TRUE(cells(c, with_forces, o, &got));
      EXPECT_TRUE(identical(want, got, with_forces));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, MeltTest, ::testing::ValuesIn(kMelts),
                         [](const ::testing::TestParamInfo<Melt> &i) { return i.param.name; });

// Layers cut into bands of rows: bands of one row, uneven last bands, two
// bands whose halos are each other's rows, the periodic wrap of the halo,
// and a height too large for bands (whole layers).  Six cells an edge.
TEST(Cells, LayersInBands) {
  for (const Melt &m : {Melt{"", 3000, 10, 0.85, 2.5, Placement::kUnwrapped, 81},
                        Melt{"", 3000, 10, 0.85, 2.5, Placement::kFarOut, 82}}) {
    const Config c = melt(m);
    for (int rows : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(testing::Message() << "bands of " << rows << " rows, seed " << m.seed);
      Options o = cell_path_forced();
      o.band_rows = rows;
      expect_exact(c, o);
    }
  }
}

// rc near l/3, where a third cell just fits along each edge: then every cell
// neighbours every other, and each pair's image is chosen by the cell it is
// found in.
TEST(Cells, CutoffNearAThirdOfTheBox) {
  Config c = melt({"", 600, 10, 0.85, 0.0, Placement::kUnwrapped, 21});
  for (double f : {0.2, 0.3, 0.333, 0.3333333}) {
    c.rc = f * c.l;
    SCOPED_TRACE(f);
    expect_exact(c);
  }
}

// Coordinates taken from cell boundaries, one ulp either side, and points
// rc away from them, shifted by whole boxes: many pairs lie exactly at rc
// across a boundary.  rc is an exact fraction of a cell width.
TEST(Cells, AtomsOnCellBoundaries) {
  for (int cells : {3, 4, 7}) {
    Config c = reference::make_config(900, 3, 3, 3.0 * cells, 2.75);
    std::vector<double> values;
    for (int k = 0; k <= cells; ++k) {
      const double b = 3.0 * k;
      for (double v :
           {b, std::nextafter(b, -kInf), std::nextafter(b, kInf), b + c.rc, b - c.rc, b + 0.25})
        values.push_back(v);
    }
    std::mt19937_64 rng(cells);
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    std::uniform_int_distribution<int> boxes(-1000, 1000);
    for (double &x : c.pos) x = values[pick(rng)] + c.l * boxes(rng);
    SCOPED_TRACE(cells);
    expect_exact(c);
  }
}

// Two atoms at x = 2.5 - 2^-51 and x = 5 + 1000*l with l = 10, rc = 2.5:
// the literal image puts them exactly rc apart (10005 - 2.4999999999999996
// rounds to 10002.5), yet with cells exactly rc wide they land in cells 0
// and 2 (5 * fl(4/10) rounds to 2).  The margin keeps the pair; without it
// the pair, which adds no energy, is lost from the forces.  62 more atoms on
// a lattice allow 4 cells per edge; the two are not neighbours in the
// numbering, whose pairs (i, i+1) are always evaluated directly.
TEST(Cells, RoundingMarginKeepsPairsAtTheCutoff) {
  Config c = reference::make_config(64, 3, 1, 10.0, 2.5);
  for (int a = 1; a < 63; ++a)
    for (int k = 0; k < 3; ++k) c.at(a, k) = 1.25 + 2.5 * (a >> (2 * k) & 3);
  c.at(0, 0) = std::nextafter(2.5, 0.0);
  c.at(63, 0) = 5.0 + 1000.0 * c.l;
  for (int a : {0, 63}) c.at(a, 1) = c.at(a, 2) = 5.0;
  expect_exact(c);

  Options no_margin = cell_path_forced();
  no_margin.margin_scale = 0.0;
  Out got;
  ASSERT_TRUE(cells(c, true, no_margin, &got));
  EXPECT_FALSE(identical(all_pairs(c, true), got, true))
      << "the case no longer needs the margin";
}

// A negative l or rc acts as its magnitude; coincident unbonded atoms make
// the energy and their forces NaN; a bond far longer than rc still counts,
// and so does one exactly half a box long in x, where the literal image
// rounds the half away from zero.
TEST(Cells, SignsNaNsAndLongBonds) {
  Config c = melt({"", 800, 8, 0.85, 2.5, Placement::kUnwrapped, 31});
  c.l = -c.l;
  expect_exact(c);
  c.l = -c.l;
  c.rc = -c.rc;
  expect_exact(c);
  c.rc = -c.rc;
  for (int k = 0; k < 3; ++k) c.at(101, k) = c.at(500, k);
  for (int k = 0; k < 3; ++k) c.at(17, k) += 7.0;  // stretches bonds (16,17), (17,18)
  expect_exact(c);
  c.at(41, 0) = 0.0;
  c.at(42, 0) = c.l / 2;  // bond (41,42)
  expect_exact(c);
  ASSERT_TRUE(std::isnan(all_pairs(c, false).penergy));
}

// A ball of atoms all within rc of each other: far more candidates per atom
// than a liquid has, so that the vector path's candidate store grows several
// times.
TEST(Cells, DenseCluster) {
  Config c = small_melt();
  ball(c, 700);
  c.m = 7;
  expect_exact(c);
  // On threads the slots for a chunk's terms grow too.
  Options o = cell_path_forced();
  o.threads = 7;
  expect_exact(c, o);
}

// So dense that the stored candidates would pass their bound (about 650 per
// atom against 512): the vector path declines, the plain one, which stores
// none, still takes it.
TEST(Cells, ClusterBeyondTheCandidateBound) {
  Config c = small_melt();
  ball(c, 1300);
  Out got;
  if (have_vector()) {
    EXPECT_FALSE(cells(c, true, cell_path_forced(), &got));
  }
  const Out want = all_pairs(c, true);
  ASSERT_TRUE(cells(c, true, cell_path_forced(false), &got));
  EXPECT_TRUE(identical(want, got, true));
}

// The melt the cell path is for, at the size of the benchmark: the entry
// points take it by default.  The all-pairs loops run once (a few seconds);
// their energy is also the total energy kernel's.
TEST(Cells, LargeMeltAndEntryPoints) {
  const Config c = melt({"", 20000, 10, 0.85, 2.5, Placement::kUnwrapped, 5});
  const Out want = all_pairs(c, true);
  for (bool simd : {true, false}) {
    Options o;
    o.simd = simd;
    for (bool with_forces : {true, false}) {
      Out got;
      ASSERT_TRUE(cells(c, with_forces, o, &got));
      EXPECT_TRUE(identical(want, got, with_forces)) << simd << with_forces;
    }
  }
  const int m = c.m, dim = c.dim, natom = c.natom;
  Out via{0.0, std::vector<double>(c.pos.size(), 3.0)};
  calcenergyforces_(c.pos.data(), &m, &c.l, &c.rc, &via.penergy, via.forces.data(), &dim,
                    &natom);
  EXPECT_TRUE(identical(want, via, true));
  calcenergy_(c.pos.data(), &m, &c.l, &c.rc, &via.penergy, &dim, &natom);
  EXPECT_TRUE(identical(want, via, false));
}

// The default crossover follows the path: 300 atoms where the plain loops
// run, 1000 on the vector path.  The melt is dilute enough for five cells per edge
// at every size.
TEST(Cells, DefaultCrossoverFollowsThePath) {
  for (int natom : {299, 300, 999, 1000}) {
    const Config c = melt({"", natom, 10, 0.1, 2.5, Placement::kUnwrapped, 61});
    const Out want = all_pairs(c, true);
    for (bool simd : {true, false}) {
      SCOPED_TRACE(testing::Message() << natom << " atoms, simd " << simd);
      Options o;
      o.simd = simd;
      const bool plain = !simd || !have_vector();
      const bool taken = natom >= (plain ? 300 : 1000);
      Out got;
      ASSERT_EQ(taken, cells(c, true, o, &got));
      if (taken) {
        EXPECT_TRUE(identical(want, got, true));
      }
    }
  }
}

// ---------------------------------------------------------------------
// Thresholds: each case is just inside or just outside one of them.

// The whole system scaled by 2^k, which is exact here: the small melt's box
// (about 8.4) then lies just above or below a power of two.
void scale_by(Config &c, int k) {
  for (double &x : c.pos) x = std::ldexp(x, k);
  c.l = std::ldexp(c.l, k);
  c.rc = std::ldexp(c.rc, k);
}

struct Threshold {
  const char *name;
  void (*edit)(Config &, Options &);
  bool taken;
};

const Threshold kThresholds[] = {
    {"dim_3", [](Config &, Options &) {}, true},
    {"dim_2", [](Config &c, Options &) { c.dim = 2; }, false},
    {"natom_at_crossover",
     [](Config &c, Options &o) { o.min_natom = o.min_natom_plain = c.natom; }, true},
    {"natom_below_crossover",
     [](Config &c, Options &o) { o.min_natom = o.min_natom_plain = c.natom + 1; }, false},
    {"default_crossover", [](Config &, Options &o) { o = Options(); }, false},
    {"natom_1", [](Config &c, Options &) { c.natom = 1; }, false},
    {"m_0", [](Config &c, Options &) { c.m = 0; }, false},
    {"coordinate_nan", [](Config &c, Options &) { c.at(250, 1) = kNaN; }, false},
    {"coordinate_inf", [](Config &c, Options &) { c.at(499, 2) = -kInf; }, false},
    {"coordinate_huge_finite", [](Config &c, Options &) { c.at(3, 0) = 1048576.0 * c.l; },
     true},
    {"coordinate_beyond_far_out",
     [](Config &c, Options &) { c.at(3, 0) = std::nextafter(1048576.0 * c.l, kInf); }, false},
    {"l_zero", [](Config &c, Options &) { c.l = 0.0; }, false},
    {"l_inf", [](Config &c, Options &) { c.l = kInf; }, false},
    {"l_nan", [](Config &c, Options &) { c.l = kNaN; }, false},
    // The exact pass's fast image holds for boxes from 2^-400 to 2^400.
    {"box_above_2_pow_minus_400", [](Config &c, Options &) { scale_by(c, -403); }, true},
    {"box_below_2_pow_minus_400", [](Config &c, Options &) { scale_by(c, -404); }, false},
    {"box_below_2_pow_400", [](Config &c, Options &) { scale_by(c, 396); }, true},
    {"box_above_2_pow_400", [](Config &c, Options &) { scale_by(c, 397); }, false},
    {"rc_zero", [](Config &c, Options &) { c.rc = 0.0; }, false},
    {"rc_nan", [](Config &c, Options &) { c.rc = kNaN; }, false},
    {"rc_inf", [](Config &c, Options &) { c.rc = -kInf; }, false},
    {"three_cells", [](Config &c, Options &) { c.rc = c.l / 3.0 * (1.0 - 1e-12); }, true},
    // rc = l/3 leaves no room for the margin.
    {"under_three_cells", [](Config &c, Options &) { c.rc = c.l / 3.0; }, false},
    {"five_cells_default_minimum",
     [](Config &c, Options &o) {
       o.min_cells = Options().min_cells;
       c.rc = c.l / 5.0 * (1.0 - 1e-12);
     },
     true},
    {"four_cells_default_minimum",
     [](Config &c, Options &o) {
       o.min_cells = Options().min_cells;
       c.rc = c.l / 5.0;
     },
     false},
};

class ThresholdTest : public ::testing::TestWithParam<Threshold> {};

// A case the cell path takes gives the all-pairs bits; a case it declines
// leaves the outputs alone, and the entry points still give the all-pairs
// bits.
TEST_P(ThresholdTest, TakenOrDeclined) {
  for (int team : {0, 3, 16}) {
    Config c = small_melt();
    Options o = cell_path_forced();
    o.threads = team;
    GetParam().edit(c, o);
    if (o.threads == 0) o.threads = team;
    c.pos.resize(std::size_t(c.natom) * std::size_t(c.dim > 0 ? c.dim : 0));
    for (bool with_forces : {true, false}) {
      for (bool simd : {true, false}) {
        SCOPED_TRACE(testing::Message() << team << " threads");
        o.simd = simd;
        Out got;
        const bool taken = cells(c, with_forces, o, &got);
        ASSERT_EQ(GetParam().taken, taken);
        if (taken) {
          EXPECT_TRUE(identical(all_pairs(c, with_forces), got, with_forces));
        } else {
          EXPECT_EQ(got.penergy, -1.25);
          for (double f : got.forces) ASSERT_EQ(f, 7.5);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, ThresholdTest, ::testing::ValuesIn(kThresholds),
                         [](const ::testing::TestParamInfo<Threshold> &i) {
                           return i.param.name;
                         });

// When the cell path cannot obtain its scratch it declines, having written
// nothing, and the entry point takes the all-pairs path instead of ending
// the process.  Its blocks are the only ones obtained through posix_memalign
// (defined below for this program), which fails the n-th request from the
// moment it is armed.
// Requests left before the failing one; -1: never fail; -2: has failed.
// The threads of the parallel path ask for their blocks at the same time.
std::atomic<long> fail_after{-1};

TEST(Cells, ScratchFailureFallsBack) {
  // At the default crossover, so that the entry point tries the cell path.
  const int size = static_cast<int>(std::max<std::int64_t>(2000, Options().min_natom));
  const Config c = melt({"", size, 10, 0.85, 2.5, Placement::kUnwrapped, 51});
  const Out want = all_pairs(c, true);
  const int m = c.m, dim = c.dim, natom = c.natom;
  auto entry_point = [&](long n) {
    Out via{0.0, std::vector<double>(c.pos.size(), 3.0)};
    fail_after = n;
    calcenergyforces_(c.pos.data(), &m, &c.l, &c.rc, &via.penergy, via.forces.data(), &dim,
                      &natom);
    fail_after = -1;
    EXPECT_TRUE(identical(want, via, true)) << "failing request " << n;
  };
  // With 7 threads, which thread's request fails varies from run to run;
  // whichever it is, the call declines having written nothing.
  for (int team : {0, 7}) {
    for (bool simd : {true, false}) {
      Options o;
      o.simd = simd;
      o.threads = team;
      long n = 0;
      for (;; ++n) {
        SCOPED_TRACE(testing::Message()
                     << "simd " << simd << ", threads " << team << ", failing request " << n);
        ASSERT_LT(n, 256);
        Out got;
        fail_after = n;
        const bool taken = cells(c, true, o, &got);
        const bool failed = fail_after == -2;
        fail_after = -1;
        ASSERT_NE(taken, failed);
        if (taken) {
          EXPECT_TRUE(identical(want, got, true));
          break;
        }
        EXPECT_EQ(got.penergy, -1.25);
        for (double f : got.forces) ASSERT_EQ(f, 7.5);
      }
      ASSERT_GT(n, 1);
      if (simd && team == 0) {
        entry_point(0);
        entry_point(n - 1);
      }
    }
  }
}

// POLYLJ_NUM_THREADS, read at every call, bounds the threads; each count
// gives the same bits.  Nonsense in it is passed over.
TEST(Cells, ThreadsFromTheEnvironment) {
  const Config c = melt({"", 3000, 10, 0.85, 2.5, Placement::kUnwrapped, 71});
  const Out want = all_pairs(c, true);
  Options o;
  o.parallel_from = 0;
  o.atoms_per_thread = 1;
  o.min_team = 2;
  for (const char *v : {"1", "2", "3", "7", "16", "0", "-4", "lots", ""}) {
    SCOPED_TRACE(testing::Message() << "POLYLJ_NUM_THREADS=" << v);
    setenv("POLYLJ_NUM_THREADS", v, 1);
    Out got;
    ASSERT_TRUE(cells(c, true, o, &got));
    EXPECT_TRUE(identical(want, got, true));
  }
  unsetenv("POLYLJ_NUM_THREADS");
}

// A child forked after a parallel call (with the workers asleep in the
// parent) calls again on threads and gets the same bits, rather than
// waiting for workers it does not have.
TEST(Cells, ForkedChildCallsAgain) {
  const Config c = melt({"", 2000, 10, 0.85, 2.5, Placement::kUnwrapped, 72});
  Options o = cell_path_forced();
  o.threads = 8;
  Out first;
  ASSERT_TRUE(cells(c, true, o, &first));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);  // a hang ends the child, and the test fails
    Out again;
    again.forces.assign(c.pos.size(), 0.0);
    const Result r =
        polylj::cells::energy_forces(system_of(c), again.forces.data(), &again.penergy, o);
    _exit(r == Result::kDone && identical(first, again, true) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // And the parent's pool still serves.
  Out later;
  ASSERT_TRUE(cells(c, true, o, &later));
  EXPECT_TRUE(identical(first, later, true));
}

// A poll that answers true stops the run (serial and on threads) without
// the all-pairs path; one that answers false changes no bit.
TEST(Cells, InterruptStopsTheRun) {
  const Config c = melt({"", 100000, 10, 0.85, 2.5, Placement::kUnwrapped, 73});
  struct Asked {
    std::atomic<int> polls{0};
    bool answer;
  };
  auto poll = [](void *ctx) {
    Asked *a = static_cast<Asked *>(ctx);
    a->polls.fetch_add(1);
    return a->answer;
  };
  for (int team : {1, 4}) {
    for (bool simd : {true, false}) {
      SCOPED_TRACE(testing::Message() << team << " threads, simd " << simd);
      Options o;
      o.simd = simd;
      o.threads = team;
      System s = system_of(c);
      std::vector<double> plain(c.pos.size()), polled(c.pos.size());
      double e_plain = 0.0, e_polled = 0.0;
      ASSERT_EQ(polylj::cells::energy_forces(s, plain.data(), &e_plain, o), Result::kDone);
      Asked no{{0}, false};
      const polylj::Interrupt keep_going{+poll, &no};
      s.interrupt = &keep_going;
      ASSERT_EQ(polylj::cells::energy_forces(s, polled.data(), &e_polled, o), Result::kDone);
      EXPECT_TRUE(identical(Out{e_plain, plain}, Out{e_polled, polled}, true));
      Asked yes{{0}, true};
      const polylj::Interrupt stop{+poll, &yes};
      s.interrupt = &stop;
      EXPECT_EQ(polylj::cells::energy_forces(s, polled.data(), &e_polled, o), Result::kStopped);
      EXPECT_EQ(polylj::cells::energy(s, &e_polled, o), Result::kStopped);
      EXPECT_GE(yes.polls.load(), 1);
    }
  }
}

}  // namespace

// Failing on demand, otherwise the C library's aligned allocation.
extern "C" int posix_memalign(void **p, std::size_t alignment, std::size_t size) {
  long left = fail_after.load();
  while (left >= 0 && !fail_after.compare_exchange_weak(left, left == 0 ? -2 : left - 1)) {
  }
  if (left == 0) {
    *p = nullptr;
    return ENOMEM;
  }
  *p = memalign(alignment, size);
  return *p != nullptr ? 0 : ENOMEM;
}
