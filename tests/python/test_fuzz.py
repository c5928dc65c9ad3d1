"""Generated calls of the three routines with every kind of argument.

Whatever the arguments, a call returns its result or raises one of the
documented exceptions; it never modifies pos, it changes forces only by
succeeding or by converting it in place (never writing its old buffer or any
other view of it), and it leaves the reference counts of its arguments as
they were.  Conversions of foreign arrays give the same bits as the
column-major double array they stand for.

The number of examples comes from the hypothesis profile named by
POLYLJ_HYPOTHESIS_PROFILE: "ci" (the default, a few thousand calls),
"brief" (a few hundred, for runs under valgrind) or "thorough" (many times
more, for a run by hand)."""
import gc
import os
import sys
import unicodedata
import warnings

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, Phase, event, given, settings, strategies as st  # noqa: E402

import polylj  # noqa: E402
from conftest import same  # noqa: E402

PY3 = sys.version_info[0] >= 3

# No explain phase: tracing every line that numpy runs costs more than the
# calls.
_COMMON = dict(deadline=None, phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                      HealthCheck.filter_too_much])
settings.register_profile("ci", max_examples=500, database=None, **_COMMON)
settings.register_profile("brief", max_examples=40, database=None, **_COMMON)
settings.register_profile("thorough", max_examples=20000, **_COMMON)
settings.load_profile(os.environ.get("POLYLJ_HYPOTHESIS_PROFILE", "ci"))

ROUTINES = {
    "calcenergy": ("pos", "m", "l", "rc"),
    "calcsingleenergy": ("pos", "m", "moveatom", "l", "rc"),
    "calcenergyforces": ("pos", "m", "l", "rc", "forces"),
}


# --- hostile arguments ------------------------------------------------------

class Boom(Exception):
    """Raised by the generated objects' own conversion methods."""


class PickyBoom(Boom):
    """An exception class that cannot be made from a lone message."""

    def __init__(self, a, b):
        Boom.__init__(self, a, b)


class OddBoom(Boom):
    """An exception class whose constructor, given any message but its own,
    makes something that is no exception at all."""

    def __new__(cls, message):
        return Boom.__new__(cls, message) if message == "odd" else 5


class FloatSub(float):
    pass


class IntSub(int):
    pass


def _raise(make):
    # A new exception every time: a shared one would keep, in its
    # traceback, a reference to the object that raised it.
    def method(self, *args):
        raise make()
    return method


def _returns(value):
    def method(self, *args):
        return value() if callable(value) else value
    return method


# What a misbehaving method does.
BEHAVIOURS = {
    "raise": _raise(lambda: Boom("boom")),
    "raise picky": _raise(lambda: PickyBoom(1, 2)),
    "raise odd": _raise(lambda: OddBoom("odd")),
    "raise index": _raise(lambda: IndexError("index")),
    "text": _returns("x"),
    "none": _returns(None),
    "float": _returns(2.5),
    "float subclass": _returns(lambda: FloatSub(1.5)),
    "int": _returns(3),
    "int subclass": _returns(lambda: IntSub(2)),
    "huge int": _returns(2 ** 70),
    "self": lambda self, *args: self,
    "zero": _returns(0),
    "one": _returns(1),
}
# A length above 1 with items that are sequences again would have numpy
# discover an exponentially large array.
LEN_BEHAVIOURS = ["raise", "raise picky", "raise odd", "text", "none", "huge int", "self", "zero", "one"]
METHODS = ["__float__", "__int__", "__index__", "__complex__", "__trunc__", "__getitem__",
           "__len__"]


def one_item(behaviour):
    """Item 0 misbehaves; there is no other (iteration would never end)."""
    def method(self, index):
        if index != 0:
            raise IndexError(index)
        return behaviour(self, index)
    return method


@st.composite
def hostile(draw):
    """An object with one or two numeric or sequence methods that misbehave.
    As a sequence it has one item: numpy would otherwise discover an endless
    or exponentially large array in it."""
    body = {}
    for method in draw(st.lists(st.sampled_from(METHODS), min_size=1, max_size=2, unique=True)):
        kinds = LEN_BEHAVIOURS if method == "__len__" else sorted(BEHAVIOURS)
        body[method] = BEHAVIOURS[draw(st.sampled_from(kinds))]
    if "__getitem__" in body:
        body["__getitem__"] = one_item(body["__getitem__"])
        body.setdefault("__len__", _returns(1))
    return type("Hostile", (object,), body)()


# --- scalars ----------------------------------------------------------------

EDGE_INTS = [2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
             -2 ** 63 - 1, 2 ** 64, 10 ** 30, -10 ** 30]
TEXTS = [u"3", u" 2.5 ", u"7.5", u"-4", u"1e400", u"nan", u"inf", u"abc", u"", u"0x10",
         u"1_000", u"\u0663", u"\u00e9", u"3\x00", u"\ud800"]
BYTES = [b"3", b"2.5", b" -1 ", b"x", b"", b"1e999", b"\xff"]

NUMPY_SCALAR_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16,
                      np.uint32, np.uint64, np.float16, np.float32, np.float64, np.longdouble,
                      np.complex64, np.complex128, np.clongdouble]

small_ints = st.integers(-4, 12)
python_ints = st.one_of(small_ints, st.sampled_from(EDGE_INTS), st.integers())
python_floats = st.one_of(st.floats(0.5, 20.0), st.floats())
texts = st.one_of(st.sampled_from(TEXTS), st.text(max_size=4))
byte_strings = st.one_of(st.sampled_from(BYTES), st.binary(max_size=4))
# Under valgrind's memcheck (scripts/sanitize sets POLYLJ_UNDER_MEMCHECK) no
# text or byte string holds a zero digit.  CPython 3.11's int() of a text
# whose value is 0 computes the small integer it returns from a digit it
# never wrote (0 times it, so 0 all the same); memcheck takes that object's
# address for undefined and reports every later use of it, the module's
# conversion of the value included.  A text that is not a number reaches
# int() through its first character, so any zero digit may.
if os.environ.get("POLYLJ_UNDER_MEMCHECK"):
    texts = texts.filter(lambda s: not any(unicodedata.decimal(c, None) == 0 for c in s))
    byte_strings = byte_strings.filter(lambda s: b"0" not in s)


def values_of(dtype):
    """A strategy for Python values that fit numpy's dtype."""
    kind = dtype.kind
    if kind == "b":
        return st.booleans()
    if kind in "iu":
        info = np.iinfo(dtype)
        return st.one_of(st.integers(-4, 12).filter(lambda v: info.min <= v <= info.max),
                         st.integers(int(info.min), int(info.max)))
    if kind == "f":
        width = min(dtype.itemsize * 8, 64)
        return st.one_of(st.floats(-12.0, 12.0, width=width), st.floats(width=width))
    if kind == "c":
        width = min(dtype.itemsize * 4, 64)
        part = st.one_of(st.floats(-12.0, 12.0, width=width), st.floats(width=width))
        return st.builds(complex, part, part)
    if kind in "Mm":
        return st.integers(-2 ** 40, 2 ** 40)
    if kind in "US":
        strings = texts if kind == "U" else byte_strings
        return strings.map(lambda s: s[:dtype.itemsize // (4 if kind == "U" else 1)])
    raise AssertionError(dtype)


@st.composite
def numpy_scalars(draw):
    kind = np.dtype(draw(st.sampled_from(NUMPY_SCALAR_TYPES)))
    return kind.type(draw(values_of(kind)))


scalar_leaves = st.one_of(
    python_ints, st.booleans(), python_floats,
    st.builds(complex, python_floats, python_floats),
    numpy_scalars(), texts, byte_strings, st.none(), hostile())


def nested(leaves):
    """Lists and tuples of leaves, nested a few levels."""
    return st.recursive(leaves, lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple)), max_leaves=6)


# --- arrays -----------------------------------------------------------------

NUMERIC_DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "g",
                  "F", "D", "G"]
OTHER_DTYPES = ["M8[s]", "m8[ms]", "U4", "S4", [("a", "f8")], [("a", "f8"), ("b", "i1")]]


class Subclass(np.ndarray):
    pass


class Made(object):
    """A generated argument and the buffer that owns its memory (None for
    what is not an array)."""

    def __init__(self, value, root=None):
        self.value = value
        self.root = root


def raw(root):
    """The contents of a buffer owner in memory order: its bytes, or the
    identities of its items for an object array."""
    if root.dtype.hasobject:
        return np.array([id(x) for x in root.ravel(order="K")], dtype=object)
    return root.ravel(order="K").view(np.uint8)


@st.composite
def dtypes(draw, numeric_only=False):
    code = draw(st.sampled_from(NUMERIC_DTYPES + ["O"] if numeric_only else
                                NUMERIC_DTYPES + OTHER_DTYPES + ["O"]))
    dtype = np.dtype(code)
    if dtype.kind in "biufcMm" and dtype.itemsize > 1 and draw(st.booleans()):
        dtype = dtype.newbyteorder()
    return dtype


def fill_values(draw, dtype, n, plain):
    if dtype.kind == "O":
        leaf = st.one_of(python_floats, small_ints, st.booleans()) if plain else st.one_of(
            python_floats, small_ints, st.booleans(), numpy_scalars(), st.sampled_from(TEXTS),
            st.none(), hostile(), st.lists(python_floats, max_size=2))
        return draw(st.lists(leaf, min_size=n, max_size=n))
    if dtype.kind == "V":
        return [tuple([draw(python_floats)] + [0] * (len(dtype.names) - 1)) for _ in range(n)]
    values = draw(st.lists(values_of(dtype), min_size=n, max_size=n))
    if dtype.kind in "Mm":
        return np.array(values, dtype="i8").view(dtype.newbyteorder("="))
    return values


def strided(draw, shape):
    """Steps per axis: 1 (contiguous), 2 or -2 (every other element), -1
    (reversed) or 0 (broadcast: one element seen n times)."""
    if draw(st.booleans()):
        return [1] * len(shape)
    return [draw(st.sampled_from([1, 2, -1, -2, 0])) for _ in shape]


@st.composite
def arrays(draw, shape, dtype=None, plain=False):
    """An array of the given shape in a generated layout: C or F order,
    strided, reversed or broadcast axes, misaligned, read-only, or of an
    ndarray subclass.  plain: numbers only, in numeric dtypes."""
    if dtype is None:
        dtype = draw(dtypes(numeric_only=plain))
    shape = tuple(shape)
    steps = strided(draw, shape)
    # The block the view is cut from: a broadcast axis has one element.
    block = [1 if s == 0 else (n - 1) * abs(s) + 1 if n > 0 else 0 for n, s in zip(shape, steps)]
    order = draw(st.sampled_from("CF"))
    values = fill_values(draw, dtype, int(np.prod(block)), plain)
    cut = tuple(slice(0, 1) if s == 0 else slice(None, None, s) for s in steps) + (Ellipsis,)
    if dtype.hasobject:
        root = np.empty(len(values), dtype=object)
        for i, v in enumerate(values):  # one by one: a sequence is an item too
            root[i] = v
        root = root.reshape(block, order=order)
        value = np.broadcast_to(root[cut], shape)
    else:
        # Cut from raw bytes, so that the view's address (aligned or one byte
        # off) and its strides (negative or zero too) are chosen freely.
        align = max(dtype.alignment, 1)
        element = np.empty(block, dtype=dtype, order=order).strides
        strides = [e * s for e, s in zip(element, steps)]
        low = sum(t * (n - 1) for t, n in zip(strides, shape) if t < 0 and n > 0)
        high = sum(t * (n - 1) for t, n in zip(strides, shape) if t > 0 and n > 0)
        root = np.zeros(high - low + dtype.itemsize + 2 * align + 16, dtype=np.uint8)
        misaligned = align > 1 and draw(st.integers(0, 5)) == 0
        start = -low + (-(root.ctypes.data - low)) % align + (1 if misaligned else 0)
        value = np.ndarray(shape, dtype=dtype, buffer=root, offset=start, strides=strides)
        filled = np.array(values, dtype=dtype).reshape(block, order=order)
        if value.size:
            every = tuple(slice(0, 1) if s == 0 else slice(None, None, abs(s)) for s in steps)
            value[...] = np.broadcast_to(filled[every + (Ellipsis,)], shape)
    if draw(st.integers(0, 3)) == 0:
        value = value.view(np.matrix if value.ndim == 2 and draw(st.booleans()) else Subclass)
    if draw(st.integers(0, 3)) == 0:
        value.flags.writeable = False
    return Made(value, root)


small_shapes = st.lists(st.integers(0, 4), max_size=5).map(tuple).filter(
    lambda s: int(np.prod(s)) <= 64)
# Extents the kernels cannot take, and an empty configuration with large
# scratch vectors; all without memory behind them.
HUGE_SHAPES = [(0, 2 ** 20), (0, 2 ** 31), (2 ** 31, 0), (0, 2 ** 33), (2 ** 32, 0, 1),
               (0, 2 ** 31, 3)]


@st.composite
def positions(draw):
    form = draw(st.integers(0, 9))
    if form <= 5:
        return draw(arrays(draw(small_shapes)))
    if form == 6:
        shape = draw(st.sampled_from(HUGE_SHAPES))
        return Made(np.lib.stride_tricks.as_strided(np.zeros(1), shape, (0,) * len(shape)))
    if form == 7:
        rows = draw(st.lists(st.lists(python_floats | small_ints, min_size=2, max_size=2),
                             max_size=5))
        return Made(rows if draw(st.booleans()) else tuple(map(tuple, rows)))
    return Made(draw(nested(scalar_leaves)))


def scalars():
    """A value for an integer or double argument, usually a plain one."""
    anything = st.one_of(scalar_leaves, nested(scalar_leaves),
                         small_shapes.flatmap(arrays).map(lambda made: made.value))
    plain = st.one_of(st.integers(-3, 5), st.floats(0.5, 20.0))
    return st.integers(0, 9).flatmap(lambda k: plain if k < 8 else anything)


def configuration_shape(pos):
    """The rows and columns that the conversion gives pos, or None when it
    is refused."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            shape = np.asarray(pos).shape
        except Exception:
            return None
    if len(shape) == 0:
        return (1, 1)
    if len(shape) == 1:
        return (shape[0], 1) if shape[0] > 0 else (1, 0)
    if len(shape) == 2:
        return shape
    if 0 in shape:
        return None
    rest = [n for n in shape if n != 1] or [1]
    return (rest[0], int(np.prod(rest[1:])))


def forces_shape(configuration):
    """The shape of a forces array for a configuration: an extent of 0
    counts as 1."""
    return tuple(max(n, 1) for n in configuration)


@st.composite
def generated_call(draw, name):
    """(Made pos, Made forces or None, arguments by name, how many of them
    are given by position)."""
    made_pos = draw(positions())
    args = {"pos": made_pos.value}
    for arg in ROUTINES[name][1:]:
        if arg != "forces":
            args[arg] = draw(scalars())
    configuration = configuration_shape(made_pos.value)
    made_forces = None
    if name == "calcenergyforces":
        choice = draw(st.integers(0, 9))
        if choice == 0:
            made_forces = Made(draw(st.sampled_from([None, [[0.0]], (1.0,), 0.0, u"1"])))
        elif choice == 1 and isinstance(made_pos.value, np.ndarray):
            made_forces = made_pos  # one array as both
        elif choice == 2 and isinstance(made_pos.value, np.ndarray):
            # Another array object over the same memory.
            made_forces = Made(made_pos.value.view(np.ndarray), made_pos.root)
        elif choice == 3 or configuration is None or max(configuration) > 64:
            made_forces = draw(arrays(draw(small_shapes)))
        else:
            made_forces = draw(arrays(forces_shape(configuration)))
        args["forces"] = made_forces.value
    for axis, arg in ((1, "dim"), (0, "natom")):
        k = draw(st.integers(0, 6))
        if k == 2:
            args[arg] = None
        elif k == 3 and configuration is not None:
            args[arg] = configuration[axis]
        elif k == 4:
            args[arg] = draw(st.sampled_from([-1, -2 ** 31, 2 ** 31 - 1, 2 ** 31, 2 ** 40]))
        elif k >= 5:
            args[arg] = draw(scalars())
    positional = draw(st.integers(0, len(ROUTINES[name]) + 2))
    return made_pos, made_forces, args, positional


# --- what a call may do -----------------------------------------------------

def tracked(obj, out, seen):
    """Every object reachable from an argument whose reference count is its
    own: not a shared singleton, small int or one-character text."""
    if id(obj) in seen:
        return
    seen.add(id(obj))
    if obj is None or isinstance(obj, (bool, np.bool_)):
        return
    if type(obj) is int and -5 <= obj <= 256:
        return
    if isinstance(obj, (bytes, type(u""), tuple)) and len(obj) <= 1:
        return
    out.append(obj)
    if isinstance(obj, (list, tuple)):
        for item in obj:
            tracked(item, out, seen)
    elif isinstance(obj, np.ndarray) and obj.dtype.hasobject:
        for item in np.asarray(obj).ravel(order="K"):
            tracked(item, out, seen)


def fingerprint(obj, seen=None):
    """What a call must leave alone: the structure of lists and tuples, and
    of an array its type, layout, flags, address and contents."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return ("seen", id(obj))
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        return ("array", id(obj), type(obj), obj.dtype.descr, obj.dtype.str, obj.shape,
                obj.strides, address(obj), obj.flags.writeable, raw_contents(obj))
    if isinstance(obj, (list, tuple)):
        return (type(obj), id(obj), [fingerprint(x, seen) for x in obj])
    return ("object", id(obj))


def address(a):
    return a.__array_interface__["data"][0]


def raw_contents(a):
    if a.dtype.hasobject:
        return [id(x) for x in np.asarray(a).ravel(order="K")]
    return np.array(a, copy=True).tobytes() if a.size else b""


def in_required_layout(a):
    return (a.dtype == np.float64 and a.dtype.isnative and a.flags.f_contiguous
            and a.flags.aligned and a.flags.writeable)


def cast_to_double(a):
    """a as doubles, as numpy casts it, or None when it cannot."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.array(a, dtype=np.float64)
        except Exception:
            return None


def call(name, args, positional=99):
    """The routine with its first `positional` arguments by position and the
    rest by keyword."""
    names = [n for n in ROUTINES[name] + ("dim", "natom") if n in args]
    keywords = dict((n, args[n]) for n in names[positional:])
    return getattr(polylj, name)(*[args[n] for n in names[:positional]], **keywords)


def outcome(name, args, positional=99, warnings_as_errors=False):
    """(result, None) or (None, exception type).  The exception is shown and
    then released with its traceback, so that it holds no reference to the
    arguments."""
    with warnings.catch_warnings():
        warnings.simplefilter("error" if warnings_as_errors else "ignore")
        try:
            return call(name, args, positional), None
        except BaseException as e:  # every kind is judged by the caller
            kind = type(e)
            str(e), repr(e)
            del e
        finally:
            if not PY3:
                sys.exc_clear()
    return None, kind


def same_outcome(a, b):
    (result_a, error_a), (result_b, error_b) = a, b
    if error_a is not None or error_b is not None:
        return error_a is error_b
    if isinstance(result_a, tuple):
        # forces in column-major order: its shape may carry axes of length 1.
        flat_a, flat_b = (np.asarray(r[1]).ravel(order="F") for r in (result_a, result_b))
        return same(result_a[0], result_b[0]) and same(flat_a, flat_b)
    return same(result_a, result_b)


class Snapshot(object):
    """An argument as it was before the call, to compare with afterwards."""

    def __init__(self, made):
        self.made = made
        self.value = made.value
        self.fingerprint = fingerprint(made.value)
        self.root = None if made.root is None else np.array(raw(made.root), copy=True)
        self.array = isinstance(made.value, np.ndarray)
        if self.array:
            self.address = address(made.value)
            self.doubles = cast_to_double(made.value)
            self.used_directly = in_required_layout(made.value)

    def unchanged(self):
        return fingerprint(self.value) == self.fingerprint and self.root_unchanged()

    def root_unchanged(self, outside=None):
        """The owner's memory as before, except for the bytes `outside`."""
        if self.root is None:
            return True
        now = np.array(raw(self.made.root), copy=True)
        if outside is not None:
            now[outside] = self.root[outside]
        return np.array_equal(now, self.root)

    def converted_in_place(self):
        """The same object now holds a buffer of its own with its values
        cast to double; its old buffer is untouched."""
        a = self.value
        return (in_required_layout(a) and address(a) != self.address and
                self.doubles is not None and a.shape == self.doubles.shape and
                self.root_unchanged())


@pytest.fixture(scope="module")
def allowed_errors(polylj_error):
    return (polylj_error, TypeError, ValueError, IndexError, OverflowError, Boom)


@pytest.mark.parametrize("name", sorted(ROUTINES))
@given(data=st.data())
def test_any_call_returns_or_raises_a_documented_error(name, data, allowed_errors):
    made_pos, made_forces, args, positional = data.draw(generated_call(name))
    warnings_as_errors = data.draw(st.integers(0, 9)) == 0
    pos = Snapshot(made_pos)
    forces = Snapshot(made_forces) if made_forces is not None else None
    objects = []
    for value in args.values():
        tracked(value, objects, set())
    # No collection while the counts are compared: earlier cyclic garbage
    # freed meanwhile would release references of its own.
    gc.disable()
    try:
        counts = [sys.getrefcount(o) for o in objects]
        result, error = outcome(name, args, positional, warnings_as_errors)
        result_kind = type(result)
        if isinstance(result, tuple):
            result_kind = tuple(type(r) for r in result), result[1] is forces.value
        del result
        counts_after = [sys.getrefcount(o) for o in objects]
    finally:
        gc.enable()
    del objects
    assert counts_after == counts
    event("returned" if error is None else "raised " + error.__name__)

    allowed = allowed_errors + ((Warning,) if warnings_as_errors else ())
    assert error is None or issubclass(error, allowed), error
    if error is None:
        # A float, or (float, the caller's own forces).
        assert result_kind == (float if name != "calcenergyforces" else ((float, type(
            forces.value)), True))

    # forces: written only by a successful call, in the caller's own
    # column-major double array (nothing of the buffer around it), or
    # converted in place, its old buffer untouched.
    written = False
    if forces is None:
        pass
    elif not forces.array:
        assert forces.unchanged()
    elif forces.used_directly and error is None:
        a = forces.value
        start = address(a) - forces.made.root.ctypes.data
        assert address(a) == forces.address and in_required_layout(a)
        assert forces.root_unchanged(outside=slice(start, start + a.nbytes))
        written = True
    elif error is None:
        assert forces.converted_in_place()
    else:
        assert forces.unchanged() or (forces.converted_in_place() and
                                      same(forces.value, forces.doubles))
    # pos: never modified, unless the caller made it forces too.
    if forces is not None and forces.value is pos.value:
        assert pos.root_unchanged() or written
    elif not (written and forces.made.root is made_pos.root):
        assert pos.unchanged()


try:
    import tracemalloc
except ImportError:  # Python 2.7
    tracemalloc = None


@pytest.mark.skipif(tracemalloc is None, reason="needs tracemalloc")
@pytest.mark.skipif(os.environ.get("PYTHONMALLOC", "").startswith("malloc"),
                    reason="over the C library's allocator the interpreter's memory settles "
                    "only after thousands of calls")
@pytest.mark.parametrize("name", sorted(ROUTINES))
@settings(max_examples=max(settings.default.max_examples // 5, 10))
@given(data=st.data())
def test_repeated_calls_hold_no_memory(name, data):
    """Temporaries (converted arrays, scalars, exceptions) are released on
    every path: once the first calls have converted forces and filled the
    interpreter's free lists, more calls hold no more memory.  numpy's array
    buffers are traced too.

    Memory held per call grows every round of calls by the same amount;
    the interpreter's own caches grow now and then, in one round or
    another, by up to a few kilobytes.  So a leak is growth in every
    round."""
    _, _, args, positional = data.draw(generated_call(name))
    rounds, calls = 4, 100
    tracemalloc.start()
    try:
        for _ in range(150):
            outcome(name, args, positional)
        traced = [tracemalloc.get_traced_memory()[0]]
        for _ in range(rounds):
            for _ in range(calls):
                outcome(name, args, positional)
            traced.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    growth = [after - before for before, after in zip(traced, traced[1:])]
    # The smallest object held per call (16 bytes) grows a round by 1600.
    assert min(growth) < 8 * calls, growth


# --- conversions give the configuration's own bits ---------------------------

def canonical(pos):
    """The column-major double array that the conversion makes of pos."""
    a = cast_to_double(pos)
    if a is None:
        return None
    rows_columns = configuration_shape(a)
    if rows_columns is None:
        return None
    folded = a.reshape([n for n in a.shape if n != 1] or [1], order="F")
    return np.asfortranarray(folded.reshape(rows_columns, order="F"))


model = st.fixed_dictionaries({
    "m": st.integers(-3, 5),
    "l": st.one_of(st.floats(0.5, 20.0), st.sampled_from([0.0, -7.5, float("inf"),
                                                           float("nan")])),
    "rc": st.one_of(st.floats(0.5, 4.0), st.sampled_from([0.0, -2.5, float("nan")])),
})


def as_tuples(rows):
    return tuple(as_tuples(r) for r in rows) if isinstance(rows, list) else rows


@st.composite
def foreign_positions(draw):
    """A configuration as an array of any numeric dtype, byte order, layout
    and rank, or as nested lists or tuples of its numbers."""
    made = draw(arrays(draw(small_shapes), plain=True))
    if made.value.dtype.kind in "biuf" and draw(st.integers(0, 4)) == 0:
        rows = np.asarray(made.value).tolist()
        return Made(as_tuples(rows) if draw(st.booleans()) else rows)
    return made


@given(made=foreign_positions(), scalars=model, data=st.data())
def test_foreign_positions_give_the_bits_of_the_configuration(made, scalars, data):
    pos = Snapshot(made)
    reference = canonical(made.value)
    if reference is None:
        return
    natom, dim = reference.shape
    single = dict(scalars, moveatom=data.draw(st.integers(0, max(natom - 1, 0))))
    shape = forces_shape(reference.shape)
    for name, extra in (("calcenergy", scalars), ("calcsingleenergy", single),
                        ("calcenergyforces", scalars)):
        forces = [np.zeros(shape, order="F") for _ in range(2)]
        given_args = dict(extra, pos=made.value, forces=forces[0])
        reference_args = dict(extra, pos=reference, forces=forces[1])
        if name != "calcenergyforces":
            del given_args["forces"], reference_args["forces"]
        assert same_outcome(outcome(name, given_args), outcome(name, reference_args))
        assert pos.unchanged()


@given(natom=st.integers(0, 5), dim=st.integers(0, 3), scalars=model, data=st.data())
def test_foreign_forces_are_converted_in_place(natom, dim, scalars, data):
    pos = np.asfortranarray(data.draw(st.lists(st.floats(-12.0, 12.0), min_size=natom * dim,
                                               max_size=natom * dim)), dtype=np.float64)
    pos = pos.reshape((natom, dim), order="F")
    shape = forces_shape((natom, dim))
    # The extents may come padded with axes of length 1.
    shape = data.draw(st.sampled_from([shape, shape + (1,)] +
                                      ([(shape[0],)] if shape[1] == 1 else []) +
                                      ([()] if shape == (1, 1) else [])))
    made = data.draw(arrays(shape, plain=True))
    forces = Snapshot(made)
    old = np.asarray(made.value)
    views = [old[...], old.T]
    seen = [v.copy() for v in views]
    # With no atom or no dimension the kernel writes nothing: forces keeps
    # its values, as doubles.
    reference = np.asfortranarray(forces.doubles.reshape(forces_shape((natom, dim)), order="F"))
    expected = outcome("calcenergyforces", dict(scalars, pos=pos, forces=reference))
    got = outcome("calcenergyforces", dict(scalars, pos=pos, forces=made.value))
    assert same_outcome(got, expected)
    if got[1] is None:
        assert got[0][1] is made.value
        if not forces.used_directly:
            assert forces.converted_in_place()
            # Views of the old buffer still see it, as it was.
            for view, before in zip(views, seen):
                assert view.tobytes() == before.tobytes()
