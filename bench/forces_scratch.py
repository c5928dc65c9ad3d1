"""What computing the forces in scratch storage and copying them out costs
(the wrappers do it so that no mapping of pos and forces can change the
result).  A/B in one process and one module: the wrapper against the C
entry point calcenergyforces_ (through ctypes, which writes forces
directly), on the same calls in alternation; ctypes' own cost, taken from a
call on no atoms, is subtracted.  Best of several repeats, ns per call.

    taskset -c 8 .venv-py3/bin/python bench/forces_scratch.py --build build/bench-py3
"""
from __future__ import division, print_function

import argparse
import ctypes
import os
import sys
import timeit

import numpy as np

from benchutil import CHAIN, RC, configuration, load

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))


_DP, _IP = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)


def best(func, repeat, min_time=0.2):
    t = timeit.Timer(func)
    loops = 1
    while t.timeit(loops) < min_time:
        loops *= 2
    return min(t.repeat(repeat, loops)) / loops


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    polylj = load(args.build)
    sys.modules["polylj"] = polylj
    from conftest import pointer_address
    entry = ctypes.CFUNCTYPE(None, _DP, _IP, _DP, _DP, _DP, _DP, _IP, _IP)(
        pointer_address(polylj.calcenergyforces._cpointer))
    rng = np.random.RandomState(3)
    print("%7s %12s %12s %12s %8s" % ("natom", "C entry", "wrapper", "difference", "ratio"))
    for natom in (200, 2000, 20000):
        pos, l = configuration(natom, rng)
        f1 = np.zeros(pos.shape, order="F")
        f2 = np.zeros(pos.shape, order="F")
        e = ctypes.c_double()
        cargs = [pos.ctypes.data_as(_DP), ctypes.c_int(CHAIN), ctypes.c_double(l),
                 ctypes.c_double(RC), e, f1.ctypes.data_as(_DP), ctypes.c_int(3),
                 ctypes.c_int(natom)]
        empty = list(cargs)
        empty[7] = ctypes.c_int(0)
        c_cost = w_cost = overhead = float("inf")
        for _ in range(args.rounds):
            overhead = min(overhead, best(lambda: entry(*empty), args.repeat))
            c_cost = min(c_cost, best(lambda: entry(*cargs), args.repeat))
            w_cost = min(w_cost, best(lambda: polylj.calcenergyforces(pos, CHAIN, l, RC, f2),
                                      args.repeat))
        c_cost -= overhead
        assert f1.tobytes() == f2.tobytes()
        print("%7d %12.0f %12.0f %12.0f %8.3f" % (natom, c_cost * 1e9, w_cost * 1e9,
                                                  (w_cost - c_cost) * 1e9, w_cost / c_cost))


if __name__ == "__main__":
    main()
