// The cell path of an earlier revision, for ab_cells: compiled with its own
// kernels/ headers and -Dpolylj=polylj_old, so that its symbols stay apart
// from the current ones in the same program.
#include "ab_old.h"

#include "cells.h"

namespace {
// Revisions before the threads say bool; later ones a Result.
bool done(bool taken) { return taken; }
template <class R>
bool done(R r) {
  return r == R::kDone;
}
}  // namespace

bool ab_old_cells(const double *pos, std::int64_t natom, int m, double l, double rc,
                  double *forces, double *penergy) {
  const polylj::System s{pos, natom, 3, m, l, rc};
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  return forces ? done(polylj::cells::energy_forces(s, forces, penergy, o))
                : done(polylj::cells::energy(s, penergy, o));
}
