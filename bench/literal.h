/*
 * Declares the plain-loop kernels that the benchmarks time as their baseline.
 */
#ifndef POLYLJ_BENCH_LITERAL_H
#define POLYLJ_BENCH_LITERAL_H

#include <vector>

namespace reference {
struct Config;
}

double literal_energy(const reference::Config &c);
/* Swaps the result into forces, replacing its size and storage. */
double literal_energy_forces(const reference::Config &c, std::vector<double> &forces);
double literal_single_energy(const reference::Config &c, int moveatom);

#endif
