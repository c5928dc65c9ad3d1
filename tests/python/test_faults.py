"""Scratch storage that cannot be obtained.  From Python the call raises
MemoryError with the report's text, writes nothing to forces, and the
interpreter goes on; the kernels' C entry points (the routines' _cpointer)
write the report on standard error and end the process with status 1.

Each case runs in a child interpreter whose address space is capped just
above what it already uses, so the kernel's first scratch request (dim
doubles, here 2 GiB) fails.  pos and forces are reserved before the cap and
barely touched, so they cost no memory."""
import errno
import os
import subprocess
import sys

import pytest

from conftest import CHILD_CALL, child_environment

resource = pytest.importorskip("resource")

DIM = 2 ** 28

SETUP = r"""
import atexit, ctypes, resource, signal, sys
import numpy as np
import polylj

signal.alarm(120)  # a call that does run would take days

DIM = %(dim)d
which = sys.argv[1]
# natom = 0 passes every check with any dim; calcsingleenergy needs one atom.
# The scratch copy of the forces (2 GiB) is the first request to fail for
# 2^26 atoms in 4 dimensions.
shape = {"energy": (0, DIM), "single": (1, DIM), "forces": (0, DIM),
         "forces in scratch": (2 ** 26, 4)}[which]
pos = np.empty(shape, order="F")
forces = np.empty((max(shape[0], 1), shape[1]), order="F")
forces[0, :4] = 7.0

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

cap = address_space() + 256 * 2 ** 20
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
""" % {"dim": DIM} + CHILD_CALL

# The call fails; what was buffered before it reaches its file, and the
# interpreter's shutdown runs.
WRAPPER = SETUP + r"""
unflushed = open(sys.argv[2], "w")
unflushed.write("written before the call")
atexit.register(lambda: sys.stdout.write("interpreter shutdown\n"))
try:
    call(which, pos, forces, 10.0)
except MemoryError as e:
    sys.stdout.write("MemoryError: %s\n" % e)
sys.stdout.write("forces %r\n" % (forces[0, :4].tolist(),))
"""

# The interpreter's shutdown must not run, while C's exit does: its
# buffered streams are flushed.
C_ENTRY = SETUP + r"""
sys.path.insert(0, sys.argv[2])
from conftest import pointer_address
D, I = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
def entry(routine, *argtypes):
    return ctypes.CFUNCTYPE(None, *argtypes)(pointer_address(routine._cpointer))
p, f, e = pos.ctypes.data_as(D), forces.ctypes.data_as(D), ctypes.c_double()
m, l, rc = ctypes.c_int(1), ctypes.c_double(10.0), ctypes.c_double(2.5)
natom, dim = ctypes.c_int(pos.shape[0]), ctypes.c_int(DIM)
atexit.register(lambda: sys.stdout.write("interpreter shutdown\n"))
ctypes.CDLL(None).printf(b"c stdio flushed")
if which == "energy":
    entry(polylj.calcenergy, D, I, D, D, D, I, I)(p, m, l, rc, e, dim, natom)
elif which == "single":
    entry(polylj.calcsingleenergy, D, I, I, D, D, D, I, I)(p, m, ctypes.c_int(0), l, rc, e,
                                                           dim, natom)
else:
    entry(polylj.calcenergyforces, D, I, D, D, D, D, I, I)(p, m, l, rc, e, f, dim, natom)
sys.stdout.write("returned\n")
"""

REPORT = "Operating system error: %s\nMemory allocation failed" % os.strerror(errno.ENOMEM)


def run_child(source, which, extra):
    # Under AddressSanitizer a failed request must come back as null, as
    # from the C library, instead of ending the process in the sanitizer.
    env = child_environment(["allocator_may_return_null=1"])
    child = subprocess.Popen([sys.executable, "-c", source, which, extra], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode(), err.decode()


linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="reads /proc/self/status")


@linux_only
@pytest.mark.parametrize("which", ["energy", "single", "forces", "forces in scratch"])
def test_failed_scratch_request_raises_memory_error(which, tmpdir):
    path = str(tmpdir.join("unflushed.txt"))
    status, out, err = run_child(WRAPPER, which, path)
    assert (status, err) == (0, "")
    assert out == ("MemoryError: %s\nforces [7.0, 7.0, 7.0, 7.0]\ninterpreter shutdown\n"
                   % REPORT)
    with open(path) as f:
        assert f.read() == "written before the call"


@linux_only
@pytest.mark.parametrize("which", ["energy", "single", "forces"])
def test_failed_scratch_request_in_a_c_entry_point_ends_the_process(which):
    status, out, err = run_child(C_ENTRY, which, os.path.dirname(os.path.abspath(__file__)))
    assert (status, err, out) == (1, REPORT + "\n", "c stdio flushed")
