"""The CPU device's native `compute` beside libigl's fast_winding_number on the same queries and cores.

    python benchmarks/bench_host_vs_libigl.py [--queries 100000] [--reference 300]

libigl is a black box from PyPI, installed on first use into a venv of the benchmark's own (build/bench-venv), not
into the project's dependencies; its site-packages are appended to this process's path. Prints, per mesh (spot,
fandisk, teapot, a 10^6-triangle torus) and query set (uniform in the box 10% larger than the mesh's, and within
1% of the mesh size of the surface): queries/s of both with their tree builds taken out and the ratio, largest
error of both against float64 on a subset, and build times; then the same at equal accuracy: the smallest beta (in
steps of 0.1 below the default) whose largest error on the subset stays within libigl's, our queries/s there and
the ratio; then the rate and error of the native walk summing whole leaves (vortan_cpu.set_leaf_parts(False)) and
the default walk's rate over it, timed in the same rounds; then brute_force pairs/s per core on both query paths.
Each timing is the best of --repeats rounds, each of which runs both libraries' calls in turn. libigl's tree is
built once (its cached hierarchy) and its queries timed alone; a libigl without that class builds its tree in
every call, and its rate then comes from the difference between a call on all queries and one on half of them.
Build times are the best of --repeats builds. --clock cpu times by the process's CPU time (of
all its threads) instead of the wall clock: queries per CPU-second of both. On a virtual machine neither clock
is steady (other guests' work moved rates by up to 4x between runs here): compare ratios across runs only on an
idle physical machine.
Run it on an otherwise idle machine after installing the CPU-device build (scripts/test cpu). numpy's BLAS is held
to one thread (its idle threads spin on the cores both libraries share; neither library uses it).

--sections picks what runs: `rates` (the table above), `latency` (one call of 1 to 10^6 box queries, numpy in and
out, on the --latency-mesh: the median of --calls calls of each size, both libraries' calls alternating, against
libigl's cached hierarchy), `build` (the hierarchy's build on the CPU device's native and emulated build paths
beside libigl's, best of --repeats in alternating rounds) and `oneshot` (numpy arrays in, build, --oneshot box
queries, numpy out, against fast_winding_number(V, F, Q) with its build). For the figures on two cores, run the
script under `taskset -c 0-1`: both libraries size their thread teams by the cores the process may use.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import subprocess
import sys
import time
from importlib.metadata import version
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy starts its threads

import numpy as np  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
TRIANGLE_BETA = 2.3  # compute's default for triangles
sys.path.insert(0, str(REPO / "examples"))
sys.path.insert(0, str(REPO / "benchmarks"))
from bench_brute_force import quiet_stdout  # noqa: E402
from device_arrays import to_device, to_numpy  # noqa: E402
from obj_mesh import read_obj  # noqa: E402

import vortan_cpu  # noqa: E402
import vortan_module  # noqa: E402

BENCH_VENV = REPO / "build" / "bench-venv"


def add_bench_packages(packages: dict[str, str]) -> None:
    """Appends the benchmark's own venv to this process's path, made and filled on first use with `packages`
    (PyPI name: the folder it installs)."""
    python = BENCH_VENV / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(BENCH_VENV)], check=True)
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    for package, folder in packages.items():
        if not (Path(site) / folder).exists():
            subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", package],
                           check=True)
    sys.path.append(site)


def import_libigl():
    """igl from the benchmark's own venv."""
    add_bench_packages({"libigl": "igl"})
    import igl

    return igl


def torus(triangles: int) -> tuple[np.ndarray, np.ndarray]:
    """A closed torus of about `triangles` triangles (major radius 1, minor 0.3), outward oriented."""
    sides = int(round(np.sqrt(triangles / 4)))
    segments = triangles // (2 * sides)
    u = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)[:, None]
    v = np.linspace(0.0, 2.0 * np.pi, sides, endpoint=False)[None, :]
    ring = 1.0 + 0.3 * np.cos(v)
    vertices = np.stack([ring * np.cos(u), ring * np.sin(u), 0.3 * np.sin(v) + 0 * u], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(segments), np.arange(sides), indexing="ij")
    corner = lambda di, dj: ((i + di) % segments) * sides + (j + dj) % sides  # noqa: E731
    quads = np.stack([corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)], axis=-1).reshape(-1, 4)
    return vertices.astype(np.float32), np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]).astype(np.uint32)


def query_sets(vertices: np.ndarray, indices: np.ndarray, count: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(0)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.1 * (high - low)
    box = rng.uniform(low - pad, high + pad, (count, 3))
    centres = vertices[indices[rng.integers(0, len(indices), count)]].mean(axis=1)
    near = centres + rng.normal(scale=0.01 * float((high - low).max()) / np.sqrt(3.0), size=(count, 3))
    return {"box": box.astype(np.float32), "near": near.astype(np.float32)}


def reference(triangles: np.ndarray, queries: np.ndarray) -> np.ndarray:
    """Float64 sum of signed solid angles over 4 pi."""
    triangles = triangles.astype(np.float64)
    result = np.empty(len(queries))
    for k, q in enumerate(queries.astype(np.float64)):
        a, b, c = (triangles[:, m] - q for m in range(3))
        la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
        det = np.einsum("ni,ni->n", a, np.cross(b, c))
        den = la * lb * lc + np.einsum("ni,ni->n", a, b) * lc + np.einsum("ni,ni->n", b, c) * la + \
            np.einsum("ni,ni->n", c, a) * lb
        result[k] = np.arctan2(det, den).sum() / (2.0 * np.pi)
    return result


CLOCK = {"wall": time.perf_counter, "cpu": time.process_time}
clock = CLOCK["wall"]


def timed(call):
    start = clock()
    value = call()
    return value, clock() - start


def best_of(repeats, call):
    """The value of the last call and the shortest time of `repeats` calls: on a shared machine, what others run
    only ever adds time."""
    runs = [timed(call) for _ in range(repeats)]
    return runs[-1][0], min(seconds for _, seconds in runs)


class Libigl:
    """libigl's fast winding number on one mesh. Its cached hierarchy (FastWindingNumberBVH, in the PyPI package
    since 2.6) is built once and queried as often as needed, which times the queries alone. Without it, every call
    of fast_winding_number builds the tree anew, and a query rate comes only from the difference between a call on
    all queries and one on half of them: two noisy timings, of which the tree build can be most (10^6 triangles)."""

    def __init__(self, igl, vertices: np.ndarray, indices: np.ndarray, repeats: int):
        self.igl, self.v64, self.f64 = igl, vertices.astype(np.float64), indices.astype(np.int64)
        self.cached = hasattr(igl, "FastWindingNumberBVH")
        if self.cached:
            self.hierarchy, self.build = best_of(repeats, self.built)
        else:
            _, self.build = best_of(repeats, lambda: igl.fast_winding_number(self.v64, self.f64, np.zeros((1, 3))))

    def built(self):
        hierarchy = self.igl.FastWindingNumberBVH()
        hierarchy.init(self.v64, self.f64)
        return hierarchy

    def winding_numbers(self, q64: np.ndarray) -> np.ndarray:
        if self.cached:
            return np.asarray(self.hierarchy.winding_number(q64))  # accuracy_scale 2, fast_winding_number's beta
        return np.asarray(self.igl.fast_winding_number(self.v64, self.f64, q64))

    def time_queries(self, q64: np.ndarray) -> float:
        """Seconds of the queries alone, or of the second half of them without the tree build (NaN when noise
        swamps the difference)."""
        if self.cached:
            return timed(lambda: self.winding_numbers(q64))[1]
        half = len(q64) // 2
        full = timed(lambda: self.winding_numbers(q64))[1]
        first = timed(lambda: self.winding_numbers(q64[:half]))[1]
        return (full - first) * len(q64) / (len(q64) - half) if full > first else float("nan")


def interleaved(repeats: int, *calls) -> list[float]:
    """The shortest time of each call over `repeats` rounds that run every call once in turn: on a shared machine
    what others run only ever adds time, and rounds spread that over the calls alike."""
    best = [float("inf")] * len(calls)
    for _ in range(repeats):
        for k, call in enumerate(calls):
            best[k] = min(best[k], call())
    return best


def beta_at_error(engine, queries, exact, bound: float, default: float) -> float:
    """The smallest beta, in steps of 0.1 down from `default`, whose largest error on `queries` stays within `bound`
    (errors grow as beta falls, not strictly at every step on a finite subset, so the scan stops at the first miss)."""
    device_queries = to_device(queries)
    beta = default
    while beta - 0.1 >= 1.0:
        error = np.abs(to_numpy(engine.compute(device_queries, beta=beta - 0.1)) - exact).max()
        if error > bound:
            break
        beta = round(beta - 0.1, 1)
    return beta


def median_of_alternating(calls: int, *timed_calls) -> list[float]:
    """The median time of each call over `calls` rounds that run every call once in turn."""
    times = [[] for _ in timed_calls]
    for _ in range(calls):
        for k, call in enumerate(timed_calls):
            times[k].append(timed(call)[1])
    return [float(np.median(t)) for t in times]


@contextlib.contextmanager
def leaf_parts(on: bool):
    """The native walk opens leaf clusters through their parts (the default) or sums whole leaves inside the
    block."""
    saved = vortan_cpu.leaf_parts()
    vortan_cpu.set_leaf_parts(on)
    try:
        yield
    finally:
        vortan_cpu.set_leaf_parts(saved)


def built_engine(vertices: np.ndarray, indices: np.ndarray):
    with quiet_stdout():
        return vortan_module.VortanEngine(to_device(vertices), to_device(indices))


def latency_table(igl, vertices: np.ndarray, indices: np.ndarray, calls: int) -> None:
    """One call per size, numpy in and numpy out, both hierarchies built beforehand."""
    engine = built_engine(vertices, indices)
    libigl = Libigl(igl, vertices, indices, 1)
    rng = np.random.default_rng(1)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.1 * (high - low)
    print(f"latency, {len(indices)} triangles: median of {calls} calls (fewer past 10^5 queries), numpy in and out")
    print(f"{'queries':>8} {'vortan ms':>10} {'libigl ms':>10} {'ratio':>6}")
    for count in (1, 100, 1000, 4096, 20000, 100000, 1000000):
        queries = rng.uniform(low - pad, high + pad, (count, 3)).astype(np.float32)
        q64 = queries.astype(np.float64)
        ours, theirs = median_of_alternating(
            max(3, calls if count <= 100000 else calls // 10),
            lambda: to_numpy(engine.compute(to_device(queries))), lambda: libigl.winding_numbers(q64))
        print(f"{count:>8} {1e3 * ours:>10.3f} {1e3 * theirs:>10.3f} {theirs / ours:>6.2f}")


def build_table(igl, meshes: dict, repeats: int) -> None:
    """Build times: the CPU device's two build paths (the same records) and libigl's hierarchy."""
    paths = ("native", "emulated") if hasattr(vortan_cpu, "set_build_path") else ("default",)
    print(f"{'mesh':<8} {'tris':>8} " + " ".join(f"{path + ' s':>11}" for path in paths) + f" {'libigl s':>9}")
    for name, (vertices, indices) in meshes.items():
        device_vertices, device_indices = to_device(vertices), to_device(indices)

        def build_on(path):
            def build():
                if path != "default":
                    vortan_cpu.set_build_path(path)
                with quiet_stdout():
                    return vortan_module.VortanEngine(device_vertices, device_indices)
            return lambda: timed(build)[1]

        libigl = Libigl(igl, vertices, indices, 1)
        seconds = interleaved(repeats, *(build_on(path) for path in paths), lambda: timed(libigl.built)[1])
        print(f"{name:<8} {len(indices):>8} " + " ".join(f"{t:>11.3f}" for t in seconds))
    if paths[0] != "default":
        vortan_cpu.set_build_path("native")


def oneshot_table(igl, meshes: dict, count: int, repeats: int) -> None:
    """numpy arrays in, the build, `count` box queries, numpy out: how a user meets both libraries."""
    print(f"one-shot: build + {count} box queries, numpy in and out")
    print(f"{'mesh':<8} {'tris':>8} {'vortan s':>9} {'libigl s':>9} {'ratio':>6}")
    for name, (vertices, indices) in meshes.items():
        queries = query_sets(vertices, indices, count)["box"]
        v64, f64, q64 = vertices.astype(np.float64), indices.astype(np.int64), queries.astype(np.float64)

        def ours():
            engine = built_engine(vertices, indices)
            return to_numpy(engine.compute(to_device(queries)))

        ours_s, theirs_s = interleaved(repeats, lambda: timed(ours)[1],
                                       lambda: timed(lambda: igl.fast_winding_number(v64, f64, q64))[1])
        print(f"{name:<8} {len(indices):>8} {ours_s:>9.3f} {theirs_s:>9.3f} {theirs_s / ours_s:>6.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=100000)
    parser.add_argument("--reference", type=int, default=300, help="queries checked against float64")
    parser.add_argument("--torus", type=int, default=1000000, help="triangles of the torus")
    parser.add_argument("--repeats", type=int, default=2, help="timed runs of each call; the fastest counts")
    parser.add_argument("--clock", choices=tuple(CLOCK), default="wall", help="wall or the process's CPU time")
    parser.add_argument("--sections", nargs="+", choices=("rates", "latency", "build", "oneshot"),
                        default=["rates", "latency", "build", "oneshot"])
    parser.add_argument("--latency-mesh", default="fandisk", help="the test mesh of the latency table")
    parser.add_argument("--calls", type=int, default=20, help="calls of each size in the latency table")
    parser.add_argument("--oneshot", type=int, default=1000000, help="box queries of the one-shot job")
    args = parser.parse_args()
    global clock
    clock = CLOCK[args.clock]
    igl = import_libigl()
    cores = len(os.sched_getaffinity(0))  # the cores this process may use (taskset)
    print(f"query path: {vortan_cpu.query_path()}, {cores} cores, {args.clock} clock; libigl {version('libigl')}")

    meshes = {name: read_obj(REPO / "tests" / "data" / f"{name}.obj") for name in ("spot", "fandisk", "teapot")}
    meshes["torus"] = torus(args.torus)
    if "latency" in args.sections:
        latency_table(igl, *meshes[args.latency_mesh], args.calls)
    if "build" in args.sections:
        build_table(igl, meshes, args.repeats)
    if "oneshot" in args.sections:
        oneshot_table(igl, meshes, args.oneshot, args.repeats)
    if "rates" not in args.sections:
        return
    print(f"{'mesh':<8} {'tris':>8} {'queries':<6} {'vortan q/s':>11} {'libigl q/s':>11} {'ratio':>6} "
          f"{'vortan err':>10} {'libigl err':>10} {'vortan build':>12} {'libigl build':>12}"
          f" | {'beta':>4} {'vortan q/s':>11} {'ratio':>6}  (at libigl's error)"
          f" | {'whole q/s':>10} {'parts/whole':>11} {'whole err':>9}  (leaves summed whole)")
    for name, (vertices, indices) in meshes.items():
        triangles = vertices[indices]

        def build_ours():
            with quiet_stdout():
                return vortan_module.VortanEngine(to_device(vertices), to_device(indices))

        engine, build = best_of(args.repeats, build_ours)
        libigl = Libigl(igl, vertices, indices, args.repeats)
        for label, queries in query_sets(vertices, indices, args.queries).items():
            device_queries = to_device(queries)
            q64 = queries.astype(np.float64)
            ours = to_numpy(engine.compute(device_queries))  # warm
            subset = slice(0, args.reference)
            exact = reference(triangles, queries[subset])
            ours_error = np.abs(ours[subset] - exact).max()
            theirs_error = np.abs(libigl.winding_numbers(q64[subset]) - exact).max()
            with leaf_parts(False):
                whole_error = np.abs(to_numpy(engine.compute(to_device(queries[subset]))) - exact).max()
            beta = beta_at_error(engine, queries[subset], exact, theirs_error, TRIANGLE_BETA)

            def whole_leaves():
                with leaf_parts(False):
                    return timed(lambda: to_numpy(engine.compute(device_queries)))[1]

            seconds, igl_seconds, seconds_at_beta, whole_seconds = interleaved(
                args.repeats, lambda: timed(lambda: to_numpy(engine.compute(device_queries)))[1],
                lambda: libigl.time_queries(q64),
                lambda: timed(lambda: to_numpy(engine.compute(device_queries, beta=beta)))[1], whole_leaves)
            rate, igl_rate, rate_at_beta, whole_rate = (
                len(queries) / t for t in (seconds, igl_seconds, seconds_at_beta, whole_seconds))
            print(f"{name:<8} {len(indices):>8} {label:<6} {rate:>11.3g} {igl_rate:>11.3g} {rate / igl_rate:>6.2f} "
                  f"{ours_error:>10.2e} {theirs_error:>10.2e} {build:>11.3f}s {libigl.build:>11.3f}s"
                  f" | {beta:>4.1f} {rate_at_beta:>11.3g} {rate_at_beta / igl_rate:>6.2f}"
                  f" | {whole_rate:>10.3g} {rate / whole_rate:>11.2f} {whole_error:>9.2e}")

    vertices, indices = meshes["spot"]
    with quiet_stdout():
        engine = vortan_module.VortanEngine(to_device(vertices), to_device(indices))
    queries = to_device(query_sets(vertices, indices, 4000)["box"])
    for path in ("emulated", "native"):
        vortan_cpu.set_query_path(path)
        _, seconds = best_of(args.repeats, lambda: to_numpy(engine.brute_force(queries)))
        pairs = 4000 * len(indices) / seconds / (cores if clock is CLOCK["wall"] else 1)  # CPU time: per core
        print(f"brute_force {path:<8}: {pairs:.3g} pairs/s per core")
    vortan_cpu.set_query_path("native")


if __name__ == "__main__":
    main()
