"""`antipodal` (exact winding numbers by ray crossings plus boundary strips) beside Open3D's occupancy (ray parity),
libigl's fast winding number and our `compute`, on the same queries and cores.

    python benchmarks/bench_antipodal.py [--queries 100000] [--reference 2000]

Open3D and libigl are black boxes from PyPI, installed on first use into the benchmark's own venv
(build/bench-venv), whose site-packages are appended to this process's path. Prints, per mesh (spot, fandisk,
teapot, a 10^6-triangle torus, and open meshes: 32 open parts of about 2 k triangles and 512 of about 32 k) and
query set (uniform in the box 10% larger than the mesh's, and within 1% of the mesh size of the surface):
queries/s of each with tree builds taken out, and against float64 sums on a subset the largest error (not for
Open3D, whose answer is a label) and the share of inside/outside labels (w > 1/2) each gets right. Then, per
mesh, the boundary edges and the share of antipodal's time spent in the boundary term: the time it saves on the
same mesh with every boundary loop closed by a small fan (no boundary edges, nearly the same rays' walk), timed in
the same rounds, over the time of the call; the rest is the ray walk and the call's own time.
Timings are the best of --repeats rounds that run every call in turn. On a shared machine rates move with the
others' load (printed first): compare ratios of one run only.
"""

from __future__ import annotations

import argparse
import os
import sys
from importlib.metadata import version
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy starts its threads

import numpy as np  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))
sys.path.insert(0, str(REPO / "benchmarks"))
from bench_brute_force import quiet_stdout  # noqa: E402
from bench_host_vs_libigl import Libigl, interleaved, query_sets, reference, timed, torus, add_bench_packages  # noqa: E402
from device_arrays import to_device, to_numpy  # noqa: E402
from obj_mesh import read_obj  # noqa: E402

import vortan_cpu  # noqa: E402
import vortan_module  # noqa: E402


def import_peers():
    """igl and open3d from the benchmark's own venv, made and filled on first use."""
    add_bench_packages({"libigl": "igl", "open3d": "open3d"})
    import igl
    import open3d

    return igl, open3d


def open_parts(parts: int, triangles_per_part: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """`parts` open hemispherical caps of random sizes, positions and orientations, about `triangles_per_part`
    triangles each, in the unit cube."""
    rng = np.random.default_rng(seed)
    rings = max(2, int(round(np.sqrt(triangles_per_part / 4))))
    segments = max(3, triangles_per_part // (2 * rings))
    theta = np.linspace(0.0, 0.5 * np.pi, rings + 1)[1:]
    phi = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)
    cap = np.concatenate([[[0.0, 0.0, 1.0]], np.stack([np.outer(np.sin(theta), np.cos(phi)),
                                                       np.outer(np.sin(theta), np.sin(phi)),
                                                       np.outer(np.cos(theta), np.ones_like(phi))], -1).reshape(-1, 3)])
    faces = [[0, 1 + j, 1 + (j + 1) % segments] for j in range(segments)]
    for r in range(rings - 1):
        for j in range(segments):
            a, b = 1 + r * segments + j, 1 + r * segments + (j + 1) % segments
            faces += [[a, a + segments, b], [b, a + segments, b + segments]]
    faces = np.array(faces)
    vertices, indices = [], []
    for part in range(parts):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        vertices.append(cap @ q.T * rng.uniform(0.03, 0.12) + rng.uniform(0.15, 0.85, 3))
        indices.append(faces + part * len(cap))
    return np.concatenate(vertices).astype(np.float32), np.concatenate(indices).astype(np.uint32)


def boundary_of(vertices: np.ndarray, indices: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Boundary edges as the engine finds them (corners welded by their exact positions): the welded positions and
    the directed edges (tail, head) the triangles run along, each repeated by its multiplicity."""
    positions, welded = np.unique(vertices, axis=0, return_inverse=True)
    indices = welded.reshape(-1)[indices]
    directed = np.concatenate([indices[:, [0, 1]], indices[:, [1, 2]], indices[:, [2, 0]]]).astype(np.int64)
    directed = directed[directed[:, 0] != directed[:, 1]]
    keys = np.minimum(directed[:, 0], directed[:, 1]) << 32 | np.maximum(directed[:, 0], directed[:, 1])
    sign = np.where(directed[:, 0] < directed[:, 1], 1, -1)
    unique, inverse = np.unique(keys, return_inverse=True)
    net = np.bincount(inverse, weights=sign, minlength=len(unique)).astype(np.int64)
    low, high = unique >> 32, unique & 0xFFFFFFFF
    tails = np.repeat(np.where(net > 0, low, high), np.abs(net))
    heads = np.repeat(np.where(net > 0, high, low), np.abs(net))
    return positions, tails, heads


def boundary_loops(tails: np.ndarray, heads: np.ndarray) -> list[list[int]]:
    """The edges (tail, head) along their loops: from each edge not yet taken, on through an untaken edge leaving
    the last one's end until there is none."""
    leaving: dict[int, list[int]] = {}
    for e, tail in enumerate(tails):
        leaving.setdefault(int(tail), []).append(e)
    taken = np.zeros(len(tails), bool)
    loops = []
    for start in range(len(tails)):
        if taken[start]:
            continue
        loop, e = [], start
        while True:
            taken[e] = True
            loop.append(e)
            following = [k for k in leaving.get(int(heads[e]), []) if not taken[k]]
            if not following:
                break
            e = following[0]
        loops.append(loop)
    return loops


def closed(vertices: np.ndarray, indices: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The mesh with every boundary loop closed by a fan about the loop's centre: no boundary edges left, and the
    rays' walk almost that of the mesh (the fans are small beside it)."""
    positions, tails, heads = boundary_of(vertices, indices)
    extra_vertices, extra_indices = [], []
    for loop in boundary_loops(tails, heads):
        centre = len(vertices) + len(positions) + len(extra_vertices)
        extra_vertices.append(positions[np.concatenate([tails[loop], heads[loop]])].mean(axis=0))
        extra_indices += [[centre, len(vertices) + heads[k], len(vertices) + tails[k]] for k in loop]
    if not extra_indices:
        return vertices, indices
    all_vertices = np.concatenate([vertices, positions, np.array(extra_vertices)]).astype(np.float32)
    return all_vertices, np.concatenate([indices, np.array(extra_indices)]).astype(np.uint32)


def labels_right(values: np.ndarray, exact: np.ndarray) -> float:
    return 100.0 * float(np.mean((values > 0.5) == (exact > 0.5)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=100000)
    parser.add_argument("--reference", type=int, default=2000, help="queries checked against float64")
    parser.add_argument("--torus", type=int, default=1000000, help="triangles of the torus")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs of each call; the fastest counts")
    args = parser.parse_args()
    igl, o3d = import_peers()
    cores = os.cpu_count()
    print(f"query path: {vortan_cpu.query_path()}, {cores} cores, load average {os.getloadavg()[0]:.1f} "
          f"(a shared machine); libigl {version('libigl')}, open3d {o3d.__version__}")
    meshes = {name: read_obj(REPO / "tests" / "data" / f"{name}.obj") for name in ("spot", "fandisk", "teapot")}
    meshes["torus"] = torus(args.torus)
    meshes["32 open"] = open_parts(32, 64)
    meshes["512 open"] = open_parts(512, 64)
    print(f"{'mesh':<9} {'tris':>8} {'edges':>6} {'queries':<5} {'antipodal':>10} {'open3d':>10} {'libigl':>10} "
          f"{'compute':>10} {'/open3d':>7} {'/compute':>8} | {'err ours':>8} {'err igl':>8} {'err comp':>8} | "
          f"{'right %':>7} {'o3d %':>7} {'igl %':>7} {'comp %':>7} | boundary share")
    for name, (vertices, indices) in meshes.items():
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(vertices), to_device(indices))
        libigl = Libigl(igl, vertices, indices, 1)
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(vertices), o3d.core.Tensor(indices))
        edges = len(boundary_of(vertices, indices)[1])
        closed_engine = None  # a closed mesh has no boundary term
        if edges > 0:
            with quiet_stdout():
                closed_engine = vortan_module.VortanEngine(*(to_device(array) for array in closed(vertices, indices)))
        for label, queries in query_sets(vertices, indices, args.queries).items():
            device_queries = to_device(queries)
            q64 = queries.astype(np.float64)
            q_o3d = o3d.core.Tensor(queries)
            calls = [lambda: timed(lambda: to_numpy(engine.antipodal(device_queries)))[1],
                     lambda: timed(lambda: scene.compute_occupancy(q_o3d))[1],
                     lambda: libigl.time_queries(q64),
                     lambda: timed(lambda: to_numpy(engine.compute(device_queries)))[1]]
            if closed_engine is not None:
                to_numpy(closed_engine.antipodal(device_queries))  # finds its (empty) boundary
                calls.append(lambda: timed(lambda: to_numpy(closed_engine.antipodal(device_queries)))[1])
            ours = to_numpy(engine.antipodal(device_queries))  # warm: finds the boundary
            occupancy = scene.compute_occupancy(q_o3d).numpy()
            approximate = to_numpy(engine.compute(device_queries))
            subset = slice(0, args.reference)
            exact = reference(vertices[indices], queries[subset])
            theirs = libigl.winding_numbers(q64[subset])
            seconds = interleaved(args.repeats, *calls)
            ours_rate, o3d_rate, igl_rate, compute_rate = (len(queries) / t for t in seconds[:4])
            share = 100.0 * max(0.0, seconds[0] - seconds[4]) / seconds[0] if closed_engine is not None else 0.0
            print(f"{name:<9} {len(indices):>8} {edges:>6} {label:<5} {ours_rate:>10.3g} {o3d_rate:>10.3g} "
                  f"{igl_rate:>10.3g} {compute_rate:>10.3g} {ours_rate / o3d_rate:>7.2f} "
                  f"{ours_rate / compute_rate:>8.2f} | {np.abs(ours[subset] - exact).max():>8.1e} "
                  f"{np.abs(theirs - exact).max():>8.1e} {np.abs(approximate[subset] - exact).max():>8.1e} | "
                  f"{labels_right(ours[subset], exact):>7.2f} {labels_right(occupancy[subset], exact):>7.2f} "
                  f"{labels_right(theirs, exact):>7.2f} {labels_right(approximate[subset], exact):>7.2f} | "
                  f"{share:.0f} %")


if __name__ == "__main__":
    main()
