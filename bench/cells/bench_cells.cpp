// Times the cell path of calcenergyforces_ against the dispatched all-pairs
// loops (AVX2 where there is AVX2) on melts of bead-spring chains (density
// 0.85, rc = 2.5, m = 10, unwrapped coordinates), and prints a scaling
// table.
//
//   bench_cells [--max-allpairs N] [--csv FILE] [N ...]
//       the table for the given sizes (default 100 .. 10^6); the all-pairs
//       loops are timed up to --max-allpairs atoms (default 20000)
//   bench_cells --lammps N DIR
//       writes DIR/data.melt (the same melt for LAMMPS, wrapped into the box
//       with image flags) and DIR/ours.txt (our energy, then the force on each
//       atom), and prints the cell path's median time in ms
//
// Times are medians over repeated calls, each a complete call from scratch.
// "scratch" is the memory the cell path obtains in one call (its peak), in
// MiB.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cells.h"
#include "dispatch.h"
#include "impl.h"
#include "lammps_data.h"
#include "melt.h"
#include "memory.h"
#include "pages.h"
#include "polylj.h"

namespace {

using reference::Config;

Config bench_melt(int natom) {
  return testing_melt::melt(
      {"", natom, 10, 0.85, 2.5, testing_melt::Placement::kUnwrapped, 2024});
}

polylj::System system_of(const Config &c) {
  return polylj::System{c.pos.data(), c.natom, c.dim, c.m, c.l, c.rc};
}

// The median of repeated calls of f, in ms: at least 7 calls, then more
// until about a second has passed (at most 31).  On a shared host a call
// at 10^6 atoms now and then takes half as long again, and the median of
// the three calls a second held was often one of those.
template <class F>
double median_ms(F f) {
  std::vector<double> t;
  double total = 0.0;
  while (t.size() < 7 || (total < 1000.0 && t.size() < 31)) {
    const auto a = std::chrono::steady_clock::now();
    f();
    const auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    total += t.back();
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The cell path obtains its scratch through posix_memalign, and its large
// blocks from memory.h, and gives it all back before it returns, so the
// bytes it requests in one call are its peak.  This program's
// posix_memalign counts them; the large blocks are those memory.h keeps
// after the call (none before it).  The threads of the parallel path ask
// at the same time.
std::atomic<bool> counting{false};
std::atomic<std::size_t> requested{0};

double scratch_mb(const Config &c, std::vector<double> &forces) {
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  double pe = 0.0;
  polylj::memory::trim();
  requested = 0;
  counting = true;
  const bool taken = polylj::cells::energy_forces(system_of(c), forces.data(), &pe, o) ==
                     polylj::cells::Result::kDone;
  counting = false;
  std::size_t bytes = requested.load();
  polylj::memory::Span kept[polylj::memory::kMostKept];
  const int blocks = polylj::memory::kept_blocks(kept, polylj::memory::kMostKept);
  for (int k = 0; k < blocks; ++k) bytes += kept[k].length;
  return taken ? static_cast<double>(bytes) / (1 << 20) : -1.0;
}

struct Row {
  int natom;
  double allpairs_ms;  // < 0: not timed
  double cells_ms;     // < 0: the cell path declined
  double cells_energy_ms;
  double entry_ms;
  double scratch;
};

Row measure(int natom, int max_allpairs) {
  const Config c = bench_melt(natom);
  const polylj::System s = system_of(c);
  std::vector<double> forces(c.pos.size());
  Row r{natom, -1.0, -1.0, -1.0, -1.0, -1.0};
  polylj::cells::Options o;
  o.min_natom = o.min_natom_plain = 0;
  o.min_cells = 3;
  double pe = 0.0;
  if (polylj::cells::energy_forces(s, forces.data(), &pe, o) == polylj::cells::Result::kDone) {
    r.cells_ms = median_ms([&] { polylj::cells::energy_forces(s, forces.data(), &pe, o); });
    r.cells_energy_ms = median_ms([&] { polylj::cells::energy(s, &pe, o); });
    r.scratch = scratch_mb(c, forces);
  }
  if (natom <= max_allpairs) {
    std::vector<double> a(3), b(3), f(3);
    polylj::Scratch w{f.data(), a.data(), b.data()};
    r.allpairs_ms =
        median_ms([&] { pe = polylj::best_kernels().energy_forces(s, forces.data(), w); });
  }
  const int m = c.m, dim = c.dim;
  r.entry_ms = median_ms([&] {
    calcenergyforces_(c.pos.data(), &m, &c.l, &c.rc, &pe, forces.data(), &dim, &natom);
  });
  return r;
}

void print_cpu() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 10, "model name") == 0) {
      std::printf("# cpu:%s\n", line.substr(line.find(':') + 1).c_str());
      return;
    }
}

int table(int argc, char **argv) {
  int max_allpairs = 20000;
  const char *csv = nullptr;
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "--max-allpairs") && k + 1 < argc)
      max_allpairs = std::atoi(argv[++k]);
    else if (!std::strcmp(argv[k], "--csv") && k + 1 < argc)
      csv = argv[++k];
    else
      sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty())
    sizes = {100,   300,   1000,   2000,   3000,   5000,   10000,
             20000, 50000, 100000, 200000, 500000, 1000000};
  print_cpu();
  bench_pages::print_settings();
  std::printf("# melt: density 0.85, rc 2.5, m 10, unwrapped; times are medians in ms\n");
  std::printf("# all-pairs: the dispatched all-pairs loops (AVX2 where there is AVX2);\n");
  std::printf("# cells: the cell path (forced on)\n");
  std::printf("# entry: calcenergyforces_ as called (cells above its crossover)\n");
  std::printf("%8s %12s %10s %10s %10s %9s %9s %9s %9s\n", "natom", "all-pairs", "cells",
              "cells-E", "entry", "ns/atom", "ns/pair", "speedup", "scratchMB");
  std::FILE *out = csv ? std::fopen(csv, "w") : nullptr;
  if (out)
    std::fprintf(out, "natom,allpairs_ms,cells_ms,cells_energy_ms,entry_ms,scratch_mb\n");
  for (int n : sizes) {
    const Row r = measure(n, max_allpairs);
    const double pairs = 0.5 * n * (n - 1.0);
    char ap[32] = "-", ce[32] = "-", cee[32] = "-", per[32] = "-", perpair[32] = "-",
         sp[32] = "-", mem[32] = "-";
    if (r.allpairs_ms >= 0) {
      std::snprintf(ap, sizeof ap, "%.3f", r.allpairs_ms);
      std::snprintf(perpair, sizeof perpair, "%.2f", r.allpairs_ms * 1e6 / pairs);
    }
    if (r.cells_ms >= 0) {
      std::snprintf(ce, sizeof ce, "%.3f", r.cells_ms);
      std::snprintf(cee, sizeof cee, "%.3f", r.cells_energy_ms);
      std::snprintf(per, sizeof per, "%.1f", r.cells_ms * 1e6 / n);
      std::snprintf(mem, sizeof mem, "%.1f", r.scratch);
    }
    if (r.cells_ms >= 0 && r.allpairs_ms >= 0)
      std::snprintf(sp, sizeof sp, "%.1f", r.allpairs_ms / r.cells_ms);
    std::printf("%8d %12s %10s %10s %10.3f %9s %9s %9s %9s\n", n, ap, ce, cee, r.entry_ms, per,
                perpair, sp, mem);
    std::fflush(stdout);
    if (out)
      std::fprintf(out, "%d,%.6g,%.6g,%.6g,%.6g,%.6g\n", n, r.allpairs_ms, r.cells_ms,
                   r.cells_energy_ms, r.entry_ms, r.scratch);
  }
  if (out) std::fclose(out);
  return 0;
}

// The melt for LAMMPS, and our energy and forces beside it.
int lammps(int natom, const std::string &dir) {
  const Config c = bench_melt(natom);
  if (!bench::write_lammps_data(c, "melt for the cell-list benchmark",
                                (dir + "/data.melt").c_str()))
    return 1;

  std::vector<double> forces(c.pos.size());
  double pe = 0.0;
  const int m = c.m, dim = c.dim;
  const double ms = median_ms([&] {
    calcenergyforces_(c.pos.data(), &m, &c.l, &c.rc, &pe, forces.data(), &dim, &natom);
  });
  std::FILE *o = std::fopen((dir + "/ours.txt").c_str(), "w");
  if (!o) return 1;
  std::fprintf(o, "%.17g\n", pe);
  for (int a = 0; a < natom; ++a)
    std::fprintf(o, "%.17g %.17g %.17g\n", forces[a], forces[natom + a], forces[2 * natom + a]);
  std::fclose(o);
  std::printf("%.6f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && !std::strcmp(argv[1], "--lammps"))
    return lammps(std::atoi(argv[2]), argv[3]);
  return table(argc, argv);
}

extern "C" int posix_memalign(void **p, std::size_t alignment, std::size_t size) {
  if (counting) requested += size;
  *p = memalign(alignment, size);
  return *p != nullptr ? 0 : ENOMEM;
}
