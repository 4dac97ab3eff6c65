"""The CPU device's signed_distance beside libigl's signed_distance (fast-winding-number sign) and Open3D's
RaycastingScene.compute_signed_distance on the same queries and cores, and nearest_neighbours against a float64
brute force.

    python benchmarks/bench_distances.py [--queries 100000] [--torus 1000000] [--repeats 2]

libigl and Open3D are black boxes from PyPI, installed on first use into the benchmark's own venv
(build/bench-venv, as benchmarks/bench_host_vs_libigl.py does), not into the project's dependencies. Per mesh
(spot, fandisk, teapot, a 10^6-triangle torus) and query set (uniform in the box 10% larger than the mesh's, and
within 1% of the mesh size of the surface): queries/s of ours (its build taken out; the build's seconds apart),
of libigl (one call, which builds its trees: its API has no cached form) and of Open3D (its scene built and warmed
by a first call), the ratios against libigl, and the largest difference of each |distance| from libigl's float64
distances, and the share of queries whose sign differs from libigl's; on a subset, each one's largest difference
from a float64 NumPy brute force. Then nearest_neighbours on a point cloud
(the torus's vertices, 2.5·10^5 points) at k = 1, 8, 32: queries/s, and against a float64 NumPy brute force on a
subset, the share of rows whose indices match and the largest distance error. Each timing is the best of
--repeats. On a shared machine rates move with what else runs: compare ratios of one run only.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from importlib.metadata import version
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy starts its threads

import numpy as np  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))
sys.path.insert(0, str(REPO / "benchmarks"))
sys.path.insert(0, str(REPO / "tests" / "python"))
from bench_host_vs_libigl import add_bench_packages, best_of, query_sets, torus  # noqa: E402
from device_arrays import to_device, to_numpy  # noqa: E402
from obj_mesh import read_obj  # noqa: E402
from reference_distances import reference_distances  # noqa: E402

import vortan_cpu  # noqa: E402
import vortan_module  # noqa: E402


def import_peers():
    """igl and open3d from the benchmark's own venv."""
    add_bench_packages({"libigl": "igl", "open3d": "open3d"})
    import igl
    import open3d

    return igl, open3d


def libigl_signed_distance(igl, v64, f64, q64):
    s = igl.signed_distance(q64, v64, f64, sign_type=igl.SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER)[0]
    return np.asarray(s).reshape(-1)


def open3d_scene(open3d, vertices, indices):
    scene = open3d.t.geometry.RaycastingScene()
    scene.add_triangles(open3d.core.Tensor(vertices.astype(np.float32)), open3d.core.Tensor(indices.astype(np.uint32)))
    scene.compute_distance(open3d.core.Tensor(np.zeros((1, 3), np.float32)))  # builds the scene's tree
    return scene


def signed_distance_rows(igl, open3d, meshes, count, reference, repeats):
    print(f"{'mesh':<8} {'tris':>8} {'set':<4} {'vortan q/s':>11} {'libigl q/s':>11} {'ratio':>6} {'open3d q/s':>11} "
          f"{'ratio':>6} | {'vortan err':>10} {'sign diff':>9} {'open3d err':>10} {'sign diff':>9} | "
          f"{'f64: vortan':>11} {'libigl':>8} {'open3d':>8} | {'vortan build s':>14}")
    for name, (vertices, indices) in meshes.items():
        v64, f64 = vertices.astype(np.float64), indices.astype(np.int64)
        engine, build = best_of(repeats, lambda: vortan_module.VortanEngine(to_device(vertices), to_device(indices),
                                                                            verbose=False))
        scene = open3d_scene(open3d, vertices, indices)
        diagonal = float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))
        for set_name, queries in query_sets(vertices, indices, count).items():
            device_queries = to_device(queries)
            ours, ours_s = best_of(repeats, lambda: to_numpy(engine.signed_distance(device_queries)))
            q64 = queries.astype(np.float64)
            igl_d, igl_s = best_of(repeats, lambda: libigl_signed_distance(igl, v64, f64, q64))
            o3d_query = open3d.core.Tensor(queries)
            o3d_d, o3d_s = best_of(repeats, lambda: scene.compute_signed_distance(o3d_query).numpy())
            ours_error = np.abs(np.abs(ours) - np.abs(igl_d)).max() / diagonal
            o3d_error = np.abs(np.abs(o3d_d) - np.abs(igl_d)).max() / diagonal
            ours_sign = np.mean((ours < 0) != (igl_d < 0))
            o3d_sign = np.mean((o3d_d < 0) != (igl_d < 0))
            exact = reference_distances(vertices[indices], queries[:reference], chunk=2)
            exact_errors = [np.abs(np.abs(d[:reference]) - exact).max() / diagonal for d in (ours, igl_d, o3d_d)]
            n = len(queries)
            print(f"{name:<8} {len(indices):>8} {set_name:<4} {n / ours_s:>11.4g} {n / igl_s:>11.4g} "
                  f"{igl_s / ours_s:>6.2f} {n / o3d_s:>11.4g} {o3d_s / ours_s:>6.2f} | {ours_error:>10.2e} "
                  f"{ours_sign:>9.2e} {o3d_error:>10.2e} {o3d_sign:>9.2e} | {exact_errors[0]:>11.2e} {exact_errors[1]:>8.2e} "
                  f"{exact_errors[2]:>8.2e} | {build:>14.3f}", flush=True)
    print("err: largest | |d| - |d_libigl| | over the box diagonal; sign diff: share of queries whose sign differs from "
          "libigl's; f64: largest | |d| - d_float64 | over the diagonal on the first --reference queries")


def neighbour_rows(points, count, reference, repeats):
    rng = np.random.default_rng(1)
    low, high = points.min(axis=0), points.max(axis=0)
    queries = rng.uniform(low - 0.1 * (high - low), high + 0.1 * (high - low), (count, 3)).astype(np.float32)
    normals = np.tile(np.float32([0.0, 0.0, 1.0]), (len(points), 1))
    engine = vortan_module.VortanEngine(to_device(points), to_device(normals), verbose=False)
    device_queries = to_device(queries)
    p64 = points.astype(np.float64)
    subset = queries[:reference].astype(np.float64)
    squared = np.concatenate([np.sum((subset[s:s + 8, None, :] - p64[None]) ** 2, axis=-1)
                              for s in range(0, len(subset), 8)])
    print(f"nearest_neighbours: {len(points)} points, {count} box queries; float64 brute force on {reference}")
    print(f"{'k':>3} {'vortan q/s':>11} {'rows equal':>10} {'dist err':>9}")
    for k in (1, 8, 32):
        (distance, index), seconds = best_of(
            repeats, lambda: tuple(to_numpy(a) for a in engine.nearest_neighbours(device_queries, k)))
        order = np.argsort(squared, axis=1, kind="stable")[:, :k]
        expected = np.sqrt(np.take_along_axis(squared, order, axis=1))
        equal = np.mean((index[:reference] == order).all(axis=1))
        error = np.abs(distance[:reference] - expected).max()
        print(f"{k:>3} {count / seconds:>11.4g} {equal:>10.3f} {error:>9.2e}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=100000)
    parser.add_argument("--torus", type=int, default=1000000, help="triangles of the torus")
    parser.add_argument("--reference", type=int, default=100, help="queries and rows checked against float64")
    parser.add_argument("--repeats", type=int, default=2, help="timed runs of each call; the fastest counts")
    args = parser.parse_args()
    igl, open3d = import_peers()
    print(f"query path: {vortan_cpu.query_path()}, {os.cpu_count()} cores, wall clock; libigl {version('libigl')}, "
          f"open3d {open3d.__version__}")
    meshes = {name: read_obj(REPO / "tests" / "data" / f"{name}.obj") for name in ("spot", "fandisk", "teapot")}
    meshes["torus"] = torus(args.torus)
    signed_distance_rows(igl, open3d, meshes, args.queries, args.reference, args.repeats)
    neighbour_rows(meshes["torus"][0], args.queries, args.reference, args.repeats)


if __name__ == "__main__":
    main()
