"""One mesh's share of the label job: its points sampled, labelled by the engine and written to one .npz file, whole
or not at all. The same function runs in the command's own process and in a cluster's tasks, so that both write the
same bytes for the same seed."""

from __future__ import annotations

import os
import socket
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import sampling
from ._engine import Engine
from .mesh import load_mesh


@dataclass(frozen=True)
class LabelSettings:
    """What a label file holds: `box` points in the padded bounding box, `near` points near the surface moved by
    noise of `sigma` times the box diagonal, drawn from `seed`; labelled by the hierarchy or, `exact`, by sums."""

    box: int = 100_000
    near: int = 100_000
    sigma: float = 0.01
    seed: int = 0
    exact: bool = False


@dataclass(frozen=True)
class Labelled:
    """One written label file: its point count, its share of points inside, and where and how long it took (`node`
    is the cluster's id of the machine, or its host name outside a cluster)."""

    points: int
    inside: float
    seconds: float
    node: str
    host: str
    pid: int


def write_labels_atomically(path: Path, points: np.ndarray, winding: np.ndarray, occupancy: np.ndarray) -> None:
    """Writes the .npz file whole or not at all: into a temporary name beside it, renamed at the end."""
    partial = path.with_name(f".{path.name}.{os.getpid()}.partial")
    try:
        with open(partial, "wb") as file:
            np.savez(file, points=points, winding=winding, occupancy=occupancy)
            file.flush()
            os.fsync(file.fileno())
        os.replace(partial, path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise


def label_mesh(path: Path, out: Path, settings: LabelSettings, progress: bool = False) -> Labelled:
    """Samples, labels and writes one mesh's points to `out`."""
    start = time.perf_counter()
    mesh = load_mesh(path)
    points = sampling.label_points(mesh, settings.box, settings.near, settings.sigma,
                                   sampling.file_generator(path, settings.seed))
    winding = Engine(mesh).winding_number(points, exact=settings.exact, progress=progress)
    winding = np.asarray(winding, dtype=np.float32)
    occupancy = winding > 0.5
    write_labels_atomically(out, points, winding, occupancy)
    host = socket.gethostname()
    return Labelled(len(points), float(occupancy.mean()) if len(points) else 0.0, time.perf_counter() - start,
                    host, host, os.getpid())
