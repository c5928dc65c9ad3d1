// Choice of the kernel implementation.  Built for the baseline instruction
// set: it only asks the CPU what it supports, before any AVX code runs.
#include "dispatch.h"

namespace polylj {

const Kernels kScalarKernels{"scalar", scalar::energy, scalar::single_energy,
                             scalar::energy_forces};

namespace {

#if defined(POLYLJ_HAVE_AVX2)
// __builtin_cpu_supports also checks that the operating system saves the
// wide registers (XGETBV), not only the CPUID bits.  cpu_init is cheap after
// the first call and makes the answer valid even before constructors run.
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}
#endif

#if defined(POLYLJ_HAVE_AVX512)
// The AVX-512 state (opmask and upper ZMM registers) must be enabled in
// XCR0 as well; __builtin_cpu_supports checks that too.
bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}
#endif

}  // namespace

const Kernels *kernels_for(Target t) {
  switch (t) {
    case Target::kScalar: return &kScalarKernels;
    case Target::kAvx2:
#if defined(POLYLJ_HAVE_AVX2)
      if (cpu_has_avx2()) return &avx2::kKernels;
#endif
      return nullptr;
    case Target::kAvx512:
#if defined(POLYLJ_HAVE_AVX512)
      if (cpu_has_avx512()) return &avx512::kKernels;
#endif
      return nullptr;
  }
  return nullptr;
}

const cells::VectorCells *cells_for(Target t) {
  switch (t) {
    case Target::kScalar: return nullptr;
    case Target::kAvx2:
#if defined(POLYLJ_HAVE_AVX2)
      if (cpu_has_avx2()) return &cells::avx2::kVectorCells;
#endif
      return nullptr;
    case Target::kAvx512:
#if defined(POLYLJ_HAVE_AVX512) && defined(POLYLJ_HAVE_AVX2)
      // Its exact passes are AVX2 code, which every AVX-512 CPU runs
      // (checked all the same).
      if (cpu_has_avx512() && cpu_has_avx2()) return &cells::avx512::kVectorCells;
#endif
      return nullptr;
  }
  return nullptr;
}

const cells::VectorCells *best_cells() {
  if (const cells::VectorCells *v = cells_for(Target::kAvx512)) return v;
  return cells_for(Target::kAvx2);
}

const Kernels &best_kernels() {
  if (const Kernels *k = kernels_for(Target::kAvx512)) return *k;
  if (const Kernels *k = kernels_for(Target::kAvx2)) return *k;
  return kScalarKernels;
}

}  // namespace polylj
