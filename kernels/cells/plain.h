// The plain C++ path (plain.cpp), on the bins of grid.h.
#ifndef POLYLJ_KERNELS_CELLS_PLAIN_H
#define POLYLJ_KERNELS_CELLS_PLAIN_H

#include "grid.h"

namespace polylj {
namespace cells {

// The energy and, with kForces, the forces of s on its bins (bin with
// plain true); kDeclined when its scratch cannot be obtained.  Polls stop.
template <bool kForces>
Result run_plain(const System &s, const Grid &g, Arena &arena, double *forces, double *penergy,
                 const Interrupt *stop);

}  // namespace cells
}  // namespace polylj

#endif
