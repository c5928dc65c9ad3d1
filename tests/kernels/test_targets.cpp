// Every implementation this build carries (and the CPU can run) against the
// literal reference, bit for bit: random melts, inputs that sit exactly on
// the decisions the fast paths take (half-box displacements, the cutoff),
// non-finite and extreme arguments, and the distance filters pair by pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "dispatch.h"
#include "entry.h"
#include "melt.h"
#include "polylj.h"
#include "reference.h"
#include "support.h"
#include "test_hooks.h"

namespace {

using polylj::Kernels;
using polylj::Target;
using reference::Config;

using cases::kInf;
using cases::kNaN;
using cases::label;
using cases::planted;

using support::Scratch;
using support::system_of;

// All three kernels on c against the reference; every moveatom when the
// configuration is small, a spread of them otherwise.
void expect_same_as_reference(const Kernels &k, const Config &c, const std::string &what) {
  SCOPED_TRACE(what);
  const polylj::System s = system_of(c);
  Scratch scratch(c.dim);
  const reference::Result want = reference::total(c, true);

  EXPECT_SAME_BITS(k.energy(s, scratch.w), want.penergy) << "calcenergy";

  std::vector<double> forces(want.forces.size(), 7.0);  // must be overwritten
  EXPECT_SAME_BITS(k.energy_forces(s, forces.data(), scratch.w), want.penergy)
      << "calcenergyforces";
  EXPECT_SAME_BITS(forces, want.forces) << "calcenergyforces";

  const int n = c.natom > 0 ? c.natom : 0;
  const int step = n <= 64 ? 1 : n / 37;
  for (int mv = 0; mv < n; ++mv) {
    if (mv % step != 0 && mv > 1 && mv + 2 < n) continue;
    EXPECT_SAME_BITS(k.single_energy(s, mv, scratch.w), reference::single(c, mv))
        << "calcsingleenergy moveatom " << mv;
  }
}

class Targets : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    k_ = polylj::kernels_for(GetParam());
    if (k_ == nullptr) GTEST_SKIP() << "not built, or this CPU cannot run it";
  }
  const Kernels &k() const { return *k_; }
  // Null for an implementation without distance filters.
  const polylj::FilterHooks *hooks() const { return polylj::filter_hooks_for(GetParam()); }

 private:
  const Kernels *k_ = nullptr;
};

TEST_P(Targets, RandomMeltsMatchTheLiteralLoops) {
  cases::random_melts([&](const Config &c, const std::string &what) {
    expect_same_as_reference(k(), c, what);
  });
}

TEST_P(Targets, HalfBoxDisplacementsMatch) {
  cases::half_box_displacements([&](const Config &c, const std::string &what) {
    expect_same_as_reference(k(), c, what);
  });
}

TEST_P(Targets, FastImageDisagreementsMatch) {
  std::vector<std::pair<double, int>> planted;
  cases::fast_image_disagreements(
      [&](const Config &c, const std::string &what) { expect_same_as_reference(k(), c, what); },
      planted);
  for (const auto &p : planted) {
    EXPECT_GE(p.second, 12) << "too few such partners found at " << p.first << " boxes";
  }
}

TEST_P(Targets, PairsAtTheCutoffMatch) {
  cases::pairs_at_the_cutoff([&](const Config &c, const std::string &what) {
    expect_same_as_reference(k(), c, what);
  });
}

// calcsingleenergy_'s exact pass, every lane of its groups (cases.h).
TEST_P(Targets, SingleExactPassCountsEveryLane) {
  for (int dim : {1, 3}) {
    int planted;
    Config c = cases::single_exact_rows(dim, &planted);
    const Config mirrored = cases::mirrored(c);
    const int natom = c.natom;
    const double rc = c.rc;
    int counted = 0;
    for (int j = 2; j < natom; ++j) counted += c.at(j, j % dim) * c.at(j, j % dim) <= rc * rc;
    ASSERT_GT(counted, 0);
    ASSERT_LT(counted, planted);
    const polylj::System s = system_of(c), sm = system_of(mirrored);
    Scratch scratch(dim);
    EXPECT_SAME_BITS(k().single_energy(s, 0, scratch.w), reference::single(c, 0))
        << "dim " << dim;
    EXPECT_SAME_BITS(k().single_energy(sm, natom - 1, scratch.w),
                     reference::single(mirrored, natom - 1))
        << "dim " << dim << ", mirrored";
  }
}

TEST_P(Targets, NonFiniteAndExtremeArgumentsMatch) {
  cases::extreme_arguments([&](const Config &c, const std::string &what) {
    expect_same_as_reference(k(), c, what);
  });
}

// A pair a filter passes on must be beyond the cutoff in the literal
// arithmetic.  Walks the partners j >= first of atom p, except skip_lo ..
// skip_hi, against the filter's kept list (ascending); counts what it sees.
struct Tally {
  long discarded = 0, counted = 0;
};

void expect_row_safe(const Config &c, int p, int first, int skip_lo, int skip_hi,
                     const std::vector<std::int32_t> &kept, long n, Tally &tally) {
  std::vector<double> rij(static_cast<std::size_t>(c.dim));
  const double rc2 = c.rc * c.rc;
  long next = 0;
  for (int j = first; j < c.natom; ++j) {
    if (j >= skip_lo && j <= skip_hi) continue;
    const bool keep = next < n && kept[next] == j;
    if (keep) ++next;
    const double d2 = reference::geometry(c, p, j, rij);
    if (!(d2 > rc2)) ++tally.counted;
    if (keep) continue;
    ++tally.discarded;
    EXPECT_GT(d2, rc2) << "partner " << j << " of " << p << " discarded at d2 = " << d2;
  }
  EXPECT_EQ(next, n) << "kept partners of " << p << " out of order or out of range";
}

// The total kernels' filter, row by row.  Also makes sure the filter ran on
// the cases meant for it and that they hold both kinds of pairs.
void expect_filter_safe(const polylj::FilterHooks &k, const Config &c,
                        const std::string &what) {
  SCOPED_TRACE(what);
  const polylj::System s = system_of(c);
  std::vector<std::int32_t> kept(std::size_t(c.natom) + 1024);
  Tally tally;
  for (int i = 0; i + 2 < c.natom; ++i) {
    const long n = k.kept_by_filter(s, i, kept.data());
    ASSERT_GE(n, 0) << "the filter did not run";
    expect_row_safe(c, i, i + 2, -1, -1, kept, n, tally);
  }
  EXPECT_GT(tally.counted, 0);
  EXPECT_GT(tally.discarded, 0);
}

TEST_P(Targets, FilterNeverDiscardsACountedPair) {
  if (hooks() == nullptr) GTEST_SKIP() << "no filter";
  std::uint64_t seed = 900;
  for (double l : {10.0, 7.1, 3.0, 0.3}) {
    for (double rc : {0.3 * l, 0.45 * l, 0.21 * l}) {
      for (int dim : {1, 2, 3, 4, 5}) {
        for (int far : {0, 1000, 100000}) {
          const Config c = planted(l, rc, dim, seed++, far);
          expect_filter_safe(*hooks(), c, label(c, "planted"));
        }
      }
    }
  }
  for (int natom : {203, 1001}) {
    Config c = melt::chains(natom, 3, 10, 0.85, 2.5, seed++, 2);
    expect_filter_safe(*hooks(), c, label(c, "melt"));
    // Atoms on the grid's origin, like the zero padding of the fixed-point
    // copy past the last atom: their rows must still keep no partner
    // beyond it, for every length of the last run of groups.
    for (int a = 0; a < natom; a += 7) {
      for (int d = 0; d < 3; ++d) c.at(a, d) = 0.0;
    }
    expect_filter_safe(*hooks(), c, label(c, "melt with atoms at the origin"));
  }
}

// calcsingleenergy_'s filter, every chosen atom in turn (its neighbours
// take the scalar path).
void expect_single_filter_safe(const polylj::FilterHooks &k, const Config &c,
                               const std::string &what) {
  SCOPED_TRACE(what);
  const polylj::System s = system_of(c);
  std::vector<std::int32_t> kept(std::size_t(c.natom) + 1024);
  Tally tally;
  for (int mv = 0; mv < c.natom; ++mv) {
    const long n = k.kept_by_single_filter(s, mv, kept.data());
    ASSERT_GE(n, 0) << "the filter did not run";
    expect_row_safe(c, mv, 0, mv - 1, mv + 1, kept, n, tally);
  }
  EXPECT_GT(tally.discarded, 0);
}

TEST_P(Targets, SingleFilterNeverDiscardsACountedPartner) {
  if (hooks() == nullptr) GTEST_SKIP() << "no filter";
  std::uint64_t seed = 1300;
  for (double l : {10.0, 7.1, 3.0, 0.3}) {
    for (double rc : {0.15 * l, 0.1 * l, 0.05 * l}) {
      for (int dim : {1, 2, 3, 4}) {
        for (int far : {0, 1000, 10000}) {
          const Config c = planted(l, rc, dim, seed++, far);
          expect_single_filter_safe(*hooks(), c, label(c, "planted"));
        }
      }
    }
  }
  // Up to rc/l = 0.42, where the margin of about 2^-20 boxes per
  // coordinate is larger against rc: the partners planted 1e-5 rc and less
  // outside the cutoff fall within it, those at 2e-5 and more outside.
  // The filter's roundings grow with the coordinates, largest towards the
  // guard's reach (its sums over all partners stay below 2^58 here).
  for (double l : {10.0, 7.1, 0.3}) {
    for (double rc : {0.2 * l, 0.3 * l, 0.41 * l}) {
      for (int dim : {1, 3, 4}) {
        for (int far : {0, 1000, 1 << 24}) {
          const Config c = planted(l, rc, dim, seed++, far);
          expect_single_filter_safe(*hooks(), c, label(c, "planted, scaled"));
          expect_same_as_reference(k(), c, label(c, "planted, scaled"));
        }
      }
    }
  }
  for (int natom : {1000, 2003}) {
    Config c = melt::chains(natom, 3, 10, 0.85, 2.5, seed++, 2);
    expect_single_filter_safe(*hooks(), c, label(c, "melt"));
    // A third of the partners listed: the list fills and is settled
    // between runs of partners.
    c.rc = 0.41 * c.l;
    expect_single_filter_safe(*hooks(), c, label(c, "melt, long lists"));
    expect_same_as_reference(k(), c, label(c, "melt, long lists"));
  }
}

TEST_P(Targets, FiltersKeepPairsAtTheCutoffOnStepEdges) {
  if (hooks() == nullptr) GTEST_SKIP() << "no filter";
  cases::step_edges([&](const Config &c, const std::string &what) {
    expect_filter_safe(*hooks(), c, what);
    expect_single_filter_safe(*hooks(), c, what);
    expect_same_as_reference(k(), c, what);
  });
}

TEST_P(Targets, FarAndNonFinitePartnersMatch) {
  cases::far_and_non_finite_partners([&](const Config &c, const std::string &what) {
    expect_same_as_reference(k(), c, what);
  });
}

// An interrupt that counts its polls and asks to stop from poll `stop_at`
// on (never when 0).
struct CountingInterrupt {
  static bool poll(void *ctx) {
    CountingInterrupt *c = static_cast<CountingInterrupt *>(ctx);
    return ++c->polls >= c->stop_at && c->stop_at > 0;
  }
  long polls = 0;
  long stop_at = 0;
  polylj::Interrupt interrupt{poll, this};
};

// Long enough for several polls on every path (4.5 million pairs, rows of
// up to 3000 partners; the scalar path polls in runs within a row of
// 2^31 - 1 atoms in no dimension).
TEST_P(Targets, AnInterruptIsPolledAndStopsTheRun) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 20.0);
  Config c = reference::make_config(3000, 4, 10, 20.0, 2.5);
  for (double &x : c.pos) x = u(rng);
  Scratch scratch(c.dim);
  const polylj::System plain = system_of(c);
  std::vector<double> want_forces(c.pos.size());
  const double want = k().energy(plain, scratch.w);
  k().energy_forces(plain, want_forces.data(), scratch.w);
  const double want_single = k().single_energy(plain, 1500, scratch.w);

  // Polled and never asked to stop: the same bits.
  CountingInterrupt never;
  polylj::System s = plain;
  s.interrupt = &never.interrupt;
  std::vector<double> forces(c.pos.size());
  EXPECT_SAME_BITS(k().energy(s, scratch.w), want);
  const long energy_polls = never.polls;
  EXPECT_GE(energy_polls, 2);
  EXPECT_SAME_BITS(k().energy_forces(s, forces.data(), scratch.w), want);
  EXPECT_SAME_BITS(forces, want_forces);
  EXPECT_SAME_BITS(k().single_energy(s, 1500, scratch.w), want_single);

  // Asked at the first poll: no second one.
  for (int kernel = 0; kernel < 2; ++kernel) {
    CountingInterrupt first;
    first.stop_at = 1;
    s.interrupt = &first.interrupt;
    if (kernel == 0) {
      k().energy(s, scratch.w);
    } else {
      k().energy_forces(s, forces.data(), scratch.w);
    }
    EXPECT_EQ(first.polls, 1) << "kernel " << kernel;
  }

  // One row of 2^31 - 1 partners in no dimension (all-pairs would be
  // 2.3e18 pairs) stops within it.
  CountingInterrupt row;
  row.stop_at = 3;
  polylj::System empty{nullptr, INT32_MAX, 0, 1, 10.0, 2.5};
  empty.interrupt = &row.interrupt;
  Scratch none(0);
  k().energy(empty, none.w);
  EXPECT_EQ(row.polls, 3);
  row.polls = 0;
  k().single_energy(empty, 0, none.w);
  EXPECT_EQ(row.polls, 3);
}

// The runs of the Python wrappers: a stop leaves every output as it was.
TEST(Runs, AStoppedRunWritesNoOutput) {
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> u(0.0, 20.0);
  std::vector<double> pos(3000 * 4);
  for (double &x : pos) x = u(rng);
  const polylj::System plain{pos.data(), 3000, 4, 10, 20.0, 2.5};
  for (long stop_at : {1L, 3L}) {
    SCOPED_TRACE(stop_at);
    CountingInterrupt interrupt;
    interrupt.stop_at = stop_at;
    polylj::System s = plain;
    s.interrupt = &interrupt.interrupt;
    std::vector<double> forces(pos.size(), 7.0);
    double penergy = 7.0;
    int error = 0;
    EXPECT_EQ(polylj::run_energy_forces(s, &penergy, forces.data(), &error),
              polylj::Outcome::kStopped);
    EXPECT_EQ(polylj::run_energy(s, &penergy, &error), polylj::Outcome::kStopped);
    EXPECT_EQ(penergy, 7.0);
    EXPECT_EQ(std::count(forces.begin(), forces.end(), 7.0), long(forces.size()));
  }
  // Asked and never stopped: the C entry point's bits.
  CountingInterrupt never;
  polylj::System s = plain;
  s.interrupt = &never.interrupt;
  std::vector<double> forces(pos.size()), want(pos.size());
  double penergy = 0.0, want_energy = 0.0;
  int error = 0;
  const int m = 10, dim = 4, natom = 3000;
  const double l = 20.0, rc = 2.5;
  calcenergyforces_(pos.data(), &m, &l, &rc, &want_energy, want.data(), &dim, &natom);
  EXPECT_EQ(polylj::run_energy_forces(s, &penergy, forces.data(), &error),
            polylj::Outcome::kDone);
  EXPECT_SAME_BITS(penergy, want_energy);
  EXPECT_SAME_BITS(forces, want);
  EXPECT_GE(never.polls, 1);
}

std::string target_name(const ::testing::TestParamInfo<Target> &info) {
  switch (info.param) {
    case Target::kScalar: return "Scalar";
    case Target::kAvx2: return "Avx2";
    case Target::kAvx512: return "Avx512";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, Targets,
                         ::testing::Values(Target::kScalar, Target::kAvx2, Target::kAvx512),
                         target_name);

}  // namespace
