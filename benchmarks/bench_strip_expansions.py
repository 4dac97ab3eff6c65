"""Far-field expansions of antipodal's boundary term, measured in float64 against its plain sum (not adopted).

    python benchmarks/bench_strip_expansions.py [--parts 512] [--queries 150] [--leaf 8]

The strip swept from a boundary edge (a, b) along u = -d has the solid angle
    Omega(a - q, b - q, u) = integral over the edge of grad phi(x - q) . (dx x u),  phi(p) = log(|p| + p . u),
a line integral of a kernel that is smooth but on the ray from q along d (where |p| + p . u = 0). So a cluster of
edges whose centre lies beyond beta times its radius from the query's ray can be summed by the Taylor expansion
of phi about its centre: order 0 with the moment sum m (b - a) x u, order 1 with the edges' first moments, order 2
with their second. Near the ray phi grows like twice the log of the distance to it (a planar potential), so a
cluster's contribution decays only as its edges' length over the distance, and the truncation error with it.

Over the edges of --parts open hemispherical caps (bench_antipodal's open parts) in a binary tree of Morton-ordered
edges (leaves of --leaf), at --queries queries in the padded box: per order and beta, the largest error against
the plain sum and the evaluations per query (accepted clusters plus edges summed exactly) beside the edge count.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "benchmarks"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from antipodal_reference import boundary_edges, solid_angles  # noqa: E402
from bench_antipodal import open_parts  # noqa: E402

# The engine's first ray direction.
D = np.array([0.3125, 0.4375, 1.0]) / np.linalg.norm([0.3125, 0.4375, 1.0])
U = -D


def strip_terms(a: np.ndarray, b: np.ndarray, q: np.ndarray) -> np.ndarray:
    """Omega(a - q, b - q, u) / 4 pi of each edge."""
    return solid_angles(a - q, b - q, U[None]) / (4 * np.pi)


def derivatives(p: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The first three derivatives of phi(p) = log(|p| + p . u)."""
    r = np.linalg.norm(p)
    n = p / r
    v = n + U
    h = r + p @ U
    identity = np.eye(3)
    projector = (identity - np.outer(n, n)) / r  # the derivative of n
    first = v / h
    second = projector / h - np.outer(v, v) / h**2
    projector_derivative = (-np.einsum("ij,k->ijk", identity, n) - np.einsum("ik,j->ijk", identity, n)
                            - np.einsum("jk,i->ijk", identity, n) + 3 * np.einsum("i,j,k->ijk", n, n, n)) / r**2
    symmetrised = (np.einsum("ij,k->ijk", projector, v) + np.einsum("ik,j->ijk", projector, v)
                   + np.einsum("jk,i->ijk", projector, v))
    third = projector_derivative / h - symmetrised / h**2 + 2 * np.einsum("i,j,k->ijk", v, v, v) / h**3
    return first, second, third


def moments(a: np.ndarray, b: np.ndarray, centre: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The edges' moments about `centre`: of (dx x u), of (x - centre) (dx x u), of (x - centre)^2 (dx x u)."""
    da, db = a - centre, b - centre
    w = np.cross(b - a, U)
    second = (np.einsum("ei,ej->eij", da, da) + np.einsum("ei,ej->eij", db, db)) / 3 + (
        np.einsum("ei,ej->eij", da, db) + np.einsum("ei,ej->eij", db, da)) / 6
    return w.sum(0), np.einsum("ei,ek->ik", (da + db) / 2, w), np.einsum("eij,ek->ijk", second, w)


@dataclass
class Cluster:
    first: int
    end: int
    centre: np.ndarray
    radius: float
    moments: tuple[np.ndarray, np.ndarray, np.ndarray]
    children: list["Cluster"] = field(default_factory=list)

    def expansion(self, q: np.ndarray, order: int) -> float:
        first, second, third = derivatives(self.centre - q)
        value = first @ self.moments[0]
        if order >= 1:
            value += np.einsum("ik,ik", second, self.moments[1])
        if order >= 2:
            value += 0.5 * np.einsum("ijk,ijk", third, self.moments[2])
        return value / (4 * np.pi)


def morton_order(points: np.ndarray) -> np.ndarray:
    low, high = points.min(axis=0), points.max(axis=0)
    cells = np.floor((points - low) / (high - low + 1e-12) * 1023).astype(np.int64)
    codes = np.zeros(len(points), np.int64)
    for bit in range(10):
        for axis in range(3):
            codes |= ((cells[:, axis] >> bit) & 1) << (3 * bit + axis)
    return np.argsort(codes, kind="stable")


def build(a: np.ndarray, b: np.ndarray, first: int, end: int, leaf: int) -> Cluster:
    corners = np.vstack([a[first:end], b[first:end]])
    centre = corners.mean(axis=0)
    cluster = Cluster(first, end, centre, float(np.linalg.norm(corners - centre, axis=1).max()),
                      moments(a[first:end], b[first:end], centre))
    if end - first > leaf:
        middle = (first + end) // 2
        cluster.children = [build(a, b, first, middle, leaf), build(a, b, middle, end, leaf)]
    return cluster


def distance_to_ray(point: np.ndarray, q: np.ndarray) -> float:
    t = max(0.0, float((point - q) @ D))
    return float(np.linalg.norm(point - q - t * D))


def expanded_sum(root: Cluster, a: np.ndarray, b: np.ndarray, q: np.ndarray, beta: float,
                 order: int) -> tuple[float, int]:
    """The boundary term at q and the evaluations it took."""
    total, evaluations, stack = 0.0, 0, [root]
    while stack:
        cluster = stack.pop()
        if distance_to_ray(cluster.centre, q) > beta * cluster.radius:
            total += cluster.expansion(q, order)
            evaluations += 1
        elif cluster.children:
            stack += cluster.children
        else:
            total += strip_terms(a[cluster.first:cluster.end], b[cluster.first:cluster.end], q).sum()
            evaluations += cluster.end - cluster.first
    return total, evaluations


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--parts", type=int, default=512)
    parser.add_argument("--queries", type=int, default=150)
    parser.add_argument("--leaf", type=int, default=8, help="edges per leaf cluster")
    args = parser.parse_args()
    vertices, indices = open_parts(args.parts, 64)
    vertices = vertices.astype(np.float64)
    edges = boundary_edges(indices)
    a, b = vertices[edges[:, 0]], vertices[edges[:, 1]]
    order = morton_order((a + b) / 2)
    a, b = a[order], b[order]
    root = build(a, b, 0, len(a), args.leaf)
    rng = np.random.default_rng(0)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    queries = rng.uniform(low - 0.1 * (high - low), high + 0.1 * (high - low), (args.queries, 3))
    plain = np.array([strip_terms(a, b, q).sum() for q in queries])
    print(f"{args.parts} open parts: {len(a)} boundary edges, each summed at every query by the plain sum")
    print(f"{'order':>5} {'beta':>5} {'max error':>10} {'evaluations':>12} {'of the edges':>13}")
    for expansion_order in (1, 2):
        for beta in (2, 3, 4, 6, 8):
            results = [expanded_sum(root, a, b, q, beta, expansion_order) for q in queries]
            error = np.abs(np.array([value for value, _ in results]) - plain).max()
            evaluations = np.mean([count for _, count in results])
            print(f"{expansion_order:>5} {beta:>5} {error:>10.2e} {evaluations:>12.0f} {evaluations / len(a):>13.1%}")


if __name__ == "__main__":
    main()
