#!/usr/bin/env python3
"""Simulate a melt of bead-spring chains with polylj.

A melt of CHAINS chains of LENGTH atoms is grown at a given number density
in a periodic cube, then run either by Metropolis Monte Carlo with
single-atom trial moves (polylj.calcsingleenergy) or by velocity-Verlet
molecular dynamics (polylj.calcenergyforces) with an optional Langevin
thermostat.  The program reports the potential energy per atom, the
acceptance rate (Monte Carlo) or the total-energy drift (dynamics), and the
mean squared radius of gyration and end-to-end distance of the chains, each
with an error bar from block averages of the production run.

Outputs (in --outdir): NAME.csv (the traces), NAME.xyz (an extended-XYZ
trajectory for OVITO, VMD or ASE) and, with matplotlib installed, NAME.png
(a plot of the traces); NAME is melt-mc or melt-md.

Everything is in reduced Lennard-Jones units (atom mass 1, Boltzmann
constant 1).  The run is reproducible: the same options and --seed give the
same outputs.  The exit status is 1 when a consistency check fails.
"""

from __future__ import annotations

import argparse
import csv
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import IO, Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray



def polylj_import_failure(error: ImportError) -> str:
    """What to tell the user when `import polylj` failed: the module is
    missing, or it is there but refused the numpy it found (its own report,
    naming both versions, is printed just above)."""
    import importlib.util

    found = importlib.util.find_spec("polylj")
    if found is None or getattr(error, "name", None) == "polylj":
        return ("melt.py needs the polylj module (%s); build and install it with "
                "'python -m pip install .' from the repository root, or run "
                "./scripts/main" % error)
    where = found.origin
    if "numpy" not in str(error):
        return "melt.py cannot load the installed polylj module (%s): %s" % (where, error)
    return ("melt.py cannot load the installed polylj module (%s) with numpy %s from %s: "
            "the module was built for another numpy (%s; the report above names both "
            "versions). Rebuild it for this numpy, with 'python -m pip install "
            "--force-reinstall --no-deps .' from the repository root, or install a numpy "
            "that it supports (1.22 or later for a Python 3 build)"
            % (where, np.__version__, os.path.dirname(np.__file__), error))


try:
    import polylj
except ImportError as failure:
    sys.exit(polylj_import_failure(failure))

Array = NDArray[np.float64]

DIM = 3

# What the consistency checks accept.
MC_ENERGY_TOLERANCE = 1e-9  # relative, running energy against calcenergy
MD_DRIFT_TOLERANCE = 1e-4  # total energy per atom over the production run

MC_DEFAULTS = {"equilibration": 300, "production": 1200, "sample_every": 5, "traj_every": 50}
MD_DEFAULTS = {"equilibration": 4000, "production": 6000, "sample_every": 20, "traj_every": 200}


# --------------------------------------------------------------------------
# Command line


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be a positive integer, got %s" % text)
    return value


def nonnegative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be zero or positive, got %s" % text)
    return value


def positive_float(text: str) -> float:
    value = float(text)
    if not value > 0.0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be a positive number, got %s" % text)
    return value


def nonnegative_float(text: str) -> float:
    value = float(text)
    if not value >= 0.0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be zero or positive, got %s" % text)
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="melt.py",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    system = parser.add_argument_group("system")
    system.add_argument("--chains", type=positive_int, default=20, metavar="C",
                        help="number of chains (default: %(default)s)")
    system.add_argument("--length", type=positive_int, default=10, metavar="M",
                        help="atoms per chain; consecutive atoms of a chain are bonded "
                             "(default: %(default)s)")
    system.add_argument("--density", type=positive_float, default=0.85,
                        help="number density, atoms per unit volume; fixes the box edge "
                             "l = (C*M/density)^(1/3) (default: %(default)s)")
    system.add_argument("--temperature", type=positive_float, default=1.0, metavar="T",
                        help="temperature, in units of the Lennard-Jones well depth "
                             "(default: %(default)s)")
    system.add_argument("--rc", type=positive_float, default=2.5,
                        help="Lennard-Jones cutoff radius; the potential is shifted to zero "
                             "there, and it may not exceed half the box edge "
                             "(default: %(default)s)")
    system.add_argument("--min-dist", type=positive_float, default=0.8,
                        help="smallest distance between an atom of the start configuration "
                             "and any atom it is not bonded to, at most 1 (the bond length); "
                             "chains are grown as self-avoiding random walks "
                             "(default: %(default)s)")

    run = parser.add_argument_group("run")
    run.add_argument("--method", choices=("mc", "md"), default="mc",
                     help="mc: Metropolis Monte Carlo with single-atom moves; md: velocity-"
                          "Verlet molecular dynamics (default: %(default)s)")
    run.add_argument("--equilibration", type=nonnegative_int, default=None, metavar="N",
                     help="equilibration length, in sweeps of C*M trial moves (mc) or in "
                          "time steps (md); not averaged (default: %d sweeps, %d steps)"
                          % (MC_DEFAULTS["equilibration"], MD_DEFAULTS["equilibration"]))
    run.add_argument("--production", type=positive_int, default=None, metavar="N",
                     help="production length, in sweeps (mc) or time steps (md); the "
                          "averages are taken over it (default: %d sweeps, %d steps)"
                          % (MC_DEFAULTS["production"], MD_DEFAULTS["production"]))
    run.add_argument("--seed", type=int, default=1,
                     help="seed of the random numbers; equal seeds give equal runs "
                          "(default: %(default)s)")

    mc = parser.add_argument_group("Monte Carlo")
    mc.add_argument("--max-disp", type=positive_float, default=0.05, metavar="D",
                    help="starting maximum displacement of a trial move, per coordinate; "
                         "tuned during equilibration, then kept (default: %(default)s)")
    mc.add_argument("--acceptance", type=float, default=0.4, metavar="A",
                    help="acceptance rate that the tuning aims at, between 0.3 and 0.5 "
                         "is usual (default: %(default)s)")

    md = parser.add_argument_group("molecular dynamics")
    md.add_argument("--dt", type=positive_float, default=0.001,
                    help="time step; the bonds vibrate with a period of about 0.06, and "
                         "0.001 keeps the total energy to 1e-4 per atom "
                         "(default: %(default)s)")
    md.add_argument("--friction", type=nonnegative_float, default=2.0, metavar="GAMMA",
                    help="Langevin friction rate of the thermostat, which always runs "
                         "during equilibration; 0 leaves the dynamics undamped "
                         "(default: %(default)s)")
    md.add_argument("--thermostat", action="store_true",
                    help="keep the thermostat on during production (constant temperature); "
                         "without it production runs at constant energy, and the drift "
                         "of the total energy (its linear trend over the production run) "
                         "must stay below %g per atom" % MD_DRIFT_TOLERANCE)

    out = parser.add_argument_group("output")
    out.add_argument("--outdir", default="out",
                     help="directory for NAME.csv, NAME.xyz and NAME.png, made if missing "
                          "(default: %(default)s)")
    out.add_argument("--sample-every", type=positive_int, default=None, metavar="K",
                     help="record the traces every K sweeps or steps (default: %d sweeps, "
                          "%d steps)" % (MC_DEFAULTS["sample_every"], MD_DEFAULTS["sample_every"]))
    out.add_argument("--traj-every", type=nonnegative_int, default=None, metavar="K",
                     help="write a trajectory frame every K sweeps or steps, 0 for no "
                          "trajectory; chains are written unwrapped (whole), the viewer can "
                          "wrap them into the cell (default: %d sweeps, %d steps)"
                          % (MC_DEFAULTS["traj_every"], MD_DEFAULTS["traj_every"]))
    out.add_argument("--blocks", type=positive_int, default=10,
                     help="number of blocks for the error bars (default: %(default)s)")
    out.add_argument("--no-plot", action="store_true", help="do not write NAME.png")
    out.add_argument("--no-progress", action="store_true",
                     help="do not show progress on standard error")
    return parser


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = build_parser()
    args = parser.parse_args(argv)
    defaults = MC_DEFAULTS if args.method == "mc" else MD_DEFAULTS
    for name, value in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.min_dist > 1.0:
        parser.error("--min-dist must not exceed the bond length 1, got %g" % args.min_dist)
    if not 0.0 < args.acceptance < 1.0:
        parser.error("--acceptance must lie between 0 and 1, got %g" % args.acceptance)
    edge = box_edge(args.chains * args.length, args.density)
    if args.rc > edge / 2:
        parser.error("--rc %g exceeds half the box edge %.4g: the minimum image would "
                     "miss pairs (use more atoms or a smaller cutoff)" % (args.rc, edge))
    return args


# --------------------------------------------------------------------------
# Model


def box_edge(natom: int, density: float) -> float:
    return float((natom / density) ** (1.0 / 3.0))


def min_image(d: Array, edge: float) -> Array:
    """Displacements folded into the nearest periodic image (an exact half box
    may go either way; the kernels round it away from zero)."""
    result: Array = d - edge * np.round(d / edge)
    return result


@dataclass
class Melt:
    nchains: int
    length: int
    edge: float
    rc: float
    # natom x 3, column-major so that polylj uses it without a copy.  The
    # positions are never folded back into the box: the kernels take the
    # minimum image of differences, so chains stay whole.
    pos: Array

    @property
    def natom(self) -> int:
        return self.nchains * self.length

    def energy(self) -> float:
        return polylj.calcenergy(self.pos, self.length, self.edge, self.rc)


def grow_chains(nchains: int, length: int, edge: float, min_dist: float,
                rng: np.random.Generator, tries: int = 64, backtracks: int = 2000) -> Array:
    """Self-avoiding random walks with bond length 1 in the periodic cube.

    Every new atom keeps at least min_dist (minimum image) from each atom
    placed before it except its bonded predecessor, which is 1 away.  Of
    `tries` random candidates the first free one is taken.  A walk that gets
    stuck takes back its last few atoms (one to five) and grows on from
    there; after `backtracks` such retreats within one chain it gives up.
    """
    pos = np.empty((nchains * length, DIM))
    d2min = min_dist * min_dist
    batch = 8  # candidates tested at once: the first batch nearly always has one

    def first_free(candidates: Array, others: Array) -> int:
        if len(others) == 0:
            return 0
        for lo in range(0, len(candidates), batch):
            d = min_image(candidates[lo:lo + batch, None, :] - others[None, :, :], edge)
            free = np.flatnonzero(np.einsum("ijk,ijk->ij", d, d).min(axis=1) >= d2min)
            if len(free):
                return lo + int(free[0])
        return -1

    for chain in range(nchains):
        start = atom = chain * length
        retreats = 0
        while atom < start + length:
            if atom == start:
                candidates = rng.random((tries, DIM)) * edge
                k = first_free(candidates, pos[:atom])
            else:
                steps = rng.standard_normal((tries, DIM))
                steps /= np.linalg.norm(steps, axis=1)[:, None]
                candidates = pos[atom - 1] + steps
                k = first_free(candidates, pos[:atom - 1])
            if k >= 0:
                pos[atom] = candidates[k]
                atom += 1
                continue
            retreats += 1
            if retreats > backtracks:
                raise RuntimeError(
                    "could not grow chain %d of %d without overlaps; lower --min-dist "
                    "or --density" % (chain + 1, nchains))
            atom = max(start, atom - int(rng.integers(1, 6)))
    return np.asfortranarray(pos)


def chain_shape(pos: Array, nchains: int, length: int, edge: float) -> Tuple[float, float]:
    """Mean squared radius of gyration and end-to-end distance over the chains.

    Each chain is unwrapped from its bond vectors under the minimum image, so
    the result does not depend on where its atoms' periodic images lie.
    """
    chains = np.asarray(pos).reshape(nchains, length, DIM)
    bonds = min_image(np.diff(chains, axis=1), edge)
    whole = np.concatenate([np.zeros((nchains, 1, DIM)), np.cumsum(bonds, axis=1)], axis=1)
    centred = whole - whole.mean(axis=1, keepdims=True)
    rg2 = float(np.einsum("cak,cak->", centred, centred)) / (nchains * length)
    ends = whole[:, -1] - whole[:, 0]
    re2 = float(np.einsum("ck,ck->", ends, ends)) / nchains
    return rg2, re2


@dataclass
class Average:
    """A production average with its error bar, and the means of the first
    and second half of the run: halves that differ by more than a few error
    bars say the quantity is still relaxing."""

    mean: float
    error: float
    halves: Tuple[float, float]


def block_average(values: Sequence[float], nblocks: int) -> Average:
    """Mean and its standard error from the scatter of `nblocks` block means.

    Samples past the last whole block are left out; with fewer samples than
    two blocks the error is NaN.
    """
    x = np.asarray(values, dtype=float)
    half = len(x) // 2
    halves = ((float(x[:half].mean()), float(x[half:].mean())) if half
              else (math.nan, math.nan))
    nblocks = min(nblocks, len(x))
    if nblocks < 2:
        return Average(float(x.mean()) if len(x) else math.nan, math.nan, halves)
    per = len(x) // nblocks
    means = x[:per * nblocks].reshape(nblocks, per).mean(axis=1)
    return Average(float(means.mean()), float(means.std(ddof=1) / math.sqrt(nblocks)), halves)


# --------------------------------------------------------------------------
# Progress and outputs


class Progress:
    """tqdm's bar when tqdm is installed, a one-line counter otherwise."""

    def __init__(self, total: int, unit: str, enabled: bool,
                 stream: Optional[IO[str]] = None):
        self.total, self.unit = total, unit
        self.stream = sys.stderr if stream is None else stream
        self.done = 0
        self.bar: Any = None
        self.enabled = enabled
        self.last = 0.0
        if not enabled:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            self.show(force=True)
        else:
            self.bar = tqdm(total=total, unit=unit, file=self.stream, dynamic_ncols=True,
                            mininterval=0.25)

    def show(self, force: bool = False) -> None:
        now = time.monotonic()
        if force or now - self.last >= 0.25:
            self.last = now
            self.stream.write("\r%d/%d %ss" % (self.done, self.total, self.unit))
            self.stream.flush()

    def update(self) -> None:
        self.done += 1
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.update(1)
        else:
            self.show(force=self.done == self.total)

    def close(self) -> None:
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        else:
            self.stream.write("\n")
            self.stream.flush()


class Trajectory:
    """Extended-XYZ frames: the cell as Lattice, periodic in all three axes,
    and a molecule column numbering the chains from 1."""

    def __init__(self, path: str, melt: Melt):
        self.file = open(path, "w")
        self.melt = melt
        self.molecule = np.repeat(np.arange(1, melt.nchains + 1), melt.length)
        e = "%.10g" % melt.edge
        self.header = ('Lattice="%s 0 0 0 %s 0 0 0 %s" '
                       'Properties=species:S:1:pos:R:3:molecule:I:1 pbc="T T T"' % (e, e, e))

    def write(self, info: Dict[str, Any]) -> None:
        pos = self.melt.pos
        lines = [str(self.melt.natom),
                 " ".join([self.header] + ["%s=%s" % (k, v) for k, v in info.items()])]
        lines.extend("C %.10f %.10f %.10f %d" % (x, y, z, mol)
                     for (x, y, z), mol in zip(pos.tolist(), self.molecule.tolist()))
        self.file.write("\n".join(lines) + "\n")

    def close(self) -> None:
        self.file.close()


@dataclass
class Trace:
    """The sampled observables: one row per sample, columns as in the CSV."""

    columns: List[str]
    rows: List[List[Any]] = field(default_factory=list)

    def add(self, *values: Any) -> None:
        self.rows.append(list(values))

    def column(self, name: str, phase: Optional[str] = None) -> List[Any]:
        i = self.columns.index(name)
        p = self.columns.index("phase")
        return [r[i] for r in self.rows if phase is None or r[p] == phase]

    def write_csv(self, path: str) -> None:
        with open(path, "w", newline="") as f:
            out = csv.writer(f, lineterminator="\n")
            out.writerow(self.columns)
            out.writerows([repr(v) if isinstance(v, float) else v for v in row]
                          for row in self.rows)


@dataclass
class Check:
    name: str
    value: float
    limit: float

    @property
    def passed(self) -> bool:
        return abs(self.value) < self.limit


@dataclass
class Result:
    """What a run reports: averages with errors, checks and file names."""

    method: str
    melt: Melt
    trace: Trace
    averages: Dict[str, Average]
    facts: List[Tuple[str, str]]
    checks: List[Check]
    files: List[str]
    seconds: float = 0.0

    @property
    def passed(self) -> bool:
        return all(c.passed for c in self.checks)


# --------------------------------------------------------------------------
# Simulation


def run_mc(args: argparse.Namespace, melt: Melt, rng: np.random.Generator,
           trace: Trace, traj: Optional[Trajectory], progress: Progress,
           ) -> Tuple[List[Tuple[str, str]], List[Check]]:
    """Metropolis Monte Carlo with single-atom trial moves.

    The energy change of a move is the moved atom's energy with all others
    after the move minus before it; every other pair is unchanged.  The
    running energy, kept from these differences alone, must still agree with
    a fresh total at the end.
    """
    pos, n, m, edge, rc = melt.pos, melt.natom, melt.length, melt.edge, melt.rc
    kt = args.temperature
    single = polylj.calcsingleenergy
    delta = args.max_disp
    energy = melt.energy()
    start_energy = energy
    accepted_since = tried_since = 0
    tune_accepted = tune_tried = 0
    total = args.equilibration + args.production

    def sample(sweep: int, phase: str) -> None:
        nonlocal accepted_since, tried_since
        rate = accepted_since / tried_since if tried_since else math.nan
        accepted_since = tried_since = 0
        trace.add(sweep, phase, energy / n, rate, delta, *chain_shape(pos, melt.nchains, m, edge))

    sample(0, "start")
    if traj is not None:
        traj.write({"sweep": 0, "energy": "%.10g" % energy})
    for sweep in range(1, total + 1):
        phase = "equilibration" if sweep <= args.equilibration else "production"
        atoms = rng.integers(n, size=n).tolist()
        moves = rng.uniform(-delta, delta, size=(n, DIM))
        # Metropolis: accept when dE <= -kT ln(u), u uniform in (0, 1]; a NaN
        # dE is refused.
        bounds = (-kt * np.log1p(-rng.random(n))).tolist()
        accepted = 0
        for i, move, bound in zip(atoms, moves, bounds):
            atom = pos[i]  # a view: moving it moves the row of pos
            old = atom.copy()
            before = single(pos, m, i, edge, rc)
            atom += move
            de = single(pos, m, i, edge, rc) - before
            if de <= bound:
                energy += de
                accepted += 1
            else:
                atom[:] = old
        accepted_since += accepted
        tried_since += n
        if phase == "equilibration":
            tune_accepted += accepted
            tune_tried += n
            if tune_tried >= 10 * n:
                # Scale the step towards the target rate; the step is frozen
                # in production, where detailed balance needs it fixed.
                ratio = (tune_accepted / tune_tried) / args.acceptance
                delta = min(max(delta * min(max(ratio, 0.7), 1.4), 1e-4), edge / 4)
                tune_accepted = tune_tried = 0
        if sweep % args.sample_every == 0 or sweep == total or sweep == args.equilibration:
            sample(sweep, phase)
        if traj is not None and args.traj_every and (sweep % args.traj_every == 0
                                                     or sweep == total):
            traj.write({"sweep": sweep, "energy": "%.10g" % energy})
        progress.update()

    final = melt.energy()
    rel = abs(energy - final) / max(abs(final), 1e-300)
    prod_rate = trace.column("acceptance", "production")
    facts = [
        ("sweeps", "%d equilibration + %d production, %d trial moves each" %
         (args.equilibration, args.production, n)),
        ("max displacement", "%.4g (tuned in equilibration, then fixed)" % delta),
        ("acceptance", "%.3f in production" % (float(np.mean(prod_rate)) if prod_rate else math.nan)),
        ("potential energy", "%.4f per atom at the start, %.4f at the end" % (start_energy / n, final / n)),
    ]
    checks = [Check("running energy against calcenergy, relative", rel, MC_ENERGY_TOLERANCE)]
    return facts, checks


def run_md(args: argparse.Namespace, melt: Melt, rng: np.random.Generator,
           trace: Trace, traj: Optional[Trajectory], progress: Progress,
           ) -> Tuple[List[Tuple[str, str]], List[Check]]:
    """Velocity Verlet, with a Langevin thermostat in the BAOAB splitting.

    With the thermostat on, each step is half a kick, half a drift, the exact
    Ornstein-Uhlenbeck update of the velocities, half a drift and half a kick;
    with it off the two half drifts are one drift and the step is plain
    velocity Verlet.  Either way one force evaluation per step.
    """
    pos, n, m, edge, rc = melt.pos, melt.natom, melt.length, melt.edge, melt.rc
    kt, dt = args.temperature, args.dt
    half = 0.5 * dt
    c1 = math.exp(-args.friction * dt)
    c2 = math.sqrt((1.0 - c1 * c1) * kt)
    dof = DIM * n - DIM
    vel = rng.standard_normal((n, DIM))
    vel -= vel.mean(axis=0)
    vel *= math.sqrt(kt * dof / float(np.einsum("ij,ij->", vel, vel)))
    forces = np.zeros((n, DIM), order="F")
    epot, _ = polylj.calcenergyforces(pos, m, edge, rc, forces)
    start_energy = epot
    total = args.equilibration + args.production

    def sample(step: int, phase: str) -> None:
        ekin = 0.5 * float(np.einsum("ij,ij->", vel, vel))
        trace.add(step, step * dt, phase, epot / n, ekin / n, (epot + ekin) / n,
                  2.0 * ekin / dof, *chain_shape(pos, melt.nchains, m, edge))

    sample(0, "start")
    if traj is not None:
        traj.write({"step": 0, "time": 0.0, "energy": "%.10g" % epot})
    for step in range(1, total + 1):
        phase = "equilibration" if step <= args.equilibration else "production"
        vel += half * forces
        if phase == "equilibration" or args.thermostat:
            pos += half * vel
            vel *= c1
            vel += c2 * rng.standard_normal((n, DIM))
            pos += half * vel
        else:
            pos += dt * vel
        epot, _ = polylj.calcenergyforces(pos, m, edge, rc, forces)
        vel += half * forces
        if step % args.sample_every == 0 or step == total or step == args.equilibration:
            sample(step, phase)
        if traj is not None and args.traj_every and (step % args.traj_every == 0
                                                     or step == total):
            traj.write({"step": step, "time": "%.6g" % (step * dt), "energy": "%.10g" % epot})
        progress.update()

    # Production starts from the state at the end of the last equilibration
    # step, which the last equilibration sample holds.
    since = np.asarray(trace.column("step")) >= args.equilibration
    t = np.asarray(trace.column("time"))[since]
    etot = np.asarray(trace.column("etot_per_atom"))[since]
    temp = trace.column("temperature", "production")
    facts = [
        ("steps", "%d equilibration + %d production, time step %g" %
         (args.equilibration, args.production, dt)),
        ("thermostat", "Langevin, friction %g, %s" % (
            args.friction, "in equilibration and production" if args.thermostat
            else "in equilibration only; production at constant energy")),
        ("temperature", "%.4f in production (target %g)" % (float(np.mean(temp)), kt)),
        ("potential energy", "%.4f per atom at the start, %.4f at the end" % (start_energy / n, epot / n)),
    ]
    checks: List[Check] = []
    if len(t) >= 2:
        # The drift is the linear trend of the total energy over the
        # production run; the bounded wobble of the integrator around it is
        # reported apart.  A run that blew up has no trend to fit.
        drift = wobble = math.inf
        if np.all(np.isfinite(etot)):
            slope, offset = np.polyfit(t - t[0], etot, 1)
            drift = float(slope * (t[-1] - t[0]))
            wobble = float(np.std(etot - (offset + slope * (t - t[0]))))
        facts.append(("total energy", "drift %.3g per atom over the production run, "
                      "fluctuation %.3g (rms), end minus start %.3g"
                      % (drift, wobble, etot[-1] - etot[0])))
        if not args.thermostat:
            checks.append(Check("total-energy drift per atom", drift, MD_DRIFT_TOLERANCE))
    return facts, checks


# --------------------------------------------------------------------------
# Driver


def plot(trace: Trace, result: Result, path: str) -> bool:
    """The traces against sweeps or time, equilibration shaded."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    mc = result.method == "mc"
    x_name = "sweep" if mc else "time"
    x = np.asarray(trace.column(x_name), dtype=float)
    x_eq = x[len(trace.column(x_name, "start")) + len(trace.column(x_name, "equilibration")) - 1]
    col = {name: np.asarray(trace.column(name), dtype=float) for name in trace.columns
           if name != "phase"}
    fig, axes = plt.subplots(3, 1, figsize=(7, 6.5), sharex=True)
    top, middle, bottom = axes
    top.plot(x, col["epot_per_atom"], color="C0")
    top.set_ylabel("potential energy / atom")
    if mc:
        middle.plot(x[1:], col["acceptance"][1:], color="C1")
        middle.set_ylabel("acceptance", color="C1")
        twin = middle.twinx()
        twin.plot(x, col["max_displacement"], color="C2")
        twin.set_ylabel("max displacement", color="C2")
    else:
        middle.plot(x, col["etot_per_atom"], color="C1")
        middle.set_ylabel("total energy / atom", color="C1")
        twin = middle.twinx()
        twin.plot(x, col["temperature"], color="C2", lw=0.8)
        twin.set_ylabel("temperature", color="C2")
    bottom.plot(x, col["rg2"], color="C3")
    bottom.set_ylabel(r"$\langle R_g^2\rangle$", color="C3")
    twin = bottom.twinx()
    twin.plot(x, col["re2"], color="C4", lw=0.8)
    twin.set_ylabel(r"$\langle R_e^2\rangle$", color="C4")
    bottom.set_xlabel("sweep" if mc else "time")
    for ax in axes:
        ax.axvspan(x[0], x_eq, color="0.9", zorder=-1)
    top.text(0.5 * (x[0] + x_eq), 0.92, "equilibration", transform=top.get_xaxis_transform(),
             fontsize=8, ha="center", va="top")
    melt = result.melt
    fig.suptitle("%s: %d chains of %d atoms, box edge %.3f, rc %g" % (
        "Monte Carlo" if mc else "molecular dynamics", melt.nchains, melt.length,
        melt.edge, melt.rc), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=80, pil_kwargs={"optimize": True})
    plt.close(fig)
    return True


def run(args: argparse.Namespace) -> Result:
    """Grow the melt, simulate it, write the outputs; nothing printed but progress."""
    began = time.perf_counter()
    rng = np.random.default_rng(args.seed)
    natom = args.chains * args.length
    edge = box_edge(natom, args.density)
    melt = Melt(args.chains, args.length, edge, args.rc,
                grow_chains(args.chains, args.length, edge, args.min_dist, rng))
    os.makedirs(args.outdir, exist_ok=True)
    name = os.path.join(args.outdir, "melt-" + args.method)
    files = [name + ".csv"]
    traj = None
    if args.traj_every:
        traj = Trajectory(name + ".xyz", melt)
        files.append(name + ".xyz")
    total = args.equilibration + args.production
    if args.method == "mc":
        trace = Trace(["sweep", "phase", "epot_per_atom", "acceptance", "max_displacement",
                       "rg2", "re2"])
        progress = Progress(total, "sweep", not args.no_progress)
        simulate = run_mc
    else:
        trace = Trace(["step", "time", "phase", "epot_per_atom", "ekin_per_atom",
                       "etot_per_atom", "temperature", "rg2", "re2"])
        progress = Progress(total, "step", not args.no_progress)
        simulate = run_md
    try:
        facts, checks = simulate(args, melt, rng, trace, traj, progress)
    finally:
        progress.close()
        if traj is not None:
            traj.close()
    trace.write_csv(name + ".csv")
    averages = {k: block_average(trace.column(k, "production"), args.blocks)
                for k in ("epot_per_atom", "rg2", "re2")}
    result = Result(args.method, melt, trace, averages, facts, checks, files)
    if not args.no_plot and plot(trace, result, name + ".png"):
        files.append(name + ".png")
    result.seconds = time.perf_counter() - began
    return result


def report(result: Result, args: argparse.Namespace, out: Optional[IO[str]] = None) -> None:
    melt = result.melt
    w = (sys.stdout if out is None else out).write
    w("melt of %d chains x %d atoms (%d atoms), density %g, box edge %.4f, rc %g, "
      "temperature %g, seed %d\n" % (melt.nchains, melt.length, melt.natom, args.density,
                                     melt.edge, melt.rc, args.temperature, args.seed))
    w("%s\n" % ("Metropolis Monte Carlo, single-atom moves" if result.method == "mc"
                else "velocity-Verlet molecular dynamics"))
    for key, text in result.facts:
        w("  %-18s %s\n" % (key, text))
    w("production averages, error bars from %d blocks:\n" % args.blocks)
    labels = {"epot_per_atom": "potential energy / atom", "rg2": "<Rg^2>", "re2": "<Re^2>"}
    for key, a in result.averages.items():
        w("  %-24s %9.4f +- %.4f   (halves %.4f, %.4f)\n"
          % (labels[key], a.mean, a.error, a.halves[0], a.halves[1]))
    w("checks:\n")
    for c in result.checks:
        w("  %-48s %.2e (limit %.0e)  %s\n" % (c.name, c.value, c.limit,
                                               "ok" if c.passed else "FAILED"))
    if not result.checks:
        w("  none for this run (the thermostat changes the total energy)\n")
    w("outputs: %s\n" % ", ".join(result.files))
    w("wall time %.1f s\n" % result.seconds)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    result = run(args)
    report(result, args)
    return 0 if result.passed else 1


if __name__ == "__main__":
    sys.exit(main())
