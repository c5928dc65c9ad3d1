// The implementations of the three kernels that a build carries, and the
// choice among them.  Every implementation gives the same bits as the scalar
// one (impl.h); they differ only in speed.
#ifndef POLYLJ_KERNELS_DISPATCH_H
#define POLYLJ_KERNELS_DISPATCH_H

#include <cstdint>

#include "impl.h"

namespace polylj {

namespace cells {
struct VectorCells;
}

struct Kernels {
  const char *name;
  double (*energy)(const System &s, Scratch &w);
  double (*single_energy)(const System &s, std::int64_t moveatom, Scratch &w);
  double (*energy_forces)(const System &s, double *forces, Scratch &w);
};

enum class Target { kScalar, kAvx2, kAvx512 };

// The implementation for t, or null when this build does not carry it or the
// running CPU cannot execute it.  Tests and benchmarks use it to run every
// implementation; the entry points use best_kernels().
const Kernels *kernels_for(Target t);

// The fastest implementation the running CPU can execute.  Decided from the
// CPU alone: no setting or environment variable is read.
const Kernels &best_kernels();

// The vector part of the cell path (cells/vector.h) for t, chosen with the
// same checks: null when this build does not carry one for t or the running
// CPU cannot execute it.
const cells::VectorCells *cells_for(Target t);

// The fastest vector part of the cell path the running CPU can execute, or
// null: the cell path then takes its plain C++ version.
const cells::VectorCells *best_cells();

// One table per instruction set, each in its own translation unit.  A
// further instruction set is one more unit like avx2.cpp (its vector
// operations over simd-inl.h), a Target and a CPU check in dispatch.cpp;
// for the cell path, one more unit like cells/avx2.cpp (its operations over
// cells/sweep-inl.h) and its case in cells_for.
extern const Kernels kScalarKernels;
namespace avx2 {
extern const Kernels kKernels;
}
namespace avx512 {
extern const Kernels kKernels;
}
namespace cells {
namespace avx2 {
extern const VectorCells kVectorCells;
}
namespace avx512 {
extern const VectorCells kVectorCells;
}
}  // namespace cells

}  // namespace polylj

#endif
