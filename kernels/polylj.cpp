// The kernel entry points: read the arguments, refuse the calls that would
// divide by zero or read outside pos, obtain the scratch vectors, run the
// fastest implementation this CPU can execute (dispatch.h), release the
// scratch.  The C entry points of polylj.h are the runs of entry.h with no
// interrupt, ending the process where those report a failed request.
#include "polylj.h"

#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "cells.h"
#include "dispatch.h"
#include "entry.h"
#include "impl.h"
#include "stop.h"
#include "threads.h"

namespace polylj {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The C entry points' one failure.  The report is formatted first and
// written with a single write(2); exit(1) then runs the exit handlers and
// flushes open streams.
[[noreturn]] void allocation_failed(int error) {
  char text[512];
  const int n = allocation_report(error, text, sizeof text - 1);
  if (n > 0) {
    std::size_t len = static_cast<std::size_t>(n) < sizeof text - 1
                          ? static_cast<std::size_t>(n)
                          : sizeof text - 2;
    text[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
  }
  std::exit(1);
}

// Storage of `count` doubles; a request for none asks for one byte, so that
// an empty vector is not taken for a failure.  Null, with errno in *error,
// when it cannot be had.
double *scratch_doubles(std::int64_t count, int *error) {
  const std::size_t bytes = count > 0 ? static_cast<std::size_t>(count) * sizeof(double) : 1;
  void *p = std::malloc(bytes);
  if (p == nullptr) *error = errno;
  return static_cast<double *>(p);
}

// The scratch vectors of dim doubles, requested in the order of `slots`
// and each checked as soon as it is made; all released by the destructor.
// Up to kLocalDim doubles each come from the object itself: for the small
// dim of every physical system, a heap request and its release would cost
// more than a call on a few atoms takes for its pairs.
class ScratchVectors {
 public:
  ScratchVectors() = default;
  ScratchVectors(const ScratchVectors &) = delete;
  ScratchVectors &operator=(const ScratchVectors &) = delete;
  ~ScratchVectors() {
    if (!local_) {
      std::free(w.fij);
      std::free(w.xp);
      std::free(w.rij);
    }
  }
  bool obtain(int dim, std::initializer_list<double *Scratch::*> slots, int *error) {
    if (dim <= kLocalDim) {
      local_ = true;
      int next = 0;
      for (double *Scratch::*slot : slots) w.*slot = vectors_[next++];
      return true;
    }
    for (double *Scratch::*slot : slots) {
      w.*slot = scratch_doubles(dim, error);
      if (w.*slot == nullptr) return false;
    }
    return true;
  }
  Scratch w{nullptr, nullptr, nullptr};

 private:
  static constexpr int kLocalDim = 8;
  double vectors_[3][kLocalDim];
  bool local_ = false;
};

// s, asking the caller's interrupt through latch: the entry point then
// knows whether the run was stopped, and a path that polls after a stop
// stops at once.
System polled_by(const System &s, Latch &latch) {
  System run = s;
  run.interrupt = latch.as_interrupt();
  return run;
}

System read_system(const double *pos, const int *m, const double *l, const double *rc,
                   const int *dim, const int *natom) {
  return System{pos, *natom > 0 ? *natom : 0, *dim, *m, *l, *rc};
}

// m == 0 leaves the bonded test without a value once there is a pair.
bool no_chain_length(const System &s) { return s.m == 0 && s.natom >= 2; }

}  // namespace

int environment_thread_limit() { return threads::environment_limit(); }

int allocation_report(int error, char *text, std::size_t size) {
  return std::snprintf(text, size, "Operating system error: %s\n%s", std::strerror(error),
                       "Memory allocation failed");
}

Outcome run_energy(const System &s, double *penergy, int *error) {
  if (no_chain_length(s)) {
    *penergy = kNaN;
    return Outcome::kDone;
  }
  ScratchVectors v;
  if (!v.obtain(s.dim, {&Scratch::xp, &Scratch::rij}, error)) return Outcome::kNoMemory;
  Latch latch(s.interrupt);
  const System run = polled_by(s, latch);
  double e;
  if (cells::energy(run, &e) == cells::Result::kDeclined && !latch.stopped())
    e = best_kernels().energy(run, v.w);
  if (latch.stopped()) return Outcome::kStopped;
  *penergy = e;
  return Outcome::kDone;
}

Outcome run_single_energy(const System &s, std::int64_t moveatom, double *penergy, int *error) {
  if (moveatom < 0 || moveatom >= s.natom || no_chain_length(s)) {
    *penergy = kNaN;
    return Outcome::kDone;
  }
  ScratchVectors v;
  if (!v.obtain(s.dim, {&Scratch::xp, &Scratch::rij}, error)) return Outcome::kNoMemory;
  Latch latch(s.interrupt);
  const double e = best_kernels().single_energy(polled_by(s, latch), moveatom, v.w);
  if (latch.stopped()) return Outcome::kStopped;
  *penergy = e;
  return Outcome::kDone;
}

namespace {

std::int64_t elements(const System &s) { return s.dim > 0 ? s.natom * s.dim : 0; }

constexpr std::int64_t kLocalForces = 384;  // 3 KB of stack

// With `privately`, the run writes its forces into scratch storage of its
// own (requested after the scratch vectors) and copies them out once it is
// done; otherwise it writes forces directly.
Outcome energy_forces(const System &s, double *penergy, double *forces, bool privately,
                      int *error) {
  const std::int64_t n = elements(s);
  if (no_chain_length(s)) {
    *penergy = kNaN;
    for (std::int64_t e = 0; e < n; ++e) forces[e] = kNaN;
    return Outcome::kDone;
  }
  ScratchVectors v;
  if (!v.obtain(s.dim, {&Scratch::fij, &Scratch::xp, &Scratch::rij}, error))
    return Outcome::kNoMemory;
  // Small systems take their private forces from the stack: a heap request
  // and its release cost a tenth of a call on ten atoms.
  double local[kLocalForces];
  double *out = forces;
  if (privately) {
    out = n <= kLocalForces ? local : scratch_doubles(n, error);
    if (out == nullptr) return Outcome::kNoMemory;
  }
  Latch latch(s.interrupt);
  const System run = polled_by(s, latch);
  double e;
  if (cells::energy_forces(run, out, &e) == cells::Result::kDeclined && !latch.stopped())
    e = best_kernels().energy_forces(run, out, v.w);
  if (!latch.stopped()) {
    *penergy = e;
    if (out != forces && n > 0)
      std::memcpy(forces, out, static_cast<std::size_t>(n) * sizeof(double));
  }
  if (out != forces && out != local) std::free(out);
  return latch.stopped() ? Outcome::kStopped : Outcome::kDone;
}

}  // namespace

Outcome run_energy_forces(const System &s, double *penergy, double *forces, int *error) {
  return energy_forces(s, penergy, forces, true, error);
}

}  // namespace polylj

extern "C" void calcenergy_(const double *pos, const int *m, const double *l, const double *rc,
                            double *penergy, const int *dim, const int *natom) {
  int error = 0;
  if (polylj::run_energy(polylj::read_system(pos, m, l, rc, dim, natom), penergy, &error) ==
      polylj::Outcome::kNoMemory)
    polylj::allocation_failed(error);
}

extern "C" void calcsingleenergy_(const double *pos, const int *m, const int *moveatom,
                                  const double *l, const double *rc, double *penergy,
                                  const int *dim, const int *natom) {
  int error = 0;
  if (polylj::run_single_energy(polylj::read_system(pos, m, l, rc, dim, natom), *moveatom,
                                penergy, &error) == polylj::Outcome::kNoMemory)
    polylj::allocation_failed(error);
}

// Writes forces directly: its caller guarantees that it shares no storage
// with pos.
extern "C" void calcenergyforces_(const double *pos, const int *m, const double *l,
                                  const double *rc, double *penergy, double *forces,
                                  const int *dim, const int *natom) {
  int error = 0;
  if (polylj::energy_forces(polylj::read_system(pos, m, l, rc, dim, natom), penergy, forces,
                            false, &error) == polylj::Outcome::kNoMemory)
    polylj::allocation_failed(error);
}
