"""Scratch storage that cannot be obtained ends the process with a report on
standard error and exit status 1; the call never returns to Python.

Each case runs in a child interpreter whose address space is capped just
above what it already uses, so the kernel's first scratch request (dim
doubles, here 2 GiB) fails.  pos and forces are reserved before the cap and
never touched, so they cost no memory."""
import errno
import os
import subprocess
import sys

import pytest

import polylj

resource = pytest.importorskip("resource")

DIM = 2 ** 28

CHILD = r"""
import atexit, ctypes, resource, sys
import numpy as np
import polylj

DIM = %(dim)d
which = sys.argv[1]
# natom = 0 passes every check with any dim; calcsingleenergy needs one atom.
pos = np.empty((1 if which == "single" else 0, DIM), order="F")
forces = np.empty((1, DIM), order="F")

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

cap = address_space() + 256 * 2 ** 20
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

# The interpreter's shutdown must not run, while C's exit does: its
# buffered streams are flushed.
atexit.register(lambda: sys.stdout.write("interpreter shutdown\n"))
ctypes.CDLL(None).printf(b"c stdio flushed")

if which == "energy":
    polylj.calcenergy(pos, 1, 10.0, 2.5)
elif which == "single":
    polylj.calcsingleenergy(pos, 1, 0, 10.0, 2.5)
else:
    polylj.calcenergyforces(pos, 1, 10.0, 2.5, forces)
sys.stdout.write("returned\n")
""" % {"dim": DIM}


def child_environment():
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(polylj.__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in [env.get("PYTHONPATH")] if p])
    # Under AddressSanitizer a failed request must come back as null, as
    # from the C library, instead of ending the process in the sanitizer.
    asan = [o for o in [env.get("ASAN_OPTIONS")] if o]
    env["ASAN_OPTIONS"] = ":".join(asan + ["allocator_may_return_null=1"])
    return env


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("which", ["energy", "single", "forces"])
def test_failed_scratch_request_ends_the_process(which):
    child = subprocess.Popen([sys.executable, "-c", CHILD, which], env=child_environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    report = "Operating system error: %s\nMemory allocation failed\n" % os.strerror(errno.ENOMEM)
    assert (child.returncode, err.decode(), out.decode()) == (1, report, "c stdio flushed")
