"""Shared pieces of the module's tests: the module's error class and the
kernels reached directly through each routine object's _cpointer."""
import ctypes
import os
import sys

import numpy as np
import pytest

import polylj

PY3 = sys.version_info[0] >= 3

_DP = ctypes.POINTER(ctypes.c_double)
_IP = ctypes.POINTER(ctypes.c_int)


def pointer_address(obj):
    """The address held by an opaque-pointer object (PyCapsule or PyCObject)."""
    if PY3:
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    else:
        get = ctypes.pythonapi.PyCObject_AsVoidPtr
        get.argtypes = [ctypes.py_object]
    get.restype = ctypes.c_void_p
    return get(obj, None) if PY3 else get(obj)


class Kernels(object):
    """The three kernels called through ctypes on a column-major copy of pos,
    bypassing the wrappers."""

    def __init__(self):
        def bind(routine, *argtypes):
            proto = ctypes.CFUNCTYPE(None, *argtypes)
            return proto(pointer_address(routine._cpointer))

        self._energy = bind(polylj.calcenergy, _DP, _IP, _DP, _DP, _DP, _IP, _IP)
        self._single = bind(polylj.calcsingleenergy, _DP, _IP, _IP, _DP, _DP, _DP, _IP, _IP)
        self._forces = bind(polylj.calcenergyforces, _DP, _IP, _DP, _DP, _DP, _DP, _IP, _IP)

    @staticmethod
    def _args(pos):
        pos = np.array(pos, dtype=np.float64, order="F", ndmin=2)
        natom, dim = pos.shape
        return pos, ctypes.c_int(dim), ctypes.c_int(natom)

    def energy(self, pos, m, l, rc):
        pos, dim, natom = self._args(pos)
        e = ctypes.c_double(-1.0)
        self._energy(pos.ctypes.data_as(_DP), ctypes.c_int(m), ctypes.c_double(l),
                     ctypes.c_double(rc), e, dim, natom)
        return e.value

    def single(self, pos, m, moveatom, l, rc):
        pos, dim, natom = self._args(pos)
        e = ctypes.c_double(-1.0)
        self._single(pos.ctypes.data_as(_DP), ctypes.c_int(m), ctypes.c_int(moveatom),
                     ctypes.c_double(l), ctypes.c_double(rc), e, dim, natom)
        return e.value

    def forces(self, pos, m, l, rc):
        pos, dim, natom = self._args(pos)
        e = ctypes.c_double(-1.0)
        f = np.zeros(pos.shape, order="F")
        self._forces(pos.ctypes.data_as(_DP), ctypes.c_int(m), ctypes.c_double(l),
                     ctypes.c_double(rc), e, f.ctypes.data_as(_DP), dim, natom)
        return e.value, f


@pytest.fixture(scope="session")
def kernels():
    return Kernels()


@pytest.fixture(scope="session")
def polylj_error():
    """The module's error class: not a module attribute, only raised."""
    try:
        polylj.calcenergy(np.zeros((2, 1)), 0, 1.0, 1.0)
    except Exception as e:
        return type(e)
    raise AssertionError("m = 0 with two atoms was accepted")


def bits(x):
    """The bytes by which two results count as the same: x as float64 with
    every NaN made one NaN, since only a NaN's payload and sign are free
    (the C++ tests' reference::same_bits is the same rule)."""
    x = np.asarray(x, dtype=np.float64)
    return np.where(np.isnan(x), np.nan, x).tobytes()


def same(a, b):
    """Equal shapes and bits, any NaN matching any NaN."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bits(a) == bits(b)


def random_configuration(rng, natom, dim, edge):
    return rng.uniform(-0.5 * edge, 1.5 * edge, size=(natom, dim))


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_example(name):
    """examples/<name>.py as the module `name` (Python 3 only)."""
    import importlib.util
    found = importlib.util.spec_from_file_location(
        name, os.path.join(ROOT, "examples", name + ".py"))
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module  # dataclasses look their module up there
    found.loader.exec_module(module)
    return module


def child_environment(extra_asan_options=()):
    """The environment of a child interpreter that imports this polylj."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(polylj.__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in [env.get("PYTHONPATH")] if p])
    if extra_asan_options:
        asan = [o for o in [env.get("ASAN_OPTIONS")] if o]
        env["ASAN_OPTIONS"] = ":".join(asan + list(extra_asan_options))
    return env


# For a child script: the call of the routine that `which` names ("energy",
# "single", any other: calcenergyforces, in a box of edge l) on pos.
CHILD_CALL = r"""
def call(which, pos, forces, l):
    if which == "energy":
        polylj.calcenergy(pos, 1, 10.0, 2.5)
    elif which == "single":
        polylj.calcsingleenergy(pos, 1, 0, 10.0, 2.5)
    else:
        polylj.calcenergyforces(pos, 10, l, 2.5, forces)
"""
