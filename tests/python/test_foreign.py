"""Read-only and foreign inputs: a read-only pos is read and left alone; a
read-only forces is converted in place like any array that is not yet a
writeable column-major double array, so its old memory (and every other
view of it) is never written; pos of the other byte order or of object
dtype converts to the same configuration."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import polylj
from conftest import bits

M, L, RC = 2, 6.0, 2.5
RNG = np.random.RandomState(7)
POS = np.asfortranarray(RNG.uniform(0.0, L, size=(6, 3)))


def read_only(a):
    a.flags.writeable = False
    return a


def energies(pos, natom=6, dim=3):
    """The three routines on pos; forces into a fresh column-major array."""
    return (polylj.calcenergy(pos, M, L, RC),
            [polylj.calcsingleenergy(pos, M, atom, L, RC) for atom in range(natom)],
            polylj.calcenergyforces(pos, M, L, RC, np.zeros((natom, dim), order="F")))


def same_energies(a, b):
    return (bits(a[0]) == bits(b[0]) and bits(a[1]) == bits(b[1]) and
            bits(a[2][0]) == bits(b[2][0]) and bits(a[2][1]) == bits(b[2][1]))


def as_objects(a, kind):
    out = np.empty(a.shape, dtype=object)
    for index, x in np.ndenumerate(a):
        out[index] = kind(x)
    return out


POS_FORMS = [
    ("read-only", lambda: read_only(POS.copy(order="F"))),
    ("read-only, row-major", lambda: read_only(np.ascontiguousarray(POS))),
    ("big-endian doubles", lambda: POS.astype(">f8", order="F")),
    ("big-endian, row-major", lambda: POS.astype(">f8", order="C")),
    ("big-endian, read-only", lambda: read_only(POS.astype(">f8", order="F"))),
    ("objects: Python floats", lambda: as_objects(POS, float)),
    ("objects: numpy scalars", lambda: as_objects(POS, np.float64)),
    ("objects: big-endian numpy scalars",
     lambda: as_objects(POS.astype(">f8"), lambda x: x)),
    ("objects: exact fractions", lambda: as_objects(POS, Fraction)),
    ("objects: decimals", lambda: as_objects(POS, lambda x: Decimal(repr(float(x))))),
]


@pytest.mark.parametrize("form", [f for _, f in POS_FORMS], ids=[n for n, _ in POS_FORMS])
def test_pos_forms_are_the_configuration_and_are_left_alone(form):
    pos = form()
    before = (pos.dtype, pos.flags.writeable, pos.strides,
              [x for x in pos.ravel(order="K")] if pos.dtype.hasobject else pos.tobytes())
    assert same_energies(energies(pos), energies(POS))
    assert before == (pos.dtype, pos.flags.writeable, pos.strides,
                      [x for x in pos.ravel(order="K")] if pos.dtype.hasobject
                      else pos.tobytes())


def contents(owner):
    return owner if isinstance(owner, bytes) else owner.tobytes()


def read_only_view():
    base = np.full((6, 3), 7.0, order="F")
    return base, read_only(base[...])


def read_only_bytes():
    # Memory that must never be written: an immutable bytes object.
    buffer = np.full((6, 3), 7.0, order="F").tobytes(order="F")
    view = np.frombuffer(buffer, dtype=np.float64).reshape((6, 3), order="F")
    return buffer, view


def read_only_big_endian():
    base = np.full((6, 3), 7.0, dtype=">f8", order="F")
    return base, read_only(base[...])


@pytest.mark.parametrize("make", [read_only_view, read_only_bytes, read_only_big_endian])
def test_read_only_forces_are_converted_in_place(make):
    owner, forces = make()
    assert not forces.flags.writeable
    owner_before = contents(owner)
    other_view = np.asarray(forces)[::2]
    e, out = polylj.calcenergyforces(POS, M, L, RC, forces)
    assert out is forces
    assert forces.flags.writeable and forces.flags.f_contiguous
    assert forces.dtype == np.float64 and forces.dtype.isnative
    expected = energies(POS)[2]
    assert bits(e) == bits(expected[0]) and bits(forces) == bits(expected[1])
    # The old memory and every view of it are as they were.
    assert not np.shares_memory(forces, other_view)
    assert contents(owner) == owner_before
    assert (other_view == 7.0).all()


def test_a_conversion_that_calls_the_routine_again_on_the_same_forces():
    # An item of an object forces converts itself by calling the routine on
    # that same forces: the array is converted in place inside its own
    # conversion, and both calls still come back whole.
    forces = np.full((6, 3), 7.0, dtype=object)
    inner = []

    class Reentrant(object):
        def __float__(self):
            if not inner:
                inner.append(None)  # the inner conversion comes here too
                inner.append(polylj.calcenergyforces(POS, M, L, RC, forces)[0])
            return 7.0

    forces[1, 1] = Reentrant()
    old = forces[...]
    e, out = polylj.calcenergyforces(POS, M, L, RC, forces)
    expected = energies(POS)[2]
    assert bits(inner[1]) == bits(e) == bits(expected[0])
    assert out is forces and bits(forces) == bits(expected[1])
    assert old.dtype == object and isinstance(old[1, 1], Reentrant) and old[0, 0] == 7.0
