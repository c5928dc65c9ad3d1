// The cell path of an earlier revision, for ab_cells: compiled with its own
// kernels/ headers and -Dpolylj=polylj_old, so that its symbols stay apart
// from the current ones in the same program.
#include "ab_old.h"

#include "cells.h"

bool ab_old_cells(const double *pos, std::int64_t natom, int m, double l, double rc,
                  double *forces, double *penergy) {
  const polylj::System s{pos, natom, 3, m, l, rc};
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  return forces ? polylj::cells::energy_forces(s, forces, penergy, o)
                : polylj::cells::energy(s, penergy, o);
}
