"""`vortan label --ray` and vortan.distributed on a Ray cluster of this machine against the local default.

    python benchmarks/bench_distributed.py [--cores 8] [--box 100000] [--near 100000] [--queries 4000000]

A head on loopback with a token of its own and --cores CPUs (tests/python/ray_head.py). Label jobs over the three
test meshes and over 20 generated meshes (bumpy spheres of 1280 to 20480 triangles): the local default in this
process with --cores engine threads, then on the cluster with 1, 2 and 4 workers, each a task of --cores/W CPUs
(its engine's threads); every file must equal the local one bit for bit. The fixed cost of a cluster job (joining,
nothing to label) is printed apart. Then one job of the generated meshes on 4 workers with a worker killed while it
labels, against the same job unharmed. Then --queries winding numbers of the first test mesh in one in-process call
against vortan.distributed.winding_number with 1 and 4 engines. Engine threads are limited, processes are not
pinned to cores: on a shared machine the seconds move with others' work, so compare ratios of one run.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))
from ray_head import ray_head  # noqa: E402

import vortan  # noqa: E402
import vortan_cpu  # noqa: E402
from vortan import cli  # noqa: E402

DELAY = 0.1  # seconds into a task when its worker is killed
TEST_MESHES = [REPO / "tests" / "data" / f"{name}.obj" for name in ("spot", "fandisk", "teapot")]


def generated_meshes(directory: Path, count: int = 20) -> list[Path]:
    """Closed bumpy spheres: icospheres of 1280, 5120 or 20480 triangles with seeded radial bumps."""
    import trimesh

    directory.mkdir(parents=True)
    paths = []
    for k in range(count):
        sphere = trimesh.creation.icosphere(subdivisions=3 + k % 3)
        rng = np.random.default_rng(k)
        a, b, c = rng.uniform(2, 6, 3)
        v = sphere.vertices
        radius = 1 + 0.15 * np.sin(a * v[:, 0]) * np.sin(b * v[:, 1]) * np.cos(c * v[:, 2])
        path = directory / f"bumpy{k:02d}.obj"
        trimesh.Trimesh(v * radius[:, None], sphere.faces, process=False).export(path)
        paths.append(path)
    return paths


def label_command(meshes: list[Path], out: Path, sizes: list[str], address: str, cpus: int) -> list[str]:
    return [sys.executable, "-m", "vortan", "label", *map(str, meshes), "--out", str(out), *sizes, "--ray", address,
            "--cpus", str(cpus), "--no-progress"]


def same_files(out: Path, reference: Path, meshes: list[Path]) -> bool:
    return all((out / f"{m.stem}.npz").read_bytes() == (reference / f"{m.stem}.npz").read_bytes() for m in meshes)


def timed_job(command: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, capture_output=True, timeout=1800)
    return time.perf_counter() - start


def killed_job(command: list[str], head, delay: float) -> float:
    """Seconds of a job one of whose workers is killed `delay` seconds into its first task."""
    start = time.perf_counter()
    driver = subprocess.Popen(command, env=head.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    while not (victims := head.running_tasks("_label_task")):
        assert driver.poll() is None and time.perf_counter() - start < 600, "no task ran to be killed"
        time.sleep(0.01)
    time.sleep(delay)
    os.kill(victims[0], signal.SIGKILL)
    _, errors = driver.communicate(timeout=1800)
    assert driver.returncode == 0, errors
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cores", type=int, default=8)
    parser.add_argument("--box", type=int, default=100_000)
    parser.add_argument("--near", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=4_000_000)
    args = parser.parse_args()
    sizes = ["--box", str(args.box), "--near", str(args.near)]
    points = args.box + args.near
    print(f"{os.cpu_count()} cores on the machine, {args.cores} for the job; load average "
          f"{os.getloadavg()[0]:.1f} at the start; {points} points per mesh")
    # Ray runs its workers at nice 15 by default; on a machine shared with others' work they would lose to it where
    # the local default does not, so here they run at the driver's priority.
    with tempfile.TemporaryDirectory() as scratch_name, ray_head(args.cores, settings={"RAY_worker_niceness": "0"},
                                                                 object_store_bytes=2 << 30) as head:
        scratch = Path(scratch_name)
        sets = {"test meshes": TEST_MESHES, "20 generated": generated_meshes(scratch / "generated")}
        vortan_cpu.set_host_threads(args.cores)
        print(f"{'job':<14} {'where':<22} {'seconds':>8} {'meshes/s':>9} {'Mpoints/s':>10} {'vs local':>9}")
        local_seconds = {}
        for name, meshes in sets.items():
            reference = scratch / f"local-{len(meshes)}"
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):  # the command's line per mesh
                assert cli.main(["label", *map(str, meshes), "--out", str(reference), *sizes, "--no-progress"]) == 0
            local_seconds[name] = seconds = time.perf_counter() - start
            print(f"{name:<14} {'local, ' + str(args.cores) + ' threads':<22} {seconds:8.2f} "
                  f"{len(meshes) / seconds:9.2f} {len(meshes) * points / seconds / 1e6:10.2f} {1:9.2f}")
            for workers in (1, 2, 4):
                out = scratch / f"ray-{len(meshes)}-{workers}"
                seconds = timed_job(label_command(meshes, out, sizes, head.address, args.cores // workers), head.env)
                assert same_files(out, reference, meshes), f"{name}, {workers} workers: files differ"
                where = f"{workers} x {args.cores // workers} CPUs"
                print(f"{name:<14} {where:<22} {seconds:8.2f} {len(meshes) / seconds:9.2f} "
                      f"{len(meshes) * points / seconds / 1e6:10.2f} {local_seconds[name] / seconds:9.2f}")
            fixed = timed_job(label_command(meshes, out, sizes, head.address, args.cores), head.env)
            print(f"{name:<14} {'cluster, nothing to do':<22} {fixed:8.2f}   (joining the cluster, reading the files)")

        # A job with a worker killed DELAY seconds into its first task against the same job unharmed, in turn, so
        # that both see the same machine: the whole dataset on 4 workers, and one mesh on one worker (nothing else
        # to do meanwhile, so the retry's cost shows whole).
        for name, meshes, workers, reference in (("20 generated", sets["20 generated"], 4, scratch / "local-20"),
                                                 ("spot", TEST_MESHES[:1], 1, scratch / "local-3")):
            unharmed, killed = [], []
            for attempt in range(3):
                command = label_command(meshes, scratch / f"unharmed{attempt}", sizes, head.address,
                                        args.cores // workers)
                unharmed.append(timed_job(command, head.env))
                killed_out = scratch / f"killed{attempt}"
                command = label_command(meshes, killed_out, sizes, head.address, args.cores // workers)
                killed.append(killed_job(command, head, DELAY))
                assert same_files(killed_out, reference, meshes), "the killed job's files differ"
            print(f"worker killed {DELAY} s into a task, {name} on {workers} worker(s), 3 rounds: "
                  f"{' '.join(f'{s:.2f}' for s in killed)} s against {' '.join(f'{s:.2f}' for s in unharmed)} s "
                  f"unharmed (medians {np.median(killed) - np.median(unharmed):+.2f} s); files equal the local ones")
            for attempt in range(3):
                shutil.rmtree(scratch / f"unharmed{attempt}")
                shutil.rmtree(scratch / f"killed{attempt}")

        os.environ.update({name: head.env[name] for name in ("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER",
                                                             "RAY_AUTH_TOKEN_PATH")})
        from vortan import distributed

        distributed.connect(head.address)
        mesh = vortan.load_mesh(TEST_MESHES[0])
        low, high = mesh.vertices.min(axis=0), mesh.vertices.max(axis=0)
        queries = np.random.default_rng(0).uniform(low, high, (args.queries, 3)).astype(np.float32)
        start = time.perf_counter()
        expected = vortan.winding_number(mesh, queries)
        one_call = time.perf_counter() - start
        print(f"queries: {args.queries} on {TEST_MESHES[0].name} ({len(mesh.faces)} triangles)")
        print(f"  one in-process call, {args.cores} threads: {one_call:.2f} s, {args.queries / one_call / 1e6:.2f} M/s")
        for workers in (1, 4):
            for chunk in (1 << 18, 1 << 20):
                start = time.perf_counter()
                result = distributed.winding_number(mesh, queries, workers=workers, cpus=args.cores // workers,
                                                    chunk_size=chunk)
                seconds = time.perf_counter() - start
                assert np.array_equal(result, expected)
                print(f"  vortan.distributed, {workers} x {args.cores // workers} CPUs, chunks of {chunk}: "
                      f"{seconds:.2f} s, {args.queries / seconds / 1e6:.2f} M/s ({one_call / seconds:.2f} x one call)")
        shutil.rmtree(scratch / "generated")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
