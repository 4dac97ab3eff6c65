"""The host's boundary hierarchy modelled in float64: the expansion order and beta it takes for 1e-5, and the work.

    python benchmarks/bench_boundary_fans.py [--queries 150]

A cluster K of boundary edges e = (a -> b) about a centre c: each triangle (c, a, b) is a closed loop, so
    sum_K m_e strip(e) = sum_K m_e w(c, a, b) - sum_K m_e crossings(c, a, b) - sum_v n_v strip(c -> v),
n_v the net multiplicity leaving each endpoint v. Where the ray misses K's sphere about c the crossings vanish and
the fan's winding number is smooth: summed by its far-field expansion about c. The model builds the engine's
hierarchy (edges along their loops, loops in the Morton order of their centres, leaves of 8 consecutive edges, 8
children per cluster) and takes a cluster's expansion and spokes where the query lies beyond beta radii from c
and its ray misses the sphere, else opens it (a leaf: its edges' strips). Per mesh (the teapot and
bench_antipodal's open parts), expansion order (2, the library's expansions, and 3) and beta: the largest error
against the plain sum at --queries queries in the padded box, and per query the expansions, spokes and strips of
opened leaves it took, beside the plain sum's strips.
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
from antipodal_reference import boundary_edges  # noqa: E402
from bench_antipodal import boundary_loops, open_parts  # noqa: E402
from bench_strip_expansions import D, morton_order  # noqa: E402
from bench_strip_expansions import strip_terms as strips  # noqa: E402
from obj_mesh import read_obj  # noqa: E402

LEAF, BRANCHING = 8, 8


@dataclass
class Cluster:
    first: int
    end: int
    centre: np.ndarray
    radius: float
    moments: list[np.ndarray]  # the fan's: of n, of y n, of y y n, of y y y n (y = x - c)
    spokes: list[tuple[int, float]]  # (vertex, n_v)
    children: list["Cluster"] = field(default_factory=list)

    def expansion(self, q: np.ndarray, order: int) -> float:
        """sum_k (-1)^k / k! * integral of n_i y^k over the fan, contracted with the derivatives of 1/|q - c|."""
        p = q - self.centre
        r = np.linalg.norm(p)
        eye = np.eye(3)
        sym = lambda *terms: sum(np.einsum(spec, *args) for spec, args in terms)  # noqa: E731
        g = [-p / r**3, (3 * np.outer(p, p) - eye * r**2) / r**5,
             -15 * np.einsum("i,j,k->ijk", p, p, p) / r**7 + 3 * sym(
                 ("ij,k->ijk", (eye, p)), ("ik,j->ijk", (eye, p)), ("jk,i->ijk", (eye, p))) / r**5]
        if order >= 3:
            pp = np.outer(p, p)
            g.append(105 * np.einsum("ij,kl->ijkl", pp, pp) / r**9 - 15 * sym(
                ("ij,kl->ijkl", (eye, pp)), ("ik,jl->ijkl", (eye, pp)), ("il,jk->ijkl", (eye, pp)),
                ("jk,il->ijkl", (eye, pp)), ("jl,ik->ijkl", (eye, pp)), ("kl,ij->ijkl", (eye, pp))) / r**7 + 3 * sym(
                ("ij,kl->ijkl", (eye, eye)), ("ik,jl->ijkl", (eye, eye)), ("il,jk->ijkl", (eye, eye))) / r**5)
        factorial = [1, 1, 2, 6]
        return sum((-1) ** k / factorial[k] * np.sum(self.moments[k] * g[k]) for k in range(order + 1)) / (4 * np.pi)


def fan_moments(a: np.ndarray, b: np.ndarray, m: np.ndarray) -> list[np.ndarray]:
    """Moments of the triangles (0, a, b) (relative to the centre), exact for cubics: a degree-3 quadrature rule."""
    n = 0.5 * np.cross(a, b) * m[:, None]
    corners = [np.zeros_like(a), a, b]
    points = [(-27 / 48, (a + b) / 3)] + [(25 / 48, 0.6 * corners[i] + 0.2 * corners[(i + 1) % 3]
                                           + 0.2 * corners[(i + 2) % 3]) for i in range(3)]
    first = sum(w * np.einsum("ei,ej->eij", n, y) for w, y in points)
    second = sum(w * np.einsum("ei,ej,ek->eijk", n, y, y) for w, y in points)
    third = sum(w * np.einsum("ei,ej,ek,el->eijkl", n, y, y, y) for w, y in points)
    return [n.sum(0), first.sum(0), second.sum(0), third.sum(0)]


def along_loops(tails: np.ndarray, heads: np.ndarray, points: np.ndarray) -> np.ndarray:
    """The edge order: along their loops, the loops in the Morton order of their centres."""
    loops = boundary_loops(tails, heads)
    centres = np.array([points[np.concatenate([tails[loop], heads[loop]])].mean(axis=0) for loop in loops])
    return np.concatenate([loops[k] for k in morton_order(centres)])


def build(points, tails, heads, m, first, end, children):
    ends = np.concatenate([tails[first:end], heads[first:end]])
    low, high = points[ends].min(axis=0), points[ends].max(axis=0)
    centre = (low + high) / 2
    net: dict[int, float] = {}
    for e in range(first, end):
        net[int(tails[e])] = net.get(int(tails[e]), 0.0) + m[e]
        net[int(heads[e])] = net.get(int(heads[e]), 0.0) - m[e]
    return Cluster(first, end, centre, float(np.linalg.norm(points[ends] - centre, axis=1).max()),
                   fan_moments(points[tails[first:end]] - centre, points[heads[first:end]] - centre, m[first:end]),
                   [(v, n) for v, n in net.items() if n != 0], children)


def hierarchy(points, tails, heads, m) -> Cluster:
    level = [build(points, tails, heads, m, f, min(f + LEAF, len(tails)), []) for f in range(0, len(tails), LEAF)]
    while len(level) > 1:
        level = [build(points, tails, heads, m, group[0].first, group[-1].end, group)
                 for group in (level[k:k + BRANCHING] for k in range(0, len(level), BRANCHING))]
    return level[0]


def ray_misses(cluster: Cluster, q: np.ndarray) -> bool:
    w = cluster.centre - q
    ahead = max(0.0, float(w @ D))
    return float(np.linalg.norm(w - ahead * D)) > cluster.radius


def walk(root, points, tails, heads, m, q, beta, order):
    """The boundary term at q, and the expansions, spokes and opened leaves' strips it took."""
    total, expansions, spokes, leaf_strips, stack = 0.0, 0, 0, 0, [root]
    while stack:
        cluster = stack.pop()
        if np.linalg.norm(cluster.centre - q) > beta * cluster.radius and ray_misses(cluster, q):
            total += cluster.expansion(q, order)
            expansions += 1
            for v, n in cluster.spokes:
                total -= n * strips(cluster.centre[None], points[v][None], q)[0]
            spokes += len(cluster.spokes)
        elif cluster.children:
            stack += cluster.children
        else:
            span = slice(cluster.first, cluster.end)
            total += (m[span] * strips(points[tails[span]], points[heads[span]], q)).sum()
            leaf_strips += cluster.end - cluster.first
    return total, expansions, spokes, leaf_strips


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=150)
    args = parser.parse_args()
    meshes = {"teapot": read_obj(ROOT / "tests" / "data" / "teapot.obj"), "32 open": open_parts(32, 64),
              "512 open": open_parts(512, 64)}
    print(f"{'mesh':<9} {'edges':>6} {'order':>5} {'beta':>5} {'max error':>10} {'expansions':>10} {'spokes':>7} "
          f"{'leaf strips':>11}")
    for name, (vertices, indices) in meshes.items():
        _, welded = np.unique(vertices, axis=0, return_inverse=True)
        welded = welded.reshape(-1)
        points = np.zeros((welded.max() + 1, 3))
        points[welded] = vertices
        edges, multiplicity = np.unique(boundary_edges(welded[indices]), axis=0, return_counts=True)
        order = along_loops(edges[:, 0], edges[:, 1], points)
        tails, heads, m = edges[order, 0], edges[order, 1], multiplicity[order].astype(np.float64)
        root = hierarchy(points, tails, heads, m)
        rng = np.random.default_rng(0)
        low, high = vertices.min(axis=0), vertices.max(axis=0)
        queries = rng.uniform(low - 0.05 * (high - low), high + 0.05 * (high - low), (args.queries, 3))
        plain = np.array([(m * strips(points[tails], points[heads], q)).sum() for q in queries])
        for expansion_order, betas in ((2, (5, 6, 7, 8)), (3, (5, 6))):
            for beta in betas:
                results = np.array([walk(root, points, tails, heads, m, q, beta, expansion_order) for q in queries])
                error = np.abs(results[:, 0] - plain).max()
                counts = results[:, 1:].mean(axis=0)
                print(f"{name:<9} {len(tails):>6} {expansion_order:>5} {beta:>5} {error:>10.2e} {counts[0]:>10.1f} "
                      f"{counts[1]:>7.1f} {counts[2]:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
