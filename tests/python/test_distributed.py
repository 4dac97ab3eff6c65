"""`vortan label --ray` and vortan.distributed on a Ray cluster of this machine: one head started here on loopback
with a token of its own and several worker processes (CPU device), stopped at the end. Outputs must equal the local
default's bit for bit: a job with a bad mesh among good ones, a job whose worker is killed mid-task, a job whose
driver is killed and then rerun, chunked queries against one call, with a worker killed mid-chunk too. A driver
without the token is turned away; importing vortan leaves Ray out."""

from __future__ import annotations

import faulthandler
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

# Under the sanitizers' runtimes preloaded into the interpreter (scripts/test's address and thread stages) every
# process of the cluster would start with them: Ray is not built for that, and its code is not what they check.
if any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
    pytest.skip("Ray's processes are not run under the sanitizers' preloaded runtimes", allow_module_level=True)
if importlib.util.find_spec("ray") is None:  # not imported here: the cluster's settings must come first
    pytest.skip("Ray is not installed (pip install 'vortan_module[ray]')", allow_module_level=True)
pytest.importorskip("trimesh")

import vortan  # noqa: E402
from ray_head import RayHead, ray_head  # noqa: E402
from vortan import cli  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
MESHES = [DATA / f"{name}.obj" for name in ("spot", "fandisk", "teapot")]
SMALL = ["--box", "3000", "--near", "2000"]
CPUS = 4  # the head's CPUs: four one-CPU tasks at a time, each in a worker process of its own
# No command of these tests may outlast this: a hang fails the test instead of holding up CI.
TIMEOUT = 180


class Cluster(RayHead):
    def label(self, *arguments, check=True, address=None, cwd=None):
        """`vortan label ARGUMENTS --ray ADDRESS` run to its end; address "auto" finds the cluster by RAY_ADDRESS."""
        env = self.env if address is None else dict(self.env, RAY_ADDRESS=self.address)
        run = subprocess.run(self.command(*arguments, address=address), env=env, capture_output=True, text=True,
                             timeout=TIMEOUT, cwd=cwd)
        if check:
            assert run.returncode == 0, run.stderr
        return run

    def start_label(self, *arguments):
        return subprocess.Popen(self.command(*arguments), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def command(self, *arguments, address=None):
        return [sys.executable, "-m", "vortan", "label", *map(str, arguments), "--ray", address or self.address,
                "--cpus", "1", "--no-progress"]


@pytest.fixture(scope="module")
def cluster():
    with ray_head(CPUS, TIMEOUT) as head:
        yield Cluster(head.address, head.env, head.session)


@pytest.fixture(scope="module")
def local_labels(tmp_path_factory):
    """What the local default writes for the test meshes, with the points of the small and the larger jobs."""
    out = tmp_path_factory.mktemp("local")
    for name, size in (("small", SMALL), ("large", ["--box", "400000", "--near", "100000"])):
        assert cli.main(["label", *map(str, MESHES), "--out", str(out / name), *size, "--no-progress"]) == 0
    return out


def manifest(directory: Path) -> dict[str, dict]:
    lines = [json.loads(line) for line in (directory / "manifest.jsonl").read_text().splitlines()]
    assert len({line["output"] for line in lines}) == len(lines), "an output listed twice"
    return {line["output"]: line for line in lines}


def assert_equal_files(directory: Path, expected: Path, stems: dict[str, str]) -> None:
    """Every label file `stem` of `directory` holds the bytes of `expected`/`stems[stem]`.npz; nothing else lies
    there but the manifest."""
    assert sorted(p.name for p in directory.iterdir()) == sorted([f"{s}.npz" for s in stems] + ["manifest.jsonl"])
    for stem, original in stems.items():
        assert (directory / f"{stem}.npz").read_bytes() == (expected / f"{original}.npz").read_bytes(), stem


def test_importing_vortan_its_command_line_and_its_cluster_api_leaves_ray_out():
    run = subprocess.run([sys.executable, "-c", "import sys, vortan, vortan.cli, vortan.distributed; "
                          "print(sorted(m for m in sys.modules if m.split('.')[0] == 'ray'))"],
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert run.stdout.strip() == "[]", run.stderr


def test_a_job_on_the_cluster_writes_the_local_files_and_names_a_bad_mesh(cluster, local_labels, tmp_path):
    bad = tmp_path / "broken.obj"
    bad.write_text("v 0 0 0\nf 1 2 3\n")
    out = tmp_path / "labels"
    # Mesh files named from the driver's directory: the workers, elsewhere, still find them.
    run = cluster.label(*(m.name for m in MESHES), bad, "--out", out, *SMALL, check=False, cwd=DATA)
    assert run.returncode == 1
    assert "broken.obj" in run.stderr and "1 of 4 meshes failed" in run.stderr
    assert_equal_files(out, local_labels / "small", {m.stem: m.stem for m in MESHES})
    lines = manifest(out)
    for mesh in MESHES:
        line = lines[f"{mesh.stem}.npz"]
        assert line["mesh"] == mesh.name and line["points"] == 5000 and line["seconds"] > 0
        assert line["method"] == "antipodal"
        assert len(line["node"]) == 56 and line["pid"] != os.getpid()  # a worker of the cluster, by Ray's node id


def test_a_driver_without_the_token_is_turned_away_before_it_joins(cluster, tmp_path):
    env = dict(cluster.env, HOME=str(tmp_path))  # no ~/.ray/auth_token there
    del env["RAY_AUTH_TOKEN_PATH"]
    run = subprocess.run(cluster.command(MESHES[0], "--out", tmp_path / "labels"), env=env, capture_output=True,
                         text=True, timeout=TIMEOUT)
    assert run.returncode == 1 and "no authentication token was found" in run.stderr
    assert "Traceback" not in run.stderr and not (tmp_path / "labels").exists()


def test_a_worker_killed_mid_task_costs_a_retry_not_an_output(cluster, local_labels, tmp_path):
    out = tmp_path / "labels"
    driver = cluster.start_label(*MESHES, "--out", out, "--box", "400000", "--near", "100000")
    try:
        deadline = time.monotonic() + TIMEOUT
        while not (victims := cluster.running_tasks("_label_task")):
            assert driver.poll() is None and time.monotonic() < deadline, "no task ran to be killed"
            time.sleep(0.01)
        os.kill(victims[0], signal.SIGKILL)
        _, errors = driver.communicate(timeout=TIMEOUT)
    finally:
        driver.kill()
    assert driver.returncode == 0, errors
    assert_equal_files(out, local_labels / "large", {m.stem: m.stem for m in MESHES})
    assert victims[0] not in {line["pid"] for line in manifest(out).values()}


def test_a_rerun_after_the_driver_was_killed_resumes_from_the_written_files(cluster, local_labels, tmp_path):
    meshes = tmp_path / "meshes"
    meshes.mkdir()
    stems = {}
    for copy in range(4):
        for mesh in MESHES:
            stems[f"{mesh.stem}{copy}"] = mesh.stem
            shutil.copy(mesh, meshes / f"{mesh.stem}{copy}.obj")
    paths = sorted(meshes.iterdir())
    out = tmp_path / "labels"
    driver = cluster.start_label(*paths, "--out", out, "--box", "400000", "--near", "100000")
    try:
        deadline = time.monotonic() + TIMEOUT
        while not any(out.glob("*.npz")):
            assert driver.poll() is None and time.monotonic() < deadline, "no output before the driver ended"
            time.sleep(0.01)
        driver.send_signal(signal.SIGKILL)
        driver.wait(timeout=TIMEOUT)
    finally:
        driver.kill()
    written = {p.name: p.stat().st_mtime_ns for p in out.glob("*.npz")}
    assert 0 < len(written) < len(paths)
    run = cluster.label(*paths, "--out", out, "--box", "400000", "--near", "100000", address="auto")
    assert run.stdout.count("exists, skipped") == len(written)
    assert_equal_files(out, local_labels / "large", stems)
    assert {name: (out / name).stat().st_mtime_ns for name in written} == written  # kept, not written again
    assert len(manifest(out)) == len(paths)


@pytest.fixture
def watchdog():
    """Ends the test run with every thread's stack if a test of this process hangs on the cluster."""
    faulthandler.dump_traceback_later(TIMEOUT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def joined(cluster):
    """This process joined to the test cluster as the drivers are (and left again, its environment as it was)."""
    saved = dict(os.environ)
    for name in ("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "RAY_AUTH_TOKEN_PATH"):
        os.environ[name] = cluster.env[name]
    from vortan import distributed

    ray = distributed.connect(cluster.address)
    yield distributed
    ray.shutdown()
    os.environ.clear()
    os.environ.update(saved)


RNG = np.random.default_rng(5)
CLOUD = (RNG.uniform(0, 1, (300, 3)).astype(np.float32), (0.01 * RNG.normal(size=(300, 3))).astype(np.float32))


@pytest.mark.parametrize("source, store", [("mesh", None), ("cloud", ".npy"), ("soup", ".zarr")])
def test_chunked_queries_on_the_cluster_equal_one_call(joined, watchdog, tmp_path, source, store):
    mesh = vortan.load_mesh(MESHES[0])
    sources = {"mesh": mesh, "cloud": CLOUD, "soup": mesh.vertices[mesh.faces.astype(np.int64)]}
    queries = RNG.uniform(-1, 1, (100_000, 3)).astype(np.float32)
    expected = vortan.winding_number(sources[source], queries)
    if store == ".zarr":
        zarr = pytest.importorskip("zarr")
    out = None if store is None else tmp_path / f"winding{store}"
    result = joined.winding_number(sources[source], queries, workers=3, cpus=1, chunk_size=15_000, out=out)
    if store is None:
        values = result
    else:
        assert result == out and sorted(p.name for p in tmp_path.iterdir()) == [out.name]
        values = np.load(out) if store == ".npy" else zarr.open_array(str(out), mode="r")[:]
    np.testing.assert_array_equal(values, expected)


@pytest.mark.parametrize("change, message", [
    (dict(queries=np.zeros((10, 2))), r"shape \(N, 3\)"),
    (dict(source="engine"), "each worker builds its own engine"),
    (dict(out="winding.txt"), r"\.npy or \.zarr"),
    (dict(workers=0), "workers must be positive"),
    (dict(cpus=CPUS + 1), f"no machine of the cluster has {CPUS + 1} CPUs"),
])
def test_the_cluster_api_names_a_bad_argument(joined, watchdog, change, message):
    arguments = dict(source=CLOUD, queries=np.zeros((10, 3), np.float32)) | change
    if arguments["source"] == "engine":
        arguments["source"] = vortan.Engine(CLOUD)
    with pytest.raises(ValueError, match=message):
        joined.winding_number(arguments.pop("source"), arguments.pop("queries"), **arguments)


def test_a_query_worker_killed_mid_chunk_is_restarted_and_the_results_are_whole(cluster, joined, watchdog):
    mesh = vortan.load_mesh(MESHES[1])
    queries = RNG.uniform(-1, 1, (1_500_000, 3)).astype(np.float32)
    expected = vortan.winding_number(mesh, queries)
    results = {}
    call = threading.Thread(target=lambda: results.update(values=joined.winding_number(
        mesh, queries, workers=2, cpus=1, chunk_size=100_000)))
    call.start()
    deadline = time.monotonic() + TIMEOUT
    while not (victims := cluster.running_tasks("_QueryWorker.winding_number")):
        assert call.is_alive() and time.monotonic() < deadline, "no chunk ran to be killed"
        time.sleep(0.01)
    os.kill(victims[0], signal.SIGKILL)
    call.join(TIMEOUT)
    np.testing.assert_array_equal(results["values"], expected)
