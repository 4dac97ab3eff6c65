"""Minimal Wavefront OBJ reader: vertex positions and triangulated faces."""

from __future__ import annotations

from pathlib import Path

import numpy as np


def _vertex_index(token: str, vertex_count: int) -> int:
    """0-based index of one face corner ("7", "7/2", "7//3", "7/2/3"; negative counts from the end)."""
    index = int(token.split("/", 1)[0])
    return index - 1 if index > 0 else vertex_count + index


def read_obj(path: str | Path) -> tuple[np.ndarray, np.ndarray]:
    """Vertices float32 (M, 3) and triangle indices uint32 (N, 3) of an OBJ file.

    Polygons are split into a fan around their first corner; everything but `v` and `f` lines is ignored.
    """
    vertices: list[tuple[float, float, float]] = []
    triangles: list[tuple[int, int, int]] = []
    with open(path, encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, start=1):
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "v":
                if len(fields) < 4:
                    raise ValueError(f"{path}:{number}: a vertex needs three coordinates")
                vertices.append((float(fields[1]), float(fields[2]), float(fields[3])))
            elif fields[0] == "f":
                corners = [_vertex_index(token, len(vertices)) for token in fields[1:]]
                if len(corners) < 3:
                    raise ValueError(f"{path}:{number}: a face needs at least three corners")
                triangles.extend((corners[0], corners[k], corners[k + 1]) for k in range(1, len(corners) - 1))
    indices = np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
    if indices.size and (indices.min() < 0 or indices.max() >= len(vertices)):
        raise ValueError(f"{path}: a face refers to a vertex that does not exist")
    return np.asarray(vertices, dtype=np.float32).reshape(-1, 3), indices.astype(np.uint32)
