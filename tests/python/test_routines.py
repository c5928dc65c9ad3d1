"""The three routines: parsing, defaults and checks of the sizes, the order
in which failures are reported, the forms that pos and forces may take, and
results equal to the kernels'."""
import sys

import numpy as np
import pytest

import polylj
from conftest import PY3, random_configuration, same

POS = np.asfortranarray(np.arange(15.0).reshape(5, 3) * 0.37)  # 5 atoms, 3 dimensions
L, RC = 4.0, 2.5


def pos_message(routine):
    return "failed in converting 1st argument `pos' of polylj.%s to C/Fortran array" % routine


FORCES_MESSAGE = ("failed in converting 5th argument `forces' of polylj.calcenergyforces "
                  "to C/Fortran array")


def list_type_text():
    return "<class 'list'>" if PY3 else "<type 'list'>"


# --- parsing ---------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: polylj.calcenergy(POS, "x", L),
    lambda: polylj.calcenergy(POS, "x", L, RC, 3, 5, 7),
    lambda: polylj.calcenergy(POS, "x", L, RC, bogus=1),
    lambda: polylj.calcenergy(POS, "x", L, RC, m=3),
    lambda: polylj.calcsingleenergy(POS, "x", 0, L),
    lambda: polylj.calcsingleenergy(POS, "x", 0, L, RC, moveatom=0),
    lambda: polylj.calcenergyforces(POS, "x", L, RC),
    lambda: polylj.calcenergyforces(POS, "x", L, RC, POS.copy(), forces=POS.copy()),
])
def test_parsing_fails_before_any_conversion(call):
    # m = "x" would fail its conversion with ValueError.
    with pytest.raises(TypeError):
        call()


def test_every_argument_by_keyword(kernels):
    expected = kernels.energy(POS, 2, L, RC)
    assert same(polylj.calcenergy(rc=RC, l=L, m=2, pos=POS), expected)
    assert same(polylj.calcsingleenergy(pos=POS, m=2, moveatom=1, l=L, rc=RC, natom=5, dim=3),
                kernels.single(POS, 2, 1, L, RC))
    f = np.zeros((5, 3), order="F")
    e, out = polylj.calcenergyforces(pos=POS, m=2, l=L, rc=RC, forces=f, dim=3, natom=5)
    assert same(e, expected) and out is f


# --- sizes -----------------------------------------------------------------

@pytest.mark.parametrize("sizes", [{}, {"dim": 3, "natom": 5}, {"natom": None, "dim": None},
                                   {"dim": 3.0}, {"dim": b"3"}, {"dim": u"3"}, {"natom": [5]}])
def test_sizes_default_to_the_shape_of_pos(sizes, kernels):
    assert same(polylj.calcenergy(POS, 2, L, RC, **sizes), kernels.energy(POS, 2, L, RC))
    assert same(polylj.calcsingleenergy(POS, 2, 4, L, RC, **sizes),
                kernels.single(POS, 2, 4, L, RC))
    e, f = polylj.calcenergyforces(POS, 2, L, RC, np.zeros((5, 3)), **sizes)
    e_ref, f_ref = kernels.forces(POS, 2, L, RC)
    assert same(e, e_ref) and same(f, f_ref)


def natom_text(routine, value):
    return ("(shape(pos,0)==natom) failed for 2nd keyword natom: %s:natom=%d"
            % (routine, value))


def dim_text(routine, value):
    return "(shape(pos,1)==dim) failed for 1st keyword dim: %s:dim=%d" % (routine, value)


def forces53():
    return np.zeros((5, 3))


# (call, message of the module's error).  Size checks come in each
# routine's order, then the chain length and the atom index, all before
# forces is converted.
REFUSED = [
    (lambda: polylj.calcenergyforces(POS, 1, L, RC, forces53(), natom=4),
     natom_text("calcenergyforces", 4)),
    (lambda: polylj.calcenergy(POS, 1, L, RC, dim=2), dim_text("calcenergy", 2)),
    (lambda: polylj.calcsingleenergy(POS, 1, 0, L, RC, dim=2), dim_text("calcsingleenergy", 2)),
    (lambda: polylj.calcenergy(POS, 1, L, RC, dim=2, natom=4), dim_text("calcenergy", 2)),
    (lambda: polylj.calcsingleenergy(POS, 1, 0, L, RC, dim=2, natom=4),
     natom_text("calcsingleenergy", 4)),
    (lambda: polylj.calcenergyforces(POS, 1, L, RC, forces53(), dim=2, natom=4),
     natom_text("calcenergyforces", 4)),
    (lambda: polylj.calcenergy(POS, 0, L, RC, natom=-1), natom_text("calcenergy", -1)),
    (lambda: polylj.calcenergy(POS, 0, L, RC),
     "(m!=0||natom<2) failed for 2nd argument m: calcenergy:m=0"),
    (lambda: polylj.calcsingleenergy(POS, 0, 1, L, RC),
     "(m!=0||natom<2) failed for 2nd argument m: calcsingleenergy:m=0"),
    (lambda: polylj.calcenergyforces(POS, 0, L, RC, [1]),
     "(m!=0||natom<2) failed for 2nd argument m: calcenergyforces:m=0"),
    (lambda: polylj.calcsingleenergy(POS, 1, 7, L, RC),
     "(0<=moveatom&&moveatom<natom) failed for 3rd argument moveatom: calcsingleenergy:moveatom=7"),
    (lambda: polylj.calcsingleenergy(POS, 0, 5, L, RC),
     "(0<=moveatom&&moveatom<natom) failed for 3rd argument moveatom: calcsingleenergy:moveatom=5"),
    (lambda: polylj.calcsingleenergy(POS, 1, -1, L, RC),
     "(0<=moveatom&&moveatom<natom) failed for 3rd argument moveatom: calcsingleenergy:moveatom=-1"),
    (lambda: polylj.calcsingleenergy(np.zeros((0, 3)), 1, 0, L, RC),
     "(0<=moveatom&&moveatom<natom) failed for 3rd argument moveatom: calcsingleenergy:moveatom=0"),
    # Extents beyond a 32-bit int (no storage: the other extent is 0).
    (lambda: polylj.calcenergy(np.empty((2 ** 31, 0)), 1, L, RC),
     "(shape(pos,0)<=2147483647) failed for 1st argument pos: calcenergy:shape(pos,0)=2147483648"),
    (lambda: polylj.calcenergyforces(np.empty((0, 2 ** 31)), 1, L, RC, [1]),
     "(shape(pos,1)<=2147483647) failed for 1st argument pos: "
     "calcenergyforces:shape(pos,1)=2147483648"),
]


@pytest.mark.parametrize("call, message", REFUSED)
def test_refused_calls(call, message, polylj_error):
    with pytest.raises(polylj_error) as info:
        call()
    assert info.value.args == (message,)


def test_a_refused_call_leaves_forces_alone(polylj_error):
    f = np.arange(15.0).reshape(5, 3)  # row-major: a call would convert it
    for call in (lambda: polylj.calcenergyforces(POS, 0, L, RC, f),
                 lambda: polylj.calcenergyforces(POS, 1, L, RC, f, natom=4)):
        with pytest.raises(polylj_error):
            call()
        assert f.flags.c_contiguous and not f.flags.f_contiguous
        assert (f == np.arange(15.0).reshape(5, 3)).all()


def test_m_zero_is_fine_for_a_single_atom(kernels):
    one = np.array([[0.5, 0.5]])
    assert polylj.calcenergy(one, 0, L, RC) == 0.0
    assert polylj.calcsingleenergy(one, 0, 0, L, RC) == 0.0
    assert polylj.calcenergyforces(one, 0, L, RC, np.ones((1, 2)))[1].tolist() == [[0.0, 0.0]]


# --- order of failures -----------------------------------------------------

BAD_POS = np.zeros((2, 0, 3))  # refused by the conversion, no exception of numpy's


# (call, exception type, message): the first conversion in the routine's
# order decides.
FIRST_FAILURE = [
    (lambda: polylj.calcsingleenergy(POS, "m", "x", L, RC), ValueError,
     "polylj.calcsingleenergy() 3rd argument (moveatom) can't be converted to int"),
    (lambda: polylj.calcsingleenergy(BAD_POS, "m", 0, L, RC), ValueError,
     "polylj.calcsingleenergy() 2nd argument (m) can't be converted to int"),
    (lambda: polylj.calcenergy(BAD_POS, "m", L, RC), ValueError,
     "polylj.calcenergy() 2nd argument (m) can't be converted to int"),
    (lambda: polylj.calcenergyforces(BAD_POS, None, L, RC, []), TypeError,
     "polylj.calcenergyforces() 2nd argument (m) can't be converted to int"),
    (lambda: polylj.calcenergy(BAD_POS, 1, None, RC), "error", pos_message("calcenergy")),
    (lambda: polylj.calcsingleenergy(BAD_POS, 1, 0, None, RC), "error",
     pos_message("calcsingleenergy")),
    (lambda: polylj.calcenergyforces(BAD_POS, 1, None, RC, []), "error",
     pos_message("calcenergyforces")),
    (lambda: polylj.calcenergy(POS, 1, None, None), TypeError,
     "polylj.calcenergy() 3rd argument (l) can't be converted to double"),
    (lambda: polylj.calcenergy(POS, 1, L, [], dim="x"), IndexError,
     "polylj.calcenergy() 4th argument (rc) can't be converted to double"),
    (lambda: polylj.calcsingleenergy(POS, 1, 0, L, "x", natom="y"), ValueError,
     "polylj.calcsingleenergy() 5th argument (rc) can't be converted to double"),
    (lambda: polylj.calcsingleenergy(POS, 1, 0, {}, RC), TypeError,
     "polylj.calcsingleenergy() 4th argument (l) can't be converted to double"),
    (lambda: polylj.calcenergy(POS, 1, L, RC, dim="x", natom="y"), ValueError,
     "polylj.calcenergy() 1st keyword (dim) can't be converted to int"),
    (lambda: polylj.calcsingleenergy(POS, 1, 0, L, RC, dim="x", natom="y"), ValueError,
     "polylj.calcsingleenergy() 2nd keyword (natom) can't be converted to int"),
    (lambda: polylj.calcenergyforces(POS, 1, L, RC, [], dim="x", natom="y"), ValueError,
     "polylj.calcenergyforces() 2nd keyword (natom) can't be converted to int"),
    (lambda: polylj.calcenergyforces(POS, 1, L, RC, [], dim="x"), ValueError,
     "polylj.calcenergyforces() 1st keyword (dim) can't be converted to int"),
    (lambda: polylj.calcenergyforces(POS, 1, L, "rc", []), ValueError,
     "polylj.calcenergyforces() 4th argument (rc) can't be converted to double"),
    (lambda: polylj.calcenergyforces(POS, 1, L, RC, []), TypeError,
     "failed to initialize intent(inout|inplace|cache) array -- input must be array but got "
     + list_type_text()),
]


@pytest.mark.parametrize("call, kind, message", FIRST_FAILURE)
def test_first_failure_decides(call, kind, message, polylj_error, capfd):
    kind = polylj_error if kind == "error" else kind
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind and info.value.args == (message,)
    err = capfd.readouterr()[1]
    assert err in ("", "1-th dimension must be nonzero but got 0\n")


# --- pos -------------------------------------------------------------------

def cube(*shape):
    return np.arange(float(np.prod(shape))).reshape(shape) * 0.61


# (pos as given, the configuration it stands for)
POS_FORMS = [
    (cube(4, 3).tolist(), cube(4, 3)),
    (cube(4, 3).astype(int), cube(4, 3).astype(int)),
    (cube(4, 3), cube(4, 3)),                           # row-major
    (cube(4, 3).astype(np.float32), cube(4, 3).astype(np.float32)),
    (cube(4, 3).astype(">f8"), cube(4, 3)),
    (cube(8, 3)[::2], cube(8, 3)[::2]),
    (cube(4), cube(4).reshape(4, 1)),                   # n atoms in one dimension
    (np.zeros(0), np.zeros((1, 0))),
    (2.5, np.array([[2.5]])),
    (cube(1, 5, 1, 3), cube(5, 3)),                     # axes of length 1 drop out
    (cube(2, 3, 4), cube(2, 3, 4).reshape(2, 12, order="F")),
    (cube(3, 1), cube(3, 1)),
]


@pytest.mark.parametrize("given, configuration", POS_FORMS)
def test_forms_of_pos(given, configuration, kernels):
    expected = kernels.energy(configuration, 2, L, RC)
    assert same(polylj.calcenergy(given, 2, L, RC), expected)
    natom, dim = configuration.shape
    f = np.zeros((natom, max(dim, 1)), order="F")  # an extent of 0 counts as 1
    e, _ = polylj.calcenergyforces(given, 2, L, RC, f, natom=natom, dim=dim)
    assert same(e, expected)
    assert same(f[:, :dim], kernels.forces(configuration, 2, L, RC)[1])


def test_read_only_pos_is_read(kernels):
    pos = np.asfortranarray(cube(4, 3))
    pos.flags.writeable = False
    assert same(polylj.calcenergy(pos, 2, L, RC), kernels.energy(pos, 2, L, RC))


def test_a_rank_3_pos_with_an_empty_axis_is_refused(polylj_error, capfd):
    with pytest.raises(polylj_error) as info:
        polylj.calcenergy(np.zeros((2, 3, 0)), 1, L, RC)
    assert info.value.args == (pos_message("calcenergy"),)
    assert capfd.readouterr()[1] == "2-th dimension must be nonzero but got 0\n"


# --- forces ----------------------------------------------------------------

def test_forces_come_back_in_the_callers_array(kernels):
    f = np.zeros((5, 3), order="F")
    address = f.ctypes.data
    result = polylj.calcenergyforces(POS, 2, L, RC, f)
    assert type(result) is tuple and len(result) == 2
    e, out = result
    assert type(e) is float and out is f
    assert f.ctypes.data == address and f.base is None  # used as it is
    e_ref, f_ref = kernels.forces(POS, 2, L, RC)
    assert same(e, e_ref) and same(f, f_ref)
    assert type(polylj.calcenergy(POS, 2, L, RC)) is float


@pytest.mark.parametrize("make", [
    lambda: np.full((5, 3), 7.0),                             # row-major
    lambda: np.full((5, 3), 7.0, dtype=np.float32),
    lambda: np.full((5, 3), 7, dtype=np.int16),
    lambda: np.full((5, 3), 7.0, dtype=">f8"),
    lambda: np.full((10, 3), 7.0, order="F")[::2],            # not contiguous
    lambda: np.full((5, 3), 7.0, dtype=np.complex128).real,   # a view, strided
])
def test_forces_converted_in_place(make, kernels):
    f = make()
    row = f[1]  # a view of the old buffer
    out = polylj.calcenergyforces(POS, 2, L, RC, f)[1]
    assert out is f
    assert f.dtype == np.float64 and f.dtype.isnative
    assert f.flags.f_contiguous and f.flags.writeable and f.flags.aligned
    assert not f.flags.c_contiguous
    assert same(f, kernels.forces(POS, 2, L, RC)[1])
    # The old buffer is no longer shared, and stays valid for its views.
    del f, out
    assert (row == 7).all()
    row[...] = 3
    assert (row == 3).all()


def test_forces_as_a_list():
    with pytest.raises(TypeError) as info:
        polylj.calcenergyforces(POS, 2, L, RC, np.zeros((5, 3)).tolist())
    assert info.value.args == (
        "failed to initialize intent(inout|inplace|cache) array -- input must be array but got "
        + list_type_text(),)


# (pos, shape of forces, standard-error line or None when accepted).  A
# required extent of 0 counts as 1, as do missing axes below rank 2 and
# axes beyond it.
FORCES_SHAPES = [
    (POS, (5, 2), "1-th dimension must be fixed to 3 but got 2\n"),
    (POS, (4, 3), "0-th dimension must be fixed to 5 but got 4\n"),
    (POS, (3, 5), "0-th dimension must be fixed to 5 but got 3\n"),
    (POS, (15,), "0-th dimension must be fixed to 5 but got 15\n"),
    (POS, (5,), "1-th dimension must be fixed to 3 but got 1\n"),
    (POS, (), "0-th dimension must be fixed to 5 but got 1\n"),
    (POS, (5, 3, 1), None),
    (POS, (5, 3, 2), "2-th dimension must be fixed to 1 but got 2\n"),
    (POS, (1, 5, 3), "0-th dimension must be fixed to 5 but got 1\n"),
    (cube(4), (4,), None),
    (cube(4), (4, 1), None),
    (cube(4), (1, 4), "0-th dimension must be fixed to 4 but got 1\n"),
    (2.5, (), None),
    (2.5, (1,), None),
    (np.zeros((0, 3)), (0, 3), "0-th dimension must be fixed to 1 but got 0\n"),
    (np.zeros((0, 3)), (1, 3), None),
    (np.zeros((0, 3)), (2, 3), "0-th dimension must be fixed to 1 but got 2\n"),
    (np.zeros((4, 0)), (4, 1), None),
    (np.zeros((4, 0)), (4, 0), "1-th dimension must be fixed to 1 but got 0\n"),
]


@pytest.mark.parametrize("pos, shape, line", FORCES_SHAPES)
def test_extents_of_forces(pos, shape, line, polylj_error, capfd):
    f = np.full(shape, 9.0)
    if line is None:
        e, out = polylj.calcenergyforces(pos, 2, L, RC, f)
        assert out is f and out.shape == shape
        assert capfd.readouterr()[1] == ""
    else:
        with pytest.raises(polylj_error) as info:
            polylj.calcenergyforces(pos, 2, L, RC, f)
        assert info.value.args == (FORCES_MESSAGE,)
        assert capfd.readouterr()[1] == line
        assert (f == 9.0).all()


def test_empty_configuration():
    empty = np.zeros((0, 3))
    assert polylj.calcenergy(empty, 1, L, RC) == 0.0
    f = np.full((1, 3), 9.0)
    assert polylj.calcenergyforces(empty, 1, L, RC, f)[0] == 0.0
    assert (f == 9.0).all()  # natom = 0: the kernel writes nothing


# --- forces sharing storage with pos ---------------------------------------

def test_one_array_as_pos_and_forces(kernels):
    a = np.asfortranarray(random_configuration(np.random.RandomState(1), 6, 3, L))
    e_ref, f_ref = kernels.forces(a, 3, L, RC)
    e, out = polylj.calcenergyforces(a, 3, L, RC, a)
    assert out is a and same(e, e_ref) and same(a, f_ref)


def test_overlapping_views_of_pos_and_forces(kernels):
    buf = np.asfortranarray(random_configuration(np.random.RandomState(2), 6, 4, L))
    pos, forces = buf[:, :3], buf[:, 1:]
    assert pos.flags.f_contiguous and forces.flags.f_contiguous
    e_ref, f_ref = kernels.forces(pos.copy(), 3, L, RC)
    e, out = polylj.calcenergyforces(pos, 3, L, RC, forces)
    assert out is forces and same(e, e_ref) and same(forces, f_ref)


def test_pos_viewing_a_forces_converted_in_place(kernels):
    # pos is read where it lies; forces, row-major, gets a new buffer, and
    # its old one, which pos still reads, stays alive.
    forces = random_configuration(np.random.RandomState(3), 6, 3, L)
    pos = np.ndarray((6, 3), buffer=forces, order="F")
    expected = kernels.forces(pos.copy(), 3, L, RC)
    e, out = polylj.calcenergyforces(pos, 3, L, RC, forces)
    assert out is forces and same(e, expected[0]) and same(forces, expected[1])
    assert not np.may_share_memory(pos, forces)


# --- results ---------------------------------------------------------------

def test_known_values():
    # Two unbonded atoms exactly at the cutoff, and a stretched bond.
    pair = np.array([[0.0, 0.0], [2.0, 0.0]])
    e, f = polylj.calcenergyforces(pair, 1, 10.0, 2.0, np.zeros((2, 2)))
    assert e == 0.0
    assert f.tolist() == [[0.181640625, 0.0], [-0.181640625, 0.0]]
    assert polylj.calcenergy(pair, 2, 10.0, 1.5) == 1500.0
    assert polylj.calcsingleenergy(pair, 2, 1, 10.0, 1.5) == 1500.0


@pytest.mark.parametrize("seed", range(12))
def test_random_configurations_equal_the_kernels(seed, kernels):
    rng = np.random.RandomState(seed)
    natom = int(rng.randint(2, 40))
    dim = int(rng.randint(1, 4))
    m = int(rng.choice([1, 2, 3, 5, natom, -3]))
    l = float(rng.uniform(2.0, 8.0))
    rc = float(rng.uniform(1.0, 3.0))
    pos = random_configuration(rng, natom, dim, l)  # row-major: copied by the wrapper
    assert same(polylj.calcenergy(pos, m, l, rc), kernels.energy(pos, m, l, rc))
    for atom in range(natom):
        assert same(polylj.calcsingleenergy(pos, m, atom, l, rc),
                    kernels.single(pos, m, atom, l, rc))
    e, f = polylj.calcenergyforces(pos, m, l, rc, np.empty((natom, dim), order="F"))
    e_ref, f_ref = kernels.forces(pos, m, l, rc)
    assert same(e, e_ref) and same(f, f_ref)


# --- references ------------------------------------------------------------

def calls(polylj_error):
    """(call, objects whose reference counts it must leave alone)."""
    pos = np.asfortranarray(cube(5, 3))
    pos_c = cube(5, 3)
    pos_list = cube(5, 3).tolist()
    f = np.zeros((5, 3), order="F")
    f_c = np.zeros((5, 3))  # converted by the first call, then used as it is
    m, l, rc, natom, item = 1000, float("4.5"), float("2.5"), 5, float("1.25")
    text = u"2.5"
    nested = [[item]]
    ok = [
        (lambda: polylj.calcenergy(pos, m, l, rc), [pos, l, rc]),
        (lambda: polylj.calcenergy(pos_c, m, l, rc, natom=natom), [pos_c, l, rc]),
        (lambda: polylj.calcenergy(pos_list, m, nested, text), pos_list + [nested, item, text]),
        (lambda: polylj.calcsingleenergy(pos, m, 2, l, rc), [pos, l, rc]),
        (lambda: polylj.calcenergyforces(pos, m, l, rc, f), [pos, f, l, rc]),
        (lambda: polylj.calcenergyforces(pos_c, m, l, rc, f_c), [pos_c, f_c]),
        (lambda: polylj.calcenergyforces(pos, m, l, rc, pos), [pos]),
    ]
    failing = [
        (lambda: polylj.calcenergy(pos, m, l, rc, natom=4), [pos, l, rc]),
        (lambda: polylj.calcenergy(pos_c, 0, l, rc), [pos_c, l, rc]),
        (lambda: polylj.calcenergy(pos_c, m, [[None, item]], rc), [pos_c, item]),
        (lambda: polylj.calcenergy(pos_c, m, l, [nested, 1]), [pos_c, nested, item]),
        (lambda: polylj.calcsingleenergy(pos_c, m, 9, l, rc), [pos_c, l, rc]),
        (lambda: polylj.calcenergyforces(pos_c, m, l, rc, pos_list), [pos_c, pos_list]),
        (lambda: polylj.calcenergyforces(pos_c, m, l, rc, np.zeros((5, 2))), [pos_c]),
        (lambda: polylj.calcenergy(BAD_POS, m, l, rc), [BAD_POS, l]),
    ]
    return ok, failing


def test_reference_counts_are_left_alone(polylj_error, capfd):
    ok, failing = calls(polylj_error)
    for call, objects in ok + failing:
        def run():
            try:
                call()
            except Exception:
                pass
        run()  # first calls convert forces in place
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(50):
            run()
        assert [sys.getrefcount(o) for o in objects] == before
    capfd.readouterr()
