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
import glob
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))


def load_extension(path):
    """The extension module at path, named polylj, beside any other build's."""
    # Python 2.7's initialiser fills the module of that name in sys.modules
    # if there is one: a second build would replace the first.
    sys.modules.pop("polylj", None)
    try:
        import importlib.machinery
        import importlib.util
    except ImportError:
        import imp
        return imp.load_dynamic("polylj", path)
    loader = importlib.machinery.ExtensionFileLoader("polylj", path)
    spec = importlib.util.spec_from_file_location("polylj", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


CHAIN, DENSITY, RC, BOND = 10, 0.85, 2.5, 0.97
_DP, _IP = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)


def configuration(natom, rng):
    l = (natom / DENSITY) ** (1.0 / 3.0)
    pos = np.empty((natom, 3))
    for a in range(natom):
        if a % CHAIN == 0:
            pos[a] = rng.uniform(0.0, l, 3)
        else:
            step = rng.normal(size=3)
            pos[a] = pos[a - 1] + BOND * step / np.sqrt(np.dot(step, step))
    return np.asfortranarray(pos - l * np.floor(pos / l)), l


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
    polylj = load_extension(glob.glob(os.path.join(args.build, "binding", "polylj*.so"))[0])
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
