// The worker pool.  POSIX threads rather than std::thread: creating one
// reports failure by a return value (the kernels never throw), and the
// pool needs fork handlers, which only pthread_atfork provides.
#include "threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

namespace polylj {
namespace threads {
namespace {

struct Job {
  void (*body)(void *ctx, int index, int count);
  void *ctx;
  int count;
  std::atomic<int> left;  // workers not yet done
};

struct Worker {
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  // Set under the pool's mutex, read without it while the worker spins.
  std::atomic<Job *> job{nullptr};
  int index = 0;
  bool sleeping = false;  // guarded by the pool's mutex
  Worker *next_idle = nullptr;
  Worker *next_made = nullptr;  // every record ever made, never freed
};

// The pool is never destroyed: workers asleep at exit are no concern, and
// a destructor run at exit could not join a worker that a call still uses.
struct Pool {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Worker *idle = nullptr;
  int started = 0;
  Worker *made = nullptr;
};

Pool pool;
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

// Around fork: nobody holds the mutex while the child's copy is taken, and
// the child forgets the workers it does not have.  Their Worker records
// stay on the list of those made (a call in progress in another of the
// parent's threads may still refer to them in the copy), never used again.
void before_fork() { pthread_mutex_lock(&pool.mutex); }
void after_fork_parent() { pthread_mutex_unlock(&pool.mutex); }
void after_fork_child() {
  pool.idle = nullptr;
  pool.started = 0;
  pthread_mutex_unlock(&pool.mutex);
}
void install_fork_handlers() {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// How long a worker stays awake for the next job before it sleeps.  Calls
// in a loop (a step of dynamics between them) then find it awake; waking a
// sleeping thread takes tens of microseconds on a virtual machine, several
// times over in a call at 20,000 atoms.
constexpr auto kStayAwake = std::chrono::microseconds(500);

Job *next_job(Worker *w) {
  const auto until = std::chrono::steady_clock::now() + kStayAwake;
  for (int spin = 1;; ++spin) {
    if (Job *job = w->job.load(std::memory_order_acquire)) return job;
    if (spin % 256 == 0 && std::chrono::steady_clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  pthread_mutex_lock(&pool.mutex);
  Job *job;
  while ((job = w->job.load(std::memory_order_acquire)) == nullptr) {
    w->sleeping = true;
    pthread_cond_wait(&w->wake, &pool.mutex);
  }
  w->sleeping = false;
  pthread_mutex_unlock(&pool.mutex);
  return job;
}

void *work(void *arg) {
  Worker *w = static_cast<Worker *>(arg);
  for (;;) {
    Job *job = next_job(w);
    const int index = w->index;
    job->body(job->ctx, index, job->count);
    // Idle again before the caller learns that this worker is done, so that
    // the caller's next call finds it; the job is not touched after the
    // count, once the caller may have returned.
    pthread_mutex_lock(&pool.mutex);
    w->job.store(nullptr, std::memory_order_relaxed);
    w->next_idle = pool.idle;
    pool.idle = w;
    job->left.fetch_sub(1, std::memory_order_acq_rel);
    pthread_mutex_unlock(&pool.mutex);
  }
  return nullptr;
}

// A new worker, asleep; null when it cannot be had.  Called with the mutex
// held.
Worker *start_worker() {
  Worker *w = new (std::nothrow) Worker;
  if (w == nullptr) return nullptr;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete w;
    return nullptr;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread inherits the mask in force here.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  const int err = pthread_create(&t, &attr, work, w);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete w;
    return nullptr;
  }
  ++pool.started;
  w->next_made = pool.made;
  pool.made = w;
  return w;
}

int parse_positive(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  if (errno != 0 || *end != '\0' || v <= 0) return 0;
  return v > kMaxThreads ? kMaxThreads : static_cast<int>(v);
}

}  // namespace

void yield_cpu() { sched_yield(); }

int environment_limit() { return parse_positive(std::getenv("POLYLJ_NUM_THREADS")); }

int available(int limit) {
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<int>(online > kMaxThreads ? kMaxThreads : online) : 1;
  }
  if (cpus > kMaxThreads) cpus = kMaxThreads;
  if (limit < 0) limit = environment_limit();
  return limit > 0 && limit < cpus ? limit : cpus;
}

void run(int want, void (*body)(void *ctx, int index, int count), void *ctx) {
  if (want > kMaxThreads) want = kMaxThreads;
  Worker *team[kMaxThreads];
  int helpers = 0;
  if (want > 1) {
    pthread_once(&fork_handlers_once, install_fork_handlers);
    pthread_mutex_lock(&pool.mutex);
    while (helpers < want - 1 && pool.idle != nullptr) {
      team[helpers++] = pool.idle;
      pool.idle = pool.idle->next_idle;
    }
    // New workers only while the pool has fewer than this call could use:
    // a call that finds the others busy runs with fewer, not with more
    // threads than CPUs.
    while (helpers < want - 1 && pool.started < want - 1) {
      Worker *w = start_worker();
      if (w == nullptr) break;
      team[helpers++] = w;
    }
    pthread_mutex_unlock(&pool.mutex);
  }
  Job job;
  job.body = body;
  job.ctx = ctx;
  job.count = helpers + 1;
  job.left.store(helpers, std::memory_order_relaxed);
  if (helpers > 0) {
    pthread_mutex_lock(&pool.mutex);
    for (int k = 0; k < helpers; ++k) {
      team[k]->index = k + 1;
      team[k]->job.store(&job, std::memory_order_release);
      if (team[k]->sleeping) pthread_cond_signal(&team[k]->wake);
    }
    pthread_mutex_unlock(&pool.mutex);
  }
  body(ctx, 0, helpers + 1);
  wait_until([&] { return job.left.load(std::memory_order_acquire) == 0; });
}

}  // namespace threads
}  // namespace polylj
