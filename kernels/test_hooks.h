// What the vector kernels' distance filters pass on, for the tests that
// check pair by pair that no counted pair is discarded.  Only tests include
// this header: the entry points never reach these functions, and the
// kernel tables (dispatch.h) hold only what the entry points call.
#ifndef POLYLJ_KERNELS_TEST_HOOKS_H
#define POLYLJ_KERNELS_TEST_HOOKS_H

#include <cstdint>

#include "dispatch.h"
#include "impl.h"

namespace polylj {

struct FilterHooks {
  // The partners j >= i + 2 of atom i that the total kernels' distance
  // filter would pass on, in ascending order, written to out (room for
  // natom + 1024 entries); their number, or -1 when these arguments take
  // no filter.
  long (*kept_by_filter)(const System &s, std::int64_t i, std::int32_t *out);
  // The same for calcsingleenergy_'s filter: the partners of moveatom,
  // neighbours excepted, that it would pass on; -1 when these arguments
  // take no filter or its range guard fails.
  long (*kept_by_single_filter)(const System &s, std::int64_t moveatom, std::int32_t *out);
};

// The hooks of t, or null when t has no filters (the scalar kernels), this
// build does not carry it or the running CPU cannot execute it.
const FilterHooks *filter_hooks_for(Target t);

// One table per instruction set, beside its Kernels in the same unit.
namespace avx2 {
extern const FilterHooks kFilterHooks;
}
namespace avx512 {
extern const FilterHooks kFilterHooks;
}

}  // namespace polylj

#endif
