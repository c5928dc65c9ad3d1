"""Long calls run without the interpreter lock and answer Ctrl-C.

A signal that arrives during a call is acted on while the call runs: the
call stops, raises the handler's exception (KeyboardInterrupt for SIGINT)
and leaves forces as it was.  Meanwhile other Python threads run."""
import subprocess
import sys

import pytest

from conftest import CHILD_CALL, child_environment

signal = pytest.importorskip("signal")

# Each case starts a call that would run for seconds or forever, and
# signals the process from another thread once the call has begun.
CHILD = r"""
import os, signal, sys, threading, time
import numpy as np
import polylj
""" + CHILD_CALL + r"""

CTRL_C = ["energy", "single", "forces"]
signal.alarm(60)  # a call that does not stop would run for ages
which = sys.argv[1]
forces = None
if which != "energy" and which != "single":
    # All pairs of 3 10^5 atoms (seconds): the cell path takes only three
    # dimensions.
    rng = np.random.RandomState(5)
    pos = np.asfortranarray(rng.uniform(0.0, 50.0, size=(300000, 4)))
    forces = np.full(pos.shape, 7.0, order="F")
else:
    # 2^31 - 1 atoms in no dimension pass every check: 2.3e18 pairs.
    pos = np.empty((2 ** 31 - 1, 0), order="F")

# A handler that changes an array the call works on, and returns.
if which == "handler changes pos":
    signal.signal(signal.SIGUSR1, lambda *_: pos.resize((2, 4), refcheck=False))
elif which == "handler changes forces":
    signal.signal(signal.SIGUSR1, lambda *_: forces.resize((2, 4), refcheck=False))

def interrupt():
    time.sleep(0.3)
    sent[0] = time.time()
    os.kill(os.getpid(), signal.SIGINT if which in CTRL_C else signal.SIGUSR1)

sent = [None]
threading.Thread(target=interrupt).start()
try:
    call(which, pos, forces, 50.0)
    sys.stdout.write("returned\n")
except KeyboardInterrupt:
    sys.stdout.write("KeyboardInterrupt after %.3f s\n" % (time.time() - sent[0]))
except Exception as e:
    sys.stdout.write("%s\n" % e)
if forces is not None:
    sys.stdout.write("forces untouched: %s\n" % bool((forces == 7.0).all()))
"""
CTRL_C = ["energy", "single", "forces"]


def run_child(which):
    child = subprocess.Popen([sys.executable, "-c", CHILD, which], env=child_environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert (child.returncode, err.decode()) == (0, "")
    return out.decode().splitlines()


linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="signals a child process")


@linux_only
@pytest.mark.parametrize("which", CTRL_C)
def test_ctrl_c_stops_a_long_call(which):
    lines = run_child(which)
    assert lines[0].startswith("KeyboardInterrupt after ")
    assert lines[1:] == (["forces untouched: True"] if which == "forces" else [])


@linux_only
@pytest.mark.parametrize("which", ["pos", "forces"])
def test_a_signal_handler_that_changes_an_array_stops_the_call(which):
    lines = run_child("handler changes " + which)
    place = "1st argument `pos'" if which == "pos" else "5th argument `forces'"
    assert lines[0] == "%s of polylj.calcenergyforces was changed while the call ran" % place


# A thread's call of about a second (the cell path takes only three
# dimensions); the main thread looks whether that call still runs once it
# has slept a little.  With the lock held for the call, the main thread
# would wake only after it.  In a child, like the cases above, so that a
# run under valgrind (which follows no child) stays short.
THREADS_CHILD = r"""
import threading, time
import numpy as np
import polylj

rng = np.random.RandomState(3)
pos = np.asfortranarray(rng.uniform(0.0, 40.0, size=(150000, 4)))
expected = polylj.calcenergy(pos, 10, 40.0, 2.5)
started = threading.Event()
result = []

def call():
    started.set()
    result.append(polylj.calcenergy(pos, 10, 40.0, 2.5))

worker = threading.Thread(target=call)
worker.start()
started.wait()
time.sleep(0.05)
during = worker.is_alive()
worker.join()
print("ran during the call: %s, same result: %s" % (
    during, np.float64(result[0]).tobytes() == np.float64(expected).tobytes()))
"""


def test_other_threads_run_during_a_call():
    child = subprocess.Popen([sys.executable, "-c", THREADS_CHILD], env=child_environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert (child.returncode, err.decode()) == (0, "")
    assert out.decode() == "ran during the call: True, same result: True\n"
