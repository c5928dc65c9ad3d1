// A melt as a LAMMPS data file: atom style bond, one molecule per chain,
// bond type 1 between consecutive atoms of a chain, coordinates wrapped
// into [0, l) with image flags, so that the unwrapped chains are the ones
// we were given.
#ifndef POLYLJ_BENCH_LAMMPS_DATA_H
#define POLYLJ_BENCH_LAMMPS_DATA_H

#include <cmath>
#include <cstdio>

#include "reference.h"

namespace bench {

// False when path cannot be written.
inline bool write_lammps_data(const reference::Config &c, const char *title, const char *path) {
  std::FILE *d = std::fopen(path, "w");
  if (!d) return false;
  const int natom = c.natom, chain = c.m;
  const int nbonds = natom - (natom + chain - 1) / chain;
  std::fprintf(d,
               "%s\n\n%d atoms\n%d bonds\n1 atom types\n"
               "1 bond types\n\n0 %.17g xlo xhi\n0 %.17g ylo yhi\n0 %.17g zlo zhi\n\n"
               "Masses\n\n1 1\n\nAtoms # bond\n\n",
               title, natom, nbonds, c.l, c.l, c.l);
  for (int a = 0; a < natom; ++a) {
    double x[3];
    long image[3];
    for (int k = 0; k < 3; ++k) {
      const double p = c.pos[std::size_t(k) * natom + a];
      const double f = std::floor(p / c.l);
      x[k] = p - c.l * f;
      image[k] = static_cast<long>(f);
      if (x[k] >= c.l) {  // rounding at the upper face
        x[k] -= c.l;
        ++image[k];
      }
    }
    std::fprintf(d, "%d %d 1 %.17g %.17g %.17g %ld %ld %ld\n", a + 1, a / chain + 1, x[0], x[1],
                 x[2], image[0], image[1], image[2]);
  }
  std::fprintf(d, "\nBonds\n\n");
  int b = 0;
  for (int a = 0; a + 1 < natom; ++a)
    if ((a + 1) % chain != 0) std::fprintf(d, "%d 1 %d %d\n", ++b, a + 1, a + 2);
  return std::fclose(d) == 0;
}

}  // namespace bench

#endif
