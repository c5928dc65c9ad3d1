"""What releasing the interpreter lock around the kernels costs and gains.

  1. Per-call cost of small calls, A/B in one process: two builds of the
     module (--before, --after: CMake build directories of the same
     interpreter) are loaded side by side and timed on the same calls, in
     alternation, best of several repeats.
  2. Throughput of calcenergyforces at natom = 20,000 (--natom): THREADS
     Python threads each calling on arrays of their own, against one thread,
     for each build.

Pin it, for example:

    taskset -c 8-11 .venv-py3/bin/python bench/release_lock.py \\
        --before build/bench-before --after build/bench-py3
"""
from __future__ import division, print_function

import argparse
import os
import threading
import timeit

import numpy as np

from benchutil import CHAIN, RC, configuration, load


def best_per_call(func, calls, repeat, min_time=0.1):
    def run():
        for c in calls:
            func(*c)
    t = timeit.Timer(run)
    loops = 1
    while t.timeit(loops) < min_time:
        loops *= 2
    return min(t.repeat(repeat, loops)) / (loops * len(calls))


def call_costs(modules, args):
    print("ns per call, best of %d (after/before)" % args.repeat)
    print("%-18s %7s %10s %10s %7s" % ("routine", "natom", "before", "after", "ratio"))
    rng = np.random.RandomState(1)
    cases = [("calcsingleenergy", n) for n in (10, 100, 300, 1000)]
    cases += [("calcenergy", n) for n in (10, 100, 300)]
    cases += [("calcenergyforces", n) for n in (10, 100, 200, 300, 2000, 20000)]
    for routine, natom in cases:
        calls = []
        for _ in range(4 if natom <= 2000 else 1):
            pos, l = configuration(natom, rng)
            if routine == "calcsingleenergy":
                calls.append((pos, CHAIN, int(rng.randint(natom)), l, RC))
            elif routine == "calcenergy":
                calls.append((pos, CHAIN, l, RC))
            else:
                calls.append((pos, CHAIN, l, RC, np.zeros(pos.shape, order="F")))
        best = [float("inf")] * len(modules)
        for _ in range(args.rounds):  # alternate, so that drift hits both
            for k, m in enumerate(modules):
                best[k] = min(best[k], best_per_call(getattr(m, routine), calls, args.repeat))
        print("%-18s %7d %10.1f %10.1f %7.3f" % (routine, natom, best[0] * 1e9, best[1] * 1e9,
                                                best[1] / best[0]))


def throughput(module, natom, threads, calls_each):
    """Calls per second of THREADS threads each making calls_each calls."""
    rng = np.random.RandomState(7)
    work = []
    for _ in range(threads):
        pos, l = configuration(natom, rng)
        work.append((pos, CHAIN, l, RC, np.zeros(pos.shape, order="F")))
    start = threading.Event()

    def run(args):
        start.wait()
        for _ in range(calls_each):
            module.calcenergyforces(*args)

    pool = [threading.Thread(target=run, args=(w,)) for w in work]
    for t in pool:
        t.start()
    t0 = timeit.default_timer()
    start.set()
    for t in pool:
        t.join()
    return threads * calls_each / (timeit.default_timer() - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--natom", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--calls", type=int, default=200, help="calls per thread")
    parser.add_argument("--runs", type=int, default=3, help="throughput runs per build")
    parser.add_argument("--no-threads", action="store_true", help="call costs only")
    parser.add_argument("--no-costs", action="store_true", help="throughput only")
    args = parser.parse_args()
    os.environ.setdefault("POLYLJ_NUM_THREADS", "1")
    modules = [load(args.before), load(args.after)]
    if hasattr(os, "sched_getaffinity"):
        print("CPUs this process may use:", len(os.sched_getaffinity(0)))
    if not args.no_costs:
        call_costs(modules, args)
    if args.no_threads:
        return
    print("\ncalcenergyforces at natom = %d: calls per second" % args.natom)
    print("%-7s %10s %10s %8s" % ("build", "1 thread", "%d threads" % args.threads, "ratio"))
    for name, m in zip(("before", "after"), modules):
        for _ in range(args.runs):
            one = throughput(m, args.natom, 1, args.calls)
            many = throughput(m, args.natom, args.threads, args.calls)
            print("%-7s %10.1f %10.1f %8.2f" % (name, one, many, many / one))


if __name__ == "__main__":
    main()
