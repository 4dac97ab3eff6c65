"""Gradients of the winding numbers: grad_queries, grad_scaled_normals, grad_points and scaled_normals."""

import gc

import numpy as np
import pytest
from conftest import cube, dev, host, query_path, soup, sphere_mesh
from reference_gradients import point_gradients, relative_error, triangle_gradients


def queries_around(count, seed=0, spread=1.6):
    return (np.random.default_rng(seed).uniform(-spread, spread, (count, 3))).astype(np.float32)


def open_cube():
    """The unit cube without its top (z = 1): on a closed surface the query and vertex gradients vanish."""
    vertices, indices = cube()
    return vertices, indices[(vertices[indices][:, :, 2] < 1.0).any(axis=1)]


def vertex_sums(vertices, indices, corner_gradients):
    out = np.zeros((len(vertices), 3))
    np.add.at(out, indices.astype(np.int64).ravel(), corner_gradients.reshape(-1, 3))
    return out


def all_gradients(engine, weights, **keywords):
    g = dev(weights)
    return (host(engine.grad_queries(g, **keywords)), host(engine.grad_points(g, **keywords)),
            host(engine.grad_scaled_normals(g, **keywords)))


# Queries near a vertex, an edge, the inside of a face and far away, by the open cube's face z = 0 (outside);
# beyond 300 edge lengths a triangle's query gradient takes its dipole form.
SURFACE_CASES = {
    "vertex": [1e-3, 2e-3, -1.5e-3],
    "edge": [0.5, 1e-3, -1e-3],
    "face": [0.3, 0.6, -1e-3],
    "far": [7.0, -5.0, 9.0],
    "dipole": [6e4, -5e4, 7e4],
}


@pytest.mark.parametrize("case", SURFACE_CASES)
def test_exact_triangle_gradients_match_float64(vm, case):
    vertices, indices = open_cube()
    queries = np.array([SURFACE_CASES[case], [0.4, 0.3, 0.2]], np.float32)
    weights = np.array([1.0, -0.5], np.float32)
    ref_q, ref_x = triangle_gradients(soup(vertices, indices), queries, weights)
    for engine, ref_points in ((vm.VortanEngine(dev(soup(vertices, indices))), ref_x),
                               (vm.VortanEngine(dev(vertices), dev(indices, np.uint32)),
                                vertex_sums(vertices, indices, ref_x))):
        engine.brute_force(dev(queries))
        grad_q, grad_x, grad_n = all_gradients(engine, weights)
        assert grad_x.shape == ref_points.shape and not grad_n.any()
        np.testing.assert_allclose(grad_q, ref_q, rtol=1e-3, atol=1e-3 * np.abs(ref_q).max())
        np.testing.assert_allclose(grad_x, ref_points, rtol=1e-3, atol=1e-3 * np.abs(ref_points).max())


def test_on_the_surface_gradients_take_the_principal_value(vm):
    """A query on an edge or at a vertex drops those terms and stays finite, as the float64 rule does."""
    vertices, indices = open_cube()
    triangles = soup(vertices, indices)
    queries = np.array([[0.5, 0.0, 0.0], [0.0, 0.0, 0.0], [0.3, 0.4, 0.0]], np.float32)
    weights = np.ones(3, np.float32)
    engine = vm.VortanEngine(dev(triangles))
    grad_q, grad_x, _ = all_gradients(engine, weights, queries=dev(queries), exact=True)
    ref_q, ref_x = triangle_gradients(triangles, queries, weights)
    assert np.isfinite(grad_q).all() and np.isfinite(grad_x).all()
    np.testing.assert_allclose(grad_q, ref_q, atol=1e-4)
    np.testing.assert_allclose(grad_x, ref_x, atol=1e-4)


@pytest.mark.parametrize("epsilon", [1e-4, 0.2])  # unsmoothed at these distances, and inside the smoothing
def test_exact_point_gradients_match_float64(vm, epsilon):
    rng = np.random.default_rng(3)
    points = rng.uniform(-1, 1, (40, 3)).astype(np.float32)
    normals = (0.05 * rng.normal(size=(40, 3))).astype(np.float32)
    queries = rng.uniform(-1.2, 1.2, (25, 3)).astype(np.float32)
    weights = rng.normal(size=25).astype(np.float32)
    engine = vm.VortanEngine(dev(points), dev(normals))
    engine.brute_force(dev(queries), epsilon=epsilon)
    for got, ref in zip(all_gradients(engine, weights), point_gradients(points, normals, queries, weights, epsilon)):
        np.testing.assert_allclose(got, ref, rtol=1e-3, atol=1e-4 * np.abs(ref).max())


def test_soup_corner_gradients_balance_the_query_gradients(vm):
    """Moving every corner and every query together changes nothing: the two sums cancel."""
    vertices, indices = sphere_mesh(1)
    engine = vm.VortanEngine(dev(soup(vertices, indices)))
    queries = queries_around(40)
    weights = np.random.default_rng(1).normal(size=40).astype(np.float32)
    for exact in (True, False):
        grad_q, grad_x, _ = all_gradients(engine, weights, queries=dev(queries), exact=exact)
        np.testing.assert_allclose(grad_x.sum(axis=(0, 1)), -grad_q.sum(axis=0), atol=2e-3 * np.abs(grad_q).sum())


def test_hierarchical_gradients_follow_the_exact_ones(vm):
    """After compute the gradients are those of the hierarchical evaluation: close to the exact ones, closer
    with a larger beta."""
    vertices, indices = sphere_mesh(3)
    queries = queries_around(120)
    weights = np.ones(120, np.float32)
    ref_q, ref_x = triangle_gradients(soup(vertices, indices), queries, weights)
    ref_v = vertex_sums(vertices, indices, ref_x)
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    errors = {}
    for beta in (-1.0, 4.0):
        grad_q, grad_v, _ = all_gradients(engine, weights, queries=dev(queries), beta=beta)
        errors[beta] = relative_error(grad_q, ref_q), relative_error(grad_v, ref_v)
    assert max(errors[-1.0]) < 3e-2
    assert errors[4.0][0] < errors[-1.0][0] and errors[4.0][1] < errors[-1.0][1]

    points = vertices[indices].mean(axis=1)
    normals = 0.5 * np.cross(vertices[indices[:, 1]] - vertices[indices[:, 0]],
                             vertices[indices[:, 2]] - vertices[indices[:, 0]])
    cloud = vm.VortanEngine(dev(points), dev(normals))
    got = all_gradients(cloud, weights, queries=dev(queries))
    references = point_gradients(points, normals, queries, weights, 0.004)
    for g, ref in zip(got, references):
        assert relative_error(g, ref) < 1e-2
    # A smoothing radius wider than the clusters: no expansion is taken within 2 epsilon of its points, so the error
    # stays within the same bound (the smoothing shrinks the gradients near the points, not the far field's error).
    wide = all_gradients(cloud, weights, queries=dev(queries), epsilon=0.3)
    for g, ref, default in zip(wide, point_gradients(points, normals, queries, weights, 0.3), references):
        assert np.linalg.norm(g - ref) < 1e-2 * np.linalg.norm(default)


@pytest.mark.parametrize("path", ["native", "emulated"])
@pytest.mark.parametrize("beta", [1.2, -1.0])  # most clusters approximated; the default
def test_normal_gradient_is_the_transpose_of_compute(vm, path, beta):
    """w is linear in the scaled normals, so sum_j g_j w(q_j) = sum_i n_i . dL/dn_i when the gradient differentiates
    the very evaluation compute makes (what the normal solver's conjugate gradients rely on). The evaluation reads
    the expansions rounded to half / bfloat16, the gradient differentiates the float32 moments: that leaves up to 4 %
    of the approximation's own effect sum_j g_j (w - exact) here. A gradient accepting other clusters than compute
    misses most of that effect (over 80 % at a beta 5 % apart, all of it when it opens every cluster)."""
    vertices, indices = sphere_mesh(3)
    triangles = soup(vertices, indices)
    points = triangles.mean(axis=1)
    normals = 0.5 * np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    engine = vm.VortanEngine(dev(points), dev(normals))
    queries = queries_around(100, spread=1.3)
    weights = np.random.default_rng(3).normal(size=100).astype(np.float32)
    with query_path(path):
        winding = host(engine.compute(dev(queries), beta=beta)).astype(np.float64)
        exact = host(engine.brute_force(dev(queries))).astype(np.float64)
        gradient = host(engine.grad_scaled_normals(dev(weights), queries=dev(queries), beta=beta))
    effect = abs(weights @ (winding - exact))
    assert effect > 1e-3  # the hierarchy approximates
    assert abs(weights @ winding - np.sum(gradient * normals.astype(np.float64))) < 0.2 * effect


def test_units_and_order_follow_the_caller(vm):
    """A scene scaled by s and moved: query and position gradients shrink by s, normal gradients by s^2, and
    every row stays at its input index."""
    rng = np.random.default_rng(5)
    points = rng.uniform(-1, 1, (300, 3)).astype(np.float32)
    normals = (0.01 * rng.normal(size=(300, 3))).astype(np.float32)
    queries = rng.uniform(-1.3, 1.3, (64, 3)).astype(np.float32)
    weights = np.ones(64, np.float32)
    scale, shift = np.float32(1000.0), np.float32(5e4)
    base = vm.VortanEngine(dev(points), dev(normals))
    moved = vm.VortanEngine(dev(points * scale + shift), dev(normals * scale**2))
    permutation = rng.permutation(300)
    shuffled = vm.VortanEngine(dev(points[permutation]), dev(normals[permutation]))
    a = all_gradients(base, weights, queries=dev(queries), epsilon=0.01)
    b = all_gradients(moved, weights, queries=dev(queries * scale + shift), epsilon=0.01 * scale)
    c = all_gradients(shuffled, weights, queries=dev(queries), epsilon=0.01)
    for got, expected, factor in zip(b, a, (scale, scale, scale**2)):
        np.testing.assert_allclose(got * factor, expected, rtol=1e-2, atol=1e-3 * np.abs(expected).max())
    np.testing.assert_allclose(c[1], a[1][permutation], rtol=1e-2, atol=1e-3 * np.abs(a[1]).max())
    np.testing.assert_allclose(host(moved.scaled_normals), normals * scale**2, rtol=1e-6)
    np.testing.assert_allclose(host(shuffled.scaled_normals), normals[permutation], rtol=1e-6)


def test_gradients_use_the_latest_query_call_unless_told_otherwise(vm, vc):
    vertices, indices = sphere_mesh(2)
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    queries = queries_around(50)
    weights = dev(np.ones(50))
    caller_queries = dev(queries)
    first = queries_around(80, seed=1)
    engine.compute(dev(first))  # its copy's buffer is new, and large enough to take the next one's
    np.testing.assert_array_equal(host(engine.grad_queries(dev(np.ones(80)))),
                                  host(engine.grad_queries(dev(np.ones(80)), queries=dev(first))))
    engine.compute(caller_queries, beta=5.0)
    del caller_queries  # the engine keeps its own copy
    gc.collect()
    clobber = dev(np.full((50, 3), 7.0))  # noqa: F841 (takes the freed memory's place)
    latest = host(engine.grad_queries(weights))
    named = host(engine.grad_queries(weights, queries=dev(queries), beta=5.0))
    np.testing.assert_array_equal(latest, named)
    assert not np.array_equal(latest, host(engine.grad_queries(weights, queries=dev(queries))))  # default beta

    engine.brute_force(dev(queries))
    exact = host(engine.grad_queries(weights))
    np.testing.assert_array_equal(exact, host(engine.grad_queries(weights, queries=dev(queries), exact=True)))
    np.testing.assert_array_equal(host(engine.grad_queries(weights, exact=False, beta=5.0)), named)


def test_gradient_errors(vm, vc):
    vertices, indices = cube()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    with pytest.raises(RuntimeError, match="call compute or brute_force first, or pass queries="):
        engine.grad_points(dev(np.ones(2)))
    engine.compute(dev(np.zeros((3, 3))))
    with pytest.raises(ValueError, match="grad_output holds 2 values, but there are 3 queries"):
        engine.grad_queries(dev(np.ones(2)))
    with pytest.raises(ValueError, match="holds 3 values, but there are 4 queries"):
        engine.grad_scaled_normals(dev(np.ones(3)), queries=dev(np.zeros((4, 3))))
    with pytest.raises(TypeError):
        engine.grad_queries(dev(np.ones(3), np.float64))
    with pytest.raises(ValueError, match="is not a CUDA stream"):
        engine.grad_queries(dev(np.ones(3)), stream=12345)
    if vc.device_count() > 1:
        with pytest.raises(RuntimeError, match="grad_output must reside on the CUDA device of the engine"):
            engine.grad_queries(dev(np.ones(3), device=1))


def test_empty_engines_and_batches(vm):
    for engine, rows in ((vm.VortanEngine(dev(np.zeros((0, 3, 3)))), (0, 3, 3)),
                         (vm.VortanEngine(dev(np.zeros((4, 3))), dev(np.zeros((0, 3), np.uint32), np.uint32)),
                          (4, 3))):
        engine.compute(dev(np.zeros((2, 3))))
        assert host(engine.grad_points(dev(np.ones(2)))).shape == rows
        assert not host(engine.grad_queries(dev(np.ones(2)))).any()
        assert host(engine.grad_queries(dev(np.ones(0)), queries=dev(np.zeros((0, 3))))).shape == (0, 3)
