"""Engine build: time and peak device memory per primitive, beside the footprint the build sequence implies.

    python benchmarks/bench_build.py [--sizes 1e4 1e5 1e6] [--repeat 2] [--meshes]

Prints figures only. The peak is read from the CPU device's accounting of device allocations (so it needs the
CPU-device build); the input arrays, allocated before the build, are not counted. --meshes times the builds of the
test meshes (spot, fandisk, teapot) and of a 10^6-triangle torus instead.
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
from bench_host_vs_libigl import torus  # noqa: E402
from device_arrays import to_device  # noqa: E402
from obj_mesh import read_obj  # noqa: E402

import vortan_cpu  # noqa: E402
import vortan_module  # noqa: E402

# Bytes the engine keeps per leaf cluster of 32 primitives: two binary boxes (28 each), an 8-wide node (32),
# its expansion (64), the leaf's expansion (64) and a leaf-pointer record (32).
KEPT_PER_LEAF = 2 * 28 + 32 + 64 + 64 + 32


def formula_bytes(kind: str, count: int) -> int:
    """Backend buffers plus the largest set of build temporaries alive at once."""
    leaves = (count + 31) // 32
    primitive = 36 if kind == "triangles" else 24
    kept = (4 + primitive) * count + KEPT_PER_LEAF * leaves
    ordering = 8 * count + 8 * count  # Morton codes and leaf keys (allocated per primitive)
    conversion = 8 * leaves + 4 * (2 * leaves - 1) + 4 * (5 * leaves + 1)  # links, parents / queues, outputs
    upward = (120 + 4) * leaves + 12 * leaves  # scratch and counters, plus the conversion outputs still held
    return kept + max(ordering, conversion, upward)


def best_build_seconds(inputs: tuple, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        with quiet_stdout():
            start = time.perf_counter()
            engine = vortan_module.VortanEngine(*inputs)
            best = min(best, time.perf_counter() - start)
        del engine
    return best


def time_mesh_builds(repeat: int) -> None:
    data = Path(__file__).resolve().parents[1] / "tests" / "data"
    meshes = {name: read_obj(data / f"{name}.obj") for name in ("spot", "fandisk", "teapot")}
    meshes["torus"] = torus(1000000)
    print("indexed-mesh build on the CPU device (inputs already on the device)")
    print(f"  {'mesh':<9} {'triangles':>9} {'time':>10}")
    for name, (vertices, indices) in meshes.items():
        inputs = (to_device(np.ascontiguousarray(vertices, np.float32)),
                  to_device(np.ascontiguousarray(indices, np.uint32)))
        print(f"  {name:<9} {len(indices):>9} {best_build_seconds(inputs, repeat) * 1e3:8.1f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="*", default=[1e4, 1e5, 1e6], help="primitive counts")
    parser.add_argument("--repeat", type=int, default=2, help="builds per figure; the fastest time counts")
    parser.add_argument("--meshes", action="store_true", help="the test meshes and a 10^6-triangle torus")
    args = parser.parse_args()
    if args.meshes:
        time_mesh_builds(args.repeat)
        return
    rng = np.random.default_rng(0)
    print("engine build on the CPU device (inputs already on the device)")
    print(f"  {'kind':<9} {'count':>9} {'time':>10} {'prims/s':>10} {'peak B/prim':>12} {'formula B/prim':>15}")
    for kind in ("triangles", "points"):
        for count in (int(n) for n in args.sizes):
            if kind == "triangles":
                inputs = (to_device(random_triangles(count, rng)),)
            else:
                inputs = tuple(to_device(a) for a in random_points(count, rng))
            best = float("inf")
            peak = 0
            for _ in range(args.repeat):
                base = vortan_cpu.memory_in_use(0)
                vortan_cpu.reset_memory_peak(0)
                with quiet_stdout():
                    start = time.perf_counter()
                    engine = vortan_module.VortanEngine(*inputs)
                    best = min(best, time.perf_counter() - start)
                peak = max(peak, vortan_cpu.memory_peak(0) - base)
                del engine
            print(f"  {kind:<9} {count:>9} {best * 1e3:8.1f} ms {count / best:10.3g} {peak / count:12.2f} "
                  f"{formula_bytes(kind, count) / count:15.2f}")


if __name__ == "__main__":
    main()
