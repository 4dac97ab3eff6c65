"""A model, not a measurement: the queries per second that reference GPUs would reach with the CUDA build's walk.

    python benchmarks/gpu_model.py [--largest 100000] [--queries 2048] [--build build/count]

No GPU is reachable here, so the throughput is modelled from two things measured on this machine:
  - the work of each query, counted by the kernels' own walks: bench_compute of a counting build
    (VORTAN_COUNT_WORK, configured into --build beside scripts/test's build trees if it is not there yet)
    prints, per mesh size and beta, the warp-wide steps per query and the bytes they load;
  - the warp instructions of each step (node visit, child slot, leaf slot, approximation, exact leaf
    iteration), read from the machine code of each GPU's architecture
    (benchmarks/sass_costs.py).
Per query, instructions = sum of steps x instructions per step, issued at one warp instruction per scheduler and
clock: time = instructions / (multiprocessors x 4 schedulers x boost clock). Bytes = the bytes the warp steps
load, each as if it came from device memory: time = bytes / memory bandwidth. The larger of the two binds.
Assumed: enough resident warps to hide every latency (the build allows 36 warps per multiprocessor), every
lane's instruction of a step issued even where its lane idles, no cache reuse of loads (so the memory figure is
an upper bound of memory time), and the boost clock sustained. Figures only: nothing here ran on a GPU.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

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
]
SCHEDULERS = 4
STEP_EVENTS = {"node": "node_visits", "slot": "child_slots", "leaf": "leaf_slots", "approx": "approximations", "exact": "exact_iterations"}
BYTE_EVENTS = ["node_bytes", "leaf_pointer_bytes", "record_bytes", "primitive_bytes"]
KIND = {"triangles": "Triangle", "points": "PointNormal"}


def counting_bench(build: Path) -> Path:
    """bench_compute of a counting build in `build`, configured and built when missing."""
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DVORTAN_DEVICE=cpu", "-DVORTAN_COUNT_WORK=ON",
                        "-DVORTAN_BUILD_TESTS=ON", "-DVORTAN_BUILD_PYTHON=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "bench_compute"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "benchmarks" / "bench_compute"


def run_bench(bench: Path, largest: int, queries: int) -> list[dict]:
    """One row per kind, size and beta: error, and per query the warp-wide steps and bytes."""
    # The kernels count; the CPU device's native host walk, its default, would not.
    environment = dict(os.environ, VORTAN_CPU_QUERY_PATH="emulated")
    output = subprocess.run([str(bench), str(largest), str(queries)], check=True, capture_output=True, text=True,
                            env=environment).stdout
    rows: dict[tuple, dict] = {}
    for line in output.splitlines():
        result = re.match(r"\s+(\w+)\s+(\d+)\s+beta (\S+?)(\*?)\s.*error max (\S+) mean (\S+)", line)
        if result:
            key = (result.group(1), int(result.group(2)), float(result.group(3)))
            rows[key] = {"kind": key[0], "size": key[1], "beta": key[2], "default": result.group(4) == "*",
                         "max": float(result.group(5)), "mean": float(result.group(6))}
            continue
        counted = re.match(r"\s+counted (\w+) (\d+) beta (\S+) (warp|query) (.*)", line)
        if counted:
            key = (counted.group(1), int(counted.group(2)), float(counted.group(3)))
            values = {name: float(value) for name, value in re.findall(r"(\w+)=(\S+)", counted.group(5))}
            rows[key][counted.group(4)] = values
    missing = [key for key, row in rows.items() if "warp" not in row]
    if missing:
        raise SystemExit(f"gpu_model: {bench} printed no counts (not a VORTAN_COUNT_WORK build?)")
    return list(rows.values())


def modelled_rate(gpu: Gpu, warp: dict, costs: dict) -> tuple[float, float, str]:
    """Warp instructions per query, queries/s, and what binds."""
    instructions = sum(warp[event] * costs[step] for step, event in STEP_EVENTS.items())
    compute_seconds = instructions / (gpu.multiprocessors * SCHEDULERS * gpu.boost_ghz * 1e9)
    memory_seconds = sum(warp[event] for event in BYTE_EVENTS) / (gpu.bandwidth_gb_s * 1e9)
    binding = "issue" if compute_seconds >= memory_seconds else "memory"
    return instructions, 1.0 / max(compute_seconds, memory_seconds), binding


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--largest", type=int, default=100000, help="largest primitive count (default 10^5)")
    parser.add_argument("--queries", type=int, default=2048, help="queries per run (default 2048)")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "count", help="the counting build's tree")
    parser.add_argument("--cuda-home", type=Path, default=Path("/usr/local/cuda"))
    args = parser.parse_args()

    costs = sass_costs.costs_for(sorted({gpu.arch for gpu in GPUS}), args.cuda_home)
    rows = run_bench(counting_bench(args.build), args.largest, args.queries)
    print("MODEL, not a measurement: queries/s that each GPU would reach if issue or memory bandwidth alone bound")
    print("the walk (benchmarks/gpu_model.py states the assumptions); work counted by the kernels' walks over")
    print(f"{args.queries} queries on the CPU device, instructions read from each architecture's machine code.")
    for gpu in GPUS:
        print(f"  {gpu.name}: sm_{gpu.arch}, {gpu.multiprocessors} SMs x {SCHEDULERS} schedulers at "
              f"{gpu.boost_ghz} GHz, {gpu.bandwidth_gb_s:.0f} GB/s")
    header = (f"  {'kind':<9} {'size':>8} {'beta':>5}  {'visits':>7} {'slots':>7} {'leaves':>7} {'approx':>7}"
              f" {'exact':>7}"
              f" {'bytes':>8} {'instr':>8}" + "".join(f" {gpu.name + ' q/s':>16}" for gpu in GPUS)
              + "  error max / mean")
    print("  per query: warp steps (node visits, child slots, leaf slots, approximations, exact leaf iterations),")
    print("  bytes loaded, warp instructions (sm_89), modelled queries/s (* = default beta; m = memory-bound)")
    print(header)
    for row in rows:
        warp = row["warp"]
        kind_costs = {gpu.arch: costs[gpu.arch][KIND[row["kind"]]] for gpu in GPUS}
        rates = [modelled_rate(gpu, warp, kind_costs[gpu.arch]) for gpu in GPUS]
        instructions = modelled_rate(GPUS[0], warp, kind_costs[GPUS[0].arch])[0]
        byte_total = sum(warp[event] for event in BYTE_EVENTS)
        beta = f"{row['beta']:.2f}{'*' if row['default'] else ' '}"
        print(f"  {row['kind']:<9} {row['size']:>8} {beta:>5}  {warp['node_visits']:7.1f} {warp['child_slots']:7.1f}"
              f" {warp['leaf_slots']:7.1f} {warp['approximations']:7.1f} {warp['exact_iterations']:7.1f} {byte_total:8.0f} {instructions:8.0f}"
              + "".join(f" {rate:15.3g}{'m' if binding == 'memory' else ' '}" for _, rate, binding in rates)
              + f"  {row['max']:.2e} / {row['mean']:.2e}")


if __name__ == "__main__":
    main()
