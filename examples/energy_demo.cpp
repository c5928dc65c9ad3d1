// Builds a small polymer melt (a few zigzag chains, some reaching out of the
// box: coordinates are never wrapped) and evaluates it through the three
// kernel entry points, as a foreign caller would: everything by address,
// positions column-major.
#include <cmath>
#include <cstdio>
#include <vector>

#include "polylj.h"

int main() {
  const int nchain = 4, m = 8, natom = nchain * m, dim = 3;
  const double l = 8.5, rc = 2.5;

  // Chain c runs along y from its own start, 2.5 further up than the last
  // one's, zigzagging in x with bonds of about 1.05.  pos(a, k) is
  // pos[k * natom + a].
  std::vector<double> pos(std::size_t(natom) * dim);
  for (int c = 0; c < nchain; ++c) {
    for (int b = 0; b < m; ++b) {
      const int a = c * m + b;
      pos[0 * natom + a] = 1.8 * c + (b % 2 ? 0.35 : 0.0);
      pos[1 * natom + a] = 2.5 * c + 0.99 * b;
      pos[2 * natom + a] = 1.5 * (c % 2);
    }
  }

  double total = 0, single = 0, with_forces = 0;
  const int moveatom = m + 3;  // counted from 0
  std::vector<double> forces(pos.size());
  calcenergy_(pos.data(), &m, &l, &rc, &total, &dim, &natom);
  calcsingleenergy_(pos.data(), &m, &moveatom, &l, &rc, &single, &dim, &natom);
  calcenergyforces_(pos.data(), &m, &l, &rc, &with_forces, forces.data(), &dim, &natom);

  double net[dim] = {0, 0, 0};
  for (int k = 0; k < dim; ++k)
    for (int a = 0; a < natom; ++a) net[k] += forces[std::size_t(k) * natom + a];

  std::printf("%d chains of %d atoms, box %g, cutoff %g\n", nchain, m, l, rc);
  std::printf("calcenergy_        total energy        %.17g\n", total);
  std::printf("calcsingleenergy_  energy of atom %-4d %.17g\n", moveatom, single);
  std::printf("calcenergyforces_  total energy        %.17g (%s calcenergy_)\n", with_forces,
              with_forces == total ? "identical to" : "DIFFERS FROM");
  std::printf("                   force on atom %-4d  (%.6g, %.6g, %.6g)\n", moveatom,
              forces[std::size_t(moveatom)], forces[std::size_t(natom + moveatom)],
              forces[std::size_t(2 * natom + moveatom)]);
  std::printf("                   sum of all forces   (%.3g, %.3g, %.3g)\n", net[0], net[1],
              net[2]);
  return with_forces == total ? 0 : 1;
}
