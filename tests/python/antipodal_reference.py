"""Float64 references of a mesh's winding number split into ray crossings and boundary strips.

Sweeping every boundary edge (a, b) of a surface S to infinity along -d closes it; the ray from q along d never
meets a strip, so w_S(q) = (signed crossings of the ray with S) + sum over boundary edges of
Omega(a - q, b - q, -d) / 4 pi, a crossing counting +1 where the ray leaves through a triangle's front
(normal . d > 0) and the edge running a -> b in its triangle's corner order (the strip's own winding number is
minus that sum: it runs b -> a to cancel the edge).
"""

import numpy as np


def solid_angles(a, b, c):
    """Signed solid angles of the triangles (a, b, c) seen from the origin; rows of 3-vectors, float64."""
    la, lb, lc = (np.linalg.norm(v, axis=-1) for v in (a, b, c))
    det = np.einsum("...i,...i", a, np.cross(b, c))
    den = la * lb * lc + np.einsum("...i,...i", a, b) * lc + np.einsum("...i,...i", a, c) * lb + np.einsum(
        "...i,...i", b, c) * la
    return 2.0 * np.arctan2(det, den)


def winding_numbers(triangles, queries):
    """Sum of the triangles' solid angles over 4 pi at each query: (T, 3, 3) and (Q, 3) float64."""
    t = np.asarray(triangles, np.float64)[None]
    q = np.asarray(queries, np.float64)[:, None, :]
    return solid_angles(t[..., 0, :] - q, t[..., 1, :] - q, t[..., 2, :] - q).sum(axis=1) / (4 * np.pi)


def boundary_edges(indices):
    """Directed edges (a, b) of an indexed mesh whose triangles' orientations do not cancel, each repeated by its
    multiplicity and pointing the way its triangles run."""
    net = {}
    for tri in np.asarray(indices):
        for a, b in ((tri[0], tri[1]), (tri[1], tri[2]), (tri[2], tri[0])):
            key, sign = ((a, b), 1) if a < b else ((b, a), -1)
            net[key] = net.get(key, 0) + sign
    edges = []
    for (a, b), m in sorted(net.items()):
        edges += [(a, b)] * m if m > 0 else [(b, a)] * -m
    return np.array(edges, dtype=np.int64).reshape(-1, 2)


def crossings(triangles, query, direction):
    """Signed crossings of the ray query + t direction (t > 0) with the triangles, float64 (no tie handling)."""
    t = np.asarray(triangles, np.float64)
    e1, e2 = t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]
    p = np.cross(direction, e2)
    det = np.einsum("ij,ij->i", e1, p)
    s = query - t[:, 0]
    u = np.einsum("ij,ij->i", s, p) / det
    qv = np.cross(s, e1)
    v = (qv @ direction) / det
    along = np.einsum("ij,ij->i", e2, qv) / det
    hit = (u >= 0) & (v >= 0) & (u + v <= 1) & (along > 0)
    return int(np.sum(np.sign(np.cross(e1, e2) @ direction)[hit]))


def split_winding_number(vertices, indices, query, direction):
    """Crossings plus the boundary term at one query for one ray direction."""
    v = np.asarray(vertices, np.float64)
    edges = boundary_edges(indices)
    strips = solid_angles(v[edges[:, 0]] - query, v[edges[:, 1]] - query, -direction[None]).sum() / (4 * np.pi)
    return crossings(v[np.asarray(indices)], query, direction) + strips
