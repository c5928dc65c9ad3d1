"""What the Python benchmarks share: the melts they time and how they load
a build of the module."""
from __future__ import division, print_function

import glob
import os
import sys

import numpy as np

CHAIN = 10       # atoms per chain
DENSITY = 0.85   # atoms per unit volume of the box
RC = 2.5
BOND = 0.97      # step of the random walk that lays out a chain


def configuration(natom, rng):
    """natom atoms in chains of CHAIN, each chain a random walk of steps
    BOND from a random start, imaged into the box; column-major, as the
    kernels read it without a copy."""
    l = (natom / DENSITY) ** (1.0 / 3.0)
    pos = np.empty((natom, 3))
    for a in range(natom):
        if a % CHAIN == 0:
            pos[a] = rng.uniform(0.0, l, 3)
        else:
            step = rng.normal(size=3)
            pos[a] = pos[a - 1] + BOND * step / np.sqrt(np.dot(step, step))
    return np.asfortranarray(pos - l * np.floor(pos / l)), l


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
    found = importlib.util.spec_from_file_location("polylj", path, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def load(build):
    """The module built in `build`, loaded under its own name beside others."""
    return load_extension(glob.glob(os.path.join(build, "binding", "polylj*.so"))[0])
