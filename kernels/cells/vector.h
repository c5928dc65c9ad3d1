// What a vector unit of the cell path provides (cells/avx2.cpp; the code
// itself is sweep-inl.h over that unit's operations), and what it is
// given.  dispatch.cpp chooses the unit with the same CPU checks as the
// all-pairs kernels (cells_for, best_cells).  The baseline units run the phases (serial.cpp,
// team.cpp) and call in for the work between two polls, so that no vector
// unit asks the caller's interrupt, reads a clock or obtains memory.
#ifndef POLYLJ_KERNELS_CELLS_VECTOR_H
#define POLYLJ_KERNELS_CELLS_VECTOR_H

#include <cstdint>

#include "grid.h"
#include "lists.h"

namespace polylj {
namespace cells {

// The exact pass's view of the call: positions natom x 3, column-major.
struct Exact {
  const double *pos;
  std::int64_t natom;
  int m;
  double l, rc;
};

// The team's exact pass: its lists, its records (x, y, z, 0 per atom) and
// the caller's column-major forces.
struct Chunks {
  Exact e;
  const Head *head;
  const double *rec;
  double *forces;
};

struct VectorCells {
  // The candidates of the atoms of the slab's rows of layer z to ls, each
  // list sorted; spare holds kGroup - 1 lists of up to stride numbers.
  // False when the store cannot grow.
  bool (*find_layer)(const Grid &g, const Slab &s, int z, std::int32_t *spare,
                     std::int64_t stride, const Grow &grow, Lists *ls);
  // The exact pass over atoms [a0, a1), in order, from the energy penergy
  // of the atoms before; returns it after them.  On records in atom order
  // of the positions (x, y, z, 0) followed, with forces, by the force
  // accumulators (fx, fy, fz, 0); each atom's force goes to the caller's
  // column-major forces once complete.  [with forces][records spread
  // beyond the caches].
  double (*sweep[2][2])(const Exact &e, const Lists &ls, double *rec, double *forces,
                        std::int64_t a0, std::int64_t a1, double penergy);
  // The team's candidates of the atoms of the slab's rows of layer z: full
  // (the forces are wanted) lists on both sides, else above only; each
  // atom's list to head, the bound on its chunk's terms added to
  // bound[atom / kChunkAtoms] (the thread's own).
  bool (*find_layer_shared)(const Grid &g, const Slab &s, int z, std::int32_t *spare,
                            std::int64_t stride, bool full, const Grow &grow, Store *st,
                            Head *head, std::int64_t *bound);
  // The team's exact pass over atoms [a0, a1): each atom's force, complete,
  // to c.forces ([1]), and the counted terms of its pairs above it, in
  // order, to energy and shift (the shift to add after each); their number.
  std::int64_t (*exact_chunk[2])(const Chunks &c, std::int64_t a0, std::int64_t a1,
                                 double *energy, double *shift);
};

// Atoms per chunk of the team's exact pass.
constexpr std::int64_t kChunkAtoms = 512;

}  // namespace cells
}  // namespace polylj

#endif
