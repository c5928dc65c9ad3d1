"""examples/scan.py: state points of melt.py as tasks on a Dask LocalCluster,
gathered into one table.  Python 3 only, and skipped without Dask
distributed (written so that Python 2 can still parse it)."""
import sys

import pytest

if sys.version_info[0] < 3:
    pytest.skip("examples/scan.py needs Python 3", allow_module_level=True)

pytest.importorskip("distributed")

import csv
import io
import json
import os

from conftest import load_example

scan = load_example("scan")
TINY = ["--", "--chains", "6", "--rc", "1.8", "--equilibration", "20", "--production", "60"]


def test_local_cluster_scan_of_two_state_points_and_two_seeds(tmp_path):
    args = scan.parse_args(["--workers", "2", "--temperatures", "1", "1.5", "--densities",
                            "0.5", "--lengths", "4", "--seeds", "3", "4",
                            "--outdir", str(tmp_path)] + TINY)
    assert len(scan.points(args)) == 4
    text = io.StringIO()
    runs, files = scan.scan(args, text)
    assert "LocalCluster" in text.getvalue()
    assert all(r["threads"] == scan.SINGLE_THREAD for r in runs)
    # The runs are melt.py's own: the same options give the same averages here.
    melt = sys.modules["melt"]
    local = melt.parse_args(scan.point_argv(args, (1.5, 0.5, 4, 4)))
    assert runs[3]["averages"] == melt.summary(local, melt.run(local))["averages"]
    with open(os.path.join(str(tmp_path), "scan.csv")) as f:
        rows = list(csv.DictReader(f))
    assert [(float(r["temperature"]), int(r["seed"])) for r in rows] == [
        (1.0, 3), (1.0, 4), (1.5, 3), (1.5, 4)]
    assert all(r["pressure_error"] and r["potential_energy_per_atom_mean"] for r in rows)
    with open(os.path.join(str(tmp_path), "scan.json")) as f:
        table = json.load(f)
    assert [p["seeds"] for p in table["state_points"]] == [[3, 4], [3, 4]]
    assert table["state_points"][1]["averages"]["pressure"]["error_seeds"] is not None
    if any(f.endswith(".png") for f in files):
        with open(files[-1], "rb") as f:
            assert f.read(4) == b"\x89PNG"


def test_seeds_combine_into_one_state_point():
    runs = [{"averages": {"pressure": {"mean": m, "error": 0.1}}} for m in (1.0, 1.2)]
    combined = scan.combine(runs)["pressure"]
    assert combined["mean"] == pytest.approx(1.1)
    assert combined["error"] == pytest.approx(0.1 / 2 ** 0.5)
    assert combined["error_seeds"] == pytest.approx(0.1)


def test_options_the_scan_sets_are_refused(capsys):
    with pytest.raises(SystemExit):
        scan.parse_args(["--", "--temperature", "2"])
    assert "set by the scan" in capsys.readouterr().err
