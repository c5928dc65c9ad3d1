// The cell path's entry: whether it runs, on which version, on how many
// threads.
//
// One call, dim = 3:
//  1. Checks that the cell path is exact for these arguments (finite
//     coordinates, l and rc; at least three cells of width rc + margin per
//     edge; coordinates not so far out that the margin is lost) and that it
//     pays.
//  2. Bins the atoms, wrapped into the box, into n^3 cells by a counting
//     sort, so that every cell lists its atoms in ascending order, and keeps
//     their coordinates, in cell widths, as floats for a cheap distance test
//     with a bounded error.
//  3. Visits i = 0 .. natom-1 in ascending order.  First the pair (i, i+1),
//     which may be bonded, exactly as the all-pairs loop takes it.  Then the
//     atoms j >= i+2 of the 27 cells around i's that pass the float test
//     with a bound slightly above rc: in each cell these are a suffix of its
//     list, and as i advances only the cell of atom i+1 loses one.  They are
//     sorted (a few dozen numbers, in registers) and go through the exact
//     pair geometry and cutoff test of pair.h, where the ones the float test
//     let through in excess are passed over as the all-pairs loops pass
//     them over.
// The energy and every force element thus take the counted pairs' terms in
// the all-pairs order, so the bits are the same.  The plain path
// (sweep_plain) stores no pair; its scratch is linear in natom.
//
// The vector path finds the same candidates in two phases.  First, in cell
// order (find_layer), from each cell's list of the atoms of the 27
// cells around it in ascending order: an atom's candidates are one run of
// it, tested 8 at a time and already sorted, for up to four atoms of the
// cell at once, on coordinates in fixed point (kSteps steps per cell
// width); they are stored per atom.  Then, in atom order (sweep, in
// sweep-inl.h), the exact pass takes them four at a time on the all-pairs
// kernels' fast minimum image (see fast_image), fetching ahead.  The stored
// candidates are a few dozen per atom in a liquid; a cluster that
// would need more than kMostPerAtom on average makes the path decline.
//
// The files, by phase: scratch.* (the Arena), grid.* (the plan and the
// bins), layers.cpp (layers and slabs), lists.* (the stored candidates),
// plain.* (the plain path), serial.* and team.cpp (the vector path on one
// thread and on a team), vector.h and sweep-inl.h (the vector part, one
// unit per instruction set: avx2.cpp, avx512.cpp); the neighbour pair's
// rule is pair.h's (pair_kind).
// The vector part is the dispatch's choice (best_cells), or the one the
// caller names (Options::version); the plain C++ path where there is none.
#include "cells.h"

#include "dispatch.h"
#include "grid.h"
#include "plain.h"
#include "serial.h"
#include "stop.h"
#include "threads.h"

namespace polylj {
namespace cells {

namespace {

// The threads a call asks for: 1 unless the vector path runs on a system
// large enough to share.
int team_wanted(const System &s, const Options &o) {
  if (o.threads > 0) return o.threads < threads::kMaxThreads ? o.threads : threads::kMaxThreads;
  if (s.natom < o.parallel_from) return 1;
  const std::int64_t most = o.atoms_per_thread > 0 ? s.natom / o.atoms_per_thread : s.natom;
  const int cpus = threads::available(s.thread_limit);
  const int team = most < cpus ? static_cast<int>(most < 1 ? 1 : most) : cpus;
  return team < o.min_team ? 1 : team;
}

template <bool kForces>
Result take(const VectorCells *v, const System &s, const Options &o, Grid &g, Arena &arena,
            double *forces, double *penergy, const Interrupt *stop) {
  if (v == nullptr) {
    if (!arena.pool(bin_bytes(g, true)) || !bin(s, true, arena, &g, stop))
      return Result::kDeclined;
    if (asked_to_stop(stop)) return Result::kDone;
    return run_plain<kForces>(s, g, arena, forces, penergy, stop);
  }
  const int want = team_wanted(s, o);
  if (want > 1) return run_team<kForces>(*v, s, g, arena, want, forces, penergy, stop);
  return run_serial<kForces>(*v, s, g, arena, o.band_rows, forces, penergy, stop);
}

template <bool kForces>
Result run(const System &s, double *forces, double *penergy, const Options &o) {
  const VectorCells *v = !o.simd ? nullptr : o.version != nullptr ? o.version : best_cells();
  Grid g;
  if (!plan(s, o, v != nullptr, &g)) return Result::kDeclined;
  PacedStop paced(s.interrupt);
  Arena arena;
  const Result r = take<kForces>(v, s, o, g, arena, forces, penergy, paced.as_interrupt());
  return paced.stopped() ? Result::kStopped : r;
}

}  // namespace

Result energy(const System &s, double *penergy, const Options &o) {
  return run<false>(s, nullptr, penergy, o);
}

Result energy_forces(const System &s, double *forces, double *penergy, const Options &o) {
  return run<true>(s, forces, penergy, o);
}

}  // namespace cells
}  // namespace polylj
