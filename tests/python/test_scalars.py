"""Scalar arguments: every object goes through the int converter (as the
natom keyword, whose size-check message shows the converted value, or as m
where it is to fail) and the double converter (as l, compared with the
kernel called on the expected value)."""
import re

import numpy as np
import pytest

import polylj
from conftest import PY3, same


class LyingFloat(float):
    """A float whose own float conversion lies: the value it holds is used."""

    def __float__(self):
        return 9.0


class LyingInt(int):
    def __int__(self):
        return 9

    __index__ = __int__


class Endless(object):
    """Item 0 is always another Endless: the descent must stop somewhere."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return Endless()


class PickyError(ValueError):
    def __init__(self, a, b):
        ValueError.__init__(self, a, b)


class FailsPicky(object):
    """Its conversions raise an error class that takes no lone message."""

    def __float__(self):
        raise PickyError(1, 2)

    __int__ = __float__


class FailsKeyError(object):
    def __float__(self):
        raise KeyError("own text")

    __int__ = __float__


def nested(depth, value):
    for _ in range(depth):
        value = [value]
    return value


def self_containing():
    x = []
    x.append(x)
    return x


# (object, int_from_pyobj, double_from_pyobj): a value, or the exception type
# raised with the wrapper's message.
CASES = [
    (True, 1, 1.0),
    (False, 0, 0.0),
    (3, 3, 3.0),
    (2.9, 2, 2.9),           # int: truncated toward zero
    (-2.9, -2, -2.9),
    (b"7", 7, 7.0),
    (b"7.5", ValueError, 7.5),
    (b"abc", ValueError, ValueError),
    (u"7", 7, 7.0),
    (u"7.5", 7, 7.5),        # a text that does not parse descends to its first character
    (u"2x", 2, 2.0),
    (u"x", ValueError, ValueError),
    # 2.7 fails with UnicodeEncodeError, which takes no lone message: the
    # nearest base that does carries it.
    (u"\u20ac", ValueError if PY3 else UnicodeError, ValueError if PY3 else UnicodeError),
    (2.5 + 1j, 2, 2.5),      # the real part
    ([1.5, 9], 1, 1.5),      # the first item
    ((3,), 3, 3.0),
    ([[4]], 4, 4.0),
    ([u"6", None], 6, 6.0),
    (np.array([1.5, 2.5]), 1, 1.5),
    (np.array([[6, 1], [2, 3]]), 6, 6.0),
    (np.array(7.9), 7, 7.9),
    (np.float32(2.5), 2, 2.5),
    (np.int64(-4), -4, -4.0),
    (None, TypeError, TypeError),
    (object(), TypeError, TypeError),
    ({}, TypeError, TypeError),
    ([], IndexError, IndexError),
    ((), IndexError, IndexError),
    ([[]], IndexError, IndexError),
    ([None, 1], TypeError, TypeError),   # the failure of the first item decides
    ([b"x"], ValueError, ValueError),
    (LyingFloat(2.5), 2, 2.5),
    (LyingInt(5), 5, 5.0),
    (2 ** 31 - 1, 2 ** 31 - 1, 2147483647.0),
    (-2 ** 31, -2 ** 31, -2147483648.0),
    (2 ** 31, OverflowError, 2147483648.0),   # never truncated to 32 bits
    (-2 ** 31 - 1, OverflowError, -2147483649.0),
    (2 ** 70, OverflowError, 2.0 ** 70),
    (10 ** 400, OverflowError, OverflowError),
    (1e10, OverflowError, 1e10),
    ([2 ** 40], OverflowError, 2.0 ** 40),
    (u"99999999999", OverflowError, 99999999999.0),  # not its first digit
    (float("nan"), ValueError, float("nan")),
    (float("inf"), OverflowError, float("inf")),
    (FailsKeyError(), KeyError, KeyError),   # the type stays, the text is replaced
    (FailsPicky(), ValueError, ValueError),
    (nested(3, 5), 5, 5.0),
    (nested(40, 5), TypeError, TypeError),    # the descent is bounded
    (self_containing(), TypeError, TypeError),
    (Endless(), TypeError, TypeError),
]
if not PY3:
    CASES.append((long(7), 7, 7.0))  # noqa: F821 (Python 2 only)

INT_MESSAGE = "polylj.calcenergy() 2nd argument (m) can't be converted to int"
DOUBLE_MESSAGE = "polylj.calcenergy() 3rd argument (l) can't be converted to double"


def as_int(obj, polylj_error):
    # natom = obj against an empty configuration: 0 passes, any other value
    # fails the size check, whose message ends with the value.  (None would
    # stand for natom left out.)
    try:
        polylj.calcenergy(np.zeros((0, 1)), 1, 1.0, 1.0, natom=obj)
    except polylj_error as e:
        return int(re.search(r"natom=(-?\d+)$", str(e)).group(1))
    return 0


def bonded_pair(value):
    # Two bonded atoms 0.7 boxes apart: the energy follows the box edge
    # wherever it lies.
    scale = value if np.isfinite(value) and value != 0 else 1.0
    return np.array([[0.0], [0.7 * scale]])


@pytest.mark.parametrize("obj, to_int, to_double", CASES)
def test_scalar_conversion(obj, to_int, to_double, polylj_error, kernels):
    if isinstance(to_int, type):
        with pytest.raises(to_int) as info:
            polylj.calcenergy(np.zeros((0, 1)), obj, 1.0, 1.0)
        assert type(info.value) is to_int and info.value.args == (INT_MESSAGE,)
    else:
        assert as_int(obj, polylj_error) == to_int

    if isinstance(to_double, type):
        with pytest.raises(to_double) as info:
            polylj.calcenergy(np.zeros((2, 1)), 2, obj, 1.0)
        assert type(info.value) is to_double and info.value.args == (DOUBLE_MESSAGE,)
    else:
        pos = bonded_pair(to_double)
        assert same(polylj.calcenergy(pos, 2, obj, 1.0), kernels.energy(pos, 2, to_double, 1.0))

