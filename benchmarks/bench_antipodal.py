"""`antipodal` (exact winding numbers by ray crossings plus boundary strips) beside Open3D's occupancy (ray parity),
libigl's fast winding number and our `compute`, on the same queries and cores.

    python benchmarks/bench_antipodal.py [--queries 100000] [--reference 2000]

Open3D and libigl are black boxes from PyPI, installed on first use into the benchmark's own venv
(build/bench-venv), whose site-packages are appended to this process's path. Prints, per mesh (spot, fandisk,
teapot, a 10^6-triangle torus, and open meshes: 32 open parts of about 2 k triangles and 512 of about 32 k) and
query set (uniform in the box 10% larger than the mesh's, and within 1% of the mesh size of the surface):
queries/s of each with tree builds taken out, and against float64 sums on a subset the largest error (not for
Open3D, whose answer is a label) and the share of inside/outside labels (w > 1/2) each gets right. Then, per
mesh, the boundary edges and the share of antipodal's time spent in the boundary term: the mesh's edge count
times the time of one strip term, measured on engines whose rays meet nothing (2000 tiny triangles far from the
queries, less one such triangle for the call's own time, timed in the same rounds), over the time of the call;
the rest is the ray walk and the call's own time. Last, the engine's first call's set-up (finding the boundary
edges and making the host's grid): its first call's time less its best call's, on the box queries.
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


def boundary_edge_count(vertices: np.ndarray, indices: np.ndarray) -> int:
    """Boundary edges as the engine finds them: corners welded by their exact positions."""
    _, welded = np.unique(vertices, axis=0, return_inverse=True)
    indices = welded.reshape(-1)[indices]
    directed = np.concatenate([indices[:, [0, 1]], indices[:, [1, 2]], indices[:, [2, 0]]]).astype(np.int64)
    directed = directed[directed[:, 0] != directed[:, 1]]
    keys = np.minimum(directed[:, 0], directed[:, 1]) << 32 | np.maximum(directed[:, 0], directed[:, 1])
    sign = np.where(directed[:, 0] < directed[:, 1], 1, -1)
    unique, inverse = np.unique(keys, return_inverse=True)
    return int(np.count_nonzero(np.bincount(inverse, weights=sign, minlength=len(unique))))


def strip_engine(queries: np.ndarray, count: int):
    """An engine of `count` tiny triangles (3 boundary edges each) far behind the queries (the rays point up, to
    +z), which no ray meets: its call's time is that of its strips and the call's own."""
    rng = np.random.default_rng(1)
    far = (queries.min(axis=0) - 100.0 * (queries.max(axis=0) - queries.min(axis=0)) - 1.0).astype(np.float64)
    corners = far + rng.uniform(0.0, 1.0, (count, 1, 3)) + rng.uniform(0.0, 1e-3, (count, 3, 3))
    with quiet_stdout():
        engine = vortan_module.VortanEngine(to_device(corners.astype(np.float32)))
    return engine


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
          f"{'right %':>7} {'o3d %':>7} {'igl %':>7} {'comp %':>7} | boundary share | set-up s")
    for name, (vertices, indices) in meshes.items():
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(vertices), to_device(indices))
        libigl = Libigl(igl, vertices, indices, 1)
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(vertices), o3d.core.Tensor(indices))
        edges = boundary_edge_count(vertices, indices)
        for label, queries in query_sets(vertices, indices, args.queries).items():
            device_queries = to_device(queries)
            q64 = queries.astype(np.float64)
            q_o3d = o3d.core.Tensor(queries)
            strips, one = strip_engine(queries, 2000), strip_engine(queries, 1)
            for engine_of_strips in (strips, one):
                to_numpy(engine_of_strips.antipodal(device_queries))  # finds its boundary
            to_numpy(engine.compute(to_device(queries[:1])))  # the engine's build done before the first call
            ours, first_call = timed(lambda: to_numpy(engine.antipodal(device_queries)))  # finds the boundary
            occupancy = scene.compute_occupancy(q_o3d).numpy()
            approximate = to_numpy(engine.compute(device_queries))
            subset = slice(0, args.reference)
            exact = reference(vertices[indices], queries[subset])
            theirs = libigl.winding_numbers(q64[subset])
            seconds = interleaved(args.repeats, lambda: timed(lambda: to_numpy(engine.antipodal(device_queries)))[1],
                                  lambda: timed(lambda: scene.compute_occupancy(q_o3d))[1],
                                  lambda: libigl.time_queries(q64),
                                  lambda: timed(lambda: to_numpy(engine.compute(device_queries)))[1],
                                  lambda: timed(lambda: to_numpy(strips.antipodal(device_queries)))[1],
                                  lambda: timed(lambda: to_numpy(one.antipodal(device_queries)))[1])
            ours_rate, o3d_rate, igl_rate, compute_rate = (len(queries) / t for t in seconds[:4])
            share = 100.0 * edges * (seconds[4] - seconds[5]) / (3 * (2000 - 1)) / seconds[0]
            print(f"{name:<9} {len(indices):>8} {edges:>6} {label:<5} {ours_rate:>10.3g} {o3d_rate:>10.3g} "
                  f"{igl_rate:>10.3g} {compute_rate:>10.3g} {ours_rate / o3d_rate:>7.2f} "
                  f"{ours_rate / compute_rate:>8.2f} | {np.abs(ours[subset] - exact).max():>8.1e} "
                  f"{np.abs(theirs - exact).max():>8.1e} {np.abs(approximate[subset] - exact).max():>8.1e} | "
                  f"{labels_right(ours[subset], exact):>7.2f} {labels_right(occupancy[subset], exact):>7.2f} "
                  f"{labels_right(theirs, exact):>7.2f} {labels_right(approximate[subset], exact):>7.2f} | "
                  f"{share:>3.0f} %" + (f" | {first_call - seconds[0]:.3f}" if label == "box" else ""))


if __name__ == "__main__":
    main()
