"""Orientation quality and cost of VortanEngine.solve_normals on clouds sampled from the test meshes.

    .venv/bin/python benchmarks/bench_solve_normals.py quality     # choices at 10^3 points, clean and noisy
    .venv/bin/python benchmarks/bench_solve_normals.py scaling     # 10^3, 10^4, 10^5 points on spot

quality: for each mesh, noise level and setting (the defaults; plain least squares without the orientation stage;
the fit's damping; epsilon as a multiple of sqrt(a), a the mean area per point; the weight of the extra points), the
share of solved normals that agree in sign with the mesh's, the same share over the points where the mesh's own
field crosses 1/2 (teapot is an intersecting soup: a few percent of its surface lies inside its other parts, where
no orientation makes w = 1/2), and the share of random box queries whose inside/outside (w > 1/2) agrees with the
mesh's own. scaling: iterations, time on the CPU device, peak device memory (vortan_cpu.memory_peak), the time
per iteration and a modelled RTX 4090 time.

The modelled time is a model, not a measurement: each iteration is one value walk and one transpose walk at the
N + K constrained points plus a fixed cost; each stage adds one value walk for its start, the final scale two.
Assumed: a value walk query costs what benchmarks/gpu_model_figures.md models for 10^5 points at the default beta
(4.7 ns per query on an RTX 4090, issue-bound; an upper bound for smaller clouds, whose walks are shorter), the
transpose walk twice that (it takes the same walk decisions and writes an adjoint per accepted record), and
200 us per iteration for some twenty launches (walks, refit, upward pass, vector updates) and the four host round
trips of the conjugate gradients' scalars.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from obj_mesh import read_obj  # noqa: E402
from orient_point_cloud import box_queries, enclosing_sphere, sample_surface  # noqa: E402

import vortan_cpu as vc  # noqa: E402
import vortan_module as vm  # noqa: E402

MESHES = ("spot", "fandisk", "teapot")
EXTRA = 300
VALUE_WALK_SECONDS = 4.7e-9
TRANSPOSE_FACTOR = 2.0
ITERATION_OVERHEAD_SECONDS = 200e-6


def modelled_gpu_seconds(count, iterations):
    rows = count + EXTRA
    value_walks = iterations * (1.0 + TRANSPOSE_FACTOR) + 4
    return value_walks * rows * VALUE_WALK_SECONDS + iterations * ITERATION_OVERHEAD_SECONDS


def spacing(points):
    side = float((points.max(axis=0) - points.min(axis=0)).max())
    return (3.0 * side * side / len(points)) ** 0.5


def solve(points, extra, **keywords):
    vc.reset_memory_peak(0)
    before = vc.memory_in_use(0)
    start = time.perf_counter()
    engine = vm.VortanEngine.solve_normals(vc.to_device(points), vc.to_device(extra),
                                           vc.to_device(np.zeros(len(extra), np.float32)), **keywords)
    seconds = time.perf_counter() - start
    return engine, seconds, vc.memory_peak(0) - before


def judge(engine, truth, mesh, queries):
    normals = vc.to_numpy(engine.scaled_normals).astype(np.float64)
    agree = np.sum(normals * truth, axis=1) > 0.0
    solved = vc.to_numpy(engine.compute(vc.to_device(queries), epsilon=engine.solve_info["epsilon"])) > 0.5
    return agree, np.mean(solved == mesh)


def crossing_points(mesh, vertices, points, truth):
    """Whether the mesh's own field crosses 1/2 across each (clean) point along its normal: False where the surface
    lies inside another part of the mesh or where the mesh's field does not tell inside from outside."""
    step = 1e-3 * np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))
    outside = vc.to_numpy(mesh.brute_force(vc.to_device((points + step * truth).astype(np.float32))))
    inside = vc.to_numpy(mesh.brute_force(vc.to_device((points - step * truth).astype(np.float32))))
    return (outside < 0.5) & (inside > 0.5)


def quality(args):
    root_a = "epsilon_sqrt_a"
    settings = [
        ("default", {}),
        ("plain LS", {"orientation_damping": 0.0, "damping": 1e-4}),
        ("fit damping 100", {"damping": 100.0}),
        ("fit damping 1", {"damping": 1.0}),
        ("fit damping 0.3", {"damping": 0.3}),
        ("fit damping 0.1", {"damping": 0.1}),
        ("epsilon 0.5 sqrt(a)", {root_a: 0.5}),
        ("epsilon 0.25 sqrt(a)", {root_a: 0.25}),
        ("alpha_extra 1", {"alpha_extra": 1.0}),
    ]
    print(f"{'mesh':8} {'noise':>6} {'setting':21} {'iter':>5} {'seconds':>8} {'normals':>8} {'crossing':>8} "
          f"{'inside':>8}")
    for name in MESHES:
        vertices, triangles = read_obj(ROOT / "tests" / "data" / f"{name}.obj")
        rng = np.random.default_rng(1)
        queries = box_queries(vertices, 20000, rng)
        mesh = vm.VortanEngine(vc.to_device(vertices), vc.to_device(triangles))
        mesh_inside = vc.to_numpy(mesh.compute(vc.to_device(queries))) > 0.5
        extra = enclosing_sphere(vertices, EXTRA)
        clean, truth = sample_surface(vertices, triangles, args.points, np.random.default_rng(2))
        crossing = crossing_points(mesh, vertices, clean, truth)
        for noise in (0.0, 0.005):
            # The same draws as the clean cloud, then displaced.
            points, _ = sample_surface(vertices, triangles, args.points, np.random.default_rng(2), noise)
            for label, setting in settings:
                keywords = dict(setting)
                factor = keywords.pop(root_a, None)
                if factor is not None:
                    keywords["epsilon"] = factor * spacing(points)
                engine, seconds, _ = solve(points, extra, **keywords)
                agree, inside = judge(engine, truth, mesh_inside, queries)
                print(f"{name:8} {noise:6.3f} {label:21} {engine.solve_info['iterations']:5d} {seconds:8.1f} "
                      f"{np.mean(agree):8.2%} {np.mean(agree[crossing]):8.2%} {inside:8.2%}", flush=True)


def scaling(args):
    vertices, triangles = read_obj(ROOT / "tests" / "data" / "spot.obj")
    extra = enclosing_sphere(vertices, EXTRA)
    rng = np.random.default_rng(3)
    queries = box_queries(vertices, 20000, rng)
    mesh = vm.VortanEngine(vc.to_device(vertices), vc.to_device(triangles))
    mesh_inside = vc.to_numpy(mesh.compute(vc.to_device(queries))) > 0.5
    print(f"{'points':>7} {'iter':>5} {'seconds':>8} {'s/iter':>7} {'peak MB':>8} {'B/point':>8} {'GPU ms':>7} "
          f"{'normals':>8} {'inside':>8}")
    for count, cap in zip(args.counts, args.caps):
        points, truth = sample_surface(vertices, triangles, count, rng)
        engine, seconds, peak = solve(points, extra, max_iterations=cap)
        iterations = engine.solve_info["iterations"]
        agree, inside = judge(engine, truth, mesh_inside, queries)
        print(f"{count:7d} {iterations:5d} {seconds:8.1f} {seconds / max(iterations, 1):7.2f} {peak / 2**20:8.1f} "
              f"{peak / count:8.0f} {1e3 * modelled_gpu_seconds(count, iterations):7.1f} {np.mean(agree):8.2%} "
              f"{inside:8.2%}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=("quality", "scaling"))
    parser.add_argument("--points", type=int, default=1000, help="points per cloud in quality mode")
    parser.add_argument("--counts", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--caps", type=int, nargs="+", default=[200, 200, 200],
                        help="iteration cap per count in scaling mode")
    args = parser.parse_args()
    quality(args) if args.mode == "quality" else scaling(args)


if __name__ == "__main__":
    main()
