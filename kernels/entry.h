// The three kernels as the Python wrappers call them: the same computations
// as the C entry points of polylj.h, which wrap them, but a failure comes
// back as an outcome instead of ending the process, a long run can be
// stopped (System::interrupt), and energy_forces writes the caller's forces
// only once they are complete.
#ifndef POLYLJ_KERNELS_ENTRY_H
#define POLYLJ_KERNELS_ENTRY_H

#include <cstddef>
#include <cstdint>

#include "impl.h"

namespace polylj {

enum class Outcome {
  kDone,
  // Scratch storage could not be obtained; *error holds errno as the
  // failed request left it.  No output was written.
  kNoMemory,
  // s.interrupt asked the run to stop.  No output was written.
  kStopped,
};

// s as read_system makes it from the entry points' arguments: natom >= 0.
// Where the entry points write NaN (m == 0 with two atoms or more, moveatom
// out of range), these do too and answer kDone.
Outcome run_energy(const System &s, double *penergy, int *error);
Outcome run_single_energy(const System &s, std::int64_t moveatom, double *penergy, int *error);
// forces receives natom x dim doubles on kDone, nothing otherwise.  The
// results are computed in scratch storage and copied out at the end, so
// they do not depend on whether forces shares memory with s.pos, by any
// mapping of it.
Outcome run_energy_forces(const System &s, double *penergy, double *forces, int *error);

// POLYLJ_NUM_THREADS as the runs read it, for System::thread_limit: a
// positive integer, or 0 when the variable holds none.
int environment_thread_limit();

// The allocation-failure report for errno value `error`, as the entry
// points write it but without its final line feed:
// "Operating system error: <strerror>\nMemory allocation failed".  Returns
// what snprintf returns.
int allocation_report(int error, char *text, std::size_t size);

}  // namespace polylj

#endif
