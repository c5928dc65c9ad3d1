"""The AVX-512 kernels and the cell path's AVX-512 version, run in an
emulated CPU, against the literal reference bit for bit and against the AVX2
filters partner for partner.

Each group of configurations (tests/kernels/cases.h) runs in a process of
its own (emulator.py).  The library comes from the C++ test build
(scripts/test); POLYLJ_EMULATED_LIBRARY names another.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = os.environ.get(
    "POLYLJ_EMULATED_LIBRARY",
    os.path.join(HERE, "..", "..", "build", "cpp", "tests", "emulated", "libpolylj_emulated.so"),
)

GROUPS = ["melts", "half_box", "disagreements", "cutoff", "extreme", "edges", "filters", "cells"]


@pytest.mark.parametrize("group", GROUPS)
def test_avx512_kernels_match_in_the_emulator(group):
    assert os.path.exists(LIBRARY), f"{LIBRARY} not built (cmake -DPOLYLJ_BUILD_TESTS=ON)"
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "emulator.py"), LIBRARY, group],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=900,
    )
    assert run.returncode == 0, run.stdout
