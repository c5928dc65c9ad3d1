#!/usr/bin/env python3
"""Simulate a melt of bead-spring chains with polylj.

A melt of CHAINS chains of LENGTH atoms is grown at a given number density
in a periodic cube, then run either by Metropolis Monte Carlo with
single-atom trial moves (polylj.calcsingleenergy) or by velocity-Verlet
molecular dynamics (polylj.calcenergyforces) with an optional Langevin
thermostat.  The program reports the potential energy per atom, the
acceptance rate (Monte Carlo) or the total-energy drift (dynamics), the
pressure, and the mean squared radius of gyration and end-to-end distance of
the chains.  Each average is taken after the equilibration that its own trace
shows, with an error bar from the trace's statistical inefficiency
(pymbar.timeseries); the program warns when a run is too short for it.

Outputs (in --outdir): NAME.csv (the traces), NAME.json (the parameters and
the averages, machine-readable), NAME.xyz (an extended-XYZ trajectory for
OVITO, VMD or ASE), NAME.ckpt.npz (a checkpoint to continue the run from,
with --restart) and, with matplotlib installed, NAME.png (a plot of the
traces); NAME is melt-mc or melt-md.

The model is the module's: Lennard-Jones 4 (r^-12 - r^-6) truncated at rc
and shifted to zero there, with no tail corrections, and harmonic bonds
1500 (r - 1)^2.  Energies and pressures are those of this model, not of the
full Lennard-Jones potential.

Everything is in reduced Lennard-Jones units (atom mass 1, Boltzmann
constant 1).  The run is reproducible: the same options and --seed give the
same outputs.  The exit status is 1 when a consistency check fails.
"""

from __future__ import annotations

import argparse
import csv
import json
import logging
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import IO, Any, Dict, List, Optional, Sequence, Tuple, Union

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

# pymbar announces itself on import through logging (a caution about
# correlation times, which the program's own warnings cover, and a note
# about an optional accelerator); only its errors are wanted here.
logging.getLogger("pymbar").setLevel(logging.ERROR)
try:
    from pymbar import timeseries  # type: ignore[import-untyped]
except ImportError as missing:
    sys.exit("melt.py needs pymbar for its error bars (%s); install it with "
             "'python -m pip install pymbar', or run ./scripts/main" % missing)

Array = NDArray[np.float64]

DIM = 3

# What the consistency checks accept.
MC_ENERGY_TOLERANCE = 1e-9  # relative, running energy against calcenergy
MD_DRIFT_TOLERANCE = 1e-4  # total energy per atom over the production run

# Fewer independent samples than this and an error bar is itself too
# uncertain (and the correlation time too poorly known) to be trusted.
MIN_INDEPENDENT = 50

# Every how many samples the chains' own potential energies are taken: a
# pass of calcsingleenergy over all atoms, too costly for every sample and
# not needed there, since only their averages over the run are used.
CHAIN_ENERGY_EVERY = 10

# Relative change of the box edge for the volume-perturbation virial: small
# enough that the central difference is exact to ~1e-9, large enough that
# the energy difference stays far above rounding.
VIRIAL_STEP = 1e-5

MODEL = ("Lennard-Jones 4 (r^-12 - r^-6) truncated and shifted to zero at rc, no tail "
         "corrections; bonds 1500 (r - 1)^2")

MC_DEFAULTS = {"equilibration": 2000, "production": 10000, "sample_every": 5,
               "traj_every": 500, "checkpoint_every": 2000}
MD_DEFAULTS = {"equilibration": 20000, "production": 50000, "sample_every": 20,
               "traj_every": 2000, "checkpoint_every": 20000}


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
    system.add_argument("--chains", type=positive_int, default=50, metavar="C",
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
    run.add_argument("--restart", metavar="FILE",
                     help="continue the run saved in the checkpoint FILE (NAME.ckpt.npz): "
                          "the system, the method and their options come from it, and the "
                          "run goes on exactly as it would have without the stop; "
                          "--production may lengthen it")
    run.add_argument("--start", metavar="FILE",
                     help="start from a frame of an extended-XYZ file (such as NAME.xyz) "
                          "instead of growing chains: the number of atoms and the box edge "
                          "come from it, the chains from its molecule column (or --length)")
    run.add_argument("--start-frame", type=int, default=-1, metavar="N",
                     help="the frame of --start, counted from 0; negative counts from the "
                          "end (default: %(default)s, the last)")

    mc = parser.add_argument_group("Monte Carlo")
    mc.add_argument("--max-disp", type=positive_float, default=0.05, metavar="D",
                    help="starting maximum displacement of a trial move, per coordinate; "
                         "tuned during equilibration, then kept (default: %(default)s)")
    mc.add_argument("--acceptance", type=float, default=0.4, metavar="A",
                    help="acceptance rate that the tuning aims at, between 0.3 and 0.5 "
                         "is usual (default: %(default)s)")
    mc.add_argument("--rotations", type=float, default=0.0, metavar="F",
                    help="fraction of the trial moves that rotate the atom about its bonds "
                         "instead of displacing it: an inner atom about the line through "
                         "its two neighbours, a chain end about its neighbour. They keep the "
                         "bond lengths, so they can be large, and relax the chains' shapes "
                         "several times faster than displacements; 0 for displacements only "
                         "(default: %(default)s)")
    mc.add_argument("--max-angle", type=positive_float, default=0.5, metavar="RAD",
                    help="starting largest rotation angle, in radians; tuned during "
                         "equilibration like the displacement (default: %(default)s)")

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
    out.add_argument("--checkpoint-every", type=nonnegative_int, default=None, metavar="K",
                     help="write NAME.ckpt.npz every K sweeps or steps, and always at the end; "
                          "0 for the end only (default: %d sweeps, %d steps)"
                          % (MC_DEFAULTS["checkpoint_every"], MD_DEFAULTS["checkpoint_every"]))
    out.add_argument("--blocks", type=positive_int, default=10,
                     help="number of blocks of the block-average error given beside each "
                          "error bar in NAME.json, a cross-check (default: %(default)s)")
    out.add_argument("--no-plot", action="store_true", help="do not write NAME.png")
    out.add_argument("--no-progress", action="store_true",
                     help="do not show progress on standard error")
    return parser


# What a restart may set anew: these decide what is written and for how
# long the run goes on, not how it is simulated.
RESTART_MAY_CHANGE = ("production", "outdir", "traj_every", "checkpoint_every", "blocks",
                      "no_plot", "no_progress")
# Not saved in a checkpoint: they only say where a run came from.
NOT_SAVED = ("restart", "start", "start_frame", "start_positions", "checkpoint")


def given_options(parser: argparse.ArgumentParser, argv: Sequence[str]) -> List[str]:
    """The destinations of the options that argv names explicitly."""
    given = []
    for action in parser._actions:
        for option in action.option_strings:
            if any(a == option or a.startswith(option + "=") for a in argv):
                given.append(action.dest)
    return given


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = build_parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parser.parse_args(argv)
    given = given_options(parser, argv)
    args.checkpoint = None
    args.start_positions = None
    if args.restart is not None:
        if args.start is not None:
            parser.error("--restart and --start exclude each other")
        try:
            checkpoint = load_checkpoint(args.restart)
        except (OSError, ValueError, KeyError) as e:
            parser.error("--restart %s: not a checkpoint of melt.py (%s)" % (args.restart, e))
        for name, value in checkpoint.parameters.items():
            if name in RESTART_MAY_CHANGE:
                if name not in given:
                    setattr(args, name, value)
            elif name in given and getattr(args, name) != value:
                parser.error("--%s is taken from the checkpoint %s, where it is %r" % (
                    name.replace("_", "-"), args.restart, value))
            else:
                setattr(args, name, value)
        if args.equilibration + args.production < checkpoint.step:
            parser.error("--production %d ends before the checkpoint, which is at %s %d" % (
                args.production, "sweep" if args.method == "mc" else "step", checkpoint.step))
        args.checkpoint = checkpoint
        return args
    defaults = MC_DEFAULTS if args.method == "mc" else MD_DEFAULTS
    for name, value in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.min_dist > 1.0:
        parser.error("--min-dist must not exceed the bond length 1, got %g" % args.min_dist)
    if not 0.0 < args.acceptance < 1.0:
        parser.error("--acceptance must lie between 0 and 1, got %g" % args.acceptance)
    if not 0.0 <= args.rotations <= 1.0:
        parser.error("--rotations must lie between 0 and 1, got %g" % args.rotations)
    if args.start is not None:
        try:
            edge, pos, molecule = read_xyz_frame(args.start, args.start_frame)
        except (OSError, ValueError, IndexError) as e:
            parser.error("--start %s: %s" % (args.start, e))
        natom = len(pos)
        length = args.length
        if molecule is not None:
            sizes = np.bincount(molecule)[np.unique(molecule)]
            if len(set(sizes.tolist())) != 1 or np.any(np.diff(molecule) < 0):
                parser.error("--start %s: the molecules are not consecutive chains of one "
                             "length" % args.start)
            length = int(sizes[0])
        if natom % length:
            parser.error("--start %s: %d atoms do not make chains of %d" % (args.start, natom, length))
        density = natom / edge ** 3
        for name, value in (("length", length), ("chains", natom // length), ("density", density)):
            if name in given and not math.isclose(getattr(args, name), value, rel_tol=1e-9):
                parser.error("--%s %s disagrees with --start %s (%.10g)" % (
                    name, getattr(args, name), args.start, value))
        args.length, args.chains, args.density = length, natom // length, density
        args.start_positions = whole_chains(pos, length, edge)
        args.edge = edge
    else:
        args.edge = box_edge(args.chains * args.length, args.density)
    if args.rc > args.edge / 2:
        parser.error("--rc %g exceeds half the box edge %.4g: the minimum image would "
                     "miss pairs (use more atoms or a smaller cutoff)" % (args.rc, args.edge))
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


def chain_shapes(pos: Array, nchains: int, length: int, edge: float) -> Tuple[Array, Array]:
    """Squared radius of gyration and end-to-end distance of each chain.

    Each chain is unwrapped from its bond vectors under the minimum image, so
    the result does not depend on where its atoms' periodic images lie.
    """
    chains = np.asarray(pos).reshape(nchains, length, DIM)
    bonds = min_image(np.diff(chains, axis=1), edge)
    whole = np.concatenate([np.zeros((nchains, 1, DIM)), np.cumsum(bonds, axis=1)], axis=1)
    centred = whole - whole.mean(axis=1, keepdims=True)
    rg2: Array = np.einsum("cak,cak->c", centred, centred) / length
    ends = whole[:, -1] - whole[:, 0]
    re2: Array = np.einsum("ck,ck->c", ends, ends)
    return rg2, re2


def chain_shape(pos: Array, nchains: int, length: int, edge: float) -> Tuple[float, float]:
    """Mean squared radius of gyration and end-to-end distance over the chains."""
    rg2, re2 = chain_shapes(pos, nchains, length, edge)
    return float(rg2.mean()), float(re2.mean())


def whole_chains(pos: Array, length: int, edge: float) -> Array:
    """The positions with every chain made whole: each atom moved by whole box
    edges next to its predecessor.  Chains that are whole already keep their
    coordinates to the last bit."""
    pos = np.array(pos, dtype=float)
    for i in range(1, len(pos)):
        if i % length:
            pos[i] -= edge * np.round((pos[i] - pos[i - 1]) / edge)
    return np.asfortranarray(pos)


def virial_term(pos: Array, length: int, edge: float, rc: float, scaling: str = "chains",
                step: float = VIRIAL_STEP) -> float:
    """W / (3V) = -dU/dV by volume perturbation: the energy of the
    configuration scaled up and down with its box, as a central difference.

    With scaling "atoms" every position is scaled, bonds included: the atomic
    virial, sum of r_ij . f_ij over all pairs.  With "chains" each chain is
    moved rigidly with its centre: bonds keep their lengths and only forces
    between chains count, the virial of the chains' centres.  The two give
    the same pressure on average (the kinetic terms differ: atoms or chains),
    but the chains' version leaves out the stiff bonds' large fluctuating
    virial, so it fluctuates about half as much.
    """
    natom = len(pos)
    volume = edge ** 3
    if scaling == "chains":
        centres = np.repeat(np.asarray(pos).reshape(-1, length, DIM).mean(axis=1), length, axis=0)
    elif scaling == "atoms":
        centres = np.asarray(pos)
    else:
        raise ValueError("scaling is 'chains' or 'atoms', got %r" % scaling)

    def energy(factor: float) -> float:
        scaled = np.asfortranarray(pos + (factor - 1.0) * centres)
        return polylj.calcenergy(scaled, length, edge * factor, rc)

    up, down = 1.0 + step, 1.0 - step
    assert natom == len(centres)
    return -(energy(up) - energy(down)) / (volume * (up ** 3 - down ** 3))


@dataclass
class Average:
    """A production average and its error bar.

    The leading part of the trace that pymbar's detect_equilibration finds
    still relaxing is discarded; the error is the standard deviation of the
    rest times sqrt(g / n), g its statistical inefficiency (twice the
    integrated autocorrelation time, in samples).  For the chains' sizes,
    potential energies and pressures the scatter between the chains' own averages, which
    does not depend on knowing the correlation time, serves when it is the
    larger.  n_effective
    is the number of independent samples behind the error: n / g, or the
    number of chains when their scatter gives it.
    """

    mean: float
    error: float
    n_effective: float
    inefficiency: float
    discarded: int
    samples: int
    halves: Tuple[float, float]
    error_autocorrelation: float = math.nan
    error_blocks: float = math.nan

    @property
    def from_chains(self) -> bool:
        return self.error > self.error_autocorrelation


def block_average(values: Union[Sequence[float], Array], nblocks: int) -> Average:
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
        return Average(float(x.mean()) if len(x) else math.nan, math.nan, math.nan, math.nan,
                       0, len(x), halves)
    per = len(x) // nblocks
    means = x[:per * nblocks].reshape(nblocks, per).mean(axis=1)
    return Average(float(means.mean()), float(means.std(ddof=1) / math.sqrt(nblocks)),
                   float(nblocks), float(per), 0, per * nblocks, halves)


def estimate(values: Sequence[float], per_chain: Optional[Array] = None,
             nblocks: int = 10) -> Average:
    """The average of a production trace, its equilibration discarded, with an
    error bar from its own correlation (see Average)."""
    x = np.asarray(values, dtype=float)
    n = len(x)
    if n < 3 or not np.all(np.isfinite(x)):
        mean = float(x.mean()) if n else math.nan
        return Average(mean, math.nan, math.nan, math.nan, 0, n, (math.nan, math.nan))
    if x.std() == 0.0:
        return Average(float(x[0]), 0.0, float(n), 1.0, 0, n, (float(x[0]), float(x[0])), 0.0, 0.0)
    start, _, _ = timeseries.detect_equilibration(x, fast=True, nskip=max(1, n // 200))
    start = int(start)
    y = x[start:]
    variance = float(y.var(ddof=1))
    g = float(timeseries.statistical_inefficiency(y)) if variance > 0.0 else 1.0
    error_ac = math.sqrt(variance * g / len(y))
    error, independent = error_ac, len(y) / g
    if per_chain is not None and per_chain.shape[1] >= 2 and np.isfinite(
            per_chain[start:, 0]).sum() >= 2:
        means = np.nanmean(per_chain[start:], axis=0)
        error_chains = float(means.std(ddof=1)) / math.sqrt(len(means))
        if error_chains > error:
            error, independent = error_chains, float(len(means))
    blocks = block_average(y, nblocks)
    return Average(float(y.mean()), error, independent, g, start, len(y), blocks.halves,
                   error_ac, blocks.error)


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


def xyz_step(comment: str) -> Optional[int]:
    for word in comment.split():
        key, _, value = word.partition("=")
        if key in ("sweep", "step"):
            return int(value)
    return None


def read_xyz_frames(path: str) -> List[Tuple[int, List[str]]]:
    """The frames of an extended-XYZ file as (line number, lines)."""
    with open(path) as f:
        lines = f.read().splitlines()
    frames = []
    i = 0
    while i < len(lines) and lines[i].strip():
        n = int(lines[i])
        if i + 2 + n > len(lines):
            raise ValueError("frame at line %d is cut short" % (i + 1))
        frames.append((i, lines[i:i + 2 + n]))
        i += 2 + n
    return frames


def read_xyz_frame(path: str, index: int = -1) -> Tuple[float, Array, Optional[NDArray[np.int64]]]:
    """Box edge, positions and (if given) molecule numbers of one frame of an
    extended-XYZ file with a cubic Lattice."""
    frames = read_xyz_frames(path)
    if not frames:
        raise ValueError("no frames")
    _, lines = frames[index]
    comment = lines[1]
    if 'Lattice="' not in comment:
        raise ValueError("frame has no Lattice")
    cell = [float(v) for v in comment.split('Lattice="', 1)[1].split('"', 1)[0].split()]
    if len(cell) != 9 or any(cell[k] != 0.0 for k in (1, 2, 3, 5, 6, 7)) or not (
            cell[0] == cell[4] == cell[8] > 0.0):
        raise ValueError("the cell is not a cube: Lattice %s" % cell)
    props = "species:S:1:pos:R:3"
    for word in comment.split():
        if word.startswith("Properties="):
            props = word[len("Properties="):]
    fields = props.split(":")
    column, pos_at, mol_at = 0, -1, -1
    for k in range(0, len(fields) - 2, 3):
        name, width = fields[k], int(fields[k + 2])
        if name == "pos":
            pos_at = column
        elif name == "molecule":
            mol_at = column
        column += width
    if pos_at < 0:
        raise ValueError("frame has no pos column")
    rows = [line.split() for line in lines[2:]]
    pos = np.asfortranarray([[float(v) for v in r[pos_at:pos_at + DIM]] for r in rows])
    molecule = np.array([int(r[mol_at]) for r in rows]) if mol_at >= 0 else None
    return cell[0], pos, molecule


class Trajectory:
    """Extended-XYZ frames: the cell as Lattice, periodic in all three axes,
    and a molecule column numbering the chains from 1.  Coordinates and the
    edge are written in full (shortest round-trip) precision, so a frame
    gives back the run's energies to the last bit.

    When continuing a run, the frames of an existing file up to the
    checkpoint's step are kept and the new ones follow them.
    """

    def __init__(self, path: str, melt: Melt, keep_until: Optional[int] = None):
        kept: List[str] = []
        if keep_until is not None and os.path.exists(path):
            for _, lines in read_xyz_frames(path):
                step = xyz_step(lines[1])
                if step is not None and step <= keep_until:
                    kept.extend(lines)
        self.file = open(path, "w")
        if kept:
            self.file.write("\n".join(kept) + "\n")
        self.melt = melt
        self.molecule = np.repeat(np.arange(1, melt.nchains + 1), melt.length)
        e = repr(melt.edge)
        self.header = ('Lattice="%s 0 0 0 %s 0 0 0 %s" '
                       'Properties=species:S:1:pos:R:3:molecule:I:1 pbc="T T T"' % (e, e, e))

    def write(self, info: Dict[str, Any]) -> None:
        pos = self.melt.pos
        lines = [str(self.melt.natom),
                 " ".join([self.header] + ["%s=%s" % (k, v) for k, v in info.items()])]
        lines.extend("C %r %r %r %d" % (x, y, z, mol)
                     for (x, y, z), mol in zip(pos.tolist(), self.molecule.tolist()))
        self.file.write("\n".join(lines) + "\n")

    def close(self) -> None:
        self.file.close()


@dataclass
class Trace:
    """The sampled observables: one row per sample, columns as in the CSV, and
    the chains' own sizes per sample for their error bars."""

    columns: List[str]
    rows: List[List[Any]] = field(default_factory=list)
    chain_rg2: List[Array] = field(default_factory=list)
    chain_re2: List[Array] = field(default_factory=list)
    chain_epot: List[Array] = field(default_factory=list)  # NaN between passes
    chain_pressure: List[Array] = field(default_factory=list)  # NaN between passes

    def add(self, *values: Any) -> None:
        self.rows.append(list(values))

    def column(self, name: str, phase: Optional[str] = None) -> List[Any]:
        i = self.columns.index(name)
        p = self.columns.index("phase")
        return [r[i] for r in self.rows if phase is None or r[p] == phase]

    def per_chain(self, name: str, phase: str) -> Array:
        p = self.columns.index("phase")
        chosen = [k for k, r in enumerate(self.rows) if r[p] == phase]
        values = {"rg2": self.chain_rg2, "re2": self.chain_re2,
                  "epot_per_atom": self.chain_epot, "pressure": self.chain_pressure}[name]
        return np.asarray([values[k] for k in chosen], dtype=float)

    def write_csv(self, path: str) -> None:
        with open(path, "w", newline="") as f:
            out = csv.writer(f, lineterminator="\n")
            out.writerow(self.columns)
            out.writerows([repr(v) if isinstance(v, float) else v for v in row]
                          for row in self.rows)


@dataclass
class Checkpoint:
    """What a run needs to go on exactly: the parameters, the step reached,
    the positions, velocities and random state, the running scalars and the
    traces so far."""

    parameters: Dict[str, Any]
    step: int
    pos: Array
    vel: Optional[Array]
    rng_state: Dict[str, Any]
    scalars: Dict[str, Any]
    trace: Trace


CHECKPOINT_FORMAT = "melt.py checkpoint 1"


def save_checkpoint(path: str, ck: Checkpoint) -> None:
    state = {"format": CHECKPOINT_FORMAT, "parameters": ck.parameters, "step": ck.step,
             "rng": ck.rng_state, "scalars": ck.scalars, "columns": ck.trace.columns,
             "rows": ck.trace.rows}
    # Any: numpy's stubs type savez's keywords as its own allow_pickle flag.
    arrays: Dict[str, Any] = {"pos": np.asarray(ck.pos), "state": np.array(json.dumps(state)),
              "chain_rg2": np.asarray(ck.trace.chain_rg2, dtype=float),
              "chain_re2": np.asarray(ck.trace.chain_re2, dtype=float),
              "chain_epot": np.asarray(ck.trace.chain_epot, dtype=float),
              "chain_pressure": np.asarray(ck.trace.chain_pressure, dtype=float)}
    if ck.vel is not None:
        arrays["vel"] = ck.vel
    # Written aside and renamed, so that a run stopped while writing leaves
    # the previous checkpoint whole.
    partial = path + ".partial"
    with open(partial, "wb") as f:
        np.savez(f, **arrays)
    os.replace(partial, path)


def load_checkpoint(path: str) -> Checkpoint:
    with np.load(path, allow_pickle=False) as data:
        state = json.loads(str(data["state"]))
        if state.get("format") != CHECKPOINT_FORMAT:
            raise ValueError("unknown format %r" % state.get("format"))
        trace = Trace(state["columns"], state["rows"],
                      list(data["chain_rg2"]), list(data["chain_re2"]),
                      list(data["chain_epot"]), list(data["chain_pressure"]))
        vel = np.array(data["vel"]) if "vel" in data else None
        return Checkpoint(state["parameters"], int(state["step"]),
                          np.asfortranarray(data["pos"]), vel, state["rng"],
                          state["scalars"], trace)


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
    """What a run reports: averages with errors, checks, warnings and file names."""

    method: str
    melt: Melt
    trace: Trace
    averages: Dict[str, Average]
    facts: List[Tuple[str, str]]
    checks: List[Check]
    files: List[str]
    warnings: List[str] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def passed(self) -> bool:
        return all(c.passed for c in self.checks)


# --------------------------------------------------------------------------
# Simulation


@dataclass
class Context:
    """One run's fixed pieces, shared by both methods."""

    args: argparse.Namespace
    melt: Melt
    rng: np.random.Generator
    trace: Trace
    traj: Optional[Trajectory]
    progress: Progress
    save: Any  # save(step, scalars, vel): writes the checkpoint
    first: int  # the first sweep or step to run
    scalars: Dict[str, Any]
    vel: Optional[Array] = None  # the velocities a restarted dynamics run goes on from


def chain_energies(pos: Array, length: int, edge: float, rc: float) -> Array:
    """Each chain's potential energy per atom, half of every pair going to
    each of its two atoms' chains: their mean is the total per atom."""
    single = polylj.calcsingleenergy
    atoms = np.array([single(pos, length, i, edge, rc) for i in range(len(pos))])
    result: Array = 0.5 * atoms.reshape(-1, length).mean(axis=1)
    return result


def chain_virials(pos: Array, length: int, edge: float, rc: float,
                  step: float = VIRIAL_STEP) -> Array:
    """Each chain's share of virial_term (chains scaled with their centres):
    the change of its energy share under the volume perturbation.  They add
    up to virial_term."""
    centres = np.repeat(np.asarray(pos).reshape(-1, length, DIM).mean(axis=1), length, axis=0)
    up, down = 1.0 + step, 1.0 - step
    shares = [chain_energies(np.asfortranarray(pos + (f - 1.0) * centres), length, edge * f, rc)
              * length for f in (up, down)]
    result: Array = -(shares[0] - shares[1]) / (edge ** 3 * (up ** 3 - down ** 3))
    return result


def sample_chains(ctx: Context, kinetic: Array) -> Tuple[float, float]:
    """The chains' own sizes (and, every CHAIN_ENERGY_EVERY samples, energies
    and pressures, with `kinetic` each chain's kinetic part) for the error
    bars; returns the mean sizes."""
    melt = ctx.melt
    rg2, re2 = chain_shapes(melt.pos, melt.nchains, melt.length, melt.edge)
    trace = ctx.trace
    trace.chain_rg2.append(rg2)
    trace.chain_re2.append(re2)
    if len(trace.chain_epot) % CHAIN_ENERGY_EVERY == 0:
        trace.chain_epot.append(chain_energies(melt.pos, melt.length, melt.edge, melt.rc))
        # Scaled by the number of chains, so that their mean is the pressure.
        virials = chain_virials(melt.pos, melt.length, melt.edge, melt.rc)
        trace.chain_pressure.append(melt.nchains * (kinetic + virials))
    else:
        trace.chain_epot.append(np.full(melt.nchains, math.nan))
        trace.chain_pressure.append(np.full(melt.nchains, math.nan))
    return float(rg2.mean()), float(re2.mean())


def due(step: int, every: int, total: int) -> bool:
    return bool(every) and (step % every == 0 or step == total)


def rotate_about(point: List[float], pivot: List[float], axis: List[float],
                 angle: float) -> List[float]:
    """point turned by angle about the line through pivot along the unit
    vector axis (Rodrigues' formula, on plain floats: faster than numpy for
    one vector)."""
    vx, vy, vz = point[0] - pivot[0], point[1] - pivot[1], point[2] - pivot[2]
    ux, uy, uz = axis
    c, s = math.cos(angle), math.sin(angle)
    k = (ux * vx + uy * vy + uz * vz) * (1.0 - c)
    return [pivot[0] + vx * c + (uy * vz - uz * vy) * s + ux * k,
            pivot[1] + vy * c + (uz * vx - ux * vz) * s + uy * k,
            pivot[2] + vz * c + (ux * vy - uy * vx) * s + uz * k]


def unit(v: List[float]) -> List[float]:
    norm = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    return [v[0] / norm, v[1] / norm, v[2] / norm]


def run_mc(ctx: Context) -> Tuple[List[Tuple[str, str]], List[Check], List[str]]:
    """Metropolis Monte Carlo with single-atom trial moves: displacements
    and, for atoms of chains, rotations about their bonds.

    A rotation turns an inner atom by an angle uniform in (-a, a) about the
    line through its two neighbours, or a chain end about a random axis
    through its neighbour: both keep the bond lengths, and the reverse
    move is as likely as the move, so the Metropolis rule holds for them as
    for displacements.  The choice between the two kinds does not depend
    on the configuration.

    The energy change of a move is the moved atom's energy with all others
    after the move minus before it; every other pair is unchanged.  The
    running energy, kept from these differences alone, must still agree with
    a fresh total at the end.
    """
    args, melt, rng, trace = ctx.args, ctx.melt, ctx.rng, ctx.trace
    pos, n, m, edge, rc = melt.pos, melt.natom, melt.length, melt.edge, melt.rc
    kt = args.temperature
    volume = edge ** 3
    single = polylj.calcsingleenergy
    cap = edge / 4
    rotations = args.rotations if m > 1 else 0.0
    st = ctx.scalars
    if not st:
        st.update(energy=melt.energy(), delta=args.max_disp, angle=args.max_angle,
                  accepted_since=0, tried_since=0, capped=False,
                  tune=[0, 0, 0, 0], production=[0, 0, 0, 0])
        st["start_energy"] = st["energy"]
    energy, delta, angle = st["energy"], st["delta"], st["angle"]
    total = args.equilibration + args.production

    def sample(sweep: int, phase: str) -> None:
        rate = st["accepted_since"] / st["tried_since"] if st["tried_since"] else math.nan
        st["accepted_since"] = st["tried_since"] = 0
        pressure = melt.nchains * kt / volume + virial_term(pos, m, edge, rc)
        rg2, re2 = sample_chains(ctx, np.full(melt.nchains, kt / volume))
        trace.add(sweep, phase, energy / n, rate, delta, rg2, re2, pressure)

    def tuned(step: float, accepted: int, tried: int, largest: float) -> Tuple[float, bool]:
        # Scale the step towards the target rate; steps are frozen in
        # production, where detailed balance needs them fixed.
        if not tried:
            return step, False
        ratio = (accepted / tried) / args.acceptance
        step = max(step * min(max(ratio, 0.7), 1.4), 1e-4)
        return (largest, True) if step >= largest else (step, False)

    if ctx.first == 1:
        sample(0, "start")
        if ctx.traj is not None:
            ctx.traj.write({"sweep": 0, "energy": repr(energy)})
    for sweep in range(ctx.first, total + 1):
        phase = "equilibration" if sweep <= args.equilibration else "production"
        atoms = rng.integers(n, size=n).tolist()
        moves = rng.uniform(-delta, delta, size=(n, DIM))
        # Metropolis: accept when dE <= -kT ln(u), u uniform in (0, 1]; a NaN
        # dE is refused.
        bounds = (-kt * np.log1p(-rng.random(n))).tolist()
        if rotations > 0.0:
            rotate = (rng.random(n) < rotations).tolist()
            angles = rng.uniform(-angle, angle, size=n).tolist()
            axes = rng.standard_normal((n, DIM)).tolist()
        else:
            rotate = [False] * n
        # [accepted, tried] displacements, then rotations
        counts = [0, 0, 0, 0]
        for k, (i, move, bound) in enumerate(zip(atoms, moves, bounds)):
            atom = pos[i]  # a view: moving it moves the row of pos
            old = atom.copy()
            before = single(pos, m, i, edge, rc)
            kind = 2 if rotate[k] else 0
            if kind:
                j = i % m
                if 0 < j < m - 1 and i + 1 < n:
                    pivot = pos[i - 1].tolist()
                    after = pos[i + 1].tolist()
                    axis = unit([after[0] - pivot[0], after[1] - pivot[1], after[2] - pivot[2]])
                else:
                    pivot = pos[i + 1 if j == 0 and i + 1 < n else i - 1].tolist()
                    axis = unit(axes[k])
                atom[:] = rotate_about(old.tolist(), pivot, axis, angles[k])
            else:
                atom += move
            de = single(pos, m, i, edge, rc) - before
            counts[kind + 1] += 1
            if de <= bound:
                energy += de
                counts[kind] += 1
            else:
                atom[:] = old
        st["accepted_since"] += counts[0] + counts[2]
        st["tried_since"] += n
        if phase == "equilibration":
            tune = st["tune"]
            for c in range(4):
                tune[c] += counts[c]
            if tune[1] + tune[3] >= 10 * n:
                delta, capped = tuned(delta, tune[0], tune[1], cap)
                # A step beyond a quarter of the box only repeats moves that
                # smaller ones reach, and one beyond pi another angle's.
                st["capped"] = st["capped"] or capped
                angle, _ = tuned(angle, tune[2], tune[3], math.pi)
                st["tune"] = [0, 0, 0, 0]
        else:
            for c in range(4):
                st["production"][c] += counts[c]
        st["energy"], st["delta"], st["angle"] = energy, delta, angle
        if sweep % args.sample_every == 0 or sweep == total or sweep == args.equilibration:
            sample(sweep, phase)
        if ctx.traj is not None and due(sweep, args.traj_every, total):
            ctx.traj.write({"sweep": sweep, "energy": repr(energy)})
        if due(sweep, args.checkpoint_every, total):
            ctx.save(sweep, None)
        ctx.progress.update()

    final = melt.energy()
    rel = abs(energy - final) / max(abs(final), 1e-300)
    done = st["production"]

    def rate(a: int, t: int) -> str:
        return "%.3f" % (a / t) if t else "-"

    facts = [
        ("sweeps", "%d equilibration + %d production, %d trial moves each" %
         (args.equilibration, args.production, n)),
        ("max displacement", "%.4g (tuned in equilibration, then fixed)" % delta),
    ]
    if rotations > 0.0:
        facts.append(("max rotation", "%.4g rad, for %g of the moves (tuned, then fixed)"
                      % (angle, rotations)))
    if rotations > 0.0:
        accepted = "%s of displacements, %s of rotations" % (
            rate(done[0], done[1]), rate(done[2], done[3]))
    else:
        accepted = rate(done[0], done[1])
    facts += [
        ("acceptance", "%s in production (target %g)" % (accepted, args.acceptance)),
        ("potential energy", "%.4f per atom at the start, %.4f at the end" % (
            st["start_energy"] / n, final / n)),
    ]
    warnings = []
    if st["capped"] and delta >= cap:
        warnings.append("the max displacement is capped at a quarter of the box edge (%.4g): "
                        "the acceptance stays above its target %g" % (cap, args.acceptance))
    checks = [Check("running energy against calcenergy, relative", rel, MC_ENERGY_TOLERANCE)]
    return facts, checks, warnings


def run_md(ctx: Context) -> Tuple[List[Tuple[str, str]], List[Check], List[str]]:
    """Velocity Verlet, with a Langevin thermostat in the BAOAB splitting.

    With the thermostat on, each step is half a kick, half a drift, the exact
    Ornstein-Uhlenbeck update of the velocities, half a drift and half a kick;
    with it off the two half drifts are one drift and the step is plain
    velocity Verlet.  Either way one force evaluation per step.

    A production at constant energy starts with no centre-of-mass motion
    (so 3N - 3 degrees of freedom; the thermostat, which does not conserve
    momentum, has 3N) and at the mean total energy of the second half of the
    thermostatted equilibration, so that it samples the state of the
    thermostat's temperature rather than of one moment's energy.
    """
    args, melt, rng, trace = ctx.args, ctx.melt, ctx.rng, ctx.trace
    pos, n, m, edge, rc = melt.pos, melt.natom, melt.length, melt.edge, melt.rc
    kt, dt = args.temperature, args.dt
    volume = edge ** 3
    half = 0.5 * dt
    c1 = math.exp(-args.friction * dt)
    c2 = math.sqrt((1.0 - c1 * c1) * kt)
    nve = not args.thermostat
    dof_free = DIM * n - DIM
    dof_eq = DIM * n if args.friction > 0.0 else dof_free
    dof_prod = dof_free if nve else DIM * n
    st = ctx.scalars
    forces = np.zeros((n, DIM), order="F")
    epot, _ = polylj.calcenergyforces(pos, m, edge, rc, forces)
    if ctx.first == 1:
        vel = rng.standard_normal((n, DIM))
        vel -= vel.mean(axis=0)
        dof0 = dof_eq if args.equilibration else dof_prod
        vel *= math.sqrt(kt * dof0 / float(np.einsum("ij,ij->", vel, vel)))
        st.update(start_energy=epot, handover="", temperature_per_energy=2.0 * n / dof_prod)
    else:
        assert ctx.vel is not None, "a checkpoint of dynamics holds velocities"
        vel = ctx.vel
    total = args.equilibration + args.production

    def sample(step: int, phase: str) -> None:
        ekin = 0.5 * float(np.einsum("ij,ij->", vel, vel))
        centres = vel.reshape(-1, m, DIM).mean(axis=1)
        ekin_chains = 0.5 * m * float(np.einsum("ij,ij->", centres, centres))
        pressure = 2.0 * ekin_chains / (3.0 * volume) + virial_term(pos, m, edge, rc)
        dof = dof_prod if step >= args.equilibration else dof_eq
        kinetic = m * np.einsum("ij,ij->i", centres, centres) / (3.0 * volume)
        rg2, re2 = sample_chains(ctx, kinetic)
        trace.add(step, step * dt, phase, epot / n, ekin / n, (epot + ekin) / n,
                  2.0 * ekin / dof, rg2, re2, pressure)

    def hand_over() -> None:
        vel[:] -= vel.mean(axis=0)
        etot = np.asarray(trace.column("etot_per_atom", "equilibration"), dtype=float)
        steps = np.asarray(trace.column("step", "equilibration"))
        recent = etot[steps > args.equilibration // 2]
        if len(recent) and args.friction > 0.0:
            target = float(recent.mean()) * n
            ekin = 0.5 * float(np.einsum("ij,ij->", vel, vel))
            if target - epot > 0.0 and ekin > 0.0:
                vel[:] *= math.sqrt((target - epot) / ekin)
                st["handover"] = ("at the thermostatted mean total energy %.4f per atom"
                                  % (target / n))
                st["handover_error"] = estimate(recent).error

    if ctx.first == 1:
        sample(0, "start")
        if ctx.traj is not None:
            ctx.traj.write({"step": 0, "time": 0.0, "energy": repr(epot)})
    for step in range(ctx.first, total + 1):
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
        if step == args.equilibration and nve:
            hand_over()
        if step % args.sample_every == 0 or step == total or step == args.equilibration:
            sample(step, phase)
        if ctx.traj is not None and due(step, args.traj_every, total):
            ctx.traj.write({"step": step, "time": "%.6g" % (step * dt), "energy": repr(epot)})
        if due(step, args.checkpoint_every, total):
            ctx.save(step, vel)
        ctx.progress.update()

    # Production starts from the state at the end of the last equilibration
    # step, which the last equilibration sample holds.
    since = np.asarray(trace.column("step")) >= args.equilibration
    t = np.asarray(trace.column("time"))[since]
    etot = np.asarray(trace.column("etot_per_atom"))[since]
    facts = [
        ("steps", "%d equilibration + %d production, time step %g" %
         (args.equilibration, args.production, dt)),
        ("thermostat", "Langevin, friction %g, %s" % (
            args.friction, "in equilibration and production" if args.thermostat
            else "in equilibration only; production at constant energy"
            + (", " + st["handover"] if st["handover"] else ""))),
        ("degrees of freedom", "%d in production (%s)" % (
            dof_prod, "momentum conserved" if nve else "thermostat")),
        ("potential energy", "%.4f per atom at the start, %.4f at the end" % (
            st["start_energy"] / n, epot / n)),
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
        if nve:
            checks.append(Check("total-energy drift per atom", drift, MD_DRIFT_TOLERANCE))
    return facts, checks, []


# --------------------------------------------------------------------------
# Analysis and outputs


LABELS = {"epot_per_atom": "potential energy / atom", "pressure": "pressure",
          "temperature": "temperature", "rg2": "<Rg^2>", "re2": "<Re^2>",
          "acceptance": "acceptance"}
JSON_NAMES = {"epot_per_atom": "potential_energy_per_atom", "pressure": "pressure",
              "temperature": "temperature", "rg2": "rg2", "re2": "re2",
              "acceptance": "acceptance"}


def analyse(args: argparse.Namespace, trace: Trace, length: int
            ) -> Tuple[Dict[str, Average], List[str]]:
    """The production averages and the warnings about them."""
    keys = ["epot_per_atom", "pressure"]
    keys += ["acceptance"] if args.method == "mc" else ["temperature"]
    if length > 1:
        keys += ["rg2", "re2"]
    unit = "sweep" if args.method == "mc" else "step"
    averages: Dict[str, Average] = {}
    warnings: List[str] = []
    for key in keys:
        chains = (trace.per_chain(key, "production")
                  if key in ("rg2", "re2", "epot_per_atom", "pressure") and length > 1
                  else None)
        a = estimate(trace.column(key, "production"), chains, args.blocks)
        averages[key] = a
        label = LABELS[key]
        every = args.sample_every
        if not math.isfinite(a.error):
            warnings.append("%s: too few production samples for an error bar" % label)
            continue
        if a.discarded * every > args.production // 2:
            warnings.append(
                "%s: production started before equilibrium; its trace levels off only after "
                "%d of %d production %ss, and the average uses the rest. Lengthen "
                "--equilibration" % (label, a.discarded * every, args.production, unit))
        ac_independent = a.samples / a.inefficiency
        if ac_independent < MIN_INDEPENDENT or a.error > 1.3 * a.error_autocorrelation:
            what = ("its correlation time, about %.3g %ss, is too long for the run: %.0f "
                    "independent samples" % (0.5 * a.inefficiency * every, unit, ac_independent))
            if a.error > a.error_autocorrelation:
                what = ("the chains relax more slowly than the run resolves; the error bar "
                        "comes from the scatter between chains, and the average may still "
                        "depend on the start")
            warnings.append("%s: %s. Lengthen --production" % (label, what))
    return averages, warnings


def finite(x: float) -> Optional[float]:
    return x if math.isfinite(x) else None


def summary(args: argparse.Namespace, result: Result) -> Dict[str, Any]:
    """The machine-readable summary written as NAME.json."""
    parameters = {k: v for k, v in sorted(vars(args).items()) if k not in NOT_SAVED}
    parameters["natom"] = result.melt.natom
    averages = {}
    for key, a in result.averages.items():
        averages[JSON_NAMES[key]] = {
            "mean": finite(a.mean), "error": finite(a.error),
            "n_effective": finite(a.n_effective),
            "statistical_inefficiency": finite(a.inefficiency),
            "discarded_samples": a.discarded, "samples": a.samples,
            "error_autocorrelation": finite(a.error_autocorrelation),
            "error_blocks": finite(a.error_blocks)}
    return {"model": MODEL, "method": args.method, "parameters": parameters,
            "averages": averages, "warnings": result.warnings,
            "checks": [{"name": c.name, "value": finite(c.value), "limit": c.limit,
                        "passed": c.passed} for c in result.checks]}


def plot(trace: Trace, result: Result, path: str) -> bool:
    """The traces against sweeps or time, equilibration shaded.  The energy
    axes span the production run, so that a hot start does not flatten its
    fluctuations; the dynamics' total energy is shown over production alone,
    with its fitted trend, where a drift shows."""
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
    prod = x >= x_eq
    col = {name: np.asarray(trace.column(name), dtype=float) for name in trace.columns
           if name != "phase"}

    def production_limits(ax: Any, values: Array) -> None:
        v = values[prod & np.isfinite(values)]
        if len(v):
            lo, hi = float(v.min()), float(v.max())
            pad = 0.5 * (hi - lo) if hi > lo else 0.5 * abs(hi) + 1e-3
            ax.set_ylim(lo - pad, hi + pad)

    fig, axes = plt.subplots(4, 1, figsize=(7, 8.5), sharex=True)
    first, second, third, fourth = axes
    first.plot(x, col["epot_per_atom"], color="C0")
    first.set_ylabel("potential energy / atom")
    production_limits(first, col["epot_per_atom"])
    second.plot(x, col["pressure"], color="C5", lw=0.8)
    second.set_ylabel("pressure")
    production_limits(second, col["pressure"])
    if mc:
        third.plot(x[1:], col["acceptance"][1:], color="C1")
        third.set_ylabel("acceptance", color="C1")
        twin = third.twinx()
        twin.plot(x, col["max_displacement"], color="C2")
        twin.set_ylabel("max displacement", color="C2")
    else:
        t, e = x[prod], col["etot_per_atom"][prod]
        third.plot(t, e, color="C1", lw=0.8)
        if len(t) >= 2 and np.all(np.isfinite(e)):
            slope, offset = np.polyfit(t - t[0], e, 1)
            third.plot(t, offset + slope * (t - t[0]), color="k", lw=0.8, ls="--",
                       label="trend: %.2g per atom over production" % (slope * (t[-1] - t[0])))
            third.legend(fontsize=7, loc="upper left")
        third.set_ylabel("total energy / atom\n(production)", color="C1")
        twin = third.twinx()
        twin.plot(x, col["temperature"], color="C2", lw=0.5, alpha=0.6)
        twin.set_ylabel("temperature", color="C2")
        production_limits(twin, col["temperature"])
    fourth.plot(x, col["rg2"], color="C3")
    fourth.set_ylabel(r"$\langle R_g^2\rangle$", color="C3")
    twin = fourth.twinx()
    twin.plot(x, col["re2"], color="C4", lw=0.8)
    twin.set_ylabel(r"$\langle R_e^2\rangle$", color="C4")
    fourth.set_xlabel("sweep" if mc else "time")
    for ax in axes:
        if mc or ax is not third:
            ax.axvspan(x[0], x_eq, color="0.9", zorder=-1)
    first.text(0.5 * (x[0] + x_eq), 0.92, "equilibration", transform=first.get_xaxis_transform(),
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
    """Grow the melt (or take it from --start or --restart), simulate it,
    write the outputs; nothing printed but progress."""
    began = time.perf_counter()
    checkpoint: Optional[Checkpoint] = getattr(args, "checkpoint", None)
    rng = np.random.default_rng(args.seed)
    edge = getattr(args, "edge", None) or box_edge(args.chains * args.length, args.density)
    args.edge = edge
    if checkpoint is not None:
        rng.bit_generator.state = checkpoint.rng_state
        pos = np.asfortranarray(checkpoint.pos)
    elif getattr(args, "start_positions", None) is not None:
        pos = np.asfortranarray(args.start_positions)
    else:
        pos = grow_chains(args.chains, args.length, edge, args.min_dist, rng)
    melt = Melt(args.chains, args.length, edge, args.rc, pos)
    os.makedirs(args.outdir, exist_ok=True)
    name = os.path.join(args.outdir, "melt-" + args.method)
    files = [name + ".csv", name + ".json"]
    traj = None
    if args.traj_every:
        traj = Trajectory(name + ".xyz", melt,
                          None if checkpoint is None else checkpoint.step)
        files.append(name + ".xyz")
    files.append(name + ".ckpt.npz")
    total = args.equilibration + args.production
    if checkpoint is not None:
        trace = checkpoint.trace
        scalars = dict(checkpoint.scalars)
        first = checkpoint.step + 1
    else:
        if args.method == "mc":
            columns = ["sweep", "phase", "epot_per_atom", "acceptance", "max_displacement",
                       "rg2", "re2", "pressure"]
        else:
            columns = ["step", "time", "phase", "epot_per_atom", "ekin_per_atom",
                       "etot_per_atom", "temperature", "rg2", "re2", "pressure"]
        trace, scalars, first = Trace(columns), {}, 1
    parameters = {k: v for k, v in sorted(vars(args).items()) if k not in NOT_SAVED}

    def save(step: int, vel: Optional[Array]) -> None:
        save_checkpoint(name + ".ckpt.npz", Checkpoint(
            parameters, step, melt.pos, None if vel is None else np.array(vel),
            dict(rng.bit_generator.state), scalars, trace))

    progress = Progress(total - first + 1, "sweep" if args.method == "mc" else "step",
                        not args.no_progress)
    ctx = Context(args, melt, rng, trace, traj, progress, save, first, scalars,
                  None if checkpoint is None else checkpoint.vel)
    try:
        facts, checks, warnings = (run_mc if args.method == "mc" else run_md)(ctx)
    finally:
        progress.close()
        if traj is not None:
            traj.close()
    trace.write_csv(name + ".csv")
    averages, more = analyse(args, trace, args.length)
    if args.method == "md" and not args.thermostat and "temperature" in averages:
        # At constant energy e the temperature is 2 N (e - u) / dof with u
        # the potential energy per atom: its mean is as uncertain as the
        # mean of u and the energy that production was handed, whatever its
        # own trace suggests.
        a, u = averages["temperature"], averages["epot_per_atom"]
        handed = scalars.get("handover_error") or 0.0
        inherited = scalars["temperature_per_energy"] * math.hypot(u.error, handed)
        if inherited > a.error:
            a.error, a.n_effective = inherited, u.n_effective
    result = Result(args.method, melt, trace, averages, facts, checks, files, warnings + more)
    with open(name + ".json", "w") as f:
        json.dump(summary(args, result), f, indent=1)
        f.write("\n")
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
    w("model: %s\n" % MODEL)
    w("%s\n" % ("Metropolis Monte Carlo, single-atom moves" if result.method == "mc"
                else "velocity-Verlet molecular dynamics"))
    for key, text in result.facts:
        w("  %-18s %s\n" % (key, text))
    unit = "sweeps" if result.method == "mc" else "steps"
    w("production averages (equilibration detected and discarded; errors from each "
      "trace's correlation):\n")
    w("  %-24s %9s    %-8s %6s  %s\n" % ("", "mean", "error", "n_eff", "discarded " + unit))
    for key, a in result.averages.items():
        w("  %-24s %9.4f +- %-8.4f %6.0f  %d\n" % (
            LABELS[key], a.mean, a.error, a.n_effective, a.discarded * args.sample_every))
    if result.warnings:
        w("warnings:\n")
        for text in result.warnings:
            w("  %s\n" % text)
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
