"""Throughput of hierarchical queries (compute) beside exact ones (brute_force) on triangle soups.

    python benchmarks/bench_compute.py [--sizes 1e4 1e5 1e6] [--queries 16384] [--repeat 3]

Prints figures only. Triangles as in bench_brute_force.py (small, scattered through the unit cube), queries
uniform in a slightly larger cube, `beta` at its default; brute_force gets fewer queries on large soups (its time
grows with primitives x queries). Each figure is queries per second of the fastest run, the result copied to the
host: per second of wall time, and per second of the process's CPU time (what the machine's cores spent; on a
shared machine the steadier of the two).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Callable

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from bench_brute_force import quiet_stdout, random_triangles  # noqa: E402
from device_arrays import BACKEND, to_device, to_numpy  # noqa: E402

import vortan_module  # noqa: E402

# About this many triangle-query pairs per brute_force run.
BRUTE_FORCE_PAIRS = 2e8


def best_times(run: Callable[[], object], repeat: int) -> tuple[float, float]:
    """Fastest wall time and fastest CPU time of `repeat` runs."""
    wall = cpu = float("inf")
    for _ in range(repeat):
        wall_start, cpu_start = time.perf_counter(), time.process_time()
        result = run()
        wall = min(wall, time.perf_counter() - wall_start)
        cpu = min(cpu, time.process_time() - cpu_start)
        del result
    return wall, cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="*", default=[1e4, 1e5, 1e6], help="triangle counts")
    parser.add_argument("--queries", type=int, default=16384, help="queries of the compute runs")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the fastest counts")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"device arrays: {BACKEND}; queries per second of wall time / of CPU time")
    print(f"  {'triangles':>10} {'compute':>21} {'brute_force':>21} {'max |difference|':>17}")
    all_queries = rng.uniform(-0.1, 1.1, (args.queries, 3)).astype(np.float32)
    queries = to_device(all_queries)
    for count in (int(n) for n in args.sizes):
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(random_triangles(count, rng)))
        exact_count = int(min(args.queries, max(256, BRUTE_FORCE_PAIRS // count)))
        exact_queries = to_device(all_queries[:exact_count])
        approximate = to_numpy(engine.compute(exact_queries))  # also the warm-up
        exact = to_numpy(engine.brute_force(exact_queries))
        compute_wall, compute_cpu = best_times(lambda: to_numpy(engine.compute(queries)), args.repeat)
        exact_wall, exact_cpu = best_times(lambda: to_numpy(engine.brute_force(exact_queries)), args.repeat)
        print(f"  {count:>10} {args.queries / compute_wall:10.4g} {args.queries / compute_cpu:10.4g} "
              f"{exact_count / exact_wall:10.4g} {exact_count / exact_cpu:10.4g} "
              f"{np.max(np.abs(approximate - exact)):17.3g}")


if __name__ == "__main__":
    main()
