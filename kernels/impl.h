// Internal interface between the entry points (polylj.cpp) and the
// implementations of the three kernels.  Every implementation gives the same
// bits as the scalar one, which follows the literal loops.
#ifndef POLYLJ_KERNELS_IMPL_H
#define POLYLJ_KERNELS_IMPL_H

#include <cstdint>

namespace polylj {

// A request to end a long run early, from whoever called the kernel (the
// Python wrappers answer a pending Ctrl-C through it).  poll is asked only
// on the thread that entered the kernel, about every millisecond of work or
// less often; once it has answered true the run returns as soon as it can,
// and its outputs hold nothing meaningful.  The caller knows from its own
// ctx that it asked to stop.
struct Interrupt {
  bool (*poll)(void *ctx);
  void *ctx;
};

// One call's arguments, read once from the entry point's addresses.
// natom is never negative here (a negative count acts as 0).
struct System {
  const double *pos;  // natom x dim, column-major
  std::int64_t natom;
  int dim;
  int m;  // != 0 whenever natom >= 2
  double l;
  double rc;
  // Null: the run is never ended early (the C entry points).
  const Interrupt *interrupt = nullptr;
  // The most threads the run may use when positive; 0 for no limit beyond
  // the CPUs; -1 to read POLYLJ_NUM_THREADS during the run (the C entry
  // points).  The Python wrappers read the variable themselves while they
  // hold the interpreter lock: os.environ changes it under that lock, and
  // getenv racing with setenv in another thread is undefined.
  int thread_limit = -1;
};

// The scratch vectors of dim doubles that every kernel obtains at entry.
struct Scratch {
  double *fij;  // energy-and-forces kernel only
  double *xp;   // copy of the first atom's coordinates
  double *rij;
};

// Reference implementations: the literal loops over pair.h.
namespace scalar {
double energy(const System &s, Scratch &w);
double single_energy(const System &s, std::int64_t moveatom, Scratch &w);
double energy_forces(const System &s, double *forces, Scratch &w);
}  // namespace scalar

}  // namespace polylj

#endif
