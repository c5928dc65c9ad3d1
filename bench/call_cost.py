"""What a call of polylj costs from Python.

calcsingleenergy is called once per trial move, so at small natom its cost
is the wrapper's rather than the kernel's.  It is timed against two
yardsticks in this process, on the same configurations with positional
arguments: polylj_callbase (bench/baseline), the cheapest correct C
extension over the same kernel, and, when numba is installed, a jitted
Python function running the same loop.  calcenergy and calcenergyforces are
given in ns per pair, with the same loops jitted by numba beside them.

Every figure is the best of several repeats of a timeit loop that cycles
through a few configurations.  Pin the process to one core, for example:

    taskset -c 13 .venv-py3/bin/python bench/call_cost.py --build build/bench-py3

where build/bench-py3 is a CMake build with -DPOLYLJ_BUILD_MODULE=ON
-DPOLYLJ_BUILD_BENCH=ON for the same interpreter (Python 2.7 works too;
numba is then skipped).
"""
from __future__ import division, print_function

import argparse
import math
import os
import platform
import sys
import timeit

import numpy as np

from benchutil import CHAIN, RC, configuration

# ---------------------------------------------------------------------------
# The numba yardstick: the kernels' loops, with their order of operations,
# so that the results agree to the bit and only the call path differs.

def numba_routines():
    try:
        import numba
    except ImportError:
        return None, None
    njit = numba.njit

    @njit
    def nearest_int(q):
        # Halves away from zero; NaN and infinities pass through.
        t = np.trunc(q)
        if abs(q - t) >= 0.5:
            t += np.copysign(1.0, q)
        return t

    @njit
    def shift(rc):
        rc3 = rc * (rc * rc)
        r6 = rc3 * rc3
        r12 = r6 * r6
        return -4.0 * (1.0 / r12 - 1.0 / r6)

    @njit
    def single(pos, m, moveatom, l, rc):
        natom, dim = pos.shape
        rc2 = rc * rc
        ljshift = shift(rc)
        penergy = 0.0
        for j in range(natom):
            if j == moveatom:
                continue
            d2 = 0.0
            for k in range(dim):
                d = pos[j, k] - pos[moveatom, k]
                d = d - l * nearest_int(d / l)
                d2 = d2 + d * d
            neighbour = j == moveatom + 1 or j + 1 == moveatom
            if neighbour and max(j, moveatom) % m != 0:
                r = math.sqrt(d2)
                penergy = 1500.0 * ((r - 1.0) * (r - 1.0)) + penergy
            elif not d2 > rc2:
                u = 1.0 / d2
                s = u * (u * u)
                penergy = (penergy + 4.0 * (s * s - s)) + ljshift
        return penergy

    @njit
    def energy_forces(pos, m, l, rc, forces, with_forces):
        natom, dim = pos.shape
        rc2 = rc * rc
        ljshift = shift(rc)
        rij = np.empty(dim)
        penergy = 0.0
        if with_forces:
            forces[:, :] = 0.0
        for i in range(natom):
            for j in range(i + 1, natom):
                d2 = 0.0
                for k in range(dim):
                    d = pos[j, k] - pos[i, k]
                    rij[k] = d - l * nearest_int(d / l)
                    d2 = d2 + rij[k] * rij[k]
                if j == i + 1 and (i + 1) % m != 0:
                    r = math.sqrt(d2)
                    penergy = 1500.0 * ((r - 1.0) * (r - 1.0)) + penergy
                    w = 3000.0 * (1.0 - 1.0 / r)
                elif not d2 > rc2:
                    u = 1.0 / d2
                    s = u * (u * u)
                    penergy = (penergy + 4.0 * (s * s - s)) + ljshift
                    w = u * (24.0 * s - 48.0 * (s * s))
                else:
                    continue
                if with_forces:
                    for k in range(dim):
                        fij = rij[k] * w
                        forces[i, k] += fij
                        forces[j, k] -= fij
        return penergy

    def energy(pos, m, l, rc):
        return energy_forces(pos, m, l, rc, NO_FORCES, False)

    def forces(pos, m, l, rc, f):
        return energy_forces(pos, m, l, rc, f, True), f

    return single, (energy, forces, numba.__version__)


NO_FORCES = np.zeros((1, 1))

# ---------------------------------------------------------------------------
# Timing.  Each call in the timed statement names its arguments as locals
# of timeit's inner function, so the loop costs what the caller's own code
# would: a call with positional arguments and nothing else.

_CALLS = {}  # key -> (func, calls), read by each timer's setup


def timer_of(func, calls):
    """A timeit.Timer whose statement makes one call per argument tuple of
    `calls`, each argument a local of timeit's inner function."""
    key = len(_CALLS)
    _CALLS[key] = (func, calls)
    width = len(calls[0])
    names = [["a%d_%d" % (c, i) for i in range(width)] for c in range(len(calls))]
    setup = "from __main__ import _CALLS\nf, calls = _CALLS[%d]\n" % key + "".join(
        "%s, = calls[%d]\n" % (", ".join(n), c) for c, n in enumerate(names))
    stmt = "\n".join("f(%s)" % ", ".join(n) for n in names)
    return timeit.Timer(stmt, setup)


def loops_for(timer, min_time):
    number = 1
    while True:
        t = timer.timeit(number)
        if t >= min_time or number >= 1 << 24:
            return number
        number *= 2 if t <= 0 else max(2, min(10, int(1.2 * min_time / t)))


def best_per_call(routines, repeat, min_time):
    """For each (func, calls) of `routines`, the best time of one call in
    seconds.  The repeats take turns between the routines, so that a spell
    of load from other processes on the machine falls on all of them alike
    and the best of each comes from the quiet moments."""
    timers = [(timer_of(f, calls), len(calls)) for f, calls in routines]
    numbers = [loops_for(t, min_time) for t, _ in timers]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, (t, ncalls) in enumerate(timers):
            best[i] = min(best[i], t.timeit(numbers[i]) / (numbers[i] * ncalls))
    return best


def same_bits(a, b):
    return np.float64(a).tobytes() == np.float64(b).tobytes()


def single_energy_table(polylj, callbase, nb_single, args):
    print("calcsingleenergy, positional arguments: ns per call (ratio to polylj_callbase)")
    header = "%7s %12s %16s" % ("natom", "callbase", "polylj")
    if nb_single is not None:
        header += " %16s" % "numba"
    print(header)
    rng = np.random.RandomState(1)
    for natom in (10, 100, 1000):
        calls = []
        for _ in range(args.configs):
            pos, l = configuration(natom, rng)
            calls.append((pos, CHAIN, int(rng.randint(natom)), l, RC))
        routines = [callbase.calcsingleenergy, polylj.calcsingleenergy]
        if nb_single is not None:
            routines.append(nb_single)
        for c in calls:
            results = [f(*c) for f in routines]
            if not all(same_bits(results[0], r) for r in results[1:]):
                print("  note: results differ at natom %d: %r" % (natom, results))
        cost = best_per_call([(f, calls) for f in routines], args.repeat, args.min_time)
        row = "%7d %12.1f" % (natom, cost[0] * 1e9)
        for c in cost[1:]:
            row += " %9.1f (%4.2f)" % (c * 1e9, c / cost[0])
        print(row)


def pair_tables(polylj, nb_pairs, args):
    print("calcenergy and calcenergyforces: ns per pair (numba's ratio to polylj)")
    if nb_pairs:
        print("%7s %12s %16s %12s %16s" % ("natom", "calcenergy", "numba", "...forces", "numba"))
    else:
        print("%7s %12s %12s" % ("natom", "calcenergy", "...forces"))
    rng = np.random.RandomState(2)
    for natom in (100, 1000, 4000):
        configs = [configuration(natom, rng) for _ in range(2 if natom > 1000 else 4)]
        pairs = natom * (natom - 1) / 2
        e_calls = [(pos, CHAIN, l, RC) for pos, l in configs]
        f_calls = [c + (np.zeros(c[0].shape, order="F"),) for c in e_calls]
        routines = [(polylj.calcenergy, e_calls), (polylj.calcenergyforces, f_calls)]
        if nb_pairs:
            routines.insert(1, (nb_pairs[0], e_calls))
            routines.append((nb_pairs[1], f_calls))
            check = [(polylj.calcenergy(*c), nb_pairs[0](*c)) for c in e_calls]
            for c in f_calls:
                fa, fb = np.zeros_like(c[4]), np.zeros_like(c[4])
                ea = polylj.calcenergyforces(*(c[:4] + (fa,)))[0]
                eb = nb_pairs[1](*(c[:4] + (fb,)))[0]
                check.append((ea, eb))
                if fa.tobytes() != fb.tobytes():
                    print("  note: forces differ at natom %d" % natom)
            if not all(same_bits(a, b) for a, b in check):
                print("  note: energies differ at natom %d: %r" % (natom, check))
        repeat = args.repeat if natom <= 1000 else max(3, args.repeat // 2)
        cost = [c / pairs * 1e9 for c in best_per_call(routines, repeat, args.min_time)]
        if nb_pairs:
            print("%7d %12.2f %9.2f (%4.2f) %12.2f %9.2f (%4.2f)" % (
                natom, cost[0], cost[1], cost[1] / cost[0], cost[2], cost[3],
                cost[3] / cost[2]))
        else:
            print("%7d %12.2f %12.2f" % (natom, cost[0], cost[1]))


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except IOError:
        pass
    affinity = ""
    if hasattr(os, "sched_getaffinity"):
        affinity = ", pinned to cpu %s" % ",".join(map(str, sorted(os.sched_getaffinity(0))))
    return "%s, %s cpus%s" % (model, os.sysconf("SC_NPROCESSORS_ONLN"), affinity)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="CMake build directory holding binding/ and "
                        "bench/baseline/ (default: the modules on sys.path)")
    parser.add_argument("--repeat", type=int, default=7, help="timeit repeats (best of)")
    parser.add_argument("--configs", type=int, default=8,
                        help="configurations cycled through per natom")
    parser.add_argument("--min-time", type=float, default=0.2,
                        help="seconds per repeat at least")
    parser.add_argument("--no-pairs", action="store_true",
                        help="skip calcenergy and calcenergyforces")
    args = parser.parse_args()
    if args.build:
        for sub in ("bench/baseline", "binding"):
            sys.path.insert(0, os.path.join(args.build, sub))
    import polylj
    import polylj_callbase
    nb_single, nb_pairs = numba_routines()

    print("machine: %s" % machine())
    print("python %s, numpy %s, numba %s" % (
        platform.python_version(), np.__version__,
        nb_pairs[2] if nb_pairs else "not installed (skipped)"))
    print("polylj: %s" % polylj.__file__)
    print("")
    single_energy_table(polylj, polylj_callbase, nb_single, args)
    if not args.no_pairs:
        print("")
        pair_tables(polylj, nb_pairs[:2] if nb_pairs else None, args)


if __name__ == "__main__":
    main()
