"""Routine objects and the module's error across pickle and worker
processes: routines pickle by reference, and a polylj.error raised in a
worker reaches the caller as polylj.error with its message, although the
class is not a module attribute."""
import copy
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import polylj
from conftest import PY3, same

ROUTINES = ["calcenergy", "calcsingleenergy", "calcenergyforces"]
PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
POS = np.asfortranarray(np.random.RandomState(3).uniform(0.0, 5.0, size=(12, 3)))


def raised_error():
    try:
        polylj.calcenergy(np.zeros((2, 1)), 0, 1.0, 1.0)
    except Exception as e:
        return e
    raise AssertionError("m = 0 with two atoms was accepted")


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_routines_and_errors_survive_pickle(protocol, polylj_error):
    for name in ROUTINES:
        routine = getattr(polylj, name)
        assert pickle.loads(pickle.dumps(routine, protocol)) is routine
    e = raised_error()
    e.seen_by = "the worker"  # the instance's own attributes travel with it
    back = pickle.loads(pickle.dumps(e, protocol))
    assert type(back) is polylj_error
    assert back.args == e.args and str(back) == str(e)
    assert back.seen_by == "the worker"
    for copied in (copy.copy(e), copy.deepcopy(e)):
        assert type(copied) is polylj_error and copied.args == e.args


def test_the_module_gains_no_attribute():
    assert sorted(n for n in vars(polylj) if not n.startswith("__")) == sorted(ROUTINES)
    assert not hasattr(polylj, "error")


def test_a_pickled_error_loads_in_another_process():
    """The loading process rebuilds it through its own module, as the class
    that its own routines raise."""
    data = pickle.dumps([raised_error(), polylj.calcsingleenergy], 2)
    script = (
        "import pickle, sys\n"
        "import numpy as np\n"
        "import polylj\n"
        "e, routine = pickle.loads(sys.stdin.buffer.read() if sys.version_info[0] >= 3 "
        "else sys.stdin.read())\n"
        "try:\n"
        "    polylj.calcenergy(np.zeros((2, 1)), 0, 1.0, 1.0)\n"
        "except Exception as own:\n"
        "    assert type(e) is type(own), (type(e), type(own))\n"
        "assert routine is polylj.calcsingleenergy\n"
        "sys.stdout.write(str(e))\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(polylj.__file__)] + env.get("PYTHONPATH", "").split(os.pathsep))
    proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate(data)
    assert proc.returncode == 0, err
    assert out.decode() == "(m!=0||natom<2) failed for 2nd argument m: calcenergy:m=0"


def polylj_error_message(pos):
    """Raised in the worker by the routine itself."""
    return polylj.calcsingleenergy(pos, 2, len(pos), 6.0, 2.5)


@pytest.mark.skipif(not PY3, reason="concurrent.futures is Python 3's")
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_process_pool_runs_the_routines_and_returns_their_errors(start, polylj_error):
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    context = multiprocessing.get_context(start)
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        energy = pool.submit(polylj.calcenergy, POS, 3, 6.0, 2.5)
        forces = pool.submit(polylj.calcenergyforces, POS, 3, 6.0, 2.5,
                             np.zeros(POS.shape, order="F"))
        single = list(pool.map(polylj.calcsingleenergy, [POS] * 3, [3] * 3, range(3),
                               [6.0] * 3, [2.5] * 3))
        failing = pool.submit(polylj_error_message, POS)
        assert energy.result() == polylj.calcenergy(POS, 3, 6.0, 2.5)
        e, f = forces.result()
        local = polylj.calcenergyforces(POS, 3, 6.0, 2.5, np.zeros(POS.shape, order="F"))
        assert same(e, local[0]) and same(f, local[1])
        assert single == [polylj.calcsingleenergy(POS, 3, i, 6.0, 2.5) for i in range(3)]
        with pytest.raises(polylj_error) as raised:
            failing.result()
    assert str(raised.value) == ("(0<=moveatom&&moveatom<natom) failed for 3rd argument "
                                 "moveatom: calcsingleenergy:moveatom=12")
