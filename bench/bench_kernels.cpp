// Time per pair of the three kernels for every implementation the CPU can
// run, and its ratio to the literal loops (literal.cpp) timed in the same
// process.  Each call takes the next of kConfigs different melts (and a
// different moveatom), so branch predictors cannot learn one input.
//
//   taskset -c 12 build/bench/bench/bench_kernels --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dispatch.h"
#include "literal.h"
#include "melt.h"

namespace {

constexpr int kConfigs = 8;
const int kSizes[] = {100, 200, 1000, 4000};

enum class Kernel { kEnergy, kForces, kSingle };
const char *kKernelNames[] = {"calcenergy", "calcenergyforces", "calcsingleenergy"};

struct Inputs {
  std::vector<reference::Config> configs;
  std::vector<double> forces;
};

const Inputs &inputs(int natom) {
  static std::map<int, Inputs> cache;
  Inputs &in = cache[natom];
  if (in.configs.empty()) {
    for (int c = 0; c < kConfigs; ++c) {
      in.configs.push_back(melt::chains(natom, 3, 10, 0.85, 2.5, 1000 + 31 * c + natom, 2));
    }
    in.forces.resize(std::size_t(natom) * 3);
  }
  return in;
}

double pairs(Kernel k, int natom) {
  return k == Kernel::kSingle ? natom - 1.0 : 0.5 * natom * (natom - 1.0);
}

// Literal-loop times per (kernel, natom) with their iteration counts.  The
// runs that find the iteration count have fewer iterations than the timed
// repetitions; ratios use the median of the longest runs.
struct Timings {
  std::vector<std::pair<benchmark::IterationCount, double>> runs;
  double median() const {
    benchmark::IterationCount most = 0;
    for (const auto &r : runs) most = std::max(most, r.first);
    std::vector<double> v;
    for (const auto &r : runs) {
      if (r.first == most) v.push_back(r.second);
    }
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  }
};

std::map<std::pair<int, int>, Timings> &baseline() {
  static std::map<std::pair<int, int>, Timings> b;
  return b;
}

// impl == nullptr times the literal loops.
void run(benchmark::State &state, Kernel kernel, int natom, const polylj::Kernels *impl) {
  const Inputs &in = inputs(natom);
  std::vector<double> forces(in.forces.size());
  std::vector<double> fij(3), xp(3), rij(3);
  polylj::Scratch w{fij.data(), xp.data(), rij.data()};
  std::uint64_t call = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const reference::Config &c = in.configs[call % kConfigs];
    const int moveatom = int((call * 2654435761u) % std::uint64_t(natom));
    ++call;
    const polylj::System s{c.pos.data(), c.natom, c.dim, c.m, c.l, c.rc};
    double e = 0.0;
    if (impl == nullptr) {
      switch (kernel) {
        case Kernel::kEnergy: e = literal_energy(c); break;
        case Kernel::kForces: e = literal_energy_forces(c, forces); break;
        case Kernel::kSingle: e = literal_single_energy(c, moveatom); break;
      }
    } else {
      switch (kernel) {
        case Kernel::kEnergy: e = impl->energy(s, w); break;
        case Kernel::kForces: e = impl->energy_forces(s, forces.data(), w); break;
        case Kernel::kSingle: e = impl->single_energy(s, moveatom, w); break;
      }
    }
    benchmark::DoNotOptimize(e);
    benchmark::ClobberMemory();
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
          .count();
  const double per_pair = ns / (double(state.iterations()) * pairs(kernel, natom));
  state.counters["ns_per_pair"] = per_pair;
  Timings &base = baseline()[{int(kernel), natom}];
  if (impl == nullptr) base.runs.emplace_back(state.iterations(), per_pair);
  state.counters["x_literal"] = base.median() / per_pair;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, const polylj::Kernels *>> impls{{"literal_O2", nullptr}};
  for (polylj::Target t :
       {polylj::Target::kScalar, polylj::Target::kAvx2, polylj::Target::kAvx512}) {
    if (const polylj::Kernels *k = polylj::kernels_for(t)) impls.emplace_back(k->name, k);
  }
  for (Kernel kernel : {Kernel::kEnergy, Kernel::kForces, Kernel::kSingle}) {
    for (int natom : kSizes) {
      for (const auto &impl : impls) {
        const std::string name = std::string(kKernelNames[int(kernel)]) + "/" + impl.first +
                                 "/natom:" + std::to_string(natom);
        benchmark::RegisterBenchmark(name.c_str(), run, kernel, natom, impl.second)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
