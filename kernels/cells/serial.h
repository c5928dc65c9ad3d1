// The vector path on the calling thread (serial.cpp) and on a team
// (team.cpp), over a vector unit's VectorCells.
#ifndef POLYLJ_KERNELS_CELLS_SERIAL_H
#define POLYLJ_KERNELS_CELLS_SERIAL_H

#include "grid.h"
#include "vector.h"

namespace polylj {
namespace cells {

// Both on a plan for the vector path; kDeclined when the scratch cannot be
// obtained or the candidates pass kMostPerAtom per atom.  They poll stop;
// the caller knows from it whether the run was stopped.
// band_rows: Options::band_rows.
template <bool kForces>
Result run_serial(const VectorCells &v, const System &s, Grid &g, Arena &arena, int band_rows,
                  double *forces, double *penergy, const Interrupt *stop);
template <bool kForces>
Result run_team(const VectorCells &v, const System &s, Grid &g, Arena &arena, int want,
                double *forces, double *penergy, const Interrupt *stop);

}  // namespace cells
}  // namespace polylj

#endif
