"""Gradients of the winding numbers: accuracy of the hierarchical and exact vector-Jacobian products, their time
beside compute's, and peak device memory. Figures, not tests (CPU device):

    .venv/bin/python benchmarks/bench_gradients.py [--queries 400] [--timing-queries 2000] [--repeats 5] [--threads 0]
    .venv/bin/python benchmarks/bench_gradients.py solver [--counts 10000 100000] [--repeats 3] [--clock cpu]

Accuracy: spot and fandisk with a patch cut away (on a closed surface the query and vertex gradients vanish) and
the open teapot, each as soup, mesh and point cloud (triangle centroids with their area vectors), at box queries;
||approx - exact|| / ||exact|| after compute at the default beta (exact = the engine's exact gradient), and of
the exact gradient against float64. Timing: compute's and each product's time on the same queries and their ratio,
at 10^4 and 10^5 points on a sphere, on spot and on a torus of 10^5 triangles.

solver: the products solve_normals calls, at its queries: a cloud sampled from spot with the mesh's normals times
the mean area per point, queried at its own points and 300 extra points on a sphere around it, epsilon as the
solver's default (0.35 of the point spacing); the time of compute, grad_scaled_normals (the solver's transpose)
and grad_points there, and each product's over compute's. --clock cpu times by the process's CPU time instead of the
wall clock: steadier on a machine shared with other work, meant for --threads 1.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import vortan_cpu as vc
import vortan_module as vm

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from obj_mesh import read_obj  # noqa: E402
from orient_point_cloud import enclosing_sphere, sample_surface  # noqa: E402
from reference_gradients import point_gradients, relative_error, triangle_gradients  # noqa: E402

sys.path.insert(0, str(ROOT / "benchmarks"))
from bench_host_vs_libigl import torus  # noqa: E402


def cut_patch(vertices, indices, fraction):
    centres = vertices[indices].mean(axis=1)
    size = np.ptp(vertices, axis=0).max()
    return indices[np.linalg.norm(centres - centres[0], axis=1) > fraction * size]


def products(engine, weights, **keywords):
    g = vc.to_device(weights)
    return [vc.to_numpy(member(g, **keywords)) for member in
            (engine.grad_queries, engine.grad_points, engine.grad_scaled_normals)]


def accuracy(queries_count):
    print("accuracy: ||approx - exact|| / ||exact|| of dL/dq, dL/dx, dL/dn after compute (default beta);"
          " exact against float64")
    rng = np.random.default_rng(0)
    for name, cut in (("spot", 0.2), ("fandisk", 0.2), ("teapot", 0.0)):
        vertices, indices = read_obj(ROOT / "tests" / "data" / f"{name}.obj")
        if cut:
            indices = cut_patch(vertices, indices, cut)
        triangles = vertices[indices]
        size = np.ptp(vertices, axis=0).max()
        queries = rng.uniform(vertices.min(0) - 0.1 * size, vertices.max(0) + 0.1 * size,
                              (queries_count, 3)).astype(np.float32)
        weights = np.ones(queries_count, np.float32)
        ref_q, ref_x = triangle_gradients(triangles, queries, weights)
        ref_v = np.zeros((len(vertices), 3))
        np.add.at(ref_v, indices.astype(np.int64).ravel(), ref_x.reshape(-1, 3))
        points = triangles.mean(axis=1).astype(np.float32)
        normals = (0.5 * np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])).astype(
            np.float32)
        epsilon = 0.004 * size
        cloud_ref = point_gradients(points, normals, queries, weights, epsilon)
        kinds = (
            ("soup", vm.VortanEngine(vc.to_device(np.ascontiguousarray(triangles))), (ref_q, ref_x, None), {}),
            ("mesh", vm.VortanEngine(vc.to_device(vertices), vc.to_device(indices)), (ref_q, ref_v, None), {}),
            ("cloud", vm.VortanEngine(vc.to_device(points), vc.to_device(normals)), cloud_ref, {"epsilon": epsilon}),
        )
        for kind, engine, reference, options in kinds:
            exact = products(engine, weights, queries=vc.to_device(queries), exact=True, **options)
            approx = products(engine, weights, queries=vc.to_device(queries), **options)
            cells = []
            for label, a, e, r in zip(("dq", "dx", "dn"), approx, exact, reference):
                if r is None:
                    continue
                cells.append(f"{label} {relative_error(a, e):.1e} (exact {relative_error(e, r):.1e})")
            print(f"  {name:8} {kind:5} N={len(indices):6d}  " + "  ".join(cells))


def sphere_cloud(count, seed=1):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(count, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    normals = points * (4.0 * np.pi / count)
    return points.astype(np.float32), normals.astype(np.float32)


CLOCK = {"wall": time.perf_counter, "cpu": time.process_time}
clock = CLOCK["wall"]


def best_time(call, repeats):
    """The shortest of `repeats` timed calls after one untimed call (the host path makes its child records on first
    use): on a shared machine, what others run only ever adds time."""
    call()
    times = []
    for _ in range(repeats):
        start = clock()
        call()
        times.append(clock() - start)
    return min(times)


def timing_engines():
    """(label, engine) pairs: point clouds on a sphere, 10^4 and 10^5 points, and triangle meshes (spot, and a torus
    of 10^5 triangles), all within the box [-1.2, 1.2]^3 of the queries."""
    for count in (10_000, 100_000):
        points, normals = sphere_cloud(count)
        yield f"points N={count:7d}", vm.VortanEngine(vc.to_device(points), vc.to_device(normals))
    vertices, indices = read_obj(ROOT / "tests" / "data" / "spot.obj")
    vertices = (vertices - vertices.mean(axis=0)) / np.abs(vertices - vertices.mean(axis=0)).max()
    yield f"spot   N={len(indices):7d}", vm.VortanEngine(vc.to_device(vertices.astype(np.float32)),
                                                          vc.to_device(indices))
    vertices, indices = torus(100_000)
    yield f"torus  N={len(indices):7d}", vm.VortanEngine(vc.to_device(vertices), vc.to_device(indices))


def timing(queries_count, repeats):
    print("time of compute and of each product on the same queries, the product's over compute's (CPU device, best "
          f"of {repeats}), peak device memory")
    rng = np.random.default_rng(2)
    for label, engine in timing_engines():
        queries = vc.to_device(rng.uniform(-1.2, 1.2, (queries_count, 3)).astype(np.float32))
        weights = vc.to_device(np.ones(queries_count, np.float32))
        vc.reset_memory_peak(0)
        base = best_time(lambda: vc.to_numpy(engine.compute(queries)), repeats)
        peak_compute = vc.memory_peak(0)
        cells = []
        for name in ("grad_queries", "grad_points", "grad_scaled_normals"):
            vc.reset_memory_peak(0)
            seconds = best_time(lambda: vc.to_numpy(getattr(engine, name)(weights)), repeats)
            cells.append(f"{name} {1e3 * seconds:.1f} ms {seconds / base:.2f}x ({vc.memory_peak(0) / 2**20:.1f} MiB)")
        print(f"  {label} Q={queries_count}: compute {1e3 * base:.1f} ms ({peak_compute / 2**20:.1f} MiB)  " +
              "  ".join(cells))


def solver_products(counts, repeats):
    print(f"{clock.__name__} of compute and of the products at the solver's queries (spot cloud + 300 extra points, "
          f"CPU device, best of {repeats}), each product's over compute's")
    vertices, triangles = read_obj(ROOT / "tests" / "data" / "spot.obj")
    extra = enclosing_sphere(vertices, 300)
    for count in counts:
        points, truth = sample_surface(vertices, triangles, count, np.random.default_rng(3))
        side = float(np.ptp(points, axis=0).max())
        area = 3.0 * side * side / count
        engine = vm.VortanEngine(vc.to_device(points), vc.to_device((truth * area).astype(np.float32)))
        rows = np.concatenate([points, extra]).astype(np.float32)
        queries = vc.to_device(rows)
        weights = vc.to_device(np.random.default_rng(4).uniform(-1.0, 1.0, len(rows)).astype(np.float32))
        epsilon = 0.35 * area**0.5
        base = best_time(lambda: vc.to_numpy(engine.compute(queries, epsilon=epsilon)), repeats)
        cells = []
        for name in ("grad_scaled_normals", "grad_points"):
            seconds = best_time(
                lambda: vc.to_numpy(getattr(engine, name)(weights, queries=queries, epsilon=epsilon)), repeats)
            cells.append(f"{name} {seconds:.3f} s {seconds / base:.2f}x")
        print(f"  N={count:7d} + 300: compute {base:.3f} s  " + "  ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", nargs="?", choices=("all", "solver"), default="all",
                        help="all: accuracy and timing; solver: the solver's products on spot clouds")
    parser.add_argument("--counts", type=int, nargs="+", default=[10000, 100000], help="points in solver mode")
    parser.add_argument("--queries", type=int, default=400)
    parser.add_argument("--timing-queries", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of each call; the fastest counts")
    parser.add_argument("--threads", type=int, default=0, help="threads of the native host path; 0: one per core")
    parser.add_argument("--clock", choices=tuple(CLOCK), default="wall", help="wall or the process's CPU time")
    args = parser.parse_args()
    global clock
    clock = CLOCK[args.clock]
    vc.set_host_threads(args.threads)
    if args.mode == "solver":
        solver_products(args.counts, args.repeats)
        return
    accuracy(args.queries)
    timing(args.timing_queries, args.repeats)


if __name__ == "__main__":
    main()
