"""Labelled points for a mesh: uniform in its padded bounding box and near its surface, the same for the same
seed and mesh file on every machine (NumPy's Generator, seeded from the seed and the file's contents)."""

from __future__ import annotations

import hashlib
import os
from typing import Union

import numpy as np

from .mesh import Mesh

PathLike = Union[str, "os.PathLike[str]"]


def file_generator(path: PathLike, seed: int) -> np.random.Generator:
    """A generator seeded from `seed` and the SHA-256 of the file's bytes: the same points for the same mesh
    whatever the file is called or where it lies, other points for another mesh."""
    if seed < 0:
        raise ValueError(f"seed must be non-negative, got {seed}")
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    words = np.frombuffer(digest.digest(), dtype="<u4")
    return np.random.Generator(np.random.PCG64(np.random.SeedSequence([seed, *map(int, words)])))


def box_points(vertices: np.ndarray, count: int, rng: np.random.Generator) -> np.ndarray:
    """`count` points uniform in the bounding box padded on every side by a tenth of that side's length."""
    low, high = vertices.min(axis=0).astype(np.float64), vertices.max(axis=0).astype(np.float64)
    pad = 0.1 * (high - low)
    return low - pad + rng.random((count, 3)) * (high - low + 2.0 * pad)


def near_surface_points(mesh: Mesh, count: int, sigma: float, rng: np.random.Generator) -> np.ndarray:
    """`count` area-weighted samples of the surface, each moved by Gaussian noise whose standard deviation is
    `sigma` times the bounding box's diagonal."""
    if count == 0:
        return np.empty((0, 3))
    corners = mesh.vertices[mesh.faces.astype(np.int64)].astype(np.float64)
    edges_1, edges_2 = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    areas = np.sqrt(np.square(np.cross(edges_1, edges_2)).sum(axis=1))
    cumulative = np.cumsum(areas)
    if not cumulative[-1] > 0.0:
        raise ValueError("the mesh has no surface area to sample near")
    chosen = np.minimum(np.searchsorted(cumulative, rng.random(count) * cumulative[-1], side="right"),
                        len(areas) - 1)
    u, v = rng.random(count), rng.random(count)
    fold = u + v > 1.0  # the far half of the parallelogram folded back into the triangle
    u[fold], v[fold] = 1.0 - u[fold], 1.0 - v[fold]
    points = corners[chosen, 0] + u[:, None] * edges_1[chosen] + v[:, None] * edges_2[chosen]
    diagonal = float(np.sqrt(np.square(mesh.vertices.max(axis=0) - mesh.vertices.min(axis=0)).astype(np.float64)
                             .sum()))
    return points + sigma * diagonal * rng.standard_normal((count, 3))


def label_points(mesh: Mesh, box: int, near: int, sigma: float, rng: np.random.Generator) -> np.ndarray:
    """`box` points in the padded box, then `near` points near the surface: float32 (box + near, 3)."""
    for name, value in (("box", box), ("near", near)):
        if value < 0:
            raise ValueError(f"{name} must be non-negative, got {value}")
    if not (np.isfinite(sigma) and sigma >= 0.0):
        raise ValueError(f"sigma must be a non-negative number, got {sigma}")
    points = np.concatenate([box_points(mesh.vertices, box, rng), near_surface_points(mesh, near, sigma, rng)])
    return points.astype(np.float32)
