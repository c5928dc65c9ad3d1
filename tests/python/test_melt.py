"""The example program examples/melt.py: its consistency checks, its outputs,
its statistics, pressure and restarts, its reproducibility and its types.  The program is Python 3 only, so this
module is skipped under Python 2 (and written so that Python 2 can still
parse it)."""
import sys

import pytest

if sys.version_info[0] < 3:
    pytest.skip("examples/melt.py needs Python 3", allow_module_level=True)
# Only some environments of the test matrix hold the example's own needs.
pytest.importorskip("pymbar")

import csv
import io
import json
import os
import subprocess

import numpy as np

from conftest import ROOT, load_example

MELT_PY = os.path.join(ROOT, "examples", "melt.py")
melt = load_example("melt")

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
    edge = repr(result.melt.edge)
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
    assert [os.path.basename(f) for f in result.files] == [
        "melt-mc.csv", "melt-mc.json", "melt-mc.ckpt.npz"]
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
    ["--rc", "4.5"],            # beyond half the box edge of the default melt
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


# --------------------------------------------------------------------------
# Statistics


def ar1(rng, n, phi):
    """A stationary AR(1) series of unit innovations: statistical inefficiency
    (1 + phi) / (1 - phi), variance 1 / (1 - phi^2)."""
    noise = rng.standard_normal(n)
    x = np.empty(n)
    x[0] = noise[0] / np.sqrt(1.0 - phi * phi)
    for t in range(1, n):
        x[t] = phi * x[t - 1] + noise[t]
    return x


def test_errors_of_correlated_series_match_their_scatter():
    rng = np.random.default_rng(11)
    phi, n = 0.8, 4000
    averages = [melt.estimate(ar1(rng, n, phi)) for _ in range(40)]
    g = (1 + phi) / (1 - phi)
    means = np.array([a.mean for a in averages])
    errors = np.array([a.error for a in averages])
    exact = np.sqrt(g / (n * (1 - phi * phi)))
    # The reported errors are the true standard error of the mean, and so is
    # the scatter of the means (to its own ~11% for 40 series).
    assert np.sqrt(np.mean(errors ** 2)) == pytest.approx(exact, rel=0.1)
    assert means.std(ddof=1) == pytest.approx(exact, rel=0.3)
    assert np.mean([a.inefficiency for a in averages]) == pytest.approx(g, rel=0.1)
    a = averages[0]
    assert a.n_effective == pytest.approx(a.samples / a.inefficiency, rel=1e-9)


def test_equilibration_transient_is_found_and_discarded():
    rng = np.random.default_rng(5)
    n, tau = 3000, 150.0
    x = ar1(rng, n, 0.5) + 10.0 * np.exp(-np.arange(n) / tau)
    a = melt.estimate(x)
    assert tau < a.discarded < 8 * tau
    assert abs(a.mean) < 4 * a.error
    # Kept in, the transient would bias the mean by many error bars.
    assert x.mean() > a.mean + 5 * a.error


def test_frozen_chains_take_their_error_from_the_scatter_between_chains():
    rng = np.random.default_rng(2)
    nchains, n = 20, 3000
    offsets = rng.normal(0.0, 0.5, nchains)  # each chain stuck at its own size
    per_chain = 2.0 + offsets + 0.05 * rng.standard_normal((n, nchains))
    a = melt.estimate(per_chain.mean(axis=1), per_chain)
    assert a.from_chains and a.error > 10 * a.error_autocorrelation
    assert a.error == pytest.approx(offsets.std(ddof=1) / np.sqrt(nchains), rel=0.05)
    assert a.n_effective == nchains


def test_chain_energies_and_virials_share_out_the_totals():
    rng = np.random.default_rng(8)
    edge = melt.box_edge(60, 0.6)
    pos = melt.grow_chains(12, 5, edge, 0.9, rng)
    per_chain = melt.chain_energies(pos, 5, edge, 2.0)
    assert per_chain.shape == (12,)
    total = melt.polylj.calcenergy(pos, 5, edge, 2.0)
    assert per_chain.mean() * 60 == pytest.approx(total, rel=1e-12)
    virials = melt.chain_virials(pos, 5, edge, 2.0)
    assert virials.sum() == pytest.approx(melt.virial_term(pos, 5, edge, 2.0), rel=1e-8)


@pytest.mark.parametrize("values, error", [([1.5] * 10, 0.0), ([1.0, 2.0], None)])
def test_estimate_of_constant_and_too_short_traces(values, error):
    a = melt.estimate(values)
    assert a.mean == pytest.approx(np.mean(values))
    assert a.error == error if error is not None else np.isnan(a.error)


def test_short_run_warns_and_json_holds_the_averages(mc_run, md_run):
    for (args, result), keys in ((mc_run, {"acceptance"}), (md_run, {"temperature"})):
        name = os.path.join(args.outdir, "melt-" + args.method)
        with open(name + ".json") as f:
            summary = json.load(f)
        assert set(summary["averages"]) == {"potential_energy_per_atom", "pressure", "rg2",
                                             "re2"} | keys
        for entry in summary["averages"].values():
            assert {"mean", "error", "n_effective"} <= set(entry)
        assert summary["parameters"]["chains"] == args.chains
        assert "truncated and shifted" in summary["model"]
        # Runs this short cannot resolve the chains' relaxation, and say so.
        assert any("Lengthen --production" in w for w in summary["warnings"])
        assert summary["warnings"] == result.warnings


# --------------------------------------------------------------------------
# Rotation moves


def test_rotations_keep_bond_lengths_and_turn_by_the_angle():
    rng = np.random.default_rng(4)
    for _ in range(20):
        pivot, point = rng.normal(size=3).tolist(), rng.normal(size=3).tolist()
        axis = melt.unit(rng.normal(size=3).tolist())
        angle = float(rng.uniform(-np.pi, np.pi))
        moved = np.array(melt.rotate_about(point, pivot, axis, angle))
        v, w = np.subtract(point, pivot), moved - pivot
        assert np.linalg.norm(w) == pytest.approx(np.linalg.norm(v), rel=1e-13)
        assert np.dot(w, axis) == pytest.approx(np.dot(v, axis), abs=1e-12)
        # Turning back restores the point: the reverse move is the same kind.
        back = melt.rotate_about(moved.tolist(), pivot, axis, -angle)
        np.testing.assert_allclose(back, point, atol=1e-12)


def test_rotations_sample_the_boltzmann_distribution_of_a_tetramer(tmp_path):
    """With rotations only, the bond lengths stay 1 and a lone chain of four
    atoms samples its bond directions with weight exp(-U/T), U the
    Lennard-Jones energy of its three unbonded pairs: <Re^2> against a
    direct numpy average over random bond directions."""
    temperature, rc = 1.0, 2.5
    _, result = simulate(tmp_path, ["--chains", "1", "--length", "4", "--density", "0.01",
                                    "--rotations", "1", "--temperature", str(temperature),
                                    "--equilibration", "200", "--production", "20000",
                                    "--sample-every", "4", "--traj-every", "0", "--rc",
                                    str(rc), "--min-dist", "0.95"])
    rng = np.random.default_rng(0)
    bonds = rng.standard_normal((400000, 3, 3))
    bonds /= np.linalg.norm(bonds, axis=-1, keepdims=True)
    atoms = np.concatenate([np.zeros((len(bonds), 1, 3)), np.cumsum(bonds, axis=1)], axis=1)

    def lj(i, j):
        r = np.linalg.norm(atoms[:, i] - atoms[:, j], axis=-1)
        shift = 4 * (rc ** -12 - rc ** -6)
        return np.where(r < rc, 4 * (r ** -12 - r ** -6) - shift, 0.0)

    weight = np.exp(-(lj(0, 2) + lj(1, 3) + lj(0, 3)) / temperature)
    re2 = ((atoms[:, 3] - atoms[:, 0]) ** 2).sum(axis=-1)
    expected = (weight * re2).sum() / weight.sum()
    a = result.averages["re2"]
    assert abs(a.mean - expected) < 4 * a.error + 0.02, (a.mean, a.error, expected)
    end = melt.load_checkpoint(str(tmp_path / "melt-mc.ckpt.npz")).pos
    np.testing.assert_allclose(np.linalg.norm(np.diff(end, axis=0), axis=1), 1.0, rtol=1e-9)


# --------------------------------------------------------------------------
# Pressure


def pair_virial(pos, length, edge, rc):
    """The atomic virial sum of r_ij . f_ij over all pairs and the force on
    each atom, by plain numpy from the model's formulas."""
    n = len(pos)
    d = pos[:, None, :] - pos[None, :, :]
    d -= edge * np.round(d / edge)
    r = np.sqrt((d * d).sum(axis=-1))
    atom = np.arange(n)
    bonded = (np.abs(atom[:, None] - atom[None, :]) == 1) & (
        atom[:, None] // length == atom[None, :] // length)
    upper = atom[:, None] < atom[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        lj = np.where(~bonded & (r < rc) & upper, 48 * r ** -12 - 24 * r ** -6, 0.0)
        bond = np.where(bonded & upper, -3000.0 * r * (r - 1.0), 0.0)
        rdu = lj + bond  # -r dU/dr of each pair, once
        scale = np.where(upper, rdu / (r * r), 0.0)
    scale = scale + scale.T
    forces = (scale[:, :, None] * d).sum(axis=1)
    return rdu.sum(), forces


@pytest.mark.parametrize("chains, length, density", [(6, 5, 0.5), (40, 1, 0.3), (8, 8, 0.85)])
def test_volume_perturbation_virial_matches_the_pair_sum(chains, length, density):
    rng = np.random.default_rng(chains + length)
    natom = chains * length
    edge = max(melt.box_edge(natom, density), 5.2)
    rc = 2.5
    pos = melt.grow_chains(chains, length, edge, 0.9, rng)
    pos += rng.normal(0, 0.02, pos.shape)  # bonds off their rest length
    pos = np.asfortranarray(pos)
    volume = edge ** 3
    w_atoms, forces = pair_virial(pos, length, edge, rc)
    assert melt.virial_term(pos, length, edge, rc, "atoms") == pytest.approx(
        w_atoms / (3 * volume), rel=1e-7, abs=1e-9)
    # Moving chains rigidly with their centres leaves out the forces within
    # a chain: the virial less each atom's offset from its centre times its
    # force.
    offsets = pos - np.repeat(pos.reshape(chains, length, 3).mean(axis=1), length, axis=0)
    w_chains = w_atoms - (offsets * forces).sum()
    assert melt.virial_term(pos, length, edge, rc, "chains") == pytest.approx(
        w_chains / (3 * volume), rel=1e-7, abs=1e-9)
    if length == 1:
        assert w_chains == pytest.approx(w_atoms)


def test_pressure_of_a_dilute_gas_is_nearly_ideal(tmp_path):
    _, result = simulate(tmp_path, ["--length", "1", "--chains", "300", "--density", "0.01",
                                    "--equilibration", "30", "--production", "60",
                                    "--max-disp", "6"])
    p = result.averages["pressure"]
    assert p.mean == pytest.approx(0.01, rel=0.1)
    assert "rg2" not in result.averages
    # Nearly every move of a gas is accepted: the tuning runs into its cap.
    assert any("capped at a quarter of the box edge" in w for w in result.warnings)


# --------------------------------------------------------------------------
# Restarts and starting configurations

SMALL = ["--chains", "8", "--rc", "2", "--sample-every", "5", "--traj-every", "20",
         "--checkpoint-every", "20"]


@pytest.mark.parametrize("method, equilibration, part, whole", [
    ("mc", 40, 60, 120), ("md", 400, 600, 1200)])
def test_restart_continues_bit_for_bit(tmp_path, method, equilibration, part, whole):
    options = SMALL + ["--method", method, "--equilibration", str(equilibration)]
    simulate(tmp_path / "whole", options + ["--production", str(whole)])
    simulate(tmp_path / "part", options + ["--production", str(part)])
    name = "melt-" + method
    args = melt.parse_args(["--restart", str(tmp_path / "part" / (name + ".ckpt.npz")),
                            "--production", str(whole), "--no-progress", "--no-plot"])
    assert args.outdir == str(tmp_path / "part") and args.method == method
    melt.run(args)
    for ext in (".csv", ".xyz"):
        with open(str(tmp_path / "whole" / (name + ext))) as a, \
                open(str(tmp_path / "part" / (name + ext))) as b:
            assert a.read() == b.read(), ext
    ends = [melt.load_checkpoint(str(tmp_path / where / (name + ".ckpt.npz")))
            for where in ("whole", "part")]
    assert ends[0].step == ends[1].step == equilibration + whole
    assert ends[0].pos.tobytes() == ends[1].pos.tobytes()
    assert ends[0].rng_state == ends[1].rng_state
    if method == "md":
        assert ends[0].vel.tobytes() == ends[1].vel.tobytes()
        # Constant-energy production carries no momentum.
        assert np.abs(ends[0].vel.sum(axis=0)).max() < 1e-10


def test_restart_refuses_to_change_the_simulation(tmp_path, capsys):
    simulate(tmp_path, SMALL + ["--equilibration", "5", "--production", "10"])
    ckpt = str(tmp_path / "melt-mc.ckpt.npz")
    for bad in (["--temperature", "2"], ["--production", "2"], ["--method", "md"]):
        with pytest.raises(SystemExit):
            melt.parse_args(["--restart", ckpt] + bad)
    assert "taken from the checkpoint" in capsys.readouterr().err


def test_start_from_a_frame_wrapped_or_not(tmp_path):
    args, result = simulate(tmp_path / "a", SMALL + ["--equilibration", "10", "--production",
                                                     "30", "--length", "5", "--chains", "12"])
    path = str(tmp_path / "a" / "melt-mc.xyz")
    edge, pos, molecule = melt.read_xyz_frame(path, 1)
    # Full precision: the frame is the run's configuration to the last bit.
    end = melt.load_checkpoint(str(tmp_path / "a" / "melt-mc.ckpt.npz"))
    assert melt.read_xyz_frame(path)[1].tobytes() == end.pos.tobytes()
    assert edge == result.melt.edge
    # A viewer's wrapped copy of the frame starts the same melt.
    lines = open(path).read().splitlines()
    n = int(lines[0])
    frame = lines[(n + 2):(n + 2) * 2]
    # repr of Python floats: numpy 2 spells its own scalars np.float64(...).
    wrapped = [frame[0], frame[1]] + [
        "C %r %r %r %d" % tuple([float(x) for x in np.mod(p, edge)] + [m])
        for p, m in zip(pos.tolist(), molecule.tolist())]
    with open(str(tmp_path / "wrapped.xyz"), "w") as f:
        f.write("\n".join(wrapped) + "\n")
    for source, frame_index in ((path, "1"), (str(tmp_path / "wrapped.xyz"), "0")):
        start_args = melt.parse_args(["--start", source, "--start-frame", frame_index,
                                      "--outdir", str(tmp_path / "b"), "--no-progress",
                                      "--no-plot", "--equilibration", "0", "--production", "5",
                                      "--rc", "2"])
        assert (start_args.chains, start_args.length) == (12, 5)
        assert start_args.edge == edge
        e = melt.polylj.calcenergy(start_args.start_positions, 5, edge, 2.0)
        assert e == pytest.approx(melt.polylj.calcenergy(pos, 5, edge, 2.0), rel=1e-12)
        shapes = melt.chain_shape(start_args.start_positions, 12, 5, edge)
        assert shapes == pytest.approx(melt.chain_shape(pos, 12, 5, edge), rel=1e-12)
        melt.run(start_args)
    with pytest.raises(SystemExit):
        melt.parse_args(["--start", path, "--length", "4"])
