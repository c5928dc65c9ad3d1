// The tests' way to the filter hooks.  Built for the baseline instruction
// set, like dispatch.cpp, whose CPU checks it relies on.
#include "test_hooks.h"

namespace polylj {

const FilterHooks *filter_hooks_for(Target t) {
  if (kernels_for(t) == nullptr) return nullptr;
  switch (t) {
    case Target::kScalar: return nullptr;
    case Target::kAvx2:
#if defined(POLYLJ_HAVE_AVX2)
      return &avx2::kFilterHooks;
#endif
      return nullptr;
    case Target::kAvx512:
#if defined(POLYLJ_HAVE_AVX512)
      return &avx512::kFilterHooks;
#endif
      return nullptr;
  }
  return nullptr;
}

}  // namespace polylj
