// The cell path against an earlier revision's (ab_old.cpp) in one process,
// on the same melts as bench_cells: rounds of calls of the one, then the
// other, alternating, so that both see the same load on a shared machine.
//
//   ab_cells [--rounds R] [--calls K] [--energy] N ...
//
// Prints, per size, the fastest and the median call of each in ms and the
// new/old ratio of the medians; first it checks that both give the same
// bits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ab_old.h"
#include "cells.h"
#include "melt.h"
#include "reference.h"

namespace {

using reference::Config;

bool new_cells(const Config &c, double *forces, double *pe) {
  const polylj::System s{c.pos.data(), c.natom, 3, c.m, c.l, c.rc};
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  return forces ? polylj::cells::energy_forces(s, forces, pe, o)
                : polylj::cells::energy(s, pe, o);
}

bool old_cells(const Config &c, double *forces, double *pe) {
  return ab_old_cells(c.pos.data(), c.natom, c.m, c.l, c.rc, forces, pe);
}

template <class F>
double ms(F f) {
  const auto a = std::chrono::steady_clock::now();
  f();
  const auto b = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 40, calls = 2;
  bool energy_only = false;
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--rounds") && k + 1 < argc)
      rounds = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--calls") && k + 1 < argc)
      calls = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--energy"))
      energy_only = true;
    else
      sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty()) sizes = {20000};
  std::printf("# %s; %d rounds of %d calls each; ms\n",
              energy_only ? "energy" : "energy and forces", rounds, calls);
  std::printf("%8s %9s %9s %9s %9s %9s\n", "natom", "old-min", "old-med", "new-min", "new-med",
              "new/old");
  for (int n : sizes) {
    const Config c = testing_melt::melt(
        {"", n, 10, 0.85, 2.5, testing_melt::Placement::kUnwrapped, 2024});
    std::vector<double> fa(c.pos.size()), fb(c.pos.size());
    double pa = 0.0, pb = 0.0;
    double *a = energy_only ? nullptr : fa.data();
    double *b = energy_only ? nullptr : fb.data();
    if (!new_cells(c, a, &pa) || !old_cells(c, b, &pb)) {
      std::printf("%8d declined\n", n);
      continue;
    }
    bool same = reference::same_bits(pa, pb);
    for (std::size_t e = 0; same && a && e < fa.size(); ++e) same = reference::same_bits(fa[e], fb[e]);
    if (!same) {
      std::printf("%8d DIFFERENT RESULTS\n", n);
      return 1;
    }
    std::vector<double> told, tnew;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < calls; ++k) told.push_back(ms([&] { old_cells(c, b, &pb); }));
      for (int k = 0; k < calls; ++k) tnew.push_back(ms([&] { new_cells(c, a, &pa); }));
    }
    const double mo = median(told), mn = median(tnew);
    std::printf("%8d %9.3f %9.3f %9.3f %9.3f %9.3f\n", n,
                *std::min_element(told.begin(), told.end()), mo,
                *std::min_element(tnew.begin(), tnew.end()), mn, mn / mo);
    std::fflush(stdout);
  }
  return 0;
}
