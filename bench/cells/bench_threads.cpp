// The cell path on threads: one calcenergyforces call, and velocity-Verlet
// steps around it, for several thread counts in one process.
//
//   bench_threads [--threads 1,2,4,8,14] [--rounds R] [--calls K] [--energy] N ...
//       one call on the melt of bench_cells (chains of 10, density 0.85,
//       rc 2.5, unwrapped random walks): per thread count the median of K
//       calls, in R rounds that take the counts in turn, so that every count
//       sees the same load on a shared host; then the ratio to 1 thread per
//       round.  1 thread is the serial path.  Also the floor: the chain of
//       two dependent additions per counted pair that the energy is, timed
//       here on as many terms as the call adds.
//   bench_threads --md STEPS [--threads ...] [--rounds R] N ...
//       velocity-Verlet steps (dt 0.002, unit masses) through the entry
//       point calcenergyforces_ on a lattice melt (below), the threads set
//       through POLYLJ_NUM_THREADS: ns per atom and step.
//   --version avx2|avx512 (one call): that vector unit rather than the
//       dispatch's choice.
//   --no-huge-pages (with either): the process without transparent huge
//       pages (prctl PR_SET_THP_DISABLE), as on a system that grants none.
//   bench_threads --md-data N FILE
//       writes the lattice melt as a LAMMPS data file (bench/lammps_data.h).
//
// The lattice melt: natom sites of a cubic lattice at density 0.85, visited
// in a snake order (consecutive sites are neighbours), slightly displaced;
// chains of 10 consecutive sites.  Unlike the random walks it holds no
// overlapping atoms, so that the dynamics stays finite.
#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cells.h"
#include "dispatch.h"
#include "impl.h"
#include "lammps_data.h"
#include "melt.h"
#include "pages.h"
#include "polylj.h"

namespace {

using reference::Config;

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::vector<int> parse_list(const char *text) {
  std::vector<int> v;
  for (const char *p = text; *p;) {
    v.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return v;
}

void print_header() {
  std::FILE *f = std::fopen("/proc/cpuinfo", "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "model name", 10) == 0) {
      std::printf("# cpu:%s", std::strchr(line, ':') + 1);
      break;
    }
  if (f) std::fclose(f);
  bench_pages::print_settings();
}

// The running sum of the energy, as the calling thread forms it.
__attribute__((noinline)) double chain(const double *e, const double *s, std::size_t n) {
  double p = 0.0;
  for (std::size_t k = 0; k < n; ++k) p = (p + e[k]) + s[k];
  return p;
}

// ns per term of the chain, on a block of terms that stays in L2.
double chain_ns_per_term() {
  const std::size_t n = 16384;
  std::vector<double> e(n), s(n, -0.0615234375);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double &x : e) x = u(rng);
  std::vector<double> t;
  volatile double sink = 0.0;
  for (int r = 0; r < 200; ++r) {
    const double a = now_ms();
    sink = sink + chain(e.data(), s.data(), n);
    t.push_back((now_ms() - a) * 1e6 / n);
  }
  return median(t);
}

polylj::System system_of(const Config &c) {
  return polylj::System{c.pos.data(), c.natom, c.dim, c.m, c.l, c.rc};
}

// The energy's terms per atom in a uniform liquid: half the atoms within
// rc, and the pair with the next atom.
double terms_per_atom(const Config &c) {
  const double density = c.natom / (c.l * c.l * c.l);
  return 0.5 * density * 4.0 / 3.0 * M_PI * c.rc * c.rc * c.rc + 1.0;
}

int one_call(const std::vector<int> &teams, int rounds, int calls, bool energy_only,
             const polylj::cells::VectorCells *version, const std::vector<int> &sizes) {
  print_header();
  const double per_term = chain_ns_per_term();
  std::printf("# the energy chain: %.3f ns per term (two dependent additions)\n", per_term);
  std::printf(
      "# %s; medians of %d calls per count and round, %d rounds\n",
      energy_only ? "calcenergy (cells::energy)" : "calcenergyforces (cells::energy_forces)",
      calls, rounds);
  std::printf("%9s %7s %10s %10s %9s %9s %9s %9s\n", "natom", "threads", "median_ms", "best_ms",
              "ns/atom", "speedup", "floor_ms", "/floor");
  for (int n : sizes) {
    const Config c =
        testing_melt::melt({"", n, 10, 0.85, 2.5, testing_melt::Placement::kUnwrapped, 2024});
    const polylj::System s = system_of(c);
    std::vector<double> forces(c.pos.size());
    double pe = 0.0;
    std::vector<std::vector<double>> med(teams.size());
    std::vector<double> best(teams.size(), 1e300);
    const long start_kb = bench_pages::start_calls();
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < teams.size(); ++k) {
        polylj::cells::Options o;
        o.threads = teams[k];
        o.version = version;
        std::vector<double> t;
        for (int q = 0; q < calls + 1; ++q) {
          const double a = now_ms();
          const polylj::cells::Result res =
              energy_only ? polylj::cells::energy(s, &pe, o)
                          : polylj::cells::energy_forces(s, forces.data(), &pe, o);
          const double b = now_ms();
          if (res != polylj::cells::Result::kDone) {
            std::fprintf(stderr, "the cell path declined at %d atoms\n", n);
            return 1;
          }
          if (q > 0) t.push_back(b - a);  // the first settles the allocator
        }
        med[k].push_back(median(t));
        best[k] = std::min(best[k], *std::min_element(t.begin(), t.end()));
      }
    }
    const double floor_ms = terms_per_atom(c) * n * per_term * 1e-6;
    for (std::size_t k = 0; k < teams.size(); ++k) {
      std::vector<double> ratio;
      for (int r = 0; r < rounds; ++r) ratio.push_back(med[0][r] / med[k][r]);
      const double m = median(med[k]);
      std::printf("%9d %7d %10.3f %10.3f %9.1f %9.2f %9.3f %9.2f\n", n, teams[k], m, best[k],
                  m * 1e6 / n, median(ratio), floor_ms, m / floor_ms);
    }
    bench_pages::print_scratch(n, start_kb);
    std::fflush(stdout);
  }
  return 0;
}

Config lattice_melt(int natom) {
  Config c;
  c.natom = natom;
  c.dim = 3;
  c.m = 10;
  c.rc = 2.5;
  c.l = std::cbrt(natom / 0.85);
  int k = 1;
  while (static_cast<long>(k) * k * k < natom) ++k;
  const double a = c.l / k;
  c.pos.assign(3 * std::size_t(natom), 0.0);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  int atom = 0;
  for (int z = 0; z < k && atom < natom; ++z)
    for (int yy = 0; yy < k && atom < natom; ++yy) {
      const int y = z % 2 ? k - 1 - yy : yy;
      for (int xx = 0; xx < k && atom < natom; ++xx, ++atom) {
        const int x = (yy + z * k) % 2 ? k - 1 - xx : xx;
        c.at(atom, 0) = (x + 0.5) * a + jitter(rng);
        c.at(atom, 1) = (y + 0.5) * a + jitter(rng);
        c.at(atom, 2) = (z + 0.5) * a + jitter(rng);
      }
    }
  return c;
}

int md_data(int natom, const char *path) {
  return bench::write_lammps_data(lattice_melt(natom), "lattice melt for bench_threads", path)
             ? 0
             : 1;
}

// steps velocity-Verlet steps from c, through the entry point; ms in all.
double verlet(const Config &start, int steps, double *energy0, double *energy) {
  Config c = start;
  const int natom = c.natom, m = c.m, dim = 3;
  const std::size_t n = c.pos.size();
  std::vector<double> v(n, 0.0), f(n);
  const double dt = 0.002;
  double pe = 0.0;
  calcenergyforces_(c.pos.data(), &m, &c.l, &c.rc, &pe, f.data(), &dim, &natom);
  *energy0 = pe;
  const double a = now_ms();
  for (int step = 0; step < steps; ++step) {
    for (std::size_t e = 0; e < n; ++e) {
      v[e] += 0.5 * dt * f[e];
      c.pos[e] += dt * v[e];
    }
    calcenergyforces_(c.pos.data(), &m, &c.l, &c.rc, &pe, f.data(), &dim, &natom);
    for (std::size_t e = 0; e < n; ++e) v[e] += 0.5 * dt * f[e];
  }
  *energy = pe;
  return now_ms() - a;
}

int md(int steps, const std::vector<int> &teams, int rounds, const std::vector<int> &sizes) {
  print_header();
  std::printf(
      "# velocity Verlet, dt 0.002, lattice melt; %d steps per round, %d rounds;\n"
      "# threads through POLYLJ_NUM_THREADS; median over rounds\n",
      steps, rounds);
  std::printf("%9s %7s %12s %12s %22s %14s\n", "natom", "threads", "ns/atom-step", "best",
              "energy_step0", "energy_last");
  for (int n : sizes) {
    const Config c = lattice_melt(n);
    const long start_kb = bench_pages::start_calls();
    std::vector<std::vector<double>> t(teams.size());
    std::vector<double> energy(teams.size()), energy0(teams.size());
    for (int r = 0; r < rounds; ++r)
      for (std::size_t k = 0; k < teams.size(); ++k) {
        setenv("POLYLJ_NUM_THREADS", std::to_string(teams[k]).c_str(), 1);
        t[k].push_back(verlet(c, steps, &energy0[k], &energy[k]) * 1e6 / (double(n) * steps));
      }
    for (std::size_t k = 0; k < teams.size(); ++k)
      std::printf("%9d %7d %12.1f %12.1f %22.17g %14.8g\n", n, teams[k], median(t[k]),
                  *std::min_element(t[k].begin(), t[k].end()), energy0[k], energy[k]);
    bench_pages::print_scratch(n, start_kb);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> teams = {1, 2, 4, 8, 14};
  int rounds = 5, calls = 7, steps = 0;
  bool energy_only = false;
  const polylj::cells::VectorCells *version = nullptr;
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--threads") && k + 1 < argc)
      teams = parse_list(argv[++k]);
    else if (!std::strcmp(argv[k], "--rounds") && k + 1 < argc)
      rounds = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--calls") && k + 1 < argc)
      calls = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--energy"))
      energy_only = true;
    else if (!std::strcmp(argv[k], "--md") && k + 1 < argc)
      steps = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--version") && k + 1 < argc) {
      const bool wide = !std::strcmp(argv[++k], "avx512");
      version = polylj::cells_for(wide ? polylj::Target::kAvx512 : polylj::Target::kAvx2);
      if (version == nullptr) {
        std::fprintf(stderr, "this CPU does not run %s\n", argv[k]);
        return 1;
      }
    } else if (!std::strcmp(argv[k], "--no-huge-pages"))
      prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    else if (!std::strcmp(argv[k], "--md-data") && k + 2 < argc)
      return md_data(std::atoi(argv[k + 1]), argv[k + 2]);
    else
      sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty()) sizes = {200000, 1000000};
  if (steps > 0) return md(steps, teams, rounds, sizes);
  return one_call(teams, rounds, calls, energy_only, version, sizes);
}
