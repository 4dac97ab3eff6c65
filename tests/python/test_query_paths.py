"""The two query paths of the CPU device, the native host walk and the emulated kernels, on the real meshes."""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest
import vortan_cpu
import vortan_module
from conftest import build_path, dev, host, leaf_parts, query_path
from test_real_meshes import box_queries, load, near_surface_queries

FLOAT32_EPSILON = 2.0**-24


def cloud_of(triangles: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Each triangle as a point at its centre carrying its area vector."""
    area_vectors = 0.5 * np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    return triangles.mean(axis=1), area_vectors


def engine_of(kind: str, triangles: np.ndarray, vertices: np.ndarray, indices: np.ndarray):
    if kind == "mesh":
        return vortan_module.VortanEngine(dev(vertices), dev(indices, np.uint32))
    if kind == "soup":
        return vortan_module.VortanEngine(dev(triangles))
    centres, area_vectors = cloud_of(triangles)
    return vortan_module.VortanEngine(dev(centres), dev(area_vectors))


def absolute_terms(kind: str, triangles: np.ndarray, queries: np.ndarray) -> np.ndarray:
    """Σ |contribution| per query in float64: solid angles of triangles, unsmoothed dipoles (which bound the
    smoothed ones) of points."""
    triangles = triangles.astype(np.float64)
    centres, area = cloud_of(triangles)
    result = np.empty(len(queries))
    for start in range(0, len(queries), 16):
        q = queries[start:start + 16, None, :].astype(np.float64)
        if kind == "points":
            d = centres[None] - q
            r = np.linalg.norm(d, axis=-1)
            terms = np.abs(np.einsum("qni,ni->qn", d, area)) / (4.0 * np.pi * np.maximum(r, 1e-30) ** 3)
        else:
            a, b, c = (triangles[None, :, k] - q for k in range(3))
            la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
            dot = lambda x, y: np.einsum("qni,qni->qn", x, y)  # noqa: E731
            det = dot(a, np.cross(b, c))
            den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb
            terms = np.abs(np.arctan2(det, den)) / (2.0 * np.pi)
        result[start:start + 16] = terms.sum(axis=1)
    return result


@pytest.fixture(scope="module", params=[pytest.param("spot", marks=pytest.mark.heavy),
                                        pytest.param("fandisk", marks=pytest.mark.heavy), "teapot"])
def mesh(request):
    vertices, indices = load(request.param)
    below, above = near_surface_queries(vertices, indices, 20)
    return vertices, indices, np.concatenate([box_queries(vertices, 40, seed=3), below, above])


def both_paths(engine, member: str, queries: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    results = []
    for path in ("native", "emulated"):
        with query_path(path):
            results.append(host(getattr(engine, member)(dev(queries))).astype(np.float64))
    return results[0], results[1]


def whole_leaves_and_parts(engine, queries: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """compute on the native walk summing whole leaves, and opening them through their parts."""
    results = []
    for on in (False, True):
        with leaf_parts(on):
            results.append(host(engine.compute(dev(queries))).astype(np.float64))
    return results[0], results[1]


@pytest.mark.parametrize("kind", ["soup", "mesh", "points"])
def test_native_and_emulated_paths_agree(mesh, kind):
    vertices, indices, queries = mesh
    triangles = vertices[indices]
    engine = engine_of(kind, triangles, vertices, indices)

    # brute_force: the same contributions (the same functions, products rounded alike) except atan2f, whose
    # vector form is within 4 ulp, and two compensated sums, each within 2 ulp of Σ|c|: 16 ulp of Σ|c| covers both.
    exact, emulated = both_paths(engine, "brute_force", queries)
    bound = 16.0 * FLOAT32_EPSILON * absolute_terms(kind, triangles, queries)
    assert np.all(np.abs(exact - emulated) <= bound)

    # compute, whole leaves: the same clusters are accepted; the host evaluates their expansions in float32, the
    # kernels in half and bfloat16 arithmetic (relative roundings of 2^-11 and 2^-8 per term). On these meshes that
    # moves a result by up to 2e-4, a tenth of compute's own error against the exact sum; 5e-4 leaves room for other
    # queries.
    with query_path("emulated"):
        emulated = host(engine.compute(dev(queries))).astype(np.float64)
    whole, parted = whole_leaves_and_parts(engine, queries)
    np.testing.assert_allclose(whole, emulated, rtol=0, atol=5e-4)

    # Through the leaves' parts (triangles only; a cloud's walk is the whole leaves' one): more, smaller clusters
    # are approximated, which on these meshes moves the largest error against the exact sum by 0.94 to 1.4 times
    # the whole leaves'. A part's expansion about the wrong centre, or a part summed twice or left out, is many
    # times that.
    if kind == "points":
        np.testing.assert_array_equal(parted, whole)
    else:
        assert np.any(parted != whole)  # parts are taken
        assert np.abs(parted - exact).max() <= 2.0 * np.abs(whole - exact).max()


# Runs compute and brute_force of the mesh saved at argv[1], and of the cloud of its triangles' centres, in a
# process of its own (the vector build of the host loops is chosen once per process) and saves them at argv[2].
NARROWER_RUN = """
import sys
import numpy as np
import vortan_cpu
import vortan_module
data = np.load(sys.argv[1])
engines = {"mesh": vortan_module.VortanEngine(vortan_cpu.to_device(data["vertices"]),
                                              vortan_cpu.to_device(data["indices"])),
           "points": vortan_module.VortanEngine(vortan_cpu.to_device(data["centres"]),
                                                vortan_cpu.to_device(data["area_vectors"]))}
queries = vortan_cpu.to_device(data["queries"])
np.savez(sys.argv[2], **{f"{kind} {member}": vortan_cpu.to_numpy(getattr(engine, member)(queries))
                         for kind, engine in engines.items() for member in ("compute", "brute_force")})
"""


@pytest.mark.parametrize("vectors", ["avx2", "plain"])
def test_narrower_vector_builds_of_the_host_loops_agree(mesh, vectors, tmp_path):
    """The host loops' builds for narrower vectors (most processors run the AVX2 one) against the one this
    processor picks: the same arithmetic in the same order but for atan2f, whose builds differ by up to 4 ulp, so
    16 ulp of Σ|c| bounds both members of the mesh, as between the paths; a cloud's, without atan2, are equal."""
    vertices, indices, queries = mesh
    triangles = vertices[indices]
    widest = {f"{kind} {member}": host(getattr(engine_of(kind, triangles, vertices, indices), member)(dev(queries)))
              for kind in ("mesh", "points") for member in ("compute", "brute_force")}
    centres, area_vectors = cloud_of(triangles)
    np.savez(tmp_path / "scene.npz", vertices=vertices, indices=indices.astype(np.uint32), queries=queries,
             centres=centres, area_vectors=area_vectors)
    environment = dict(os.environ, VORTAN_CPU_HOST_VECTORS=vectors)
    subprocess.run([sys.executable, "-c", NARROWER_RUN, str(tmp_path / "scene.npz"), str(tmp_path / "out.npz")],
                   env=environment, check=True)
    narrower = np.load(tmp_path / "out.npz")
    bound = 16.0 * FLOAT32_EPSILON * absolute_terms("mesh", triangles, queries)
    for member, values in widest.items():
        if member.startswith("points"):
            np.testing.assert_array_equal(narrower[member], values, err_msg=member)
        else:
            assert np.all(np.abs(narrower[member] - values.astype(np.float64)) <= bound), member


# The products with respect to the primitives are left out: their workers' scatters are summed in an order that
# follows the thread count.
THREAD_INDEPENDENT_CALLS = {
    "compute": lambda engine, queries: engine.compute(dev(queries)),
    "brute_force": lambda engine, queries: engine.brute_force(dev(queries)),
    "grad_queries": lambda engine, queries: engine.grad_queries(dev(np.ones(len(queries))), queries=dev(queries)),
}


@pytest.mark.parametrize("member", THREAD_INDEPENDENT_CALLS)
def test_native_results_do_not_depend_on_the_thread_count(vc, member):
    vertices, indices = load("fandisk")
    engine = engine_of("mesh", vertices[indices], vertices, indices)
    queries = box_queries(vertices, 2000, seed=5)
    results = []
    saved = vc.host_threads()
    try:
        for threads in (1, 2, 3):
            vc.set_host_threads(threads)
            results.append(host(THREAD_INDEPENDENT_CALLS[member](engine, queries)))
    finally:
        vc.set_host_threads(saved)
    np.testing.assert_array_equal(results[0], results[1])
    np.testing.assert_array_equal(results[0], results[2])


def test_native_results_do_not_depend_on_the_batch():
    """A query's value is its walk's alone, whatever comes before it in the call: the exact parts it gathers on
    the way are summed before the next query's walk, and the queries walked beside it in a packet (reversing the
    call, or calling one query, changes them; box and near-surface queries part ways at different nodes) only
    share the records' fetches."""
    vertices, indices = load("fandisk")
    engine = engine_of("mesh", vertices[indices], vertices, indices)
    queries = np.concatenate([box_queries(vertices, 150, seed=6), near_surface_queries(vertices, indices, 25)[0]])
    for member in ("compute", "grad_queries"):
        call = THREAD_INDEPENDENT_CALLS[member]
        batch = host(call(engine, queries))
        reversed_batch = host(call(engine, queries[::-1].copy()))[::-1]
        np.testing.assert_array_equal(reversed_batch, batch, err_msg=member)
        for k in range(0, len(queries), 17):
            np.testing.assert_array_equal(host(call(engine, queries[k:k + 1]))[0], batch[k], err_msg=member)


def test_path_and_thread_switches_check_their_values(vc):
    with pytest.raises(ValueError, match="query path must be 'native' or 'emulated'"):
        vc.set_query_path("warp")
    with pytest.raises(ValueError, match="build path must be 'native' or 'emulated'"):
        vc.set_build_path("warp")
    with pytest.raises(ValueError, match="threads"):
        vc.set_host_threads(-1)
    # Counts no machine honours were accepted and killed the process at the next query.
    saved = vc.host_threads()
    for threads in (10**8, 2**31 - 1):
        with pytest.raises(ValueError, match=r"threads must be at most \d+ \(64 per core of this machine\)"):
            vc.set_host_threads(threads)
        assert vc.host_threads() == saved
    saved = vc.query_path()
    with query_path("emulated"):
        assert vc.query_path() == "emulated"
    assert vortan_cpu.query_path() == saved


@pytest.mark.parametrize("kind", ["mesh", "points"])
def test_engines_of_both_build_paths_answer_alike(vc, mesh, kind):
    """The host build makes the kernels' records bit for bit (tests/engine/native_build_test.cu), so both query
    paths answer the same on an engine of either build."""
    vertices, indices, queries = mesh
    answers = []
    for build in ("native", "emulated"):
        with build_path(build):
            engine = engine_of(kind, vertices[indices], vertices, indices)
        answers.append(both_paths(engine, "compute", queries))
    for native_build, emulated_build in zip(*answers):
        np.testing.assert_array_equal(native_build, emulated_build)


@pytest.mark.parametrize("kind", ["soup", "points"])  # a closed mesh's vertex gradients are rounding noise
def test_native_and_emulated_gradients_agree(mesh, kind):
    """Every gradient member through both paths, the native one summing whole leaves as the kernels do (the
    gradients through the leaves' parts are held to the exact ones and to compute's decisions in
    test_gradients.py). Exact: the same pair functions summed in other orders : 1e-4 of the largest row. Hierarchical: the same clusters, their expansions in
    float32 on the host and half / bfloat16 in the kernels: 2 % of the largest row, about the hierarchical
    gradient's own error against the exact one (1e-2 on these meshes)."""
    vertices, indices, queries = mesh
    engine = engine_of(kind, vertices[indices], vertices, indices)
    weights = np.random.default_rng(7).normal(size=len(queries)).astype(np.float32)
    for exact, tolerance in ((True, 1e-4), (False, 2e-2)):
        for member in ("grad_queries", "grad_points", "grad_scaled_normals"):
            results = []
            for path in ("native", "emulated"):
                with query_path(path), leaf_parts(False):
                    gradient = getattr(engine, member)(dev(weights), queries=dev(queries), exact=exact)
                    results.append(host(gradient).astype(np.float64))
            scale = np.abs(results[1]).max()
            np.testing.assert_allclose(results[0], results[1], rtol=0, atol=tolerance * scale + 1e-30,
                                       err_msg=f"{member} exact={exact}")
