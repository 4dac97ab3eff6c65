"""A model, not a measurement: the queries per second that reference GPUs would reach with the CUDA build's walks.

    python benchmarks/gpu_model.py [--largest 100000] [--queries 2048] [--build build/count]
    python benchmarks/gpu_model.py --slice 3840x2160 [--sizes 100000 1000000] [--every 64]

No GPU is reachable here, so the throughput is modelled from two things measured on this machine:
  - the work of each query, counted by the kernels' own walks: bench_compute of a counting build
    (VORTAN_COUNT_WORK, configured and built into --build beside scripts/test's build trees)
    prints, per mesh size and beta, the warp-wide steps per query and the bytes they load;
  - the warp instructions of each step (node visit, child slot, leaf slot, approximation, exact leaf
    iteration; the transpose walk's leaf scatter), read from the machine code of each GPU's architecture
    (benchmarks/sass_costs.py).
Per query, instructions = sum of steps x instructions per step, issued at one warp instruction per scheduler and
clock: time = instructions / (multiprocessors x 4 schedulers x boost clock). Bytes = the bytes the warp steps
load (and, in the transpose walk, add atomically), each as if it came from device memory: time = bytes / memory
bandwidth. The larger of the two binds.
Assumed: enough resident warps to hide every latency (the build allows 36 warps per multiprocessor), every
lane's instruction of a step issued even where its lane idles, no cache reuse of loads (so the memory figure is
an upper bound of memory time), atomic additions served at memory bandwidth, and the boost clock sustained.
Figures only: nothing here ran on a GPU.

The main program models `compute` on bench_compute's scenes; `solver_walks` models the normal solver's two walks
(a value walk and a transpose walk at the solver's constrained points) for benchmarks/bench_solve_normals.py.

--slice WIDTHxHEIGHT models the walk over a dense slice instead (bench_slice of the counting build): the pixel
centres of a torus's box (bench_compute's meshes, of about --sizes triangles) in its middle plane, in the walk's
Morton order, beside bench_compute's random queries on the same mesh, at the default beta; frames per second =
modelled queries/s / (WIDTH x HEIGHT). Of the slice's warps of 32 (consecutive in the walk's order) every --every-th
is walked and counted: the model's figures are means of per-warp steps over warps, so a systematic sample of warps
estimates them without walking all of them on the CPU device (--every 1 walks the whole slice).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from functools import cache
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sass_costs  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]


@dataclass(frozen=True)
class Gpu:
    name: str
    arch: str
    multiprocessors: int
    boost_ghz: float
    bandwidth_gb_s: float


# Public figures of each card (boost clock, memory bandwidth): the vendor's data sheets.
GPUS = [
    Gpu("RTX 4090", "89", 128, 2.52, 1008.0),
    Gpu("A100 SXM 80GB", "80", 108, 1.41, 2039.0),
    Gpu("H100 SXM", "90", 132, 1.98, 3350.0),
    Gpu("T4", "75", 40, 1.59, 320.0),
]
SCHEDULERS = 4
STEP_EVENTS = {"node": "node_visits", "slot": "child_slots", "leaf": "leaf_slots", "approx": "approximations",
               "exact": "exact_iterations", "scatter": "leaf_scatters"}
# The distance walk's lanes walk apart: a warp's step is its lanes' (counted as the most any lane of the warp takes),
# node_visits are opened nodes, child_slots the children bounded, leaf_slots the leaves scanned and
# exact_iterations the primitives tested (benchmarks/sass_costs.py, walk "distance").
BYTE_EVENTS = ["node_bytes", "leaf_pointer_bytes", "record_bytes", "primitive_bytes", "record_adjoint_bytes",
               "primitive_adjoint_bytes"]
COUNTED = re.compile(r"\s+counted (\w+) (\d+) beta (\S+) (warp|query) (.*)")
KIND = {"triangles": "Triangle", "points": "PointNormal"}


def counting_bench(build: Path, target: str = "bench_compute") -> Path:
    """A benchmark of a counting build in `build`, configured (again: a tree configured before the benchmark was
    added would not know it) and built."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DVORTAN_DEVICE=cpu", "-DVORTAN_COUNT_WORK=ON",
                    "-DVORTAN_BUILD_TESTS=ON", "-DVORTAN_BUILD_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j2", "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "benchmarks" / target


def run_counting(command: list[str]) -> str:
    """The output of a counting benchmark, run on the kernels: the CPU device's native host walk, its default, would
    not count."""
    environment = dict(os.environ, VORTAN_CPU_QUERY_PATH="emulated")
    return subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout


def counted(line: str) -> tuple[tuple, str, dict] | None:
    """(kind, size, beta), warp or query, and the events per query of a `counted` line; None for other lines."""
    match = COUNTED.match(line)
    if not match:
        return None
    values = {name: float(value) for name, value in re.findall(r"(\w+)=(\S+)", match.group(5))}
    return (match.group(1), int(match.group(2)), float(match.group(3))), match.group(4), values


def run_bench(bench: Path, largest: int, queries: int) -> tuple[list[dict], list[dict]]:
    """One row per kind, size and beta: error, and per query the warp-wide steps and bytes; and one row per kind and
    size of the distance walk (closest_points at the same queries): its steps and bytes."""
    rows: dict[tuple, dict] = {}
    distances: dict[tuple, dict] = {}
    for line in run_counting([str(bench), str(largest), str(queries)]).splitlines():
        result = re.match(r"\s+(\w+)\s+(\d+)\s+beta (\S+?)(\*?)\s.*error max (\S+) mean (\S+)", line)
        if result:
            key = (result.group(1), int(result.group(2)), float(result.group(3)))
            rows[key] = {"kind": key[0], "size": key[1], "beta": key[2], "default": result.group(4) == "*",
                         "max": float(result.group(5)), "mean": float(result.group(6))}
            continue
        events = counted(line)
        if events:
            key, label, values = events
            if key[0].startswith("nearest_"):
                kind = key[0].removeprefix("nearest_")
                distances.setdefault((kind, key[1]), {"kind": kind, "size": key[1]})[label] = values
            else:
                rows[key][label] = values
    missing = [key for key, row in rows.items() if "warp" not in row]
    if missing or not distances:
        raise SystemExit(f"gpu_model: {bench} printed no counts (not a VORTAN_COUNT_WORK build?)")
    return list(rows.values()), list(distances.values())


@dataclass(frozen=True)
class Modelled:
    instructions: float  # warp instructions per query
    bytes: float  # per query
    seconds: float  # per query: the larger of issue and memory time
    binding: str  # "issue" or "memory"


def model_walk(gpu: Gpu, warp: dict, costs: dict) -> Modelled:
    """One query of a walk from its warp steps per query and the warp instructions of each step."""
    instructions = sum(warp[STEP_EVENTS[step]] * cost for step, cost in costs.items())
    byte_total = sum(warp.get(event, 0.0) for event in BYTE_EVENTS)
    compute_seconds = instructions / (gpu.multiprocessors * SCHEDULERS * gpu.boost_ghz * 1e9)
    memory_seconds = byte_total / (gpu.bandwidth_gb_s * 1e9)
    binding = "issue" if compute_seconds >= memory_seconds else "memory"
    return Modelled(instructions, byte_total, max(compute_seconds, memory_seconds), binding)


@cache
def walk_costs(arch: str, walk: str, cuda_home: Path) -> dict:
    """{primitive type: {step: warp instructions}} of a walk's kernels on one architecture (compiled once)."""
    return sass_costs.costs_for([arch], cuda_home, walk)[arch]


def solver_walks(points, normals, extra, gpu: Gpu = GPUS[0], build: Path = ROOT / "build" / "count",
                 cuda_home: Path = Path("/usr/local/cuda")) -> dict[str, dict]:
    """The normal solver's two walks at its constrained points (the cloud's `points`, then the `extra` ones), each
    counted once by bench_solver_walks of the counting build and modelled on `gpu`: {"value" | "transpose":
    {"warp": warp steps per query, "query": steps per query, "model": Modelled}}, at the solver's default beta. A
    model, not a measurement."""
    bench = counting_bench(build, "bench_solver_walks")
    with tempfile.NamedTemporaryFile(suffix=".f32") as scene:
        values = [np.asarray(array, np.float32).reshape(-1) for array in (points, normals, extra)]
        np.concatenate(values).tofile(scene.name)
        output = run_counting([str(bench), scene.name, str(len(points)), str(len(extra))])
    walks: dict[str, dict] = {}
    for line in output.splitlines():
        events = counted(line)
        if events:
            (kind, _, _), label, values = events
            walks.setdefault(kind, {})[label] = values
    if set(walks) != {"value", "transpose"}:
        raise SystemExit(f"gpu_model: {bench} printed no counts of both walks")
    kernels = {"value": "PointNormal", "transpose": "PointNormal/normals"}  # the transpose is grad_scaled_normals
    for kind, walk in walks.items():
        walk["model"] = model_walk(gpu, walk["warp"], walk_costs(gpu.arch, kind, cuda_home)[kernels[kind]])
    return walks


def print_cards() -> None:
    """The modelled cards, one line each."""
    for gpu in GPUS:
        print(f"  {gpu.name}: sm_{gpu.arch}, {gpu.multiprocessors} SMs x {SCHEDULERS} schedulers at "
              f"{gpu.boost_ghz} GHz, {gpu.bandwidth_gb_s:.0f} GB/s")


def resolution(text: str) -> tuple[int, int]:
    """(width, height) of a WIDTHxHEIGHT argument."""
    match = re.fullmatch(r"(\d+)x(\d+)", text)
    if not match or 0 in (int(match.group(1)), int(match.group(2))):
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT")
    return int(match.group(1)), int(match.group(2))


def run_slice(bench: Path, size: tuple[int, int], every: int, queries: int,
              sizes: list[int]) -> tuple[dict[tuple[str, int], dict[str, float]], list[str]]:
    """{(workload, triangles): warp steps per query} of bench_slice ("slice" and "random"), and its sampling lines."""
    output = run_counting([str(bench), str(size[0]), str(size[1]), str(every), str(queries), *map(str, sizes)])
    walks: dict[tuple[str, int], dict[str, float]] = {}
    for line in output.splitlines():
        events = counted(line)
        if events and events[1] == "warp":
            (workload, triangles, _), _, values = events
            walks[workload, triangles] = values
    if not walks:
        raise SystemExit(f"gpu_model: {bench} printed no counts (not a VORTAN_COUNT_WORK build?)")
    return walks, [line.strip() for line in output.splitlines() if "warps walked" in line]


def model_slice(args: argparse.Namespace, costs: dict) -> None:
    """Prints the modelled slice beside the random queries on each card."""
    width, height = args.slice
    pixels = width * height
    walks, sampling = run_slice(counting_bench(args.build, "bench_slice"), args.slice, args.every, args.queries,
                                args.sizes)
    print("MODEL, not a measurement: queries/s and frames per second that each GPU would reach on a dense slice if")
    print("issue or memory bandwidth alone bound the walk (benchmarks/gpu_model.py states the assumptions); work")
    print(f"counted by the kernels' walks on the CPU device over the {width}x{height} pixel centres of each torus's")
    print("box in its middle plane, in the walk's Morton order, beside the random queries of the main table; default")
    print("beta; instructions read from each architecture's machine code. Nothing here ran on a GPU.")
    print_cards()
    for line in sampling:
        print(f"  {line}")
    print(f"  fps = queries/s / {pixels} pixels; 120 fps at {width}x{height} takes {120 * pixels:.3g} queries/s")
    print("  per query: warp steps (node visits, child slots, leaf slots, approximations, exact leaf iterations),")
    print("  bytes loaded; per card modelled queries/s (m = memory-bound) and frames per second")
    print(f"  {'size':>8} {'workload':<8} {'visits':>7} {'slots':>7} {'leaves':>7} {'approx':>7} {'exact':>7}"
          f" {'bytes':>8}" + "".join(f" {gpu.name + ' q/s':>18} {'fps':>6}" for gpu in GPUS))
    for (workload, triangles), warp in sorted(walks.items(), key=lambda item: (item[0][1], item[0][0] != "random")):
        models = [model_walk(gpu, warp, costs[gpu.arch]["Triangle"]) for gpu in GPUS]
        print(f"  {triangles:>8} {workload:<8} {warp['node_visits']:7.1f} {warp['child_slots']:7.1f}"
              f" {warp['leaf_slots']:7.1f} {warp['approximations']:7.1f} {warp['exact_iterations']:7.1f}"
              f" {models[0].bytes:8.0f}"
              + "".join(f" {1.0 / model.seconds:17.3g}{'m' if model.binding == 'memory' else ' '}"
                        f" {1.0 / (model.seconds * pixels):6.1f}" for model in models))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--largest", type=int, default=100000, help="largest primitive count (default 10^5)")
    parser.add_argument("--queries", type=int, default=2048, help="random queries per run (default 2048)")
    parser.add_argument("--slice", type=resolution, metavar="WIDTHxHEIGHT",
                        help="model the walk over a dense slice of this many pixels instead")
    parser.add_argument("--sizes", type=int, nargs="+", default=[100000, 1000000],
                        help="--slice: triangle counts of the meshes (default 10^5 and 10^6)")
    parser.add_argument("--every", type=int, default=64, help="--slice: walk every N-th warp (default 64)")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "count", help="the counting build's tree")
    parser.add_argument("--cuda-home", type=Path, default=Path("/usr/local/cuda"))
    args = parser.parse_args()

    costs = sass_costs.costs_for(sorted({gpu.arch for gpu in GPUS}), args.cuda_home)
    if args.slice:
        model_slice(args, costs)
        return
    rows, distances = run_bench(counting_bench(args.build), args.largest, args.queries)
    print("MODEL, not a measurement: queries/s that each GPU would reach if issue or memory bandwidth alone bound")
    print("the walk (benchmarks/gpu_model.py states the assumptions); work counted by the kernels' walks over")
    print(f"{args.queries} queries on the CPU device, instructions read from each architecture's machine code.")
    print_cards()
    header = (f"  {'kind':<9} {'size':>8} {'beta':>5}  {'visits':>7} {'slots':>7} {'leaves':>7} {'approx':>7}"
              f" {'exact':>7}"
              f" {'bytes':>8} {'instr':>8}" + "".join(f" {gpu.name + ' q/s':>16}" for gpu in GPUS)
              + "  error max / mean")
    print("  per query: warp steps (node visits, child slots, leaf slots, approximations, exact leaf iterations),")
    print("  bytes loaded, warp instructions (sm_89), modelled queries/s (* = default beta; m = memory-bound)")
    print(header)
    for row in rows:
        warp = row["warp"]
        models = [model_walk(gpu, warp, costs[gpu.arch][KIND[row["kind"]]]) for gpu in GPUS]
        beta = f"{row['beta']:.2f}{'*' if row['default'] else ' '}"
        print(f"  {row['kind']:<9} {row['size']:>8} {beta:>5}  {warp['node_visits']:7.1f} {warp['child_slots']:7.1f}"
              f" {warp['leaf_slots']:7.1f} {warp['approximations']:7.1f} {warp['exact_iterations']:7.1f}"
              f" {models[0].bytes:8.0f} {models[0].instructions:8.0f}"
              + "".join(f" {1.0 / model.seconds:15.3g}{'m' if model.binding == 'memory' else ' '}"
                        for model in models)
              + f"  {row['max']:.2e} / {row['mean']:.2e}")
    print_distance_walk(distances, args.queries, args.cuda_home)


def print_distance_walk(distances: list[dict], queries: int, cuda_home: Path) -> None:
    """The distance walk (closest_points, signed_distance's distance) at the same queries, modelled alike: each
    lane walks its own query, and a warp's step counts as the most steps any of its 32 lanes takes."""
    costs = sass_costs.costs_for(sorted({gpu.arch for gpu in GPUS}), cuda_home, "distance")
    print()
    print("MODEL, not a measurement: the distance walk (closest_points; signed_distance's distance, its sign is")
    print(f"compute's walk above) at the same {queries} queries, one query per lane: a warp's step costs the most")
    print("steps of its 32 lanes (lanes' steps taken as overlapping: divergence costs the warp its slowest lane).")
    print("  per query: lane steps (opened nodes, children bounded, leaves scanned, primitives tested), then warp")
    print("  steps per query, bytes loaded, warp instructions (sm_89), modelled queries/s (m = memory-bound)")
    print(f"  {'kind':<9} {'size':>8}  {'nodes':>6} {'slots':>6} {'leaves':>6} {'prims':>7} | {'nodes':>6} {'slots':>6}"
          f" {'leaves':>6} {'prims':>7} {'bytes':>8} {'instr':>8}" + "".join(f" {gpu.name + ' q/s':>16}" for gpu in GPUS))
    for row in distances:
        lane, warp = row["query"], row["warp"]
        models = [model_walk(gpu, warp, costs[gpu.arch][KIND[row["kind"]]]) for gpu in GPUS]
        print(f"  {row['kind']:<9} {row['size']:>8}  {lane['node_visits']:6.1f} {lane['child_slots']:6.1f}"
              f" {lane['leaf_slots']:6.1f} {lane['exact_iterations']:7.1f} | {warp['node_visits']:6.2f}"
              f" {warp['child_slots']:6.2f} {warp['leaf_slots']:6.2f} {warp['exact_iterations']:7.2f}"
              f" {models[0].bytes:8.0f} {models[0].instructions:8.0f}"
              + "".join(f" {1.0 / model.seconds:15.3g}{'m' if model.binding == 'memory' else ' '}" for model in models))


if __name__ == "__main__":
    main()