"""Several Python threads calling the routines at once, each on arrays of
its own, get the results of the same calls made one after another; a call
that fails in one thread leaves the calls of the others alone."""
import sys
import threading
import time

import numpy as np

import polylj
from conftest import bits

THREADS = 8
ROUNDS = 40


class Yielding(object):
    """A number whose conversion lets the other threads run, in the middle
    of a wrapper's argument conversions."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return float(self.value)

    def __int__(self):
        time.sleep(0)
        return int(self.value)

    __index__ = __int__


class Workload(object):
    """One thread's configuration and the calls it makes, with their
    results from a sequential run."""

    def __init__(self, seed):
        rng = np.random.RandomState(seed)
        natom = int(rng.randint(2, 30))
        dim = int(rng.randint(1, 4))
        self.m = int(rng.choice([1, 2, 3, natom]))
        self.l = float(rng.uniform(3.0, 8.0))
        self.rc = float(rng.uniform(1.0, 2.5))
        # Row-major: every call converts pos, and forces in place.
        self.pos = rng.uniform(0.0, self.l, size=(natom, dim))
        self.atom = int(rng.randint(natom))
        self.expected = self.run()

    def run(self):
        """Every routine once, and a call refused by a size check."""
        forces = np.zeros(self.pos.shape)  # converted in place by the call
        l, rc = Yielding(self.l), Yielding(self.rc)
        out = [polylj.calcenergy(self.pos, Yielding(self.m), l, rc),
               polylj.calcsingleenergy(self.pos, self.m, Yielding(self.atom), l, rc)]
        e, f = polylj.calcenergyforces(self.pos, self.m, l, rc, forces, natom=Yielding(
            self.pos.shape[0]))
        out += [e, f is forces, bits(f)]
        try:
            polylj.calcenergy(self.pos, self.m, l, rc, natom=Yielding(self.pos.shape[0] + 1))
        except Exception as error:
            out.append((type(error).__name__, str(error)))
        return [bits(x) if isinstance(x, float) else x for x in out]


def test_threads_get_the_sequential_results():
    workloads = [Workload(seed) for seed in range(THREADS)]
    start = threading.Event()
    mismatches = []

    def work(w):
        start.wait()
        for _ in range(ROUNDS):
            got = w.run()
            if got != w.expected:
                mismatches.append((w.expected, got))

    if sys.version_info[0] >= 3:
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)  # switch threads as often as possible
    threads = [threading.Thread(target=work, args=(w,)) for w in workloads]
    try:
        for t in threads:
            t.start()
        start.set()
        for t in threads:
            t.join()
    finally:
        if sys.version_info[0] >= 3:
            sys.setswitchinterval(interval)
    assert mismatches == []
    for w in workloads:
        assert w.expected[-1][0] == "error"


def test_threads_get_the_sequential_results_without_the_lock():
    """Calls large enough to run without the interpreter lock, several at
    once, on arrays of their own."""
    rng = np.random.RandomState(21)
    work = []
    for t in range(THREADS):
        natom = 300 + 40 * t  # from 44,850 pairs on: above the lock's size
        l = (natom / 0.85) ** (1.0 / 3.0)
        pos = np.asfortranarray(rng.uniform(0.0, l, size=(natom, 3)))
        forces = np.zeros(pos.shape, order="F")
        work.append((pos, l, forces))

    def run(pos, l, forces):
        e, f = polylj.calcenergyforces(pos, 10, l, 2.5, forces)
        return [bits(polylj.calcenergy(pos, 10, l, 2.5)), bits(e), bits(f)]

    expected = [run(*w) for w in work]
    start = threading.Event()
    mismatches = []

    def worker(k):
        start.wait()
        for _ in range(ROUNDS // 4):
            if run(*work[k]) != expected[k]:
                mismatches.append(k)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    start.set()
    for t in threads:
        t.join()
    assert mismatches == []
