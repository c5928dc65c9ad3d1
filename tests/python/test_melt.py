"""The example program examples/melt.py: its consistency checks, its outputs,
its reproducibility and its types.  The program is Python 3 only, so this
module is skipped under Python 2 (and written so that Python 2 can still
parse it)."""
import sys

import pytest

if sys.version_info[0] < 3:
    pytest.skip("examples/melt.py needs Python 3", allow_module_level=True)

import csv
import importlib.util
import io
import os
import subprocess

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MELT_PY = os.path.join(ROOT, "examples", "melt.py")


def load_melt():
    found = importlib.util.spec_from_file_location("melt", MELT_PY)
    module = importlib.util.module_from_spec(found)
    sys.modules["melt"] = module  # dataclasses look their module up there
    found.loader.exec_module(module)
    return module


melt = load_melt()

# Short runs of the default melt (20 chains of 10 atoms at density 0.85).
MC_SHORT = ["--method", "mc", "--equilibration", "20", "--production", "40",
            "--sample-every", "2", "--traj-every", "10"]
MD_SHORT = ["--method", "md", "--equilibration", "1000", "--production", "1000",
            "--sample-every", "10", "--traj-every", "250"]


def simulate(outdir, options, plot=False):
    argv = ["--outdir", str(outdir), "--no-progress"] + list(options)
    if not plot:
        argv.append("--no-plot")
    args = melt.parse_args(argv)
    return args, melt.run(args)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_xyz(path):
    """Frames of an extended-XYZ file as (comment, symbols, coordinates, molecule)."""
    frames = []
    with open(path) as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        n = int(lines[i])
        rows = [line.split() for line in lines[i + 2:i + 2 + n]]
        assert len(rows) == n and all(len(r) == 5 for r in rows)
        frames.append((lines[i + 1], [r[0] for r in rows],
                       np.array([[float(v) for v in r[1:4]] for r in rows]),
                       [int(r[4]) for r in rows]))
        i += 2 + n
    return frames


@pytest.fixture(scope="module")
def mc_run(tmp_path_factory):
    return simulate(tmp_path_factory.mktemp("mc"), MC_SHORT)


@pytest.fixture(scope="module")
def md_run(tmp_path_factory):
    return simulate(tmp_path_factory.mktemp("md"), MD_SHORT)


def test_start_is_self_avoiding_walks_without_overlaps():
    rng = np.random.default_rng(3)
    chains, length, edge, min_dist = 20, 10, melt.box_edge(200, 0.85), 0.8
    pos = melt.grow_chains(chains, length, edge, min_dist, rng)
    assert pos.shape == (200, 3) and pos.flags.f_contiguous
    d = melt.min_image(pos[:, None, :] - pos[None, :, :], edge)
    dist = np.sqrt((d * d).sum(axis=-1))
    atom = np.arange(200)
    bonded = (np.abs(atom[:, None] - atom[None, :]) == 1) & (
        atom[:, None] // length == atom[None, :] // length)
    np.testing.assert_allclose(dist[bonded], 1.0, rtol=1e-12)
    others = ~bonded & (atom[:, None] != atom[None, :])
    assert dist[others].min() >= min_dist


def test_mc_running_energy_agrees_with_calcenergy(mc_run):
    args, result = mc_run
    (check,) = result.checks
    assert check.passed and check.value < 1e-9
    # The last trace row holds the running energy; it is the total of the
    # final configuration.
    final = melt.polylj.calcenergy(result.melt.pos, args.length, result.melt.edge, args.rc)
    assert result.trace.rows[-1][2] * result.melt.natom == pytest.approx(final, rel=1e-9)
    rates = result.trace.column("acceptance", "production")
    assert 0.2 < np.mean(rates) < 0.6


def test_mc_check_catches_a_wrong_single_energy(tmp_path, monkeypatch, capsys):
    real = melt.polylj.calcsingleenergy

    def without_bonds(pos, m, moveatom, l, rc):
        return real(pos, 1, moveatom, l, rc)

    monkeypatch.setattr(melt.polylj, "calcsingleenergy", without_bonds)
    status = melt.main(["--outdir", str(tmp_path), "--no-progress", "--no-plot"] + MC_SHORT)
    assert status == 1
    assert "FAILED" in capsys.readouterr().out


def test_md_conserves_total_energy_without_thermostat(md_run):
    args, result = md_run
    (check,) = result.checks
    assert check.name.startswith("total-energy drift")
    assert check.passed and abs(check.value) < 1e-4


def test_md_check_catches_a_time_step_too_long(tmp_path):
    _, result = simulate(tmp_path, MD_SHORT[:2] + ["--equilibration", "200", "--production",
                                                   "800", "--dt", "0.005"])
    assert not result.passed


def test_md_thermostat_holds_the_temperature(tmp_path):
    _, result = simulate(tmp_path, MD_SHORT + ["--thermostat", "--temperature", "1.5",
                                               "--friction", "10"])
    assert result.checks == []
    assert np.mean(result.trace.column("temperature", "production")) == pytest.approx(1.5, rel=0.05)


def test_chain_shape_unwraps_chains_across_the_boundary():
    edge = 5.0
    straight = np.array([[4.0 + k, 2.0, 1.0] for k in range(4)])  # crosses x = 5
    wrapped = np.asfortranarray(np.mod(straight, edge))
    rg2, re2 = melt.chain_shape(wrapped, 1, 4, edge)
    assert rg2 == pytest.approx(1.25) and re2 == pytest.approx(9.0)


def test_block_average_errors_come_from_block_means():
    values = np.repeat(np.arange(10.0), 7)
    average = melt.block_average(values.tolist() + [99.0], 10)  # the tail is left out
    assert average.mean == pytest.approx(4.5)
    assert average.error == pytest.approx(np.std(np.arange(10.0), ddof=1) / np.sqrt(10))


@pytest.mark.parametrize("run", ["mc_run", "md_run"])
def test_csv_and_xyz_outputs_parse(run, request):
    args, result = request.getfixturevalue(run)
    name = os.path.join(args.outdir, "melt-" + args.method)
    rows = read_csv(name + ".csv")
    assert list(rows[0]) == result.trace.columns
    assert [r["phase"] for r in rows[:2]] == ["start", "equilibration"]
    assert rows[-1]["phase"] == "production"
    total = args.equilibration + args.production
    assert len(rows) == 1 + total // args.sample_every
    frames = read_xyz(name + ".xyz")
    assert len(frames) == 1 + total // args.traj_every
    comment, symbols, xyz, molecule = frames[-1]
    n = result.melt.natom
    assert len(symbols) == n and set(symbols) == {"C"}
    edge = "%.10g" % result.melt.edge
    assert 'Lattice="%s 0 0 0 %s 0 0 0 %s"' % (edge, edge, edge) in comment
    assert 'pbc="T T T"' in comment
    assert molecule == list(np.repeat(np.arange(1, args.chains + 1), args.length))
    # Chains are written whole: the last frame's raw coordinates give the
    # radius of gyration of the last trace row.
    chains = xyz.reshape(args.chains, args.length, 3)
    centred = chains - chains.mean(axis=1, keepdims=True)
    assert (centred ** 2).sum() / n == pytest.approx(float(rows[-1]["rg2"]), rel=1e-8)


def test_ase_reads_the_trajectory(mc_run):
    ase_io = pytest.importorskip("ase.io")
    args, result = mc_run
    path = os.path.join(args.outdir, "melt-mc.xyz")
    frames = ase_io.read(path, index=":")
    assert len(frames) == len(read_xyz(path))
    last = frames[-1]
    assert list(last.pbc) == [True, True, True]
    np.testing.assert_allclose(last.cell.lengths(), [result.melt.edge] * 3)
    np.testing.assert_allclose(last.positions, read_xyz(path)[-1][2])


@pytest.mark.parametrize("options", [MC_SHORT, MD_SHORT[:2] + ["--equilibration", "50",
                                                              "--production", "100"]])
def test_same_seed_same_output(tmp_path, options):
    outputs = []
    for seed, where in (("5", "a"), ("5", "b"), ("6", "c")):
        args, result = simulate(tmp_path / where, options + ["--seed", seed])
        text = io.StringIO()
        melt.report(result, args, text)
        name = os.path.join(args.outdir, "melt-" + args.method)
        with open(name + ".csv") as c, open(name + ".xyz") as x:
            summary = text.getvalue().replace(str(tmp_path / where), "OUT")
            outputs.append((c.read(), x.read(), summary.rsplit("wall time", 1)[0]))
    assert outputs[0] == outputs[1]
    assert outputs[0][0] != outputs[2][0]


def test_plot_with_matplotlib_and_without(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    options = ["--equilibration", "4", "--production", "6", "--traj-every", "0"]
    _, result = simulate(tmp_path / "with", options, plot=True)
    png = str(tmp_path / "with" / "melt-mc.png")
    assert result.files[-1] == png
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    _, result = simulate(tmp_path / "without", options, plot=True)
    assert [os.path.basename(f) for f in result.files] == ["melt-mc.csv"]
    assert not os.path.exists(str(tmp_path / "without" / "melt-mc.png"))


def test_progress_counter_without_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    stream = io.StringIO()
    progress = melt.Progress(3, "sweep", True, stream)
    for _ in range(3):
        progress.update()
    progress.close()
    assert stream.getvalue().startswith("\r0/3 sweeps")
    assert stream.getvalue().endswith("\r3/3 sweeps\n")


def test_every_option_is_explained():
    parser = melt.build_parser()
    for action in parser._actions:
        assert action.help, action.option_strings
    help_text = subprocess.run([sys.executable, MELT_PY, "--help"], check=True,
                               stdout=subprocess.PIPE, universal_newlines=True).stdout
    for action in parser._actions:
        assert action.option_strings[-1] in help_text


@pytest.mark.parametrize("bad", [
    ["--rc", "3.5"],            # beyond half the box edge of the default melt
    ["--min-dist", "1.1"],      # longer than a bond
    ["--chains", "0"],
    ["--density", "-0.5"],
    ["--acceptance", "1.2"],
    ["--method", "bd"],
])
def test_bad_options_are_refused(bad, capsys):
    with pytest.raises(SystemExit) as exit_info:
        melt.parse_args(bad)
    assert exit_info.value.code == 2
    assert "error" in capsys.readouterr().err


def test_examples_type_check_against_the_stub(monkeypatch):
    from mypy import api as mypy_api
    monkeypatch.chdir(ROOT)  # mypy.ini names its paths from the repository root
    out, err, status = mypy_api.run([])
    assert status == 0, out + err
