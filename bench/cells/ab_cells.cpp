// The cell path against an earlier revision's (ab_old.cpp) in one process,
// on the same melts as bench_cells: rounds of calls of the one, then the
// other, alternating, so that both see the same load on a shared machine.
//
//   ab_cells [--rounds R] [--calls K] [--energy] [--any-bits] N ...
//
// Prints, per size, the fastest and the median call of each in ms and the
// new/old ratio of the medians; first it checks that both give the same
// bits (--any-bits: times even when they differ, for experiments that take
// parts out).  Each round of calls runs in a child process of its own: the C
// library's allocator adapts its thresholds to the blocks freed, so that
// one path's calls would change what the other's scratch costs.
#include <sys/wait.h>
#include <unistd.h>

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
  const polylj::cells::Result r =
      forces ? polylj::cells::energy_forces(s, forces, pe, o) : polylj::cells::energy(s, pe, o);
  return r == polylj::cells::Result::kDone;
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

// The times of k calls of f in a child process, after two calls that let
// the allocator settle (and copy the pages shared with this process).
template <class F>
std::vector<double> in_child(int k, F f) {
  std::vector<double> t(k);
  int fd[2];
  if (pipe(fd) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    close(fd[0]);
    f();
    f();
    for (double &x : t) x = ms(f);
    const ssize_t bytes = static_cast<ssize_t>(sizeof(double) * t.size());
    _exit(write(fd[1], t.data(), sizeof(double) * t.size()) == bytes ? 0 : 1);
  }
  close(fd[1]);
  std::size_t got = 0;
  char *p = reinterpret_cast<char *>(t.data());
  while (got < sizeof(double) * t.size()) {
    const ssize_t r = read(fd[0], p + got, sizeof(double) * t.size() - got);
    if (r <= 0) std::exit(2);
    got += static_cast<std::size_t>(r);
  }
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return t;
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 20, calls = 5;
  bool energy_only = false, any_bits = false;
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--rounds") && k + 1 < argc)
      rounds = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--calls") && k + 1 < argc)
      calls = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--energy"))
      energy_only = true;
    else if (!std::strcmp(argv[k], "--any-bits"))
      any_bits = true;
    else
      sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty()) sizes = {20000};
  std::printf("# %s; %d rounds of %d calls each; ms\n",
              energy_only ? "energy" : "energy and forces", rounds, calls);
  std::printf("%8s %9s %9s %9s %9s %9s\n", "natom", "old-min", "old-med", "new-min", "new-med",
              "new/old");
  for (int n : sizes) {
    const Config c =
        testing_melt::melt({"", n, 10, 0.85, 2.5, testing_melt::Placement::kUnwrapped, 2024});
    std::vector<double> fa(c.pos.size()), fb(c.pos.size());
    double pa = 0.0, pb = 0.0;
    double *a = energy_only ? nullptr : fa.data();
    double *b = energy_only ? nullptr : fb.data();
    if (!new_cells(c, a, &pa) || !old_cells(c, b, &pb)) {
      std::printf("%8d declined\n", n);
      continue;
    }
    bool same = reference::same_bits(pa, pb);
    for (std::size_t e = 0; same && a && e < fa.size(); ++e)
      same = reference::same_bits(fa[e], fb[e]);
    if (!same && !any_bits) {
      std::printf("%8d DIFFERENT RESULTS\n", n);
      return 1;
    }
    std::vector<double> told, tnew;
    for (int r = 0; r < rounds; ++r) {
      for (double t : in_child(calls, [&] { old_cells(c, b, &pb); })) told.push_back(t);
      for (double t : in_child(calls, [&] { new_cells(c, a, &pa); })) tnew.push_back(t);
    }
    const double mo = median(told), mn = median(tnew);
    std::printf("%8d %9.3f %9.3f %9.3f %9.3f %9.3f\n", n,
                *std::min_element(told.begin(), told.end()), mo,
                *std::min_element(tnew.begin(), tnew.end()), mn, mn / mo);
    std::fflush(stdout);
  }
  return 0;
}
