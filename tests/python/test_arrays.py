"""The kernels read and write exactly the arrays that the wrapper checked.

The conversions after pos can run the caller's code, which can resize or
reshape pos (or forces, while its values are cast); such a call is
refused with polylj.error naming the argument, and writes nothing.  pos and
forces that share memory through two mappings of one file give the results
of separate arrays."""
import mmap
import warnings
import numpy as np
import pytest

import polylj
from conftest import same

M, L, RC = 4, 6.0, 2.5


def configuration(natom=40):
    rng = np.random.RandomState(11)
    return np.asfortranarray(rng.uniform(0.0, L, size=(natom, 3)))


class Changing(object):
    """A number whose conversion first changes an array."""

    def __init__(self, value, change):
        self.value = value
        self.change = change

    def __float__(self):
        self.change()
        return float(self.value)

    def __int__(self):
        self.change()
        return int(self.value)

    __index__ = __int__


def shrink(a):
    return lambda: a.resize((2, 3), refcheck=False)


def restride(a):
    def change():
        # numpy 2.4 deprecates setting strides, but only an array whose own
        # strides change shows what the wrapper guards against.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            a.strides = (a.itemsize, 0)
    return change


def reverse_shape(a):
    def change():
        a.shape = a.shape[::-1]
    return change


def call(routine, pos, forces, changed):
    """routine's call with the changing number in the slot named by changed."""
    args = {"l": L, "rc": RC, "natom": None, "dim": None}
    args[changed[0]] = Changing(args[changed[0]] if args[changed[0]] is not None else
                                pos.shape[0 if changed[0] == "natom" else 1], changed[1])
    if routine == "calcenergy":
        return polylj.calcenergy(pos, M, args["l"], args["rc"], dim=args["dim"],
                                 natom=args["natom"])
    if routine == "calcsingleenergy":
        return polylj.calcsingleenergy(pos, M, 1, args["l"], args["rc"], dim=args["dim"],
                                       natom=args["natom"])
    return polylj.calcenergyforces(pos, M, args["l"], args["rc"], forces, dim=args["dim"],
                                   natom=args["natom"])


@pytest.mark.parametrize("routine", ["calcenergy", "calcsingleenergy", "calcenergyforces"])
@pytest.mark.parametrize("slot", ["l", "rc", "natom", "dim"])
@pytest.mark.parametrize("change", [shrink, restride])
def test_pos_changed_during_the_conversions_is_refused(polylj_error, routine, slot, change):
    pos = configuration()
    forces = np.full(pos.shape, 7.0, order="F")
    with pytest.raises(polylj_error) as e:
        call(routine, pos, forces, (slot, change(pos)))
    assert str(e.value) == ("1st argument `pos' of polylj.%s was changed while the arguments "
                            "were converted" % routine)
    assert (forces == 7.0).all()


class Element(object):
    """An element of an object array whose conversion changes an array."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        if self.change is not None:
            self.change()
            self.change = None
        return 7.0


def reshape(a, shape):
    def change():
        a.shape = shape
    return change


# forces reshaped while its values are cast keeps its new shape over its own
# buffer, unconverted: the copy made for the old shape is dropped.
@pytest.mark.parametrize("which, new_shape", [("pos", None), ("forces", (3, 40)),
                                              ("forces", (3, 4, 10))])
def test_arrays_changed_while_forces_is_cast_are_refused(polylj_error, which, new_shape):
    pos = configuration()
    forces = np.empty(pos.shape, dtype=object)
    forces[...] = 7.0
    forces[0, 0] = Element(shrink(pos) if which == "pos" else reshape(forces, new_shape))
    with pytest.raises(polylj_error) as e:
        polylj.calcenergyforces(pos, M, L, RC, forces)
    place = "1st argument `pos'" if which == "pos" else "5th argument `forces'"
    assert str(e.value) == ("%s of polylj.calcenergyforces was changed while the arguments "
                            "were converted" % place)
    assert (np.asarray(forces, dtype=float) == 7.0).all()
    if new_shape is not None:
        assert forces.shape == new_shape and forces.dtype == object
        assert forces.flags.c_contiguous and forces.base is None
        assert [float(x) for x in forces.ravel()] == [7.0] * forces.size


@pytest.mark.skipif(not hasattr(mmap, "MAP_SHARED"), reason="needs shared file mappings")
@pytest.mark.parametrize("natom", [40, 400])  # forces in scratch on the stack, on the heap
def test_pos_and_forces_mapped_from_one_file(tmpdir, natom):
    expected_pos = configuration(natom)
    energy, expected = polylj.calcenergyforces(expected_pos, M, L, RC,
                                               np.zeros(expected_pos.shape, order="F"))
    path = str(tmpdir.join("shared"))
    with open(path, "wb") as f:
        f.write(expected_pos.tobytes(order="F"))
    pos = np.memmap(path, dtype=np.float64, mode="r+", shape=expected_pos.shape, order="F")
    forces = np.memmap(path, dtype=np.float64, mode="r+", shape=expected_pos.shape, order="F")
    assert pos.ctypes.data != forces.ctypes.data and not np.shares_memory(pos, forces)
    e, f = polylj.calcenergyforces(pos, M, L, RC, forces)
    assert same(e, energy) and same(f, expected) and f is forces
    del pos, forces, f
