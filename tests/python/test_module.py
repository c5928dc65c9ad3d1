"""The module as imported: its texts, names, error class and routine
objects, and the ways the import fails when numpy's C interface is wrong."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import polylj
from conftest import PY3, pointer_address, same

MODULE_DOC = (
    "This module 'polylj' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  penergy = calcenergy(pos,m,l,rc,dim=shape(pos,1),natom=shape(pos,0))\n"
    "  penergy = calcsingleenergy(pos,m,moveatom,l,rc,dim=shape(pos,1),natom=shape(pos,0))\n"
    "  penergy,forces = calcenergyforces(pos,m,l,rc,forces,dim=shape(pos,1),natom=shape(pos,0))\n"
    "."
)

ARGUMENT_LINES = (
    "Required arguments:\n"
    "  pos : input rank-2 array('d') with bounds (natom,dim)\n"
    "  m : input int\n"
)
OPTIONAL_LINES = (
    "Optional arguments:\n"
    "  dim := shape(pos,1) input int\n"
    "  natom := shape(pos,0) input int\n"
    "Return objects:\n"
    "  penergy : float"
)

ROUTINE_DOCS = {
    "calcenergy": "Function signature:\n"
    "  penergy = calcenergy(pos,m,l,rc,[dim,natom])\n"
    + ARGUMENT_LINES + "  l : input float\n  rc : input float\n" + OPTIONAL_LINES,
    "calcsingleenergy": "Function signature:\n"
    "  penergy = calcsingleenergy(pos,m,moveatom,l,rc,[dim,natom])\n"
    + ARGUMENT_LINES + "  moveatom : input int\n  l : input float\n  rc : input float\n"
    + OPTIONAL_LINES,
    "calcenergyforces": "Function signature:\n"
    "  penergy,forces = calcenergyforces(pos,m,l,rc,forces,[dim,natom])\n"
    + ARGUMENT_LINES + "  l : input float\n  rc : input float\n"
    "  forces :  rank-2 array('d') with bounds (natom,dim)\n" + OPTIONAL_LINES
    + "\n  forces : rank-2 array('d') with bounds (natom,dim)",
}
DOC_LENGTHS = {"calcenergy": 315, "calcsingleenergy": 353, "calcenergyforces": 442}


def test_module_texts():
    assert polylj.__version__ == "$Revision: $"
    assert polylj.__doc__ == MODULE_DOC
    assert type(polylj.__doc__) is str and type(polylj.__version__) is str


@pytest.mark.parametrize("name", sorted(ROUTINE_DOCS))
def test_routine_doc(name):
    doc = ROUTINE_DOCS[name]
    assert len(doc) == DOC_LENGTHS[name]
    routine = getattr(polylj, name)
    assert routine.__doc__ == name + " - " + doc + "\n"
    assert routine.__doc__ is routine.__doc__  # built once


def test_public_names_and_routine_type():
    public = sorted(n for n in dir(polylj) if not n.startswith("_"))
    assert public == ["calcenergy", "calcenergyforces", "calcsingleenergy"]
    assert sorted(n for n, v in vars(polylj).items() if callable(v)) == public
    for name in public:
        assert type(getattr(polylj, name)).__name__ == "fortran"


def test_error_class_is_raised_but_not_stored(polylj_error):
    with pytest.raises(AttributeError):
        polylj.error
    assert polylj_error.__name__ == "error"
    assert polylj_error.__module__ == "polylj"
    assert polylj_error.__bases__ == (Exception,)
    assert polylj_error not in vars(polylj).values()


def test_cpointer_reaches_the_kernel():
    import ctypes

    dp, ip = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
    kernel = ctypes.CFUNCTYPE(None, dp, ip, dp, dp, dp, ip, ip)(
        pointer_address(polylj.calcenergy._cpointer))
    pos = np.asfortranarray(np.random.RandomState(5).uniform(0, 4, size=(9, 3)))
    e = ctypes.c_double()
    kernel(pos.ctypes.data_as(dp), ctypes.c_int(3), ctypes.c_double(4.0),
           ctypes.c_double(2.5), e, ctypes.c_int(3), ctypes.c_int(9))
    assert same(e.value, polylj.calcenergy(pos, 3, 4.0, 2.5))
    addresses = set(pointer_address(getattr(polylj, n)._cpointer)
                    for n in ("calcenergy", "calcsingleenergy", "calcenergyforces"))
    assert len(addresses) == 3


def test_only_the_initialiser_is_exported():
    try:
        out = subprocess.check_output(["nm", "-D", "--defined-only", polylj.__file__])
    except OSError:
        pytest.skip("nm is not installed")
    names = [line.split()[-1] for line in out.decode().splitlines() if line.strip()]
    assert names == ["PyInit_polylj" if PY3 else "initpolylj"]


# Import with a stand-in numpy first on sys.path.  The stand-in's
# multiarray module is one of these bodies; TABLE builds an interface table
# with ctypes whose version query (entry 0), byte-order query (entry 210)
# and C feature version query (entry 211) return VERSION, ENDIAN and
# FEATURE.
TABLE = """
import ctypes, sys
_version = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: VERSION)
_endian = ctypes.CFUNCTYPE(ctypes.c_int)(lambda: ENDIAN)
_feature = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: FEATURE)
_table = (ctypes.c_void_p * 300)()
_table[0] = ctypes.cast(_version, ctypes.c_void_p).value
_table[210] = ctypes.cast(_endian, ctypes.c_void_p).value
_table[211] = ctypes.cast(_feature, ctypes.c_void_p).value
if sys.version_info[0] >= 3:
    _new = ctypes.pythonapi.PyCapsule_New
    _new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    _new.restype = ctypes.py_object
    _ARRAY_API = _new(ctypes.addressof(_table), None, None)
else:
    _new = ctypes.pythonapi.PyCObject_FromVoidPtr
    _new.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    _new.restype = ctypes.py_object
    _ARRAY_API = _new(ADDRESS, None)
"""


def table(version, endian, feature=0xf, address="ctypes.addressof(_table)"):
    return (TABLE.replace("VERSION", hex(version)).replace("ENDIAN", str(endian))
            .replace("FEATURE", hex(feature)).replace("ADDRESS", address))


def built_against_numpy2():
    """Whether the module was built with numpy 2's headers, which admit
    every numpy from C feature version 0xf (1.22) up to ABI version
    0x2000000; numpy 1.x's admit their own C interface version alone.  Read
    from the messages compiled in, not from how an import behaves."""
    with open(polylj.__file__, "rb") as f:
        binary = f.read()
    numpy2 = b"compiled against ABI version 0x%x" in binary
    assert numpy2 != (b"compiled against version %x of C-API" in binary)
    return numpy2


NUMPY2 = built_against_numpy2()
FAILED = "numpy.core.multiarray failed to import"

IMPORT_FAILURES = [
    # (multiarray body, last line of the printed report or None)
    ("raise ImportError('no multiarray here')", "ImportError: no multiarray here"),
    ("pass", "AttributeError: " + (
        "module 'numpy.core.multiarray' has no attribute '_ARRAY_API'" if PY3
        else "'module' object has no attribute '_ARRAY_API'")),
    ("_ARRAY_API = 42", None),
    ("_ARRAY_API = object()", None),
    (table(0x1000009, 0), "RuntimeError: FATAL: module compiled as unknown endian"),
    (table(0x1000009, 2), "RuntimeError: FATAL: module compiled aslittle endian, "
                          "but detected different endianness at runtime"),
]
if NUMPY2:
    IMPORT_FAILURES += [
        (table(0x2000001, 1, 0x17),
         "RuntimeError: module compiled against ABI version 0x2000000 "
         "but this version of numpy is 0x2000001"),
        (table(0x1000009, 1, 0xe),
         "RuntimeError: module compiled against C feature version 0xf (numpy 1.22) "
         "but this version of numpy is 0xe"),
        (table(0x2000000, 0, 0x12), "RuntimeError: FATAL: module compiled as unknown endian"),
    ]
    # numpy 1.22 (the oldest admitted), 1.26, 2.0 and a later 2.x.
    IMPORT_ACCEPTED = [table(0x1000009, 1, 0xf), table(0x1000009, 1, 0x11),
                       table(0x2000000, 1, 0x12), table(0x2000000, 1, 0x17)]
else:
    IMPORT_FAILURES += [
        (table(0x1000008, 1),
         "RuntimeError: module compiled against version 1000009 of C-API "
         "but this version of numpy is 1000008"),
        (table(0x2000000, 1, 0x12),
         "RuntimeError: module compiled against version 1000009 of C-API "
         "but this version of numpy is 2000000"),
    ]
    IMPORT_ACCEPTED = [table(0x1000009, 1)]
if not PY3:
    # A PyCObject may hold a null address (a PyCapsule cannot).
    IMPORT_FAILURES.append((table(0x1000009, 1, address="None"), None))


def import_with(tmpdir, body, *python_options):
    """Exit status and standard error of an import of polylj beside a
    stand-in numpy whose multiarray module is `body`."""
    core = tmpdir.mkdir("numpy").mkdir("core")
    tmpdir.join("numpy", "__init__.py").write("")
    core.join("__init__.py").write("")
    core.join("multiarray.py").write(body + "\n")
    script = textwrap.dedent("""
        import sys
        sys.path[:0] = [%r, %r]
        try:
            import polylj
        except ImportError as e:
            sys.stderr.write("caught ImportError: %%s\\n" %% e)
            sys.exit(3)
        sys.exit(0 if callable(polylj.calcenergy) else 4)
        """) % (str(tmpdir), os.path.dirname(polylj.__file__))
    proc = subprocess.Popen([sys.executable] + list(python_options) + ["-c", script],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, err = proc.communicate()
    return proc.returncode, err.decode()


def test_python_27_keeps_the_exact_version_rule():
    assert PY3 or not NUMPY2


@pytest.mark.parametrize("body, report", IMPORT_FAILURES)
def test_import_fails_with_a_broken_numpy(tmpdir, body, report):
    status, err = import_with(tmpdir, body)
    lines = err.splitlines()
    assert status == 3, err
    assert lines[-1] == "caught ImportError: " + FAILED
    if report is None:
        assert lines == ["caught ImportError: " + FAILED]
    else:
        assert lines[-2] == report


@pytest.mark.parametrize("body", IMPORT_ACCEPTED)
def test_import_admits_the_numpy_versions_built_for(tmpdir, body):
    assert import_with(tmpdir, body) == (0, "")


def test_the_real_numpy_imports_without_a_warning():
    """numpy 2 keeps numpy.core.multiarray's _ARRAY_API free of its
    deprecation warning; with warnings as errors the import still works."""
    status = subprocess.call([sys.executable, "-W", "error", "-c", "import polylj"],
                             cwd=os.path.dirname(polylj.__file__))
    assert status == 0
