"""What the CPU device answers, and that it answers at all, does not depend on how many cores the machine has.

A child process pretends a machine of 64 cores (VORTAN_CPU_CORES for the device's launch workers, OMP_NUM_THREADS for
the host loops). In the sanitizer stages this is the check that their workers stay few: the race checks have a fixed
budget of threads and fibers, which a worker pool that follows the cores exhausts on a large machine."""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import dev, host, query_path
from test_query_paths import engine_of
from test_real_meshes import box_queries, load

PRETENDED_CORES = "64"

# Builds the mesh saved at argv[1] as each kind of engine and saves every member's results on both query paths at
# argv[2].
PRETENDED_MACHINE_RUN = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[3])
from conftest import dev, host, query_path
from test_machine_size import results_of
data = np.load(sys.argv[1])
np.savez(sys.argv[2], **results_of(data["vertices"], data["indices"], data["queries"]))
"""


def results_of(vertices: np.ndarray, indices: np.ndarray, queries: np.ndarray) -> dict[str, np.ndarray]:
    results = {}
    for kind in ("mesh", "soup", "points"):
        engine = engine_of(kind, vertices[indices], vertices, indices)
        for path in ("native", "emulated"):
            with query_path(path):
                results[f"{kind} {path} compute"] = host(engine.compute(dev(queries)))
                results[f"{kind} {path} grad_queries"] = host(
                    engine.grad_queries(dev(np.ones(len(queries))), queries=dev(queries)))
        results[f"{kind} brute_force"] = host(engine.brute_force(dev(queries)))
    return results


@pytest.mark.parametrize("name", ["teapot"])
def test_a_machine_with_many_cores_gives_the_same_results(name, tmp_path):
    vertices, indices = load(name)
    indices = indices.astype(np.uint32)
    queries = box_queries(vertices, 300, seed=11)
    here = results_of(vertices, indices, queries)
    np.savez(tmp_path / "scene.npz", vertices=vertices, indices=indices, queries=queries)
    environment = dict(os.environ, VORTAN_CPU_CORES=PRETENDED_CORES, OMP_NUM_THREADS=PRETENDED_CORES)
    subprocess.run([sys.executable, "-c", PRETENDED_MACHINE_RUN, str(tmp_path / "scene.npz"), str(tmp_path / "out.npz"),
                    os.path.dirname(__file__)], env=environment, check=True)
    there = np.load(tmp_path / "out.npz")
    assert sorted(there.files) == sorted(here)
    for member, values in here.items():
        np.testing.assert_array_equal(there[member], values, err_msg=member)
