"""Float64 NumPy distances from queries to triangles, the reference of the distance tests and benchmarks."""

from __future__ import annotations

import numpy as np


def closest_on_triangles(triangles: np.ndarray, queries: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Squared distance (Q, N) of every query to every triangle in float64: the face's projection where it falls
    inside, else the nearest of the three edges."""
    t = triangles.astype(np.float64)[None]
    q = queries.astype(np.float64)[:, None, :]
    a, b, c = t[..., 0, :], t[..., 1, :], t[..., 2, :]

    def segment(p0, p1):
        d = p1 - p0
        s = np.clip(np.einsum("qni,qni->qn", q - p0, d) / np.maximum(np.einsum("qni,qni->qn", d, d), 1e-300), 0, 1)
        return np.sum((p0 + s[..., None] * d - q) ** 2, axis=-1)

    edges = np.minimum(np.minimum(segment(a, b), segment(b, c)), segment(c, a))
    n = np.cross(b - a, c - a)
    nn = np.einsum("qni,qni->qn", n, n)
    height = np.einsum("qni,qni->qn", q - a, n) / np.maximum(nn, 1e-300)
    foot = q - height[..., None] * n
    inside = np.ones(height.shape, bool)
    for p0, p1 in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("qni,qni->qn", np.cross(p1 - p0, foot - p0), n) >= 0
    face = height**2 * nn
    return np.where(inside & (nn > 0), np.minimum(face, edges), edges), edges


def reference_distances(triangles: np.ndarray, queries: np.ndarray, chunk: int = 64) -> np.ndarray:
    return np.concatenate([np.sqrt(closest_on_triangles(triangles, queries[s:s + chunk])[0].min(axis=1))
                           for s in range(0, len(queries), chunk)])
