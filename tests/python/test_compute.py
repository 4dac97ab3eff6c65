"""Hierarchical winding numbers (`compute`) against the exact sums of `brute_force`."""

from __future__ import annotations

import numpy as np
import pytest
import vortan_module
from conftest import dev, host, query_path
from test_real_meshes import box_queries, load, near_surface_queries


def random_soup(count: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.0, 1.0, (count, 1, 3))
    return (centres + rng.normal(scale=0.05, size=(count, 3, 3))).astype(np.float32)


def random_cloud(count: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    normals = rng.normal(size=(count, 3))
    normals *= (1.0 / count) / np.linalg.norm(normals, axis=1, keepdims=True)
    return rng.uniform(0.0, 1.0, (count, 3)).astype(np.float32), normals.astype(np.float32)


def both(engine, queries: np.ndarray, **options) -> tuple[np.ndarray, np.ndarray]:
    device_queries = dev(queries)
    epsilon = {"epsilon": options["epsilon"]} if "epsilon" in options else {}
    return host(engine.compute(device_queries, **options)), host(engine.brute_force(device_queries, **epsilon))


@pytest.mark.parametrize("name", ["spot", "fandisk", "teapot"])
def test_real_meshes_at_the_default_beta(name):
    vertices, indices = load(name)
    engine = vortan_module.VortanEngine(dev(vertices), dev(indices, np.uint32))
    below, above = near_surface_queries(vertices, indices, 300)
    queries = np.concatenate([box_queries(vertices, 2000), below, above])
    approximate, exact = both(engine, queries)
    error = np.abs(approximate.astype(np.float64) - exact)
    assert np.isfinite(approximate).all()
    # Observed: largest about 2e-3, mean about 3e-4. A wrong term or a misplaced centre is far above.
    assert error.max() < 1e-2
    assert error.mean() < 1e-3


def area_cloud(vertices: np.ndarray, indices: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A mesh as the oriented points of its triangles: centroids carrying their area vectors."""
    triangles = vertices[indices].astype(np.float64)
    normals = 0.5 * np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    return triangles.mean(axis=1).astype(np.float32), normals.astype(np.float32)


@pytest.mark.parametrize("path", ["native", "emulated"])
def test_any_smoothing_radius_keeps_compute_within_its_bound_of_brute_force(path):
    """The expansions approximate the unsmoothed kernel, so a cluster is approximated only where all its points lie
    beyond 2 epsilon of the query: at every epsilon compute stays as close to brute_force as at the default. (Accepted
    by beta alone, the error grew with epsilon, to 0.04 here.)"""
    vertices, indices = load("spot")
    engine = vortan_module.VortanEngine(*(dev(a) for a in area_cloud(vertices, indices)))
    below, above = near_surface_queries(vertices, indices, 300)
    queries = np.concatenate([box_queries(vertices, 1000), below, above])
    size = float(np.max(vertices.max(axis=0) - vertices.min(axis=0)))
    with query_path(path):
        for epsilon in (0.0, 0.004, 0.01 * size, 0.03 * size, 0.1 * size, 0.5 * size):
            approximate, exact = both(engine, queries, epsilon=epsilon)
            error = np.abs(approximate.astype(np.float64) - exact)
            assert error.max() < 1e-2 and error.mean() < 1e-3, (epsilon, error.max(), error.mean())


@pytest.mark.parametrize("kind", ["triangles", "points"])
def test_huge_beta_opens_everything_and_equals_the_exact_sum(kind):
    if kind == "triangles":
        engine = vortan_module.VortanEngine(dev(random_soup(700, 1)))
    else:
        engine = vortan_module.VortanEngine(*(dev(a) for a in random_cloud(700, 2)))
    queries = np.random.default_rng(3).uniform(-0.2, 1.2, (200, 3)).astype(np.float32)
    approximate, exact = both(engine, queries, beta=1e30)
    # Only the summation order differs.
    np.testing.assert_allclose(approximate, exact, rtol=1e-4, atol=1e-5)


def test_at_most_32_primitives_sum_exactly_whatever_beta():
    engine = vortan_module.VortanEngine(dev(random_soup(32, 4)))
    queries = np.random.default_rng(5).uniform(-0.5, 1.5, (77, 3)).astype(np.float32)
    for beta in (1e-3, 2.3, 1e30):
        approximate, exact = both(engine, queries, beta=beta)
        np.testing.assert_allclose(approximate, exact, rtol=1e-5, atol=1e-6)


def test_defaults_of_beta_and_epsilon():
    soup = vortan_module.VortanEngine(dev(random_soup(500, 6)))
    cloud = vortan_module.VortanEngine(*(dev(a) for a in random_cloud(500, 7)))
    queries = dev(np.random.default_rng(8).uniform(0.0, 1.0, (100, 3)).astype(np.float32))
    for engine, beta in ((soup, 2.3), (cloud, 2.0)):
        default = host(engine.compute(queries))
        np.testing.assert_array_equal(default, host(engine.compute(queries, beta=beta, epsilon=0.004)))
        np.testing.assert_array_equal(default, host(engine.compute(queries, beta=-1.0, epsilon=-1.0)))
    # The smoothing radius matters for points: a different epsilon gives different values near them.
    near = dev(random_cloud(500, 7)[0][:64] + np.float32(1e-3))
    assert not np.array_equal(host(cloud.compute(near)), host(cloud.compute(near, epsilon=0.05)))


@pytest.mark.parametrize("path", ["native", "emulated"])
@pytest.mark.parametrize("count", [0, 1, 31, 33, 1000])
def test_query_counts_and_order(count, path):
    engine = vortan_module.VortanEngine(dev(random_soup(400, 9)))
    queries = np.random.default_rng(10).uniform(-0.2, 1.2, (count, 3)).astype(np.float32)
    with query_path(path):
        result = host(engine.compute(dev(queries)))
        # Each result sits at its query's index and does not depend on the other queries of the batch.
        singles = [host(engine.compute(dev(queries[i:i + 1])))[0] for i in range(min(count, 40))]
    assert result.shape == (count,)
    np.testing.assert_array_equal(result[:len(singles)], np.array(singles, dtype=np.float32))


def test_a_fresh_stream_right_after_construction_sees_the_whole_build(vc):
    soup = random_soup(900, 11)
    queries = dev(np.random.default_rng(12).uniform(0.0, 1.0, (300, 3)).astype(np.float32))
    reference = host(vortan_module.VortanEngine(dev(soup)).compute(queries))
    stream = vc.create_stream(0)
    try:
        engine = vortan_module.VortanEngine(dev(soup))
        np.testing.assert_array_equal(host(engine.compute(queries, stream=stream)), reference)
    finally:
        vc.destroy_stream(stream)


def test_empty_engine_gives_zeros():
    engine = vortan_module.VortanEngine(dev(np.zeros((0, 3, 3))))
    np.testing.assert_array_equal(host(engine.compute(dev(np.ones((5, 3))))), np.zeros(5, np.float32))


@pytest.mark.parametrize("member", ["compute", "brute_force"])
@pytest.mark.parametrize("count", [20, 200])
def test_a_failed_launch_raises_after_its_error_line(vc, capfd, emulated, member, count):
    engine = vortan_module.VortanEngine(dev(random_soup(count, 13)))
    capfd.readouterr()
    vc.fail_next_launches(1)
    with pytest.raises(RuntimeError, match="could not launch"):
        getattr(engine, member)(dev(np.zeros((10, 3))))
    vc.fail_next_launches(0)
    error_lines = capfd.readouterr().err.splitlines()
    assert len(error_lines) == 1 and error_lines[0].startswith("CUDA Runtime Error: ")
    assert error_lines[0].endswith("= no kernel image is available for execution on the device")


def test_a_large_closed_sphere_stays_finite():
    # Radius 25: the enclosed volume and the root's zero- and first-order terms exceed the half range.
    rng = np.random.default_rng(14)
    directions = rng.normal(size=(4000, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    points = (25.0 * directions).astype(np.float32)
    normals = (directions * (4.0 * np.pi * 25.0**2 / len(points))).astype(np.float32)
    engine = vortan_module.VortanEngine(dev(points), dev(normals))
    queries = np.concatenate([rng.uniform(-15, 15, (200, 3)), rng.uniform(40, 80, (100, 3))]).astype(np.float32)
    approximate, exact = both(engine, queries)
    assert np.isfinite(approximate).all()
    assert np.abs(approximate - exact).max() < 1e-2
