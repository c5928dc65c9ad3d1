// The pair of an atom with its neighbour in the numbering, as the all-pairs
// loop takes it: the one rule of the cell path's exact passes, plain and
// vector.  Internal linkage, like pair.h: compiled for several instruction
// sets.
#ifndef POLYLJ_KERNELS_CELLS_EXACT_H
#define POLYLJ_KERNELS_CELLS_EXACT_H

#include "pair.h"

namespace polylj {
namespace cells {
namespace {

// Bonded at any distance, else Lennard-Jones inside the cutoff, else
// nothing (false).  The cell path's only spelling of that rule: its
// candidates are never bonded.
inline bool neighbour_term(bool bonded, double d2, double rc2, PairTerm *t) {
  if (bonded) {
    *t = bond_term(d2);
  } else if (!beyond_cutoff(d2, rc2)) {
    *t = lj_term(d2);
  } else {
    return false;
  }
  return true;
}

// The term's energy added as its kind is: a bond's before, a
// Lennard-Jones term's after the sum so far, then its shift.
inline double add_neighbour(double penergy, bool bonded, const PairTerm &t, double ljshift) {
  return bonded ? add_bond(penergy, t) : add_lj(penergy, t, ljshift);
}

}  // namespace
}  // namespace cells
}  // namespace polylj

#endif
