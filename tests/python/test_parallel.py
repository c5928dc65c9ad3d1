"""Large calls on the module's own threads: the same bits for every value of
POLYLJ_NUM_THREADS, read at each call; a process forked after such a call
calls again without waiting for threads it does not have; Python threads
calling at once share the workers and each gets its own result."""
import os
import signal
import threading

import numpy as np
import pytest

import polylj
from conftest import bits

NATOM = 12000  # above the size from which the calls run on threads
M = 10
RC = 2.5


def melt(seed):
    """Random-walk chains of M atoms at density 0.85, unwrapped."""
    rng = np.random.RandomState(seed)
    l = (NATOM / 0.85) ** (1.0 / 3.0)
    steps = rng.normal(size=(NATOM, 3))
    steps /= np.sqrt((steps ** 2).sum(axis=1))[:, None]
    steps[::M] = rng.uniform(0.0, l, size=(NATOM // M, 3))
    pos = np.asfortranarray(steps.reshape(NATOM // M, M, 3).cumsum(axis=1).reshape(NATOM, 3))
    return pos, l


@pytest.fixture
def threads_env():
    saved = os.environ.get("POLYLJ_NUM_THREADS")
    yield
    if saved is None:
        os.environ.pop("POLYLJ_NUM_THREADS", None)
    else:
        os.environ["POLYLJ_NUM_THREADS"] = saved


def call(pos, l):
    forces = np.zeros(pos.shape, order="F")
    e, f = polylj.calcenergyforces(pos, M, l, RC, forces)
    return bits(e) + bits(f), bits(polylj.calcenergy(pos, M, l, RC))


def test_same_bits_for_every_thread_count(threads_env):
    pos, l = melt(1)
    os.environ["POLYLJ_NUM_THREADS"] = "1"
    want = call(pos, l)
    for n in ["2", "4", "7", "16", "nonsense"]:
        os.environ["POLYLJ_NUM_THREADS"] = n
        assert call(pos, l) == want, n


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_calls_again(threads_env):
    os.environ.pop("POLYLJ_NUM_THREADS", None)
    pos, l = melt(2)
    want = call(pos, l)
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            signal.alarm(60)  # a hang ends the child, and the test fails
            code = 0 if call(pos, l) == want else 4
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status), "child ended by signal %d" % os.WTERMSIG(status)
    assert os.WEXITSTATUS(status) == 0
    assert call(pos, l) == want


def test_python_threads_calling_at_once(threads_env):
    os.environ.pop("POLYLJ_NUM_THREADS", None)
    systems = [melt(10 + k) for k in range(4)]
    want = [call(pos, l) for pos, l in systems]
    got = [[] for _ in systems]

    def run(k):
        for _ in range(5):
            got[k].append(call(*systems[k]))

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(systems))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for k in range(len(systems)):
        assert got[k] == [want[k]] * 5
