"""Error of `compute` at the default beta against `brute_force`, by the size of the scene.

    python benchmarks/bench_frame.py [--sizes 1e4 1e5 1e6] [--sides 0.25 1 4 16 64] [--offset 0]

Random triangles and points (as in bench_brute_force.py) fill the cube [0, side]^3 (+ offset); the table
gives, per primitive count and side, the largest and the root-mean-square difference between the two
queries over random queries in the scene's box. Winding numbers do not depend on the scene's units, so
every column should read the same: the engine carries each scene into its own frame before it stores
anything. Run on a build without that frame, the columns measure how the stored precision (half corners
and coefficients, bfloat16 second order) fares at each size, which is how the frame's range was chosen.
The 10^6 cases use few queries so that the CPU device finishes them in minutes.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from bench_brute_force import quiet_stdout, random_points, random_triangles  # noqa: E402
from device_arrays import BACKEND, to_device, to_numpy  # noqa: E402

import vortan_module  # noqa: E402


def errors(kind: str, count: int, side: float, offset: float, queries: int, seed: int) -> tuple[float, float]:
    """Largest and root-mean-square |compute - brute_force| of one random scene."""
    rng = np.random.default_rng(seed)
    shift = np.float32(offset)
    if kind == "triangles":
        scene = (random_triangles(count, rng).astype(np.float64) * side + offset).astype(np.float32)
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(scene))
    else:
        points, normals = random_points(count, rng)
        points = (points.astype(np.float64) * side + offset).astype(np.float32)
        normals = (normals.astype(np.float64) * side * side).astype(np.float32)
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(points), to_device(normals))
    q = (rng.uniform(-0.05, 1.05, (queries, 3)) * side + shift).astype(np.float32)
    q_device = to_device(q)
    # epsilon scales with the scene, so the smoothing means the same in every column.
    epsilon = 0.004 * side
    exact = to_numpy(engine.brute_force(q_device, epsilon=epsilon)).astype(np.float64)
    approx = to_numpy(engine.compute(q_device, epsilon=epsilon)).astype(np.float64)
    difference = np.abs(approx - exact)
    return float(difference.max()), float(np.sqrt(np.mean(difference**2)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="*", default=[1e4, 1e5, 1e6], help="primitive counts")
    parser.add_argument("--sides", type=float, nargs="*", default=[0.25, 1.0, 4.0, 16.0, 64.0],
                        help="largest sides of the scene")
    parser.add_argument("--offset", type=float, default=0.0, help="added to every coordinate")
    parser.add_argument("--kinds", nargs="*", default=["triangles", "points"])
    args = parser.parse_args()
    print(f"device arrays: {BACKEND}; offset {args.offset:g}")
    print("max / rms |compute - brute_force| at the default beta, epsilon = 0.004 x side")
    header = "".join(f"{f'side {s:g}':>22}" for s in args.sides)
    print(f"{'':<10}{'count':>9}{header}")
    for kind in args.kinds:
        for count in (int(n) for n in args.sizes):
            queries = 256 if count < 1_000_000 else 48
            started = time.perf_counter()
            cells = []
            for side in args.sides:
                worst, rms = errors(kind, count, side, args.offset, queries, seed=count)
                cells.append(f"{worst:10.2e} /{rms:9.2e}")
            seconds = time.perf_counter() - started
            print(f"{kind:<10}{count:>9}{''.join(f'{c:>22}' for c in cells)}   ({seconds:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
