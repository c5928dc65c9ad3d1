// Linear-time total energy and forces with cell lists, bit for bit the same
// as the all-pairs loops.
//
// A Lennard-Jones pair beyond the cutoff adds nothing, so the results depend
// only on the counted pairs, taken in the all-pairs order: the energy is the
// running sum over the pairs (i, j), i < j, in lexicographic order; atom i's
// force takes its updates in that same order.  The cell path finds a
// superset of the counted pairs with cells slightly wider than rc, orders
// them exactly that way and lets the exact pair geometry of pair.h decide.
//
// Each function returns kDeclined, having written nothing, when it declines: for
// inputs it cannot treat exactly, for inputs where the all-pairs loops are
// as fast, when its own scratch cannot be obtained, and (with AVX2) when the
// candidates it stores would pass a bound per atom that no liquid comes
// near.  The caller then runs the all-pairs path, which gives the same
// bits.  kStopped: the caller's interrupt asked to stop (System::interrupt);
// the outputs hold nothing meaningful and no other path should run.
// Nothing is kept between calls but the scratch blocks of memory.h, which
// the next call reuses and which change no bit.
//
// From a size on (Options::parallel_from) the AVX2 version shares the work
// among threads (threads.h), with the same bits for every thread count:
// each atom's force is one chain of updates in the all-pairs order, which
// one thread forms from the atom's candidates on both sides, and the
// energy one chain of additions, which the calling thread forms from the
// terms the others compute.
#ifndef POLYLJ_KERNELS_CELLS_H
#define POLYLJ_KERNELS_CELLS_H

#include <cstdint>

#include "impl.h"

namespace polylj {
namespace cells {

struct VectorCells;

// Where the cell path stops paying; the entry points use the defaults.  The
// other values exist for the tests, which take the cell path on small or
// awkward systems to compare it with the all-pairs loops.
struct Options {
  // Below this many atoms the all-pairs loops are as fast: against the
  // AVX2 all-pairs loops (0.5-1 ns per pair there) the cell path, at about
  // 300-450 ns per atom, is 1.2-1.3 times faster at 1000 atoms of a melt
  // and 1.5-1.8 times at 2000.  A dense melt has five cells per edge
  // (min_cells) from about 1700 atoms on.
  std::int64_t min_natom = 1000;
  // The same where the plain loops run (no AVX2, or simd false): at about
  // 20 ns per pair they lose from about 300 atoms on.
  std::int64_t min_natom_plain = 300;
  // Fewer cells per edge than this leave too little to prune: with 4, a
  // neighbourhood of 27 cells is 42% of the box.  Never taken below 3.
  int min_cells = 5;
  // The rounding margin added to rc for the cell width, as a multiple of its
  // safe value.  Only a test sets it (to 0, to show what it guards against).
  double margin_scale = 1.0;
  // False takes the plain C++ path even where a vector version runs.
  bool simd = true;
  // The vector part that runs (dispatch.h's cells_for); null for
  // best_cells().  Tests run each one the CPU has.
  const VectorCells *version = nullptr;
  // From this many atoms on the AVX2 path runs on threads::available(...)
  // threads, fewer where each would have less than atoms_per_thread atoms;
  // on the serial path where that leaves fewer than min_team.  Below it
  // nothing starts a thread.  On threads each pair's geometry is formed
  // twice (once from each side), so that a team of two or three is slower
  // than one thread; with 8 threads a call is about 1.4-1.8 times as fast
  // at 10,000 to 50,000 atoms and 2.6-3.2 times at 2*10^5 and 10^6
  // (bench/cells/bench_threads, BENCHMARKS.md).
  std::int64_t parallel_from = 10000;
  std::int64_t atoms_per_thread = 2500;
  int min_team = 4;
  // Positive: ask for exactly this many threads whatever the size or the
  // machine (the tests' way to run 16 threads on 300 atoms).
  int threads = 0;
  // Positive: the serial vector path cuts its layers into bands of this
  // many rows of cells (at most n - 2, else whole layers), whatever the
  // size: the tests' way to take bands on a few thousand atoms.
  int band_rows = 0;
};

enum class Result { kDone, kDeclined, kStopped };

Result energy(const System &s, double *penergy, const Options &o = Options());
Result energy_forces(const System &s, double *forces, double *penergy,
                     const Options &o = Options());

}  // namespace cells
}  // namespace polylj

#endif
