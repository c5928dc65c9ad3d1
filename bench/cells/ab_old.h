// The earlier revision's cell path (ab_old.cpp), forced on; forces null:
// the energy alone.
#ifndef POLYLJ_BENCH_AB_OLD_H
#define POLYLJ_BENCH_AB_OLD_H

#include <cstdint>

bool ab_old_cells(const double *pos, std::int64_t natom, int m, double l, double rc,
                  double *forces, double *penergy);

#endif
