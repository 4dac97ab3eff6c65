"""Label jobs and large query sets spread over a Ray cluster (an optional dependency: pip install
'vortan_module[ray]'). Importing this module does not import Ray; its functions do.

Each task or actor drives one device: a GPU of its own where the cluster has GPUs (on the CUDA build), otherwise a
CPU-device engine whose host threads are the CPUs Ray gave it. When a worker dies (its process killed, its machine
lost), Ray runs its task again elsewhere; outputs are written under a temporary name and renamed, so a file is there
whole or not at all. Workers read mesh files and write label files by path: on a cluster of several machines both
lie on storage that every node sees under the same path.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import socket
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Sequence, Union

import numpy as np

from . import _arrays
from ._engine import DEFAULT_CHUNK, Engine, Method, _source_keywords
from ._progress import progress_bar
from .labels import LabelSettings, Labelled, label_mesh, labelled_file

PathLike = Union[str, "os.PathLike[str]"]

# Further attempts at a task whose worker died (Ray's retries; a task that raises is not retried).
RETRIES = 3
# CPUs of a CPU-device task unless asked otherwise: between the engine's calls a label task reads its mesh file and
# samples its points on one core, so a few tasks per machine keep its cores busy.
DEFAULT_TASK_CPUS = 4
# Chunks of queries handed to each engine at once: one computing while the next one travels.
CHUNKS_IN_FLIGHT = 2


def connect(address: Optional[str] = None) -> Any:
    """The `ray` module, this process joined to the cluster at `address` ("auto": the one running on this machine
    or named by RAY_ADDRESS; None: that one, else a new local cluster) unless it has joined one already.

    The process authenticates with the cluster's token (RAY_AUTH_TOKEN, the file RAY_AUTH_TOKEN_PATH or
    ~/.ray/auth_token): RAY_AUTH_MODE is set to "token" unless it was set, since Ray itself sends no token to an
    address it is given. Only RAY_AUTH_MODE=disabled joins a cluster that runs without tokens."""
    os.environ.setdefault("RAY_AUTH_MODE", "token")  # before Ray reads its configuration on import
    try:
        import ray
    except ImportError:
        raise ImportError("vortan.distributed runs on Ray: pip install 'vortan_module[ray]'") from None
    if not ray.is_initialized():
        try:
            ray.init(address=address, logging_level="warning", log_to_driver=False)
        except ray.exceptions.AuthenticationError as error:
            raise ConnectionError(f"the Ray cluster at {address or 'auto'}: {error.message}") from None
    return ray


def worker_resources(ray: Any, cpus: Optional[int] = None) -> dict[str, float]:
    """What one task or actor asks Ray for: a GPU where the cluster has GPUs (and this is the CUDA build), else
    `cpus` CPUs (DEFAULT_TASK_CPUS, at most the largest machine's) for a CPU-device engine."""
    if cpus is not None and cpus < 1:
        raise ValueError(f"cpus must be positive, got {cpus}")
    if not _arrays.CPU_BUILD and ray.cluster_resources().get("GPU", 0) >= 1:
        return {"num_gpus": 1, "num_cpus": cpus or 1}
    largest = max((node["Resources"].get("CPU", 0) for node in ray.nodes() if node["Alive"]), default=0)
    if cpus is not None and cpus > largest:
        raise ValueError(f"no machine of the cluster has {cpus} CPUs (the largest has {largest:g})")
    return {"num_cpus": cpus or max(1, min(DEFAULT_TASK_CPUS, int(largest)))}


def slots(ray: Any, resources: dict[str, float]) -> int:
    """How many tasks or actors asking for `resources` the cluster runs at once (at least 1)."""
    total = ray.cluster_resources()
    if "num_gpus" in resources:
        return max(1, int(total.get("GPU", 0)))
    return max(1, int(total.get("CPU", 0) // resources["num_cpus"]))


def _size_engine_to_share() -> None:
    """A CPU-device worker's engine threads: the CPUs Ray gave this task (a GPU worker's device is the GPU Ray made
    visible to it, device 0)."""
    if _arrays.CPU_BUILD:
        import ray
        import vortan_cpu

        cpus = ray.get_runtime_context().get_assigned_resources().get("CPU", 1)
        vortan_cpu.set_host_threads(max(1, int(cpus)))


def _label_task(path: str, out: str, settings: LabelSettings) -> Union[Labelled, str]:
    """One mesh's label file written by a worker: what it wrote and where, or the mesh's own failure."""
    import ray

    _size_engine_to_share()
    node = ray.get_runtime_context().get_node_id()
    try:
        if Path(out).exists():  # an earlier attempt wrote it and died before it answered
            points, inside, method = labelled_file(Path(out))
            return Labelled(points, inside, method, 0.0, node, socket.gethostname(), os.getpid())
        return dataclasses.replace(label_mesh(Path(path), Path(out), settings), node=node)
    except (OSError, ValueError, RuntimeError, ImportError) as error:
        return str(error)


def label_meshes(jobs: Sequence[tuple[Path, Path]], settings: LabelSettings, address: Optional[str] = "auto",
                 cpus: Optional[int] = None) -> Iterator[tuple[Path, Path, Union[Labelled, str]]]:
    """Labels each (mesh file, label file) of `jobs` in a task of the cluster at `address`, yielding (mesh, label
    file, what was written or why the mesh failed) as tasks end. Stopping the iteration cancels the tasks that have
    not ended; the files they had not written are not written."""
    ray = connect(address)
    resources = worker_resources(ray, cpus)
    task = ray.remote(_label_task).options(max_retries=RETRIES, **resources)
    waiting = iter(jobs)
    pending: dict[Any, tuple[Path, Path]] = {}

    def submit() -> None:
        job = next(waiting, None)
        if job is not None:
            # Absolute: a worker runs in a directory of its own, on another machine perhaps.
            pending[task.remote(os.path.abspath(job[0]), os.path.abspath(job[1]), settings)] = job

    # Twice as many tasks as run at once: the cluster never idles, and the driver watches hundreds, not thousands.
    for _ in range(2 * slots(ray, resources)):
        submit()
    try:
        while pending:
            (done,), _ = ray.wait(list(pending), num_returns=1)
            path, out = pending.pop(done)
            submit()
            try:
                result = ray.get(done)
            except ray.exceptions.RayError as error:  # the retries were used up
                result = f"{type(error).__name__}: {error}"
            yield path, out, result
    finally:
        for ref in pending:
            ray.cancel(ref)


class _QueryWorker:
    """An actor holding one engine of the source on its worker's device, built once, answering chunks of queries."""

    def __init__(self, keywords: dict[str, np.ndarray]) -> None:
        # The arrays come from the object store, once per machine; the driver keeps them there for the whole call,
        # so a restarted actor finds them again (Ray warns of actors whose arguments could be gone: these are not).
        _size_engine_to_share()
        self.engine = Engine(**keywords)

    def winding_number(self, queries: np.ndarray, beta: Optional[float], epsilon: Optional[float],
                       exact: bool, method: Optional[Method]) -> np.ndarray:
        return np.asarray(self.engine.winding_number(queries, beta, epsilon, exact, method=method, progress=False))


def _host_arrays(source: Any) -> dict[str, np.ndarray]:
    if isinstance(source, Engine):
        raise ValueError("pass the arrays the Engine was built from: each worker builds its own engine")
    return {name: np.ascontiguousarray(_arrays.to_numpy(_arrays.as_array(array)))
            for name, array in _source_keywords(source).items()}


def _open_store(out: Optional[PathLike], count: int, chunk_size: int
                ) -> tuple[Any, Callable[[], Any], Callable[[], None]]:
    """Where the results go: the array to fill, what finishing it returns, and what discards it. A .npy or .zarr
    store is filled under a temporary name beside `out` and renamed when it is whole."""
    if out is None:
        array = np.empty(count, np.float32)
        return array, lambda: array, lambda: None
    final = Path(out)
    partial = final.with_name(f".{final.name}.{os.getpid()}.partial")
    if final.suffix == ".npy":
        store: Any = np.lib.format.open_memmap(partial, mode="w+", dtype=np.float32, shape=(count,))
    elif final.suffix == ".zarr":
        try:
            import zarr
        except ImportError:
            raise ImportError("a .zarr store needs zarr: pip install zarr (or vortan_module[zarr])") from None
        store = zarr.open_array(str(partial), mode="w", shape=(count,), chunks=(max(1, min(chunk_size, count)),),
                                dtype="float32")
    else:
        raise ValueError(f"out must be a .npy or .zarr path, got {out}")

    def discard() -> None:
        shutil.rmtree(partial) if partial.is_dir() else partial.unlink(missing_ok=True)

    def finish() -> Path:
        if isinstance(store, np.memmap):
            store.flush()
        if final.is_dir():
            shutil.rmtree(final)
        os.replace(partial, final)
        return final

    return store, finish, discard


def winding_number(source: Any, queries: Any, beta: Optional[float] = None, epsilon: Optional[float] = None,
                   exact: bool = False, *, method: Optional[Method] = None, address: Optional[str] = None,
                   workers: Optional[int] = None, cpus: Optional[int] = None, chunk_size: int = DEFAULT_CHUNK,
                   out: Optional[PathLike] = None, progress: Optional[bool] = None) -> Union[np.ndarray, Path]:
    """Winding numbers of `source` (anything Engine takes but an Engine) at `queries`, computed by `workers` engines
    of the cluster at `address` (see connect): one per GPU where the cluster has GPUs, else one per `cpus` CPUs.
    The source goes to each machine once, through Ray's object store; each engine is built once; the queries stream
    through them in chunks of `chunk_size`, with a progress bar over all of them (`progress` as for
    Engine.winding_number).

    `queries` is an (N, 3) array, or anything sliced like one without reading it whole (np.load(path,
    mmap_mode="r"), a zarr array). `out` None returns the float32 (N,) results in the queries' order; a path ending
    .npy or .zarr has them written there chunk by chunk (a temporary name renamed when all are in) and is returned.
    `beta`, `epsilon`, `exact` and `method` as for Engine.winding_number: the results equal one Engine's call bit
    for bit.
    """
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be positive, got {chunk_size}")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be positive, got {workers}")
    if not hasattr(queries, "shape"):
        queries = np.asarray(queries)
    elif _arrays.framework_of(queries) != "numpy":
        queries = _arrays.to_numpy(queries)
    if len(queries.shape) != 2 or queries.shape[1] != 3:
        raise ValueError(f"queries must have shape (N, 3), got {tuple(queries.shape)}")
    _arrays.check_real(queries, "queries")
    if out is not None and Path(out).suffix not in (".npy", ".zarr"):
        raise ValueError(f"out must be a .npy or .zarr path, got {out}")
    count = int(queries.shape[0])
    ray = connect(address)
    resources = worker_resources(ray, cpus)
    workers = max(1, min(workers or slots(ray, resources), -(-count // chunk_size)))
    keywords = ray.put(_host_arrays(source))
    actor = ray.remote(_QueryWorker).options(max_restarts=RETRIES, max_task_retries=RETRIES, **resources)
    engines = [actor.remote(keywords) for _ in range(workers)]
    starts = iter(range(0, count, chunk_size))
    pending: dict[Any, tuple[Any, int]] = {}

    def hand_out(engine: Any) -> None:
        start = next(starts, None)
        if start is not None:
            chunk = np.ascontiguousarray(queries[start:start + chunk_size], dtype=np.float32)
            pending[engine.winding_number.remote(chunk, beta, epsilon, exact, method)] = (engine, start)

    discard: Callable[[], None] = lambda: None
    try:
        store, finish, discard = _open_store(out, count, chunk_size)
        with progress_bar(count, progress, chunk_size) as bar:
            for _ in range(CHUNKS_IN_FLIGHT):
                for engine in engines:
                    hand_out(engine)
            while pending:
                (done,), _ = ray.wait(list(pending), num_returns=1)
                engine, start = pending.pop(done)
                values = ray.get(done)
                store[start:start + len(values)] = values
                bar.update(len(values))
                hand_out(engine)
        return finish()
    except BaseException:
        discard()
        raise
    finally:
        for engine in engines:
            ray.kill(engine)
