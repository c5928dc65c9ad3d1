// What the kernel tests share beyond the reference and the cases: the
// GoogleTest form of the bit-difference report, a System and its scratch
// for a Config, and the cell path forced onto any system it can take.
#ifndef POLYLJ_TESTS_SUPPORT_H
#define POLYLJ_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bits.h"
#include "cells.h"
#include "impl.h"
#include "reference.h"

namespace support {

inline ::testing::AssertionResult report(const std::string &difference) {
  if (difference.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << difference;
}

inline ::testing::AssertionResult SameBits(const char *got_expr, const char *want_expr,
                                           double got, double want) {
  return report(bits::difference(got_expr, want_expr, got, want));
}

inline ::testing::AssertionResult SameBits(const char *got_expr, const char *want_expr,
                                           const std::vector<double> &got,
                                           const std::vector<double> &want) {
  return report(bits::difference(got_expr, want_expr, got, want));
}

// The arguments of one call on c (a negative natom read as 0, as the entry
// points read it).
inline polylj::System system_of(const reference::Config &c) {
  return polylj::System{c.pos.data(), c.natom > 0 ? c.natom : 0, c.dim, c.m, c.l, c.rc};
}

// The scratch vectors a kernel called directly needs.
struct Scratch {
  std::vector<double> fij, xp, rij;
  polylj::Scratch w;
  explicit Scratch(int dim)
      : fij(dim > 0 ? dim : 1), xp(fij.size()), rij(fij.size()),
        w{fij.data(), xp.data(), rij.data()} {}
};

// The cell path on any system it can treat exactly, however small.
inline polylj::cells::Options cell_path_forced(bool simd = true) {
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  o.simd = simd;
  return o;
}

}  // namespace support

// A double or a std::vector<double> against the one it should equal.
#define EXPECT_SAME_BITS(got, want) EXPECT_PRED_FORMAT2(::support::SameBits, got, want)
#define ASSERT_SAME_BITS(got, want) ASSERT_PRED_FORMAT2(::support::SameBits, got, want)

#endif
