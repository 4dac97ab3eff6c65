"""Throughput of the exact (brute-force) queries and time of the engine build, for triangles and points.

    python benchmarks/bench_brute_force.py [--primitives 2000] [--queries 4000] [--build-sizes 1e4 1e5 1e6]

Prints figures only; run it on an otherwise idle machine. On the CPU device every kernel really runs on the
host's cores, so its figures say how the emulation performs, not how a GPU would.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from pathlib import Path
from typing import Callable, Iterator

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from device_arrays import BACKEND, to_device, to_numpy  # noqa: E402

import vortan_module  # noqa: E402


@contextlib.contextmanager
def quiet_stdout() -> Iterator[None]:
    """Silences what the library prints on file descriptor 1 (the build's banner line)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def random_triangles(count: int, rng: np.random.Generator) -> np.ndarray:
    """Small triangles scattered through the unit cube, about as large as their spacing."""
    centres = rng.uniform(0.0, 1.0, (count, 1, 3))
    return (centres + rng.normal(scale=0.5 * count ** (-1 / 3), size=(count, 3, 3))).astype(np.float32)


def random_points(count: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Points in the unit cube with random directions, each carrying an equal share of a unit area."""
    normals = rng.normal(size=(count, 3))
    normals *= (1.0 / count) / np.linalg.norm(normals, axis=1, keepdims=True)
    return rng.uniform(0.0, 1.0, (count, 3)).astype(np.float32), normals.astype(np.float32)


def build_engine(kind: str, count: int, rng: np.random.Generator) -> Callable[[], object]:
    """A function building an engine of `count` random primitives whose inputs already live on the device."""
    if kind == "triangles":
        triangles = to_device(random_triangles(count, rng))
        return lambda: vortan_module.VortanEngine(triangles)
    points, normals = (to_device(a) for a in random_points(count, rng))
    return lambda: vortan_module.VortanEngine(points, normals)


def best_time(run: Callable[[], object], repeat: int) -> float:
    """Fastest of `repeat` runs; what a run returns is released outside the timed span."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--primitives", type=int, default=2000, help="primitives of the throughput runs")
    parser.add_argument("--queries", type=int, default=4000, help="queries of the throughput runs")
    parser.add_argument("--build-sizes", type=float, nargs="*", default=[1e4, 1e5, 1e6], help="primitive counts")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the fastest counts")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"device arrays: {BACKEND}")

    queries = to_device(rng.uniform(-0.1, 1.1, (args.queries, 3)).astype(np.float32))
    print(f"\nbrute_force, {args.primitives} primitives x {args.queries} queries (result copied to the host)")
    for kind in ("triangles", "points"):
        with quiet_stdout():
            engine = build_engine(kind, args.primitives, rng)()
            to_numpy(engine.brute_force(queries))  # warm-up: first launch, allocator pools
        seconds = best_time(lambda: to_numpy(engine.brute_force(queries)), args.repeat)
        pairs = args.primitives * args.queries
        print(f"  {kind:<9}  {seconds * 1e3:9.1f} ms  {pairs / seconds:10.3g} contributions/s  "
              f"{seconds / pairs * 1e9:6.1f} ns/contribution")

    print("\nengine build (Morton codes, sort, gather), inputs already on the device")
    for kind in ("triangles", "points"):
        for count in (int(n) for n in args.build_sizes):
            build = build_engine(kind, count, rng)
            with quiet_stdout():
                seconds = best_time(build, args.repeat)
            print(f"  {kind:<9}  {count:>9}  {seconds * 1e3:9.1f} ms  {count / seconds:10.3g} primitives/s")


if __name__ == "__main__":
    main()
