// The three kernels as literal loops over the shared pair model.  They are
// the reference the fast paths are tested against and the path taken for
// inputs a fast path does not cover.
#include "impl.h"
#include "pair.h"
#include "stop.h"

namespace polylj {
namespace scalar {
namespace {

// About a millisecond of the loops below, or less.
constexpr std::int64_t kPairsPerPoll = 1 << 16;

// The end of the run of partners from j0 that goes before the next poll.
std::int64_t run_end(std::int64_t j0, std::int64_t n, const Stop &stop) {
  return n - j0 > stop.chunk() ? j0 + stop.chunk() : n;
}

// Pairs (i, j), i < j, in lexicographic order; penergy is the running sum,
// stored after every contributing pair.  With kForces each counted pair then
// adds fij to atom i and subtracts it from atom j, one component at a time.
// pos is only read (the forces go to the caller's scratch), so atom i's
// coordinates are copied once for its row.
template <bool kForces>
double total(const System &s, double *forces, Scratch &w) {
  const CallConstants c = call_constants(s.rc);
  double penergy = 0.0;
  if (kForces)
    for (int k = 0; k < s.dim; ++k)
      for (std::int64_t a = 0; a < s.natom; ++a) forces[k * s.natom + a] = 0.0;
  Stop stop(s, kPairsPerPoll);
  for (std::int64_t i = 0; i < s.natom; ++i) {
    for (int k = 0; k < s.dim; ++k) w.xp[k] = s.pos[k * s.natom + i];
    for (std::int64_t j0 = i + 1, j1; j0 < s.natom; j0 = j1) {
      j1 = run_end(j0, s.natom, stop);
      for (std::int64_t j = j0; j < j1; ++j) {
        const double d2 = pair_geometry(s.pos, s.natom, s.dim, j, w.xp, s.l, w.rij);
        PairTerm t;
        if (!counted_pair(j == i + 1 && bonded_after(i + 1, s.m), d2, c, penergy, t)) continue;
        if (!kForces) continue;
        for (int k = 0; k < s.dim; ++k) w.fij[k] = w.rij[k] * t.w;
        for (int k = 0; k < s.dim; ++k) forces[k * s.natom + i] += w.fij[k];
        for (int k = 0; k < s.dim; ++k) forces[k * s.natom + j] -= w.fij[k];
      }
      if (stop.done(j1 - j0)) return penergy;
    }
  }
  return penergy;
}

}  // namespace

double energy(const System &s, Scratch &w) { return total<false>(s, nullptr, w); }

double energy_forces(const System &s, double *forces, Scratch &w) {
  return total<true>(s, forces, w);
}

// Partners j = 0 .. natom-1 of the chosen atom, ascending, itself excluded.
// Neighbours j and moveatom are bonded when max(j, moveatom) mod m != 0:
// counted from 0, the larger is the lower atom's number counted from 1.
double single_energy(const System &s, std::int64_t moveatom, Scratch &w) {
  const CallConstants c = call_constants(s.rc);
  double penergy = 0.0;
  for (int k = 0; k < s.dim; ++k) w.xp[k] = s.pos[k * s.natom + moveatom];
  Stop stop(s, kPairsPerPoll);
  for (std::int64_t j0 = 0, j1; j0 < s.natom; j0 = j1) {
    j1 = run_end(j0, s.natom, stop);
    for (std::int64_t j = j0; j < j1; ++j) {
      if (j == moveatom) continue;
      const double d2 = pair_geometry(s.pos, s.natom, s.dim, j, w.xp, s.l, w.rij);
      const bool neighbour = j == moveatom + 1 || j + 1 == moveatom;
      PairTerm t;
      counted_pair(neighbour && bonded_after(j > moveatom ? j : moveatom, s.m), d2, c, penergy,
                   t);
    }
    if (stop.done(j1 - j0)) return penergy;
  }
  return penergy;
}

}  // namespace scalar
}  // namespace polylj
