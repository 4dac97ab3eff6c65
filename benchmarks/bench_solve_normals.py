"""Orientation quality and cost of VortanEngine.solve_normals on clouds sampled from test meshes and made ones.

    .venv/bin/python benchmarks/bench_solve_normals.py quality     # choices at 10^3 points, clean and noisy
    .venv/bin/python benchmarks/bench_solve_normals.py quality --points 30000 --settings default --open3d
    .venv/bin/python benchmarks/bench_solve_normals.py quality --seeds 2 3 4 --set noise_smoothing=0 --set damping=1
    .venv/bin/python benchmarks/bench_solve_normals.py scaling     # 10^3, 10^4, 10^5 points on spot
    .venv/bin/python benchmarks/bench_solve_normals.py walks       # the solver's two walks, counted and modelled

quality: for each mesh (the test meshes spot, fandisk, teapot; closed meshes of trimesh's creation module: a thin
ring, a capsule, two thin rings linked through each other), sample draw (seed), noise level (none; Gaussian, 0.5 %
of the box diagonal) and setting (the defaults; plain least squares without the orientation stage; the fit's
damping; epsilon as a multiple of sqrt(a), a the mean area per point; the weight of the extra points; the
orientation stage's damping; a tighter tolerance; weak normals not mended from their
neighbours; or only those named, and each spelt out by --set), the share of
solved normals that agree in sign with the mesh's, the same share over the points where the mesh's own field
crosses 1/2, and the share of random box queries whose inside/outside (w > 1/2) agrees with the mesh's own.
Teapot is an intersecting soup (a few percent of its surface lies inside its other parts, where no orientation
makes w = 1/2): it is solved with its own levels as pc_wn, 1/2 + k where its field is 1/2 + k. With --open3d,
Open3D's orientation beside ours (from PyPI, installed on first use into build/bench-venv, a black box): normals
of planes through the 15 nearest, oriented by propagation over the 15 nearest (estimate_normals,
orient_normals_consistent_tangent_plane), the sign of each connected part of the mesh chosen in its favour.
scaling: iterations, time on the CPU device, peak device memory (vortan_cpu.memory_peak), the time per iteration
and a modelled RTX 4090 time. walks: per query of the solver's value walk (`compute`) and transpose walk
(`grad_scaled_normals`) at the N + K constrained points, the warp steps, bytes and warp instructions and the
modelled RTX 4090 time.

The modelled times are a model, not a measurement (benchmarks/gpu_model.py states its assumptions). The walks'
work is counted once per cloud by a counting build's kernels (gpu_model.solver_walks, which configures and builds
build/count), each step priced by the instructions of its kernel's machine code (nvcc, sass_costs.py). The walks
are called as src/cpp/vortan_cuda/backend_solver.cu calls them: each of its two stages starts with one value walk
and one transpose walk, each iteration takes one of each, and the final scale one value walk; the orientation
stage's walks at its own points (solve_info's orientation_points, a subsample on dense clouds), each priced per
query as the whole cloud's. Added: 200 us per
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

TEST_MESHES = ("spot", "fandisk", "teapot")
# Closed meshes of trimesh's creation module: a thin ring, a capsule, two thin rings linked through each other.
MADE_MESHES = ("torus", "capsule", "linked")
MESHES = TEST_MESHES + MADE_MESHES
# Judged with their own levels as pc_wn: an intersecting soup, a few percent of whose surface lies inside its other
# parts, where no orientation makes w = 1/2.
OWN_LEVELS = ("teapot",)
OPEN3D_NEIGHBOURS = 15
EXTRA = 300
ITERATION_OVERHEAD_SECONDS = 200e-6
MODEL_NOTE = ("a MODEL, not a measurement: RTX 4090 time from the walks' counted work and their machine code "
              "(benchmarks/gpu_model.py)")


def modelled_gpu_seconds(walks, points, info):
    """The solve's modelled time from the modelled seconds per query of its two walks (gpu_model.solver_walks, at
    the cloud's N + K points): the orientation stage at its own points (a subsample on dense clouds), each walk's
    time per query taken as the whole cloud's."""
    value, transpose = walks["value"]["model"].seconds, walks["transpose"]["model"].seconds
    orientation = info["orientation_iterations"]
    fit = info["iterations"] - orientation
    # Each stage starts with one walk of each kind and takes one of each per iteration; the final scale one value
    # walk.
    seconds = (fit + 1) * (value + transpose) * (points + EXTRA) + value * (points + EXTRA)
    if info["orientation_points"] > 0:
        seconds += (orientation + 1) * (value + transpose) * (info["orientation_points"] + EXTRA)
    return seconds + info["iterations"] * ITERATION_OVERHEAD_SECONDS


def count_walks(points, truth, extra):
    """The solver's walks on this cloud, counted and modelled; scaled normals of the mean area per point."""
    area = spacing(points) ** 2
    return gpu_model.solver_walks(points, truth * area, extra)


def spacing(points):
    side = float((points.max(axis=0) - points.min(axis=0)).max())
    return (3.0 * side * side / len(points)) ** 0.5


def load_mesh(name):
    """Vertices (float32) and triangles (uint32) of a test mesh or of one made by trimesh."""
    if name in TEST_MESHES:
        return read_obj(ROOT / "tests" / "data" / f"{name}.obj")
    return made_mesh(name)


def vertex_parts(triangles):
    """The connected part each vertex belongs to: the smallest vertex index it reaches, spread along the edges."""
    a, b = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]]]).astype(np.int64).T
    labels = np.arange(int(triangles.max()) + 1)
    while True:
        spread = labels.copy()
        np.minimum.at(spread, a, labels[b])
        np.minimum.at(spread, b, labels[a])
        spread = spread[spread]
        if np.array_equal(spread, labels):
            return np.unique(labels, return_inverse=True)[1]
        labels = spread


def point_parts(vertices, triangles, points):
    """The connected part of the mesh each point lies nearest."""
    parts = vertex_parts(triangles)
    if parts.max() == 0:
        return np.zeros(len(points), np.int64)
    nearest = [np.argmin(((chunk[:, None, :] - vertices[None]) ** 2).sum(axis=2), axis=1)
               for chunk in np.array_split(points, max(1, len(points) // 1000))]
    return parts[np.concatenate(nearest)]


def made_mesh(name):
    import trimesh

    if name == "torus":
        made = trimesh.creation.torus(1.0, 0.15, major_sections=96, minor_sections=24)
    elif name == "capsule":
        made = trimesh.creation.capsule(height=2.0, radius=0.4, count=[48, 48])
    else:
        ring = trimesh.creation.torus(1.0, 0.12, major_sections=96, minor_sections=24)
        other = ring.copy()
        other.apply_transform(trimesh.transformations.rotation_matrix(np.pi / 2, [1, 0, 0]))
        other.apply_translation([1.0, 0.0, 0.0])
        made = trimesh.util.concatenate([ring, other])
    return made.vertices.astype(np.float32), made.faces.astype(np.uint32)


def import_open3d():
    """open3d from the benchmark's own venv, made and filled on first use."""
    from bench_host_vs_libigl import add_bench_packages

    add_bench_packages({"open3d": "open3d"})
    import open3d

    return open3d


def open3d_agreement(open3d, points, truth, parts):
    """Open3D's orientation: normals of planes through the 15 nearest, oriented along a tree of tangent planes over
    the 15 nearest; the share agreeing in sign with the mesh's, its global sign chosen in its favour on each
    connected part of the mesh (`parts`: each point's), as its propagation does not cross between parts."""
    cloud = open3d.geometry.PointCloud(open3d.utility.Vector3dVector(points.astype(np.float64)))
    cloud.estimate_normals(open3d.geometry.KDTreeSearchParamKNN(OPEN3D_NEIGHBOURS))
    cloud.orient_normals_consistent_tangent_plane(OPEN3D_NEIGHBOURS)
    agree = np.sum(np.asarray(cloud.normals) * truth, axis=1) > 0.0
    return sum(max(np.sum(agree[parts == part]), np.sum(~agree[parts == part])) for part in np.unique(parts)) / len(
        points)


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
    ("orientation damping 0.1", {"orientation_damping": 0.1}),
    ("tolerance 1e-4", {"tolerance": 1e-4}),
    ("no weak normals mended", {"mend_weak_normals": False}),
]


def chosen_settings(args):
    """The settings named by --settings (all by default, none when --set is given alone), then each spelt out by
    --set."""
    settings = QUALITY_SETTINGS
    if args.settings:
        known = {label for label, _ in settings}
        if not set(args.settings) <= known:
            sys.exit(f"unknown settings {sorted(set(args.settings) - known)}; known: {sorted(known)}")
        settings = [(label, setting) for label, setting in settings if label in args.settings]
    elif args.set:
        settings = []
    for spelt in args.set or []:
        pairs = (item.split("=", 1) for item in spelt)
        settings = settings + [(",".join(spelt), {key: int(value) if value.isdigit() else float(value)
                                                  for key, value in pairs})]
    return settings


def quality(args):
    settings = chosen_settings(args)
    open3d = import_open3d() if args.open3d else None
    print(f"{'mesh':8} {'points':>6} {'seed':>4} {'noise':>6} {'setting':24} {'iter':>5} {'seconds':>8} "
          f"{'normals':>8} {'crossing':>8} {'inside':>8}")
    for name in args.meshes:
        vertices, triangles = load_mesh(name)
        queries = box_queries(vertices, 20000, np.random.default_rng(1))
        mesh = vm.VortanEngine(vc.to_device(vertices), vc.to_device(triangles), verbose=False)
        mesh_inside = vc.to_numpy(mesh.compute(vc.to_device(queries))) > 0.5
        extra = enclosing_sphere(vertices, EXTRA)
        for seed in args.seeds:
            clean, truth = sample_surface(vertices, triangles, args.points, np.random.default_rng(seed))
            crossing = crossing_points(mesh, vertices, clean, truth)
            levels = vc.to_device(mesh_levels(mesh, clean)) if name in OWN_LEVELS else None
            parts = point_parts(vertices, triangles, clean) if open3d is not None else None
            for noise in (0.0, 0.005):
                # The same draws as the clean cloud, then displaced.
                points, _ = sample_surface(vertices, triangles, args.points, np.random.default_rng(seed), noise)
                row = f"{name:8} {args.points:6d} {seed:4d} {noise:6.3f}"
                for label, setting in settings:
                    keywords = dict(setting)
                    factor = keywords.pop(ROOT_A, None)
                    if factor is not None:
                        keywords["epsilon"] = factor * spacing(points)
                    if levels is not None:
                        keywords["pc_wn"] = levels
                    engine, seconds, _ = solve(points, extra, **keywords)
                    agree, inside = judge(engine, truth, mesh_inside, queries)
                    print(f"{row} {label:24} {engine.solve_info['iterations']:5d} {seconds:8.1f} "
                          f"{np.mean(agree):8.2%} {np.mean(agree[crossing]):8.2%} {inside:8.2%}", flush=True)
                if open3d is not None:
                    start = time.perf_counter()
                    agree = open3d_agreement(open3d, points, truth, parts)
                    print(f"{row} {'open3d':24} {'':5} {time.perf_counter() - start:8.1f} {agree:8.2%}", flush=True)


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
    caps = args.caps or [200] * len(args.counts)
    if len(caps) != len(args.counts):
        sys.exit("--caps takes one iteration cap per count")
    for count, cap in zip(args.counts, caps):
        points, truth = sample_surface(vertices, triangles, count, rng)
        engine, seconds, peak = solve(points, extra, max_iterations=cap)
        iterations = engine.solve_info["iterations"]
        agree, inside = judge(engine, truth, mesh_inside, queries)
        modelled = modelled_gpu_seconds(count_walks(points, truth, extra), count, engine.solve_info)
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
    parser.add_argument("--set", nargs="+", action="append", metavar="KEYWORD=VALUE",
                        help="quality mode: one more setting of these solve_normals keywords (or epsilon_sqrt_a); "
                             "repeat for more")
    parser.add_argument("--meshes", nargs="+", choices=MESHES, default=list(MESHES), help="quality mode's meshes")
    parser.add_argument("--seeds", type=int, nargs="+", default=[2], help="quality mode's sample draws")
    parser.add_argument("--open3d", action="store_true",
                        help="quality mode: Open3D's orientation beside ours (installed into build/bench-venv)")
    parser.add_argument("--counts", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--caps", type=int, nargs="+",
                        help="iteration cap per count in scaling mode (default 200 each)")
    args = parser.parse_args()
    {"quality": quality, "scaling": scaling, "walks": walks}[args.mode](args)


if __name__ == "__main__":
    main()
