"""The label job's parts. One mesh's share (label_mesh): its points sampled, labelled by the engine and written to
one .npz file, whole or not at all; the same function runs in the command's own process and in a cluster's tasks, so
that both write the same bytes for the same seed. The job's record (Manifest): DIR/manifest.jsonl."""

from __future__ import annotations

import glob
import json
import os
import socket
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, Optional, Sequence, Union

import numpy as np

from . import sampling
from ._engine import Engine, Method
from .mesh import load_mesh


@dataclass(frozen=True)
class LabelSettings:
    """What a label file holds: `box` points in the padded bounding box, `near` points near the surface moved by
    noise of `sigma` times the box diagonal, drawn from `seed`; labelled by `method` (None: the package's default
    for meshes, antipodal) or, `exact`, by an exact one."""

    box: int = 100_000
    near: int = 100_000
    sigma: float = 0.01
    seed: int = 0
    exact: bool = False
    method: Optional[Method] = None


@dataclass(frozen=True)
class Labelled:
    """One written label file: its point count, its share of points inside, the method that made its winding
    numbers, and where and how long it took (`node` is the cluster's id of the machine, or its host name outside a
    cluster)."""

    points: int
    inside: float
    method: Optional[str]
    seconds: float
    node: str
    host: str
    pid: int


def write_labels_atomically(path: Path, points: np.ndarray, winding: np.ndarray, occupancy: np.ndarray,
                            sdf: np.ndarray, method: str) -> None:
    """Writes the .npz file whole or not at all: into a temporary name beside it, renamed at the end. `method`, the
    method that made the winding numbers, goes in as a 0-d string array."""
    partial = path.with_name(f".{path.name}.{os.getpid()}.partial")
    try:
        with open(partial, "wb") as file:
            np.savez(file, points=points, winding=winding, occupancy=occupancy, sdf=sdf, method=np.array(method))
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
    engine = Engine(mesh)
    method = engine.method_of(exact=settings.exact, method=settings.method)
    winding = np.asarray(engine.winding_number(points, method=method, progress=progress), dtype=np.float32)
    occupancy = winding > 0.5
    # The distance to the surface, signed by the labels' own occupancy (negative inside).
    distance = np.abs(np.asarray(engine.signed_distance(points, progress=progress), dtype=np.float32))
    sdf = np.where(occupancy, -distance, distance)
    write_labels_atomically(out, points, winding, occupancy, sdf, method)
    host = socket.gethostname()
    return Labelled(len(points), share_inside(occupancy), method, time.perf_counter() - start, host, host,
                    os.getpid())


def label_here(jobs: Sequence[tuple[Path, Path]], settings: LabelSettings, progress: bool = False
               ) -> Iterator[tuple[Path, Path, Union[Labelled, str]]]:
    """Labels each (mesh file, label file) of `jobs` in this process, yielding (mesh, label file, what was written
    or why the mesh failed) in turn."""
    for path, out in jobs:
        try:
            yield path, out, label_mesh(path, out, settings, progress)
        except (OSError, ValueError, RuntimeError, ImportError) as error:
            yield path, out, str(error)


def remove_partials(out: Path) -> None:
    """Removes what writers of `out` that died left beside it (their temporary files), once `out` is whole."""
    for partial in out.parent.glob(f".{glob.escape(out.name)}.*.partial"):
        partial.unlink(missing_ok=True)


def share_inside(occupancy: np.ndarray) -> float:
    return float(occupancy.mean()) if len(occupancy) else 0.0


def labelled_file(out: Path) -> tuple[int, float, Optional[str]]:
    """The point count, share inside and method (None in files written before it was recorded) of a label file
    that exists."""
    with np.load(out) as data:
        occupancy = data["occupancy"]
        method = str(data["method"]) if "method" in data.files else None
    return len(occupancy), share_inside(occupancy), method


class Manifest:
    """DIR/manifest.jsonl, written by the job's driver: one JSON line per label file in DIR (mesh, output, points,
    inside, method, seconds, node, host, pid). A label file found from an earlier run without its line (the driver was
    stopped between the write and the line) gets one with its counts and null for where and how long."""

    NAME = "manifest.jsonl"

    def __init__(self, directory: Path) -> None:
        self.path = directory / self.NAME
        self.listed: set[str] = set()
        if not self.path.exists():
            return
        text = self.path.read_text(encoding="utf-8")
        for line in text.splitlines():
            try:
                self.listed.add(json.loads(line)["output"])
            except (ValueError, KeyError, TypeError):
                pass  # a line cut short when a driver was stopped: its file gets a new one
        if text and not text.endswith("\n"):
            self._append("\n")

    def add(self, mesh: Path, out: Path, labelled: Optional[Labelled] = None) -> None:
        if out.name in self.listed:
            return
        if labelled is None:
            points, inside, method = labelled_file(out)
            where: dict[str, Any] = dict(seconds=None, node=None, host=None, pid=None)
        else:
            points, inside, method = labelled.points, labelled.inside, labelled.method
            where = dict(seconds=round(labelled.seconds, 3), node=labelled.node, host=labelled.host,
                         pid=labelled.pid)
        self._append(json.dumps(dict(mesh=str(mesh), output=out.name, points=points, inside=round(inside, 6),
                                     method=method, **where)) + "\n")
        self.listed.add(out.name)

    def _append(self, text: str) -> None:
        with open(self.path, "a", encoding="utf-8") as file:
            file.write(text)
