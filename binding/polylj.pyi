"""Potential energy and forces of linear chain molecules in a periodic cube.

pos is natom x dim (one row per atom); pass a column-major float64 array
(numpy.asfortranarray) and it is used without a copy.  Atoms form chains of
m consecutive rows, the box is a periodic cube of edge l, the cutoff rc
applies to the Lennard-Jones term, and everything is in reduced units.
dim and natom default to the shape of pos and, when given, must equal it.
"""

from typing import Any, Optional, SupportsFloat, SupportsIndex, Tuple, TypeVar

import numpy as np
from numpy.typing import ArrayLike

_Forces = TypeVar("_Forces", bound=np.ndarray[Any, Any])

__version__: str

def calcenergy(
    pos: ArrayLike,
    m: SupportsIndex,
    l: SupportsFloat,
    rc: SupportsFloat,
    dim: Optional[SupportsIndex] = ...,
    natom: Optional[SupportsIndex] = ...,
) -> float:
    """Total potential energy of the configuration."""

def calcsingleenergy(
    pos: ArrayLike,
    m: SupportsIndex,
    moveatom: SupportsIndex,
    l: SupportsFloat,
    rc: SupportsFloat,
    dim: Optional[SupportsIndex] = ...,
    natom: Optional[SupportsIndex] = ...,
) -> float:
    """Energy of atom moveatom (a row index, counted from 0) with all others."""

def calcenergyforces(
    pos: ArrayLike,
    m: SupportsIndex,
    l: SupportsFloat,
    rc: SupportsFloat,
    forces: _Forces,
    dim: Optional[SupportsIndex] = ...,
    natom: Optional[SupportsIndex] = ...,
) -> Tuple[float, _Forces]:
    """Total potential energy, and the force on every atom written into
    forces (an array of the shape of pos, float64 column-major to be used as
    it is), which is returned as the second item."""
