// The kernels' threads: how many a call may use, and one process-wide pool
// of workers that every call shares.
//
// Nothing starts a thread until a call asks for more than one.  The
// workers then stay, asleep between calls.  A call takes the workers that
// are idle at that moment, up to what it asks for, and runs with those: two
// calls at once from two Python threads share the pool rather than each
// starting its own, and neither waits for the other.  Results never depend
// on how many threads ran, so a call that got fewer gives the same bits.
//
// A process forked while the workers exist (or while a call runs in another
// thread) starts with an empty pool: its first parallel call starts its own
// workers, instead of waiting for threads that the child does not have.
#ifndef POLYLJ_KERNELS_THREADS_H
#define POLYLJ_KERNELS_THREADS_H

#include <atomic>
#include <cstdint>

namespace polylj {
namespace threads {

// The most threads one call uses; the scratch of a call has room for each.
constexpr int kMaxThreads = 64;

// The threads a call may use: the CPUs this process may run on (its
// affinity mask), at most `limit` when that is positive, at most
// kMaxThreads.  At least 1.  limit -1 stands for environment_limit(), read
// now.
int available(int limit);

// POLYLJ_NUM_THREADS when it holds a positive integer (at most
// kMaxThreads), else 0.
int environment_limit();

// Runs body(ctx, index, count) once on each of count threads, the calling
// thread being index 0, and returns when all have returned.  count is at
// most want (and at least 1): the caller and the pool's idle workers, new
// ones started while the pool has fewer than want - 1 in all.  A worker
// that cannot be started is done without.  Worker threads block every
// signal, so that signals reach the threads the program itself runs.
void run(int want, void (*body)(void *ctx, int index, int count), void *ctx);

// Gives the CPU to another runnable thread, if there is one.
void yield_cpu();

// Waits, spinning at first, then yielding the CPU, until ready() holds.
// Among a team on a shared host a waiter that only spins can keep the
// thread it waits for off its core.
template <class Ready>
inline void wait_until(Ready ready) {
  for (int spin = 0; !ready(); ++spin) {
    if (spin < 4096) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      yield_cpu();
    }
  }
}

// All count threads of a team wait until each has arrived.  Reusable: the
// generation tells one round from the next.
class Barrier {
 public:
  void wait(int count) {
    const unsigned gen = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.store(gen + 1, std::memory_order_release);
      return;
    }
    wait_until([&] { return generation_.load(std::memory_order_acquire) != gen; });
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> generation_{0};
};

}  // namespace threads
}  // namespace polylj

#endif
