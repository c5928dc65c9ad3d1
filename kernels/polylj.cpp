// The kernel entry points: read the arguments, refuse the calls that would
// divide by zero or read outside pos, obtain the scratch vectors, run the
// fastest implementation this CPU can execute (dispatch.h), release the
// scratch.
#include "polylj.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "cells.h"
#include "dispatch.h"
#include "impl.h"

namespace {

using polylj::Scratch;
using polylj::System;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The one failure a kernel can meet.  The report is formatted first and
// written with a single write(2); exit(1) then runs the exit handlers and
// flushes open streams.  Nothing obtained earlier is released: the process
// ends here.
[[noreturn]] void allocation_failed() {
  char text[512];
  const int n = std::snprintf(text, sizeof text, "Operating system error: %s\n%s\n",
                              std::strerror(errno), "Memory allocation failed");
  if (n > 0) {
    const std::size_t len = static_cast<std::size_t>(n) < sizeof text
                                ? static_cast<std::size_t>(n)
                                : sizeof text - 1;
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
  }
  std::exit(1);
}

// A vector of dim doubles; a request for none asks for one byte, so that an
// empty vector is not taken for a failure.
double *scratch_vector(int dim) {
  const std::size_t bytes =
      dim > 0 ? static_cast<std::size_t>(dim) * sizeof(double) : 1;
  void *p = std::malloc(bytes);
  if (p == nullptr) allocation_failed();
  return static_cast<double *>(p);
}

System read_system(const double *pos, const int *m, const double *l,
                   const double *rc, const int *dim, const int *natom) {
  return System{pos, *natom > 0 ? *natom : 0, *dim, *m, *l, *rc};
}

// m == 0 leaves the bonded test without a value once there is a pair.
bool no_chain_length(const System &s) { return s.m == 0 && s.natom >= 2; }

}  // namespace

extern "C" void calcenergy_(const double *pos, const int *m, const double *l,
                            const double *rc, double *penergy, const int *dim,
                            const int *natom) {
  const System s = read_system(pos, m, l, rc, dim, natom);
  if (no_chain_length(s)) {
    *penergy = kNaN;
    return;
  }
  Scratch w{nullptr, nullptr, nullptr};
  w.xp = scratch_vector(s.dim);
  w.rij = scratch_vector(s.dim);
  if (polylj::cells::energy(s, penergy) == polylj::cells::Result::kDeclined)
    *penergy = polylj::best_kernels().energy(s, w);
  std::free(w.xp);
  std::free(w.rij);
}

extern "C" void calcsingleenergy_(const double *pos, const int *m,
                                  const int *moveatom, const double *l,
                                  const double *rc, double *penergy,
                                  const int *dim, const int *natom) {
  const System s = read_system(pos, m, l, rc, dim, natom);
  const std::int64_t chosen = *moveatom;
  if (chosen < 0 || chosen >= s.natom || no_chain_length(s)) {
    *penergy = kNaN;
    return;
  }
  Scratch w{nullptr, nullptr, nullptr};
  w.xp = scratch_vector(s.dim);
  w.rij = scratch_vector(s.dim);
  *penergy = polylj::best_kernels().single_energy(s, chosen, w);
  std::free(w.xp);
  std::free(w.rij);
}

extern "C" void calcenergyforces_(const double *pos, const int *m,
                                  const double *l, const double *rc,
                                  double *penergy, double *forces,
                                  const int *dim, const int *natom) {
  const System s = read_system(pos, m, l, rc, dim, natom);
  if (no_chain_length(s)) {
    *penergy = kNaN;
    for (std::int64_t e = 0; e < s.natom * s.dim; ++e) forces[e] = kNaN;
    return;
  }
  Scratch w{nullptr, nullptr, nullptr};
  w.fij = scratch_vector(s.dim);
  w.xp = scratch_vector(s.dim);
  w.rij = scratch_vector(s.dim);
  if (polylj::cells::energy_forces(s, forces, penergy) == polylj::cells::Result::kDeclined)
    *penergy = polylj::best_kernels().energy_forces(s, forces, w);
  std::free(w.fij);
  std::free(w.xp);
  std::free(w.rij);
}
