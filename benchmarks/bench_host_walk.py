"""Queries/s of the CPU device's native `compute` on one thread: spot and fandisk, box and near-surface queries
(the query sets of bench_host_vs_libigl.py), the best of --repeats runs. For comparing changes of the host walk.

    OMP_NUM_THREADS=1 .venv/bin/python benchmarks/bench_host_walk.py [--queries 20000] [--repeats 5]

Run it on an otherwise idle machine (`uptime`) after installing the CPU-device build (scripts/test cpu).
"""

from __future__ import annotations

import argparse
import os

from bench_host_vs_libigl import REPO, best_of, query_sets, quiet_stdout, read_obj, to_device, to_numpy

import vortan_cpu
import vortan_module


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of each call; the fastest counts")
    args = parser.parse_args()
    vortan_cpu.set_host_threads(1)
    print(f"query path: {vortan_cpu.query_path()}, 1 thread (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}), "
          f"load average {os.getloadavg()[0]:.2f}")
    for name in ("spot", "fandisk"):
        vertices, indices = read_obj(REPO / "tests" / "data" / f"{name}.obj")
        with quiet_stdout():
            engine = vortan_module.VortanEngine(to_device(vertices), to_device(indices))
        for label, queries in query_sets(vertices, indices, args.queries).items():
            points = to_device(queries)
            to_numpy(engine.compute(points))  # the host's child records are made on first use
            _, seconds = best_of(args.repeats, lambda: to_numpy(engine.compute(points)))
            print(f"{name:<8} {len(indices):>7} triangles  {label:<5} {len(queries) / seconds:>10.4g} queries/s")


if __name__ == "__main__":
    main()
