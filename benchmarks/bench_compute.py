"""Throughput of hierarchical queries (compute) beside exact ones (brute_force) on triangle soups.

    python benchmarks/bench_compute.py [--sizes 1e4 1e5 1e6] [--queries 32768] [--repeat 3]

Prints figures only; run it on an otherwise idle machine. Triangles as in bench_brute_force.py (small, scattered
through the unit cube), queries uniform in a slightly larger cube, `beta` at its default. brute_force gets fewer
queries on large soups (its time grows with primitives x queries); each figure is queries per second of the
fastest run, the result copied to the host.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from bench_brute_force import best_time, quiet_stdout, random_triangles  # noqa: E402
from device_arrays import BACKEND, to_device, to_numpy  # noqa: E402

import vortan_module  # noqa: E402

# About this many triangle-query pairs per brute_force run.
BRUTE_FORCE_PAIRS = 2e8


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="*", default=[1e4, 1e5, 1e6], help="triangle counts")
    parser.add_argument("--queries", type=int, default=32768, help="queries of the compute runs")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the fastest counts")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"device arrays: {BACKEND}")
    print(f"  {'triangles':>10} {'compute q/s':>12} {'brute_force q/s':>16} {'ratio':>7} {'max |difference|':>17}")
    all_queries = rng.uniform(-0.1, 1.1, (args.queries, 3)).astype(np.float32)
    queries = to_device(all_queries)
    for count in (int(n) for n in args.sizes):
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(random_triangles(count, rng)))
        to_numpy(engine.compute(queries))  # warm-up: first launches, allocator pools
        compute_seconds = best_time(lambda: to_numpy(engine.compute(queries)), args.repeat)
        exact_count = int(min(args.queries, max(256, BRUTE_FORCE_PAIRS // count)))
        exact_queries = to_device(all_queries[:exact_count])
        exact = to_numpy(engine.brute_force(exact_queries))
        exact_seconds = best_time(lambda: to_numpy(engine.brute_force(exact_queries)), args.repeat)
        approximate = to_numpy(engine.compute(exact_queries))
        compute_rate = args.queries / compute_seconds
        exact_rate = exact_count / exact_seconds
        print(f"  {count:>10} {compute_rate:12.4g} {exact_rate:16.4g} {compute_rate / exact_rate:7.1f} "
              f"{np.max(np.abs(approximate - exact)):17.3g}")


if __name__ == "__main__":
    main()
