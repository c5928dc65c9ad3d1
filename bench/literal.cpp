// The baseline of every ratio: the literal loops (the test reference),
// built -O2 for the baseline instruction set, so std::round is the C
// library's round.
#include "literal.h"

#include "reference.h"

double literal_energy(const reference::Config &c) { return reference::total(c, false).penergy; }

double literal_energy_forces(const reference::Config &c, std::vector<double> &forces) {
  reference::Result r = reference::total(c, true);
  forces.swap(r.forces);
  return r.penergy;
}

double literal_single_energy(const reference::Config &c, int moveatom) {
  return reference::single(c, moveatom);
}
