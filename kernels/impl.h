// Internal interface between the entry points (polylj.cpp) and the
// implementations of the three kernels.  Every implementation gives the same
// bits as the scalar one, which follows the literal loops.
#ifndef POLYLJ_KERNELS_IMPL_H
#define POLYLJ_KERNELS_IMPL_H

#include <cstdint>

namespace polylj {

// One call's arguments, read once from the entry point's addresses.
// natom is never negative here (a negative count acts as 0).
struct System {
  const double *pos;  // natom x dim, column-major
  std::int64_t natom;
  int dim;
  int m;  // != 0 whenever natom >= 2
  double l;
  double rc;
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
