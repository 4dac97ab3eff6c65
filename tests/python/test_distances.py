"""closest_points, signed_distance and nearest_neighbours against known answers and float64 NumPy searches."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import cube, dev, host, query_path, soup
from reference_distances import closest_on_triangles, reference_distances

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples"))

from obj_mesh import read_obj  # noqa: E402

PATHS = ["native", "emulated"]
NO_INDEX = 0xFFFFFFFF


def mesh_engine(vm, vertices, indices):
    return vm.VortanEngine(dev(vertices), dev(indices, np.uint32), verbose=False)


def closest(engine, queries, **options):
    return tuple(host(a) for a in engine.closest_points(dev(queries), **options))


# One triangle in the plane z = 0 and the nearest point of each Voronoi region (and on and off the surface).
TRIANGLE = np.array([[[0, 0, 0], [2, 0, 0], [0, 2, 0]]], np.float32)
CASES = [  # query, nearest point
    ([0.5, 0.5, 1.0], [0.5, 0.5, 0.0]),     # face, above
    ([0.5, 0.5, -3.0], [0.5, 0.5, 0.0]),    # face, below
    ([1.0, -1.0, 0.5], [1.0, 0.0, 0.0]),    # edge v0 v1
    ([2.0, 2.0, 0.0], [1.0, 1.0, 0.0]),     # edge v1 v2
    ([-1.0, 1.0, 1.0], [0.0, 1.0, 0.0]),    # edge v2 v0
    ([-1.0, -1.0, 0.0], [0.0, 0.0, 0.0]),   # vertex v0
    ([3.0, -0.5, 0.2], [2.0, 0.0, 0.0]),    # vertex v1
    ([-0.2, 3.0, -1.0], [0.0, 2.0, 0.0]),   # vertex v2
    ([0.3, 0.7, 0.0], [0.3, 0.7, 0.0]),     # on the face
    ([1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),     # on an edge
    ([0.0, 2.0, 0.0], [0.0, 2.0, 0.0]),     # at a vertex
    ([1e4, -2e4, 3e4], [2.0, 0.0, 0.0]),    # far away
]


@pytest.mark.parametrize("path", PATHS)
def test_closest_point_of_each_region_of_a_triangle(vm, path):
    queries = np.array([c[0] for c in CASES], np.float32)
    expected = np.array([c[1] for c in CASES], np.float64)
    with query_path(path):
        distance, index, point = closest(vm.VortanEngine(dev(TRIANGLE), verbose=False), queries)
    np.testing.assert_allclose(point, expected, atol=1e-6)
    np.testing.assert_allclose(distance, np.linalg.norm(queries - expected, axis=1), rtol=1e-6, atol=1e-6)
    assert (index == 0).all()
    assert (distance[8:11] <= 1e-6).all()  # on the surface


@pytest.mark.parametrize("path", PATHS)
def test_nan_queries_empty_engines_and_the_band(vm, path):
    vertices, indices = cube()
    engine = mesh_engine(vm, vertices, indices)
    queries = np.array([[np.nan, 0.5, 0.5], [0.5, 0.5, 3.0], [0.5, 0.5, 1.2]], np.float32)
    with query_path(path):
        distance, index, point = closest(engine, queries, max_distance=1.0)
        assert np.isnan(distance[0]) and np.isnan(point[0]).all() and index[0] == NO_INDEX
        assert distance[1] == np.inf and np.isnan(point[1]).all() and index[1] == NO_INDEX
        assert distance[2] == pytest.approx(0.2, abs=1e-6)
        empty = vm.VortanEngine(dev(np.zeros((0, 3, 3))), verbose=False)
        distance, index, point = closest(empty, queries[1:])
        assert (distance == np.inf).all() and (index == NO_INDEX).all() and np.isnan(point).all()
        assert (host(empty.signed_distance(dev(queries[1:]))) == np.inf).all()
        arrays = engine.closest_points(dev(queries))
        assert [(a.shape, a.dtype) for a in arrays] == [((3,), "float32"), ((3,), "uint32"), ((3, 3), "float32")]
        gradient = engine.grad_signed_distance(dev(np.ones(3)), dev(queries))
        assert (gradient.shape, gradient.dtype) == ((3, 3), "float32")
        nothing = closest(engine, np.zeros((0, 3), np.float32))
        assert [a.shape for a in nothing] == [(0,), (0,), (0, 3)]
        for bad in (-1.0, np.nan):
            with pytest.raises(ValueError, match="max_distance"):
                engine.closest_points(dev(queries), max_distance=bad)


@pytest.mark.parametrize("path", PATHS)
def test_half_precision_boxes_do_not_prune_the_answer(vm, path):
    """Three leaves of 32 equal points. The leaf at A stores its box at 7.99609375 (half rounds 7.9975 down), so
    from q that box seems 0.10391 away, farther than B (0.103) in the other leaf; A itself is nearer (0.1025). The
    origin's leaf keeps the engine's frame the caller's."""
    a, b, q = [7.9975, 0.0, 0.0], [8.1, 0.103, 0.0], [[8.1, 0.0, 0.0]]
    points = np.array([a] * 32 + [b] * 32 + [[0.0, 0.0, 0.0]] * 32, np.float32)
    normals = np.tile(np.float32([0.0, 0.0, 1.0]), (len(points), 1))
    engine = vm.VortanEngine(dev(points), dev(normals), verbose=False)
    with query_path(path):
        distance, index, _ = closest(engine, np.array(q, np.float32))
        assert index[0] == 0 and distance[0] == pytest.approx(0.1025, abs=1e-6)
        assert host(engine.nearest_neighbours(dev(q), 1)[1])[0, 0] == 0


@pytest.fixture(scope="module")
def spot():
    """The spot mesh moved far from the origin and scaled, so that the engine's frame is not the caller's."""
    vertices, indices = read_obj(REPO / "tests" / "data" / "spot.obj")
    return (vertices * np.float32(250.0) + np.float32(1000.0)).astype(np.float32), indices


def spot_queries(vertices, indices, count, rng):
    """Queries in the box around the mesh and just off its surface."""
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    box = rng.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), (count, 3))
    corners = vertices[indices[rng.integers(0, len(indices), count)].astype(np.int64)].astype(np.float64)
    weights = rng.dirichlet([1.0, 1.0, 1.0], count)
    near = np.einsum("qk,qki->qi", weights, corners) + rng.normal(0, 1e-3 * np.linalg.norm(hi - lo), (count, 3))
    return np.concatenate([box, near]).astype(np.float32)


@pytest.mark.parametrize("path", PATHS)
def test_closest_points_of_a_mesh_against_float64(vm, spot, path):
    vertices, indices = spot
    queries = spot_queries(vertices, indices, 150, np.random.default_rng(1))
    triangles = soup(vertices, indices)
    reference = reference_distances(triangles, queries)
    diagonal = np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))
    with query_path(path):
        engine = mesh_engine(vm, vertices, indices)
        distance, index, point = closest(engine, queries)
        band = np.quantile(reference, 0.4)
        pruned = closest(engine, queries, max_distance=band)
    np.testing.assert_allclose(distance, reference, rtol=0, atol=2e-6 * diagonal)
    # The index names a triangle at that distance, and the point lies on it at that distance from the query.
    own, _ = closest_on_triangles(triangles[index], queries)
    np.testing.assert_allclose(np.sqrt(np.diagonal(own)), reference, rtol=0, atol=2e-6 * diagonal)
    np.testing.assert_allclose(np.linalg.norm(point - queries.astype(np.float64), axis=1), reference, rtol=0,
                               atol=2e-6 * diagonal + 1e-6 * np.abs(queries).max())
    inside = reference < band * (1 - 1e-4)
    outside = reference > band * (1 + 1e-4)
    for got, full in zip(pruned, (distance, index, point)):
        np.testing.assert_array_equal(got[inside], full[inside])
    assert (pruned[0][outside] == np.inf).all() and (pruned[1][outside] == NO_INDEX).all()


@pytest.mark.parametrize("path", PATHS)
def test_closest_points_follow_a_refit(vm, spot, path):
    """A walk before the refit keeps what it made from the old boxes; the one after must not prune by them."""
    vertices, indices = spot
    queries = spot_queries(vertices, indices, 60, np.random.default_rng(6))
    stretched = (vertices * np.float32([1.0, 1.7, 0.6])).astype(np.float32)
    moved_queries = (queries * np.float32([1.0, 1.7, 0.6])).astype(np.float32)
    diagonal = np.linalg.norm(stretched.max(axis=0) - stretched.min(axis=0))
    with query_path(path):
        engine = mesh_engine(vm, vertices, indices)
        closest(engine, moved_queries)
        engine.refit(dev(stretched))
        distance = closest(engine, moved_queries)[0]
    reference = reference_distances(soup(stretched, indices), moved_queries)
    np.testing.assert_allclose(distance, reference, rtol=0, atol=2e-6 * diagonal)


@pytest.mark.parametrize("path", PATHS)
def test_signed_distance_takes_its_sign_from_compute(vm, spot, path):
    vertices, indices = spot
    queries = spot_queries(vertices, indices, 200, np.random.default_rng(2))
    with query_path(path):
        engine = mesh_engine(vm, vertices, indices)
        for beta in (-1.0, 1.0):
            signed = host(engine.signed_distance(dev(queries), beta=beta))
            winding = host(engine.compute(dev(queries), beta=beta))
            distance = closest(engine, queries)[0]
            np.testing.assert_array_equal(signed < 0, winding > 0.5)
            np.testing.assert_array_equal(np.abs(signed), distance)
    assert 0 < (signed < 0).sum() < len(queries)


def grid_cloud(vm):
    """Points of a 6 x 6 x 6 unit grid, whose neighbours at the cells' centres and corners tie."""
    axis = np.arange(6, dtype=np.float32)
    points = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3)
    normals = np.tile(np.float32([0.0, 0.0, 1.0]), (len(points), 1))
    return points, vm.VortanEngine(dev(points), dev(normals), verbose=False)


@pytest.mark.parametrize("path", PATHS)
def test_nearest_neighbours_against_float64_with_ties(vm, path):
    points, engine = grid_cloud(vm)
    rng = np.random.default_rng(3)
    queries = np.concatenate([rng.uniform(-1, 6, (40, 3)), rng.integers(0, 5, (20, 3)) + 0.5,
                              rng.integers(0, 6, (10, 3)), [[np.nan, 1, 1]]]).astype(np.float32)
    squared = np.sum((queries[:, None, :].astype(np.float64) - points[None]) ** 2, axis=-1)
    order = np.lexsort((np.broadcast_to(np.arange(len(points)), squared.shape), squared), axis=1)
    with query_path(path):
        for k in (1, 8, 32, len(points) + 5):
            distance, index = (host(a) for a in engine.nearest_neighbours(dev(queries), k))
            assert distance.shape == index.shape == (len(queries), k)
            taken = min(k, len(points))
            np.testing.assert_array_equal(index[:-1, :taken], order[:-1, :taken])
            expected = np.sqrt(np.take_along_axis(squared[:-1], order[:-1, :taken], axis=1))
            np.testing.assert_allclose(distance[:-1, :taken], expected, rtol=1e-6, atol=1e-6)
            assert (distance[:-1, taken:] == np.inf).all() and (index[:, taken:] == NO_INDEX).all()
            assert np.isnan(distance[-1]).all() and (index[-1] == NO_INDEX).all()
        distance, index, point = closest(engine, queries[:-1])
        np.testing.assert_array_equal(index, order[:-1, 0])
        np.testing.assert_array_equal(point, points[order[:-1, 0]])


def test_nearest_neighbours_refuses_triangles_and_bad_k(vm):
    vertices, indices = cube()
    with pytest.raises(ValueError, match="closest_points"):
        mesh_engine(vm, vertices, indices).nearest_neighbours(dev([[0.0, 0.0, 0.0]]), 1)
    _, engine = grid_cloud(vm)
    for k in (0, 1025):
        with pytest.raises(ValueError, match="k must be"):
            engine.nearest_neighbours(dev([[0.0, 0.0, 0.0]]), k)


@pytest.mark.parametrize("path", PATHS)
def test_signed_distance_gradient_against_finite_differences(vm, spot, path):
    vertices, indices = spot
    size = float((vertices.max(axis=0) - vertices.min(axis=0)).max())
    queries = spot_queries(vertices, indices, 60, np.random.default_rng(4))[:60].astype(np.float64)
    weights = np.random.default_rng(5).uniform(0.5, 2.0, len(queries)).astype(np.float32)
    step = 1e-3 * size
    with query_path(path):
        engine = mesh_engine(vm, vertices, indices)
        gradient = host(engine.grad_signed_distance(dev(weights), dev(queries)))
        signed = lambda q: host(engine.signed_distance(dev(q))).astype(np.float64)  # noqa: E731
        numeric = [np.stack([(signed(queries + h * e) - signed(queries - h * e)) / (2 * h) for e in np.eye(3)], axis=1)
                   for h in (step, 2 * step)]
        beyond = host(engine.grad_signed_distance(dev(weights), dev(queries), max_distance=0.0))
    # Where the two steps agree, no medial axis, surface or change of sign lies within them: there the distance
    # has its derivative.
    smooth = np.abs(numeric[0] - numeric[1]).max(axis=1) < 1e-3
    assert smooth.mean() > 0.8
    np.testing.assert_allclose(gradient[smooth], (numeric[0] * weights[:, None])[smooth], atol=1e-2 * weights.max())
    np.testing.assert_allclose(np.linalg.norm(gradient, axis=1), weights, rtol=1e-5)
    assert (beyond == 0).all()
    with pytest.raises(ValueError, match="one value per query"):
        engine.grad_signed_distance(dev(weights[:-1]), dev(queries))


def directional_derivatives(engine, positions, queries, weights, directions, step):
    """d/dh of weights[j] sd(q_j) as the positions move by h times each direction, by forward and backward
    differences, per query: (directions, 2, queries)."""
    def signed(moved):
        engine.refit(dev(moved))
        return host(engine.signed_distance(dev(queries))).astype(np.float64) * weights
    at_rest = signed(positions)
    rows = [[(signed(positions + step * d) - at_rest) / step, (at_rest - signed(positions - step * d)) / step]
            for d in directions]
    engine.refit(dev(positions))
    return np.array(rows)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("geometry", ["mesh", "soup", "cloud"])
def test_signed_distance_points_gradient_against_finite_differences(vm, spot, path, geometry):
    """The vertices' gradient sums what the triangles around a vertex take; a soup's corners and a cloud's points
    are their own rows. Queries with a kink within the step (where the nearest primitive changes, or a soup's
    copies of a corner tie) are left out: there the one-sided differences disagree. Near the origin, so that
    float32 positions hold the small steps."""
    vertices, indices = spot
    vertices = vertices - np.float32(1000.0)
    size = float((vertices.max(axis=0) - vertices.min(axis=0)).max())
    rng = np.random.default_rng(7)
    queries = spot_queries(vertices, indices, 40, rng)
    if geometry == "cloud":
        positions = vertices
        normals = np.tile(np.float32([0.0, 0.0, 1.0]), (len(vertices), 1))
        make = lambda p: vm.VortanEngine(dev(p), dev(normals), verbose=False)  # noqa: E731
    elif geometry == "soup":
        positions = soup(vertices, indices)
        make = lambda p: vm.VortanEngine(dev(p), verbose=False)  # noqa: E731
    else:
        positions = vertices
        make = lambda p: mesh_engine(vm, p, indices)  # noqa: E731
    directions = rng.normal(size=(2,) + positions.shape).astype(np.float32)
    weights = rng.uniform(0.5, 2.0, len(queries))
    with query_path(path):
        engine = make(positions)
        numeric = directional_derivatives(engine, positions, queries, weights, directions, 1e-4 * size)
        smooth = (np.abs(numeric[:, 0] - numeric[:, 1]) < 3e-2).all(axis=0)
        grad_output = np.where(smooth, weights, 0.0).astype(np.float32)
        gradient = host(engine.grad_signed_distance_points(dev(grad_output), dev(queries)))
        beyond = host(engine.grad_signed_distance_points(dev(grad_output), dev(queries), max_distance=0.0))
    assert smooth.mean() > 0.3
    assert gradient.shape == positions.shape
    expected = numeric.mean(axis=1)[:, smooth].sum(axis=1)
    got = directions.reshape(len(directions), -1).astype(np.float64) @ gradient.reshape(-1).astype(np.float64)
    np.testing.assert_allclose(got, expected, rtol=1e-2, atol=1e-3 * np.abs(expected).max())
    assert (beyond == 0).all()
