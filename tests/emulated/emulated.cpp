// The AVX-512 kernels, and the cell path's AVX-512 version, against the
// literal reference on a machine without AVX-512.  The harness (emulator.py) loads this
// library, which prepares the calls natively: the configurations of tests/kernels/cases.h (a
// sample of them), their arguments, the reference results and the AVX2 filters' kept lists.  It
// then runs polylj_emu_run in an x86-64 emulator that reads and writes this process's own
// memory, and compares natively, bit for bit (any NaN matches any NaN), in polylj_emu_check.
//
// Only polylj_emu_run and what it calls (the kernels, __wrap_malloc) run in
// the emulator; everything else here is native code and must not be entered
// there.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bits.h"
#include "cases.h"
#include "cells.h"
#include "dispatch.h"
#include "melt.h"
#include "reference.h"
#include "test_hooks.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using reference::Config;

enum class Kind { kEnergy, kForces, kSingle, kKept, kKeptSingle, kCellsEnergy, kCellsForces };

struct Case {
  Config c;
  std::string what;
  std::vector<double> fij, xp, rij;
  polylj::Scratch w;
  polylj::System s;
};

struct Job {
  Kind kind;
  Case *cs;
  std::int64_t atom;
  std::vector<double> forces;  // kForces: the kernel's result
  std::vector<std::int32_t> kept;
  double value;  // the kernel's result
  long count;
};

struct Session {
  std::deque<Case> cases;  // stable addresses: the jobs point into it
  std::deque<Job> jobs;
  std::vector<Job *> order;  // the jobs' addresses, read by polylj_emu_run
};

Session *session = nullptr;

// The kernels' malloc and free, in the emulator and out: this library is
// linked with --wrap=malloc,free, so that the kernels never enter the C
// library's allocator there.  It would take its locks and, to grow the
// heap, make system calls, which no kernel serves in the emulator; a fault
// with the arena locked would stop every native allocation after it.
// Blocks are cut from one region and freed all at once by the next
// prepare.
struct Heap {
  alignas(64) unsigned char space[64 << 20];
  std::size_t used = 0;
  long refused = 0;
};
Heap heap;

const polylj::Kernels &emulated() { return polylj::avx512::kKernels; }

// The cell path's AVX-512 version on one thread, on any system it can
// treat exactly, however small.
polylj::cells::Options emulated_cells() {
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  o.threads = 1;
  o.version = &polylj::cells::avx512::kVectorCells;
  return o;
}

// Every moveatom of a small configuration, otherwise the ends, the
// neighbours of the ends and a spread between them.
std::vector<std::int64_t> chosen_atoms(int n, int spread) {
  std::vector<std::int64_t> out;
  const int step = n <= spread ? 1 : n / spread;
  for (int mv = 0; mv < n; ++mv) {
    if (mv % step == 0 || mv <= 1 || mv + 2 >= n) out.push_back(mv);
  }
  return out;
}

// kinds: the cell path's jobs alone (cells), or the all-pairs kernels'.
void add_jobs(Session &ses, const Config &c, const std::string &what, bool filters,
              bool cells = false) {
  ses.cases.push_back(Case{c, what, {}, {}, {}, {}, {}});
  Case &cs = ses.cases.back();
  const std::size_t d = cs.c.dim > 0 ? std::size_t(cs.c.dim) : 1;
  cs.fij.assign(d, 0.0);
  cs.xp.assign(d, 0.0);
  cs.rij.assign(d, 0.0);
  cs.w = polylj::Scratch{cs.fij.data(), cs.xp.data(), cs.rij.data()};
  const int n = cs.c.natom > 0 ? cs.c.natom : 0;
  cs.s = polylj::System{cs.c.pos.data(), n, cs.c.dim, cs.c.m, cs.c.l, cs.c.rc};
  auto job = [&](Kind kind, std::int64_t atom) {
    ses.jobs.push_back(Job{kind, &cs, atom, {}, {}, -12345.0, -99});
    Job &j = ses.jobs.back();
    // Overwritten by the kernels; NaN would hide a result never stored.
    if (kind == Kind::kForces || kind == Kind::kCellsForces)
      j.forces.assign(std::size_t(n) * (cs.c.dim > 0 ? cs.c.dim : 0), 7.0);
    if (kind == Kind::kKept || kind == Kind::kKeptSingle)
      j.kept.assign(std::size_t(n) + 1024, -7);
  };
  if (cells) {
    job(Kind::kCellsEnergy, 0);
    job(Kind::kCellsForces, 0);
    return;
  }
  job(Kind::kEnergy, 0);
  job(Kind::kForces, 0);
  for (std::int64_t mv : chosen_atoms(n, 12)) job(Kind::kSingle, mv);
  if (filters && n >= 2 && cs.c.dim > 0) {
    for (int i = 0; i + 2 < n; i += n <= 64 ? 1 : 7) job(Kind::kKept, i);
    for (std::int64_t mv : chosen_atoms(n, 12)) job(Kind::kKeptSingle, mv);
  }
}

// The groups: the generators of cases.h, every stride-th configuration.
void fill(Session &ses, const std::string &group, int stride) {
  int seen = 0;
  const bool filters = polylj::kernels_for(polylj::Target::kAvx2) != nullptr;
  auto sample = [&](const Config &c, const std::string &what) {
    if (seen++ % stride == 0) add_jobs(ses, c, what, filters);
  };
  if (group == "melts") {
    cases::random_melts(sample);
  } else if (group == "half_box") {
    cases::half_box_displacements(sample);
  } else if (group == "disagreements") {
    std::vector<std::pair<double, int>> planted;
    cases::fast_image_disagreements(sample, planted);
  } else if (group == "cutoff") {
    cases::pairs_at_the_cutoff(sample);
  } else if (group == "extreme") {
    cases::extreme_arguments(sample);
  } else if (group == "edges") {
    for (int dim : {1, 3}) {
      int planted;
      const Config c = cases::single_exact_rows(dim, &planted);
      sample(c, cases::label(c, "every lane counted"));
      const Config m = cases::mirrored(c);
      sample(m, cases::label(m, "every lane counted, mirrored"));
    }
    cases::step_edges(sample);
    cases::far_and_non_finite_partners(sample);
  } else if (group == "filters") {
    // Cutoffs for which both filters run, near and far out of the box.
    std::uint64_t seed = 900;
    for (double l : {10.0, 7.1, 0.3}) {
      for (double rc : {0.3 * l, 0.1 * l, 0.05 * l}) {
        for (int dim : {1, 2, 3, 5}) {
          for (int far : {0, 1000}) {
            const Config c = cases::planted(l, rc, dim, seed++, far);
            sample(c, cases::label(c, "planted"));
          }
        }
      }
    }
    const Config c = melt::chains(1001, 3, 10, 0.85, 2.5, seed++, 2);
    sample(c, cases::label(c, "melt"));
  } else if (group == "cells") {
    // Melts of the cell tests' kinds, small enough for the emulator; every
    // block of scratch stays below the size that asks for huge pages.
    using testing_melt::Placement;
    const testing_melt::Melt melts[] = {
        {"melt_300", 300, 10, 0.85, 2.3, Placement::kUnwrapped, 1},
        {"melt_1500_wrapped", 1500, 10, 0.85, 2.5, Placement::kWrapped, 3},
        {"melt_1000_far_out", 1000, 10, 0.85, 2.5, Placement::kFarOut, 4},
        {"odd_chains_negative_m", 1001, -7, 0.85, 2.5, Placement::kUnwrapped, 8},
        {"dilute", 1000, 10, 0.005, 2.5, Placement::kUnwrapped, 9},
        {"compressed", 1500, 10, 1.6, 2.5, Placement::kUnwrapped, 11},
        {"short_cutoff", 1500, 10, 0.85, 1.12, Placement::kFarOut, 13},
    };
    for (const testing_melt::Melt &m : melts)
      if (seen++ % stride == 0) add_jobs(ses, testing_melt::melt(m), m.name, false, true);
  }
}

void run_job(Job &j) {
  const polylj::Kernels &k = emulated();
  const polylj::FilterHooks &hooks = polylj::avx512::kFilterHooks;
  Case &cs = *j.cs;
  switch (j.kind) {
    case Kind::kEnergy: j.value = k.energy(cs.s, cs.w); break;
    case Kind::kForces: j.value = k.energy_forces(cs.s, j.forces.data(), cs.w); break;
    case Kind::kSingle: j.value = k.single_energy(cs.s, j.atom, cs.w); break;
    case Kind::kKept: j.count = hooks.kept_by_filter(cs.s, j.atom, j.kept.data()); break;
    case Kind::kKeptSingle:
      j.count = hooks.kept_by_single_filter(cs.s, j.atom, j.kept.data());
      break;
    case Kind::kCellsEnergy:
      j.count = long(polylj::cells::energy(cs.s, &j.value, emulated_cells()));
      break;
    case Kind::kCellsForces:
      j.count =
          long(polylj::cells::energy_forces(cs.s, j.forces.data(), &j.value, emulated_cells()));
      break;
  }
}

struct Report {
  std::string text;
  int failures = 0;
  void fail(const Job &j, const char *format, ...) {
    if (failures++ >= 20) return;
    char line[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += j.cs->what + ": " + line + "\n";
  }
};

void check_job(const Job &j, Report &r) {
  const Config &c = j.cs->c;
  auto report = [&](const std::string &difference) {
    if (!difference.empty()) r.fail(j, "%s", difference.c_str());
  };
  switch (j.kind) {
    case Kind::kEnergy:
      report(
          bits::difference("calcenergy", "want", j.value, reference::total(c, false).penergy));
      break;
    case Kind::kForces: {
      const reference::Result want = reference::total(c, true);
      report(bits::difference("calcenergyforces", "want", j.value, want.penergy));
      report(bits::difference("forces", "want", j.forces, want.forces));
      break;
    }
    case Kind::kSingle:
      report(bits::difference("calcsingleenergy moveatom " + std::to_string(j.atom), "want",
                              j.value, reference::single(c, int(j.atom))));
      break;
    case Kind::kCellsEnergy:
    case Kind::kCellsForces: {
      const bool forces = j.kind == Kind::kCellsForces;
      if (j.count != long(polylj::cells::Result::kDone)) {
        r.fail(j, "the cell path did not run (result %ld)", j.count);
        break;
      }
      const reference::Result want = reference::total(c, forces);
      const char *what = forces ? "cells energy_forces" : "cells energy";
      report(bits::difference(what, "want", j.value, want.penergy));
      if (forces) report(bits::difference("cells forces", "want", j.forces, want.forces));
      break;
    }
    case Kind::kKept:
    case Kind::kKeptSingle: {
      // The AVX2 filter's list, native: the filters must agree partner for
      // partner, not only be safe.
      const polylj::FilterHooks &avx2 = *polylj::filter_hooks_for(polylj::Target::kAvx2);
      std::vector<std::int32_t> want(j.kept.size());
      const bool total = j.kind == Kind::kKept;
      const long n = total ? avx2.kept_by_filter(j.cs->s, j.atom, want.data())
                           : avx2.kept_by_single_filter(j.cs->s, j.atom, want.data());
      const char *which = total ? "kept_by_filter" : "kept_by_single_filter";
      if (j.count != n) {
        r.fail(j, "%s atom %lld: %ld kept, avx2 keeps %ld", which, (long long)j.atom, j.count,
               n);
      } else if (n > 0 && std::memcmp(want.data(), j.kept.data(), n * sizeof want[0]) != 0) {
        r.fail(j, "%s atom %lld: kept partners differ from avx2's", which, (long long)j.atom);
      }
      break;
    }
  }
}

}  // namespace

// The harness's calls, in order: prepare, then run jobs [0, count) in the
// emulator (in one or more ranges), then check.
EXPORT int polylj_emu_prepare(const char *group, int stride) {
  delete session;
  session = new Session;
  fill(*session, group, stride > 0 ? stride : 1);
  session->order.clear();
  for (Job &j : session->jobs) session->order.push_back(&j);
  heap.used = 0;
  heap.refused = 0;
  return int(session->jobs.size());
}

// The address the harness starts the emulator at, with the job table and a
// range of it in rdi, rsi, rdx.
EXPORT void polylj_emu_run(Job **order, long first, long last) {
  for (long e = first; e < last; ++e) run_job(*order[e]);
}

EXPORT void *polylj_emu_order() { return session->order.data(); }

EXPORT int polylj_emu_check(char *out, int room) {
  Report r;
  for (const Job &j : session->jobs) check_job(j, r);
  if (heap.refused != 0) {
    r.failures++;
    r.text +=
        std::to_string(heap.refused) + " allocations refused: the kernels took another path\n";
  }
  std::snprintf(out, std::size_t(room), "%s", r.text.c_str());
  return r.failures;
}

extern "C" void *__wrap_malloc(std::size_t bytes) {
  const std::size_t size = (bytes + 63) & ~std::size_t(63);
  if (size > sizeof heap.space - heap.used) {
    ++heap.refused;
    return nullptr;
  }
  void *p = heap.space + heap.used;
  heap.used += size;
  return p;
}
extern "C" void __wrap_free(void *) {}
// The cell path's Arena asks for 64-byte aligned blocks, which the heap's
// blocks are.
extern "C" int __wrap_posix_memalign(void **p, std::size_t align, std::size_t bytes) {
  if (align > 64) return 22;  // EINVAL
  *p = __wrap_malloc(bytes);
  return *p != nullptr ? 0 : 12;  // ENOMEM
}

// Native only: whether this CPU has what the checks need (the AVX2 filters).
EXPORT int polylj_emu_native_avx2() {
  return polylj::kernels_for(polylj::Target::kAvx2) != nullptr;
}

// The thread's TCB, which %fs points at: glibc's malloc reaches its
// per-thread cache through it, in the emulator too.
EXPORT std::uintptr_t polylj_emu_thread_pointer() {
  std::uintptr_t p;
  __asm__("mov %%fs:0, %0" : "=r"(p));
  return p;
}

// The emulator's Python extension is built against glibc 2.38 and asks for
// two C23 names that older glibc provides under their old ones.  Loaded
// globally before it, this library supplies them.
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 38)
EXPORT unsigned long long __isoc23_strtoull(const char *s, char **end, int base) {
  return std::strtoull(s, end, base);
}
EXPORT int __isoc23_sscanf(const char *s, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int r = std::vsscanf(s, format, args);
  va_end(args);
  return r;
}
#endif
