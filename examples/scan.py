#!/usr/bin/env python3
"""Scan state points of the chain melt of melt.py on Dask distributed.

Every combination of --temperatures, --densities, --lengths and --seeds is
one independent melt.py run, a task on a Dask cluster: a LocalCluster on this
machine by default (one worker process per core, one thread each), or the
running cluster at --scheduler ADDRESS.  Options after "--" go to every run
unchanged (for example "-- --method md --production 40000").

The results are gathered into SCAN.csv (one row per run: its state point and
each average with its error and effective sample count), SCAN.json (every
run's full summary, as melt.py writes it, and the state points with their
seeds combined) and SCAN.png (potential energy and pressure against density,
one curve per temperature and chain length, with error bars).  Each run's
own outputs stay on the worker that ran it, under --outdir/points/.

Workers run one simulation at a time on one thread: the module's own threads
(POLYLJ_NUM_THREADS) and OpenMP's are set to 1 in every worker, so that the
tasks on a machine do not compete for its cores.
"""

from __future__ import annotations

import argparse
import csv
import itertools
import json
import math
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
MELT_PY = os.path.join(HERE, "melt.py")
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import melt  # noqa: E402  (beside this file)

try:
    from distributed import Client, LocalCluster
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError as missing:
    sys.exit("scan.py needs Dask distributed (%s); install it with "
             "'python -m pip install distributed'" % missing)

# One thread per task: the module's and OpenMP's thread counts.
SINGLE_THREAD = {"POLYLJ_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
QUANTITIES = ("potential_energy_per_atom", "pressure", "temperature", "acceptance", "rg2", "re2")


class SingleThreaded(WorkerPlugin):
    """Sets the thread counts in a worker of a cluster that this program did
    not start (a LocalCluster gets them in its workers' environment)."""

    def setup(self, worker: Any) -> None:
        os.environ.update(SINGLE_THREAD)


def simulate_point(argv: List[str]) -> Dict[str, Any]:
    """One melt.py run on a worker; returns its summary as plain data."""
    for key, value in SINGLE_THREAD.items():
        os.environ.setdefault(key, value)
    import melt as worker_melt  # the copy the cluster was given

    began = time.perf_counter()
    args = worker_melt.parse_args(argv)
    result = worker_melt.run(args)
    out = worker_melt.summary(args, result)
    out["passed"] = result.passed
    out["threads"] = {key: os.environ.get(key) for key in SINGLE_THREAD}
    out["seconds"] = time.perf_counter() - began
    return out


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="scan.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--temperatures", type=melt.positive_float, nargs="+", default=[1.0],
                        metavar="T", help="temperatures (default: %(default)s)")
    parser.add_argument("--densities", type=melt.positive_float, nargs="+",
                        default=[0.75, 0.8, 0.85, 0.9], metavar="RHO",
                        help="number densities (default: %(default)s)")
    parser.add_argument("--lengths", type=melt.positive_int, nargs="+", default=[10],
                        metavar="M", help="atoms per chain (default: %(default)s)")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1], metavar="S",
                        help="seeds, one run each per state point; their results are also "
                             "combined (default: %(default)s)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (tcp://host:8786); without "
                             "it a LocalCluster is started on this machine")
    parser.add_argument("--workers", type=melt.positive_int, default=None, metavar="N",
                        help="worker processes of the LocalCluster (default: one per core)")
    parser.add_argument("--outdir", default="out",
                        help="directory for SCAN.csv, SCAN.json and SCAN.png (default: "
                             "%(default)s)")
    parser.add_argument("--name", default="scan",
                        help="SCAN, the name of the outputs (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="do not write SCAN.png")
    parser.add_argument("melt_options", nargs=argparse.REMAINDER, metavar="-- OPTIONS",
                        help="melt.py options for every run")
    return parser


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = build_parser()
    args = parser.parse_args(argv)
    rest = list(args.melt_options)
    if rest and rest[0] == "--":
        rest = rest[1:]
    taken = {"--temperature", "--density", "--length", "--seed", "--outdir", "--restart"}
    for option in rest:
        if option.split("=")[0] in taken:
            parser.error("%s is set by the scan for each run" % option)
    args.melt_options = rest
    return args


def points(args: argparse.Namespace) -> List[Tuple[float, float, int, int]]:
    return list(itertools.product(args.temperatures, args.densities, args.lengths, args.seeds))


def point_argv(args: argparse.Namespace, point: Tuple[float, float, int, int]) -> List[str]:
    temperature, density, length, seed = point
    where = os.path.join(args.outdir, "points", "T%g_rho%g_M%d_seed%d" % point)
    argv = ["--temperature", repr(temperature), "--density", repr(density),
            "--length", str(length), "--seed", str(seed), "--outdir", where,
            "--no-progress", "--no-plot", "--traj-every", "0"]
    # Given twice, argparse keeps the later: the caller's options win.
    return argv + [str(option) for option in args.melt_options]


def combine(runs: List[Dict[str, Any]]) -> Dict[str, Dict[str, Optional[float]]]:
    """Each quantity over the seeds of one state point: the mean of the runs'
    means, its error from theirs, and (with two seeds or more) the error
    from the scatter between the seeds, a check on the first."""
    combined: Dict[str, Dict[str, Optional[float]]] = {}
    for key in QUANTITIES:
        entries = [r["averages"][key] for r in runs if key in r["averages"]]
        means = [e["mean"] for e in entries if e["mean"] is not None]
        if not entries or len(means) != len(entries):
            continue
        errors = [e["error"] for e in entries]
        n = len(means)
        mean = sum(means) / n
        error = (math.sqrt(sum(e * e for e in errors)) / n
                 if all(e is not None for e in errors) else None)
        scatter = None
        if n >= 2:
            scatter = math.sqrt(sum((m - mean) ** 2 for m in means) / (n - 1) / n)
        combined[key] = {"mean": mean, "error": error, "error_seeds": scatter}
    return combined


def write_outputs(args: argparse.Namespace, runs: List[Dict[str, Any]]) -> List[str]:
    os.makedirs(args.outdir, exist_ok=True)
    base = os.path.join(args.outdir, args.name)
    keys = [k for k in QUANTITIES if any(k in r["averages"] for r in runs)]
    with open(base + ".csv", "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["temperature", "density", "length", "seed"]
                     + ["%s_%s" % (k, part) for k in keys
                        for part in ("mean", "error", "n_effective")]
                     + ["warnings", "passed"])
        for r in runs:
            p = r["parameters"]
            row: List[Any] = [p["temperature"], p["density"], p["length"], p["seed"]]
            for k in keys:
                entry = r["averages"].get(k, {})
                row += [entry.get("mean"), entry.get("error"), entry.get("n_effective")]
            out.writerow(row + [len(r["warnings"]), r["passed"]])
    groups: Dict[Tuple[float, float, int], List[Dict[str, Any]]] = {}
    for r in runs:
        p = r["parameters"]
        groups.setdefault((p["temperature"], p["density"], p["length"]), []).append(r)
    state_points = [{"temperature": t, "density": d, "length": m,
                     "seeds": [r["parameters"]["seed"] for r in rs],
                     "averages": combine(rs)} for (t, d, m), rs in sorted(groups.items())]
    with open(base + ".json", "w") as f:
        json.dump({"state_points": state_points, "runs": runs}, f, indent=1)
        f.write("\n")
    files = [base + ".csv", base + ".json"]
    if not args.no_plot and plot(state_points, base + ".png"):
        files.append(base + ".png")
    return files


def plot(state_points: List[Dict[str, Any]], path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.8))
    curves = sorted({(s["temperature"], s["length"]) for s in state_points})
    several_lengths = len({m for _, m in curves}) > 1
    for ax, key, label in zip(axes, ("potential_energy_per_atom", "pressure"),
                              ("potential energy / atom", "pressure")):
        for k, (t, m) in enumerate(curves):
            chosen = [s for s in state_points
                      if (s["temperature"], s["length"]) == (t, m) and key in s["averages"]]
            x = [s["density"] for s in chosen]
            y = [s["averages"][key]["mean"] for s in chosen]
            e = [s["averages"][key]["error"] or 0.0 for s in chosen]
            ax.errorbar(x, y, yerr=e, marker="o", ms=3, capsize=3, color="C%d" % k,
                        label="T = %g" % t + (", M = %d" % m if several_lengths else ""))
        ax.set_xlabel("density")
        ax.set_ylabel(label)
    axes[0].legend(fontsize=8)
    fig.suptitle("state points of the chain melt (truncated and shifted LJ at rc, bonds)",
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return True


def connect(args: argparse.Namespace) -> Tuple[Client, Optional[LocalCluster]]:
    if args.scheduler:
        client = Client(args.scheduler)
        client.register_plugin(SingleThreaded())
        return client, None
    workers = args.workers or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           env=dict(SINGLE_THREAD), dashboard_address=None)
    return Client(cluster), cluster


def scan(args: argparse.Namespace, out: Any = None) -> Tuple[List[Dict[str, Any]], List[str]]:
    write = (sys.stdout if out is None else out).write
    todo = points(args)
    client, cluster = connect(args)
    try:
        # The workers get this program's melt.py (and this file, for the
        # task function when it was imported rather than run); polylj they
        # import from their own environment.
        client.upload_file(MELT_PY)
        client.upload_file(os.path.abspath(__file__))
        write("scan of %d runs on %d workers (%s)\n" % (
            len(todo), len(client.scheduler_info()["workers"]),
            args.scheduler or "LocalCluster"))
        futures = client.map(simulate_point, [point_argv(args, p) for p in todo], pure=False)
        runs = client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    files = write_outputs(args, runs)
    for r in runs:
        p = r["parameters"]
        e = r["averages"]["potential_energy_per_atom"]
        pr = r["averages"]["pressure"]
        write("  T %-5g density %-6g M %-3d seed %-3d  energy/atom %8.4f +- %.4f  "
              "pressure %8.4f +- %.4f  %d warnings%s\n" % (
                  p["temperature"], p["density"], p["length"], p["seed"], e["mean"],
                  e["error"], pr["mean"], pr["error"], len(r["warnings"]),
                  "" if r["passed"] else "  CHECK FAILED"))
    write("outputs: %s\n" % ", ".join(files))
    return runs, files


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    runs, _ = scan(args)
    return 0 if all(r["passed"] for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
