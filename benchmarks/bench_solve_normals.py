"""Orientation quality and cost of VortanEngine.solve_normals on clouds sampled from the test meshes.

    .venv/bin/python benchmarks/bench_solve_normals.py quality     # choices at 10^3 points, clean and noisy
    .venv/bin/python benchmarks/bench_solve_normals.py quality --points 10000 --settings default
    .venv/bin/python benchmarks/bench_solve_normals.py quality --set orientation_damping=1 damping=0.5
    .venv/bin/python benchmarks/bench_solve_normals.py scaling     # 10^3, 10^4, 10^5 points on spot
    .venv/bin/python benchmarks/bench_solve_normals.py walks       # the solver's two walks, counted and modelled

quality: for each mesh, noise level and setting (the defaults; plain least squares without the orientation stage;
the fit's damping; epsilon as a multiple of sqrt(a), a the mean area per point; the weight of the extra points; the
orientation stage's damping; a tighter tolerance; the mesh's own levels as pc_wn (1/2, or 3/2 inside another
part); or only those named, and one spelt out by --set), the
share of solved normals that agree in sign with the mesh's, the same share over the points where the mesh's own
field crosses 1/2 (teapot is an intersecting soup: a few percent of its surface lies inside its other parts, where
no orientation makes w = 1/2), and the share of random box queries whose inside/outside (w > 1/2) agrees with the
mesh's own. scaling: iterations, time on the CPU device, peak device memory (vortan_cpu.memory_peak), the time
per iteration and a modelled RTX 4090 time. walks: per query of the solver's value walk (`compute`) and transpose
walk (`grad_scaled_normals`) at the N + K constrained points, the warp steps, bytes and warp instructions and the
modelled RTX 4090 time.

The modelled times are a model, not a measurement (benchmarks/gpu_model.py states its assumptions). The walks'
work is counted once per cloud by a counting build's kernels (gpu_model.solver_walks, which configures and builds
build/count), each step priced by the instructions of its kernel's machine code (nvcc, sass_costs.py). The walks
are called as src/cpp/vortan_cuda/backend_solver.cu calls them: each of its two stages starts with one value walk
and one transpose walk, each iteration takes one of each, and the final scale one value walk. Added: 200 us per
iteration for some twenty launches (refit, upward pass, query sorts, vector updates) and the four host round trips
of the conjugate gradients' scalars, an assumption.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "benchmarks"))
import gpu_model  # noqa: E402
from obj_mesh import read_obj  # noqa: E402
from orient_point_cloud import box_queries, enclosing_sphere, sample_surface  # noqa: E402

import vortan_cpu as vc  # noqa: E402
import vortan_module as vm  # noqa: E402

MESHES = ("spot", "fandisk", "teapot")
EXTRA = 300
STAGES = 2  # with the default orientation_damping > 0
ITERATION_OVERHEAD_SECONDS = 200e-6
MODEL_NOTE = ("a MODEL, not a measurement: RTX 4090 time from the walks' counted work and their machine code "
              "(benchmarks/gpu_model.py)")


def modelled_gpu_seconds(walks, rows, iterations):
    """The solve's modelled time from the modelled seconds per query of its two walks (gpu_model.solver_walks)."""
    value_walks = iterations + STAGES + 1
    transpose_walks = iterations + STAGES
    per_query = value_walks * walks["value"]["model"].seconds + transpose_walks * walks["transpose"]["model"].seconds
    return rows * per_query + iterations * ITERATION_OVERHEAD_SECONDS


def count_walks(points, truth, extra):
    """The solver's walks on this cloud, counted and modelled; scaled normals of the mean area per point."""
    area = spacing(points) ** 2
    return gpu_model.solver_walks(points, truth * area, extra)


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


def mesh_levels(mesh, points):
    """The level 1/2 + k that the mesh's own field takes at each (clean) point: 1/2 on a surface that no other part
    encloses, 3/2 inside one other part. Passed as pc_wn, it asks for the mesh's own field instead of 1/2
    everywhere, which no orientation reaches where parts intersect."""
    inside_parts = np.round(vc.to_numpy(mesh.brute_force(vc.to_device(points))) - 0.5)
    return (0.5 + inside_parts).astype(np.float32)


def crossing_points(mesh, vertices, points, truth):
    """Whether the mesh's own field crosses 1/2 across each (clean) point along its normal: False where the surface
    lies inside another part of the mesh or where the mesh's field does not tell inside from outside."""
    step = 1e-3 * np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))
    outside = vc.to_numpy(mesh.brute_force(vc.to_device((points + step * truth).astype(np.float32))))
    inside = vc.to_numpy(mesh.brute_force(vc.to_device((points - step * truth).astype(np.float32))))
    return (outside < 0.5) & (inside > 0.5)


ROOT_A = "epsilon_sqrt_a"  # a setting's epsilon as a multiple of sqrt(a)
LEVELS = "mesh_levels"  # a setting that passes the mesh's own levels as pc_wn
QUALITY_SETTINGS = [
    ("default", {}),
    ("plain LS", {"orientation_damping": 0.0, "damping": 1e-4}),
    ("fit damping 100", {"damping": 100.0}),
    ("fit damping 1", {"damping": 1.0}),
    ("fit damping 0.3", {"damping": 0.3}),
    ("fit damping 0.1", {"damping": 0.1}),
    ("epsilon 0.5 sqrt(a)", {ROOT_A: 0.5}),
    ("epsilon 0.25 sqrt(a)", {ROOT_A: 0.25}),
    ("alpha_extra 1", {"alpha_extra": 1.0}),
    ("orientation damping 0.03", {"orientation_damping": 0.03}),
    ("orientation damping 0.3", {"orientation_damping": 0.3}),
    ("tolerance 1e-4", {"tolerance": 1e-4}),
    ("targets: the mesh's levels", {LEVELS: 1}),
]


def chosen_settings(args):
    """The settings named by --settings (all by default), then the one spelt out by --set."""
    settings = QUALITY_SETTINGS
    if args.settings:
        known = {label for label, _ in settings}
        if not set(args.settings) <= known:
            sys.exit(f"unknown settings {sorted(set(args.settings) - known)}; known: {sorted(known)}")
        settings = [(label, setting) for label, setting in settings if label in args.settings]
    elif args.set:
        settings = []
    if args.set:
        pairs = (item.split("=", 1) for item in args.set)
        settings = settings + [(",".join(args.set), {key: int(value) if value.isdigit() else float(value)
                                                     for key, value in pairs})]
    return settings


def quality(args):
    settings = chosen_settings(args)
    print(f"{'mesh':8} {'noise':>6} {'setting':24} {'iter':>5} {'seconds':>8} {'normals':>8} {'crossing':>8} "
          f"{'inside':>8}")
    for name in args.meshes:
        vertices, triangles = read_obj(ROOT / "tests" / "data" / f"{name}.obj")
        rng = np.random.default_rng(1)
        queries = box_queries(vertices, 20000, rng)
        mesh = vm.VortanEngine(vc.to_device(vertices), vc.to_device(triangles))
        mesh_inside = vc.to_numpy(mesh.compute(vc.to_device(queries))) > 0.5
        extra = enclosing_sphere(vertices, EXTRA)
        clean, truth = sample_surface(vertices, triangles, args.points, np.random.default_rng(2))
        crossing = crossing_points(mesh, vertices, clean, truth)
        levels = mesh_levels(mesh, clean) if any(LEVELS in setting for _, setting in settings) else None
        for noise in (0.0, 0.005):
            # The same draws as the clean cloud, then displaced.
            points, _ = sample_surface(vertices, triangles, args.points, np.random.default_rng(2), noise)
            for label, setting in settings:
                keywords = dict(setting)
                factor = keywords.pop(ROOT_A, None)
                if factor is not None:
                    keywords["epsilon"] = factor * spacing(points)
                if keywords.pop(LEVELS, None):
                    keywords["pc_wn"] = vc.to_device(levels)
                engine, seconds, _ = solve(points, extra, **keywords)
                agree, inside = judge(engine, truth, mesh_inside, queries)
                print(f"{name:8} {noise:6.3f} {label:24} {engine.solve_info['iterations']:5d} {seconds:8.1f} "
                      f"{np.mean(agree):8.2%} {np.mean(agree[crossing]):8.2%} {inside:8.2%}", flush=True)


def spot_scene():
    """Spot, its extra points, random box queries and the generator that then draws the clouds of scaling and walks
    (the same clouds in both)."""
    vertices, triangles = read_obj(ROOT / "tests" / "data" / "spot.obj")
    rng = np.random.default_rng(3)
    queries = box_queries(vertices, 20000, rng)
    return vertices, triangles, enclosing_sphere(vertices, EXTRA), queries, rng


def scaling(args):
    vertices, triangles, extra, queries, rng = spot_scene()
    mesh = vm.VortanEngine(vc.to_device(vertices), vc.to_device(triangles))
    mesh_inside = vc.to_numpy(mesh.compute(vc.to_device(queries))) > 0.5
    print(f"GPU ms: {MODEL_NOTE}")
    print(f"{'points':>7} {'iter':>5} {'seconds':>8} {'s/iter':>7} {'peak MB':>8} {'B/point':>8} {'GPU ms':>7} "
          f"{'normals':>8} {'inside':>8}")
    for count, cap in zip(args.counts, args.caps):
        points, truth = sample_surface(vertices, triangles, count, rng)
        engine, seconds, peak = solve(points, extra, max_iterations=cap)
        iterations = engine.solve_info["iterations"]
        agree, inside = judge(engine, truth, mesh_inside, queries)
        modelled = modelled_gpu_seconds(count_walks(points, truth, extra), count + EXTRA, iterations)
        print(f"{count:7d} {iterations:5d} {seconds:8.1f} {seconds / max(iterations, 1):7.2f} {peak / 2**20:8.1f} "
              f"{peak / count:8.0f} {1e3 * modelled:7.1f} {np.mean(agree):8.2%} {inside:8.2%}", flush=True)


def walks(args):
    vertices, triangles, extra, _, rng = spot_scene()
    columns = [("visits", "node_visits"), ("slots", "child_slots"), ("leaves", "leaf_slots"),
               ("approx", "approximations"), ("exact", "exact_iterations"), ("scatter", "leaf_scatters"),
               ("atomics", "adjoint_atomics")]
    print(f"ns/query: {MODEL_NOTE}")
    print("per query of the N + K constrained points: warp steps (a warp-wide step over the warp's 32 queries), "
          "bytes, warp instructions (sm_89), modelled ns per query (m: memory-bound)")
    print(f"{'points':>7} {'walk':<9}" + "".join(f"{label:>8}" for label, _ in columns)
          + f"{'bytes':>8}{'instr':>8}{'ns/query':>9}")
    for count in args.counts:
        points, truth = sample_surface(vertices, triangles, count, rng)
        for kind, walk in count_walks(points, truth, extra).items():
            model = walk["model"]
            print(f"{count:7d} {kind:<9}" + "".join(f"{walk['warp'][event]:8.1f}" for _, event in columns)
                  + f"{model.bytes:8.0f}{model.instructions:8.0f}{1e9 * model.seconds:8.2f}"
                  + ("m" if model.binding == "memory" else " "), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=("quality", "scaling", "walks"))
    parser.add_argument("--points", type=int, default=1000, help="points per cloud in quality mode")
    parser.add_argument("--settings", nargs="+", help="quality mode: only the settings of these labels")
    parser.add_argument("--set", nargs="+", metavar="KEYWORD=VALUE",
                        help="quality mode: one more setting of these solve_normals keywords (or epsilon_sqrt_a)")
    parser.add_argument("--meshes", nargs="+", choices=MESHES, default=list(MESHES), help="quality mode's meshes")
    parser.add_argument("--counts", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--caps", type=int, nargs="+", default=[200, 200, 200],
                        help="iteration cap per count in scaling mode")
    args = parser.parse_args()
    {"quality": quality, "scaling": scaling, "walks": walks}[args.mode](args)


if __name__ == "__main__":
    main()
