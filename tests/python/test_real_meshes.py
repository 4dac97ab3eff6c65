"""Exact winding numbers of real meshes and of a sampled sphere against float64 NumPy evaluations."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest
import vortan_module
from conftest import dev, host

REPO = Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data"  # the real meshes ship with the repository
sys.path.insert(0, str(REPO / "examples"))

from obj_mesh import read_obj  # noqa: E402


def winding(engine, queries: np.ndarray, **options) -> np.ndarray:
    return host(engine.brute_force(dev(queries), **options))


def mesh_engine(vertices: np.ndarray, indices: np.ndarray):
    return vortan_module.VortanEngine(dev(vertices), dev(indices, np.uint32))


def reference_winding(triangles: np.ndarray, queries: np.ndarray, chunk: int = 32) -> np.ndarray:
    """Sum of the signed solid angles (Van Oosterom and Strackee) over 4 pi, in float64."""
    triangles = triangles.astype(np.float64)
    result = np.empty(len(queries))
    for start in range(0, len(queries), chunk):
        corners = triangles[None] - queries[start:start + chunk, None, None, :].astype(np.float64)
        a, b, c = corners[..., 0, :], corners[..., 1, :], corners[..., 2, :]
        la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
        dot = lambda x, y: np.einsum("qni,qni->qn", x, y)  # noqa: E731
        det = dot(a, np.cross(b, c))
        den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb
        result[start:start + chunk] = np.arctan2(det, den).sum(axis=1) / (2.0 * np.pi)
    return result


def reference_dipoles(points: np.ndarray, normals: np.ndarray, queries: np.ndarray) -> np.ndarray:
    """Unsmoothed dipole sum over 4 pi in float64; a point at the query adds nothing."""
    d = points[None].astype(np.float64) - queries[:, None].astype(np.float64)
    r = np.linalg.norm(d, axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.einsum("qni,ni->qn", d, normals.astype(np.float64)) / (4.0 * np.pi * r**3)
    return np.where(r > 0.0, terms, 0.0).sum(axis=1)


def load(name: str) -> tuple[np.ndarray, np.ndarray]:
    return read_obj(DATA / f"{name}.obj")


@pytest.fixture(scope="module", params=["spot", "fandisk"])
def closed_mesh(request) -> tuple[np.ndarray, np.ndarray]:
    return load(request.param)


def box_queries(vertices: np.ndarray, count: int, seed: int = 0) -> np.ndarray:
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.1 * (high - low)
    return np.random.default_rng(seed).uniform(low - pad, high + pad, (count, 3)).astype(np.float32)


def near_surface_queries(vertices: np.ndarray, indices: np.ndarray, count: int) -> tuple[np.ndarray, np.ndarray]:
    """Points a thousandth of the mesh size below and above the centres of random triangles."""
    triangles = vertices[indices[np.random.default_rng(1).choice(len(indices), count, replace=False)]]
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    offsets = 1e-3 * np.ptp(vertices, axis=0).max() * normals / np.linalg.norm(normals, axis=1, keepdims=True)
    centres = triangles.mean(axis=1)
    return (centres - offsets).astype(np.float32), (centres + offsets).astype(np.float32)


def test_closed_mesh_is_one_inside_and_zero_outside(closed_mesh):
    vertices, indices = closed_mesh
    inner, outer = near_surface_queries(vertices, indices, 40)
    far = (vertices.mean(axis=0) + 3.0 * np.ptp(vertices, axis=0).max() * np.eye(3)).astype(np.float32)
    random = box_queries(vertices, 300)
    queries = np.concatenate([random, inner, outer, far])

    w = winding(mesh_engine(vertices, indices), queries)
    expected = reference_winding(vertices[indices], queries)

    assert w.dtype == np.float32 and w.shape == (len(queries),)
    np.testing.assert_allclose(w, expected, rtol=0.0, atol=1e-4)
    np.testing.assert_allclose(w[300:340], 1.0, atol=1e-4, err_msg="just below the surface")
    np.testing.assert_allclose(w[340:], 0.0, atol=1e-4, err_msg="just above the surface or far away")
    # A closed mesh has whole winding numbers everywhere off its surface, and the box holds both.
    inside = np.round(w[:300])
    np.testing.assert_allclose(w[:300], inside, atol=1e-4)
    assert set(np.unique(inside)) == {0.0, 1.0}


def test_reversed_orientation_negates(closed_mesh):
    vertices, indices = closed_mesh
    queries = box_queries(vertices, 120, seed=2)
    forward = winding(mesh_engine(vertices, indices), queries)
    backward = winding(mesh_engine(vertices, indices[:, ::-1]), queries)
    np.testing.assert_allclose(backward, -forward, rtol=0.0, atol=1e-5)
    assert np.abs(forward).max() > 0.5


def test_mesh_and_soup_constructors_agree(closed_mesh):
    vertices, indices = closed_mesh
    queries = box_queries(vertices, 120, seed=3)
    soup = vortan_module.VortanEngine(dev(vertices[indices]))
    np.testing.assert_allclose(winding(soup, queries), winding(mesh_engine(vertices, indices), queries),
                               rtol=0.0, atol=1e-5)


def test_obj_reader_fans_polygons_and_resolves_every_index_form(tmp_path):
    # A square pyramid, CCW seen from outside: a quad base with v/vt/vn corners, sides with v//vn,
    # plain and negative (relative) indices. Comments, normals and texture lines are skipped.
    path = tmp_path / "pyramid.obj"
    path.write_text(
        "# pyramid\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvn 0 0 -1\n"
        "f 1/1/1 4/1/1 3/1/1 2/1/1\nv 0.5 0.5 1\n"
        "f 1//1 2//1 5//1\nf 2 3 5\nf -3 -2 -1\nf -2 -5 -1\n"
    )
    vertices, indices = read_obj(path)
    assert vertices.dtype == np.float32 and vertices.shape == (5, 3)
    assert indices.dtype == np.uint32
    np.testing.assert_array_equal(indices, [[0, 3, 2], [0, 2, 1], [0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]])
    w = winding(mesh_engine(vertices, indices), np.array([[0.5, 0.5, 0.3], [0.5, 0.5, -0.3]], np.float32))
    np.testing.assert_allclose(w, [1.0, 0.0], atol=1e-6)


@pytest.mark.parametrize(
    "text",
    ["v 0 0 0\nv 1 0 0\nf 1 2 3\n", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n", "v 0 0\n", "v 0 0 0\nf -2 1 1\n"],
    ids=["missing vertex", "two corners", "two coordinates", "negative index before the start"],
)
def test_obj_reader_rejects_broken_files(tmp_path, text):
    path = tmp_path / "broken.obj"
    path.write_text(text)
    with pytest.raises(ValueError, match="broken.obj"):
        read_obj(path)


def test_open_teapot_is_fractional_near_its_opening():
    vertices, indices = load("teapot")
    # The lid (radius 1.3) rests in the body's rim (radius 1.4 to 1.5) at height 2.4, y up, leaving a ring-shaped
    # gap. Sample the gap away from the spout (+x) and the handle (-x).
    angles = np.radians([45, 90, 135, 225, 270, 315])
    heights = np.array([2.35, 2.4, 2.45])
    a, y = np.meshgrid(angles, heights)
    radius = 1.35
    queries = np.stack([radius * np.cos(a), y, radius * np.sin(a)], axis=-1).reshape(-1, 3).astype(np.float32)
    inside_body = np.array([[0.0, 1.0, 0.0]], dtype=np.float32)

    w = winding(mesh_engine(vertices, indices), np.concatenate([queries, inside_body]))

    np.testing.assert_allclose(w, reference_winding(vertices[indices], np.concatenate([queries, inside_body])),
                               rtol=0.0, atol=1e-4)
    assert np.all((w[:-1] > 0.1) & (w[:-1] < 0.9)), w[:-1]
    assert abs(w[-1] - 1.0) < 0.02


def fibonacci_sphere(count: int) -> np.ndarray:
    k = np.arange(count) + 0.5
    z = 1.0 - 2.0 * k / count
    phi = np.pi * (1.0 + np.sqrt(5.0)) * k
    r = np.sqrt(1.0 - z * z)
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=-1)


@pytest.fixture(scope="module")
def sphere_cloud():
    """2000 points on the unit sphere; each normal is outward with the point's share of the area."""
    points = fibonacci_sphere(2000)
    normals = points * (4.0 * np.pi / len(points))
    return points.astype(np.float32), normals.astype(np.float32)


def cloud_engine(points, normals):
    # One engine per test: an engine keeps a copy of its latest queries, which each test's memory check counts.
    return vortan_module.VortanEngine(dev(points), dev(normals))


def test_sphere_point_cloud_is_one_inside_and_zero_outside(sphere_cloud):
    points, normals = sphere_cloud
    engine = cloud_engine(points, normals)
    rng = np.random.default_rng(4)
    directions = rng.normal(size=(200, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    inner = directions[:100] * rng.uniform(0.0, 0.7, (100, 1))
    outer = directions[100:] * rng.uniform(1.3, 3.0, (100, 1))
    queries = np.concatenate([[[0.0, 0.0, 0.0]], inner, outer]).astype(np.float32)

    w = winding(engine, queries)

    np.testing.assert_allclose(w[:101], 1.0, atol=1e-2)
    np.testing.assert_allclose(w[101:], 0.0, atol=1e-2)
    # Farther than 2 epsilon from every point the smoothing is off: the plain dipole sum.
    np.testing.assert_allclose(w, reference_dipoles(points, normals, queries), rtol=0.0, atol=1e-5)


@pytest.mark.parametrize(("epsilon", "smoothed"), [(-1.0, True), (1e-5, False)])
def test_sphere_point_cloud_next_to_its_points(sphere_cloud, epsilon, smoothed):
    points, normals = sphere_cloud
    engine = cloud_engine(points, normals)
    samples = points[::97].astype(np.float64)
    on, below, above = samples, samples * 0.999, samples * 1.001
    queries = np.concatenate([on, below, above]).astype(np.float32)

    w = winding(engine, queries, epsilon=epsilon)

    assert np.all(np.isfinite(w))
    plain = reference_dipoles(points, normals, queries)
    count = len(samples)
    # The point at the query adds nothing; its neighbours lie beyond 2 epsilon either way.
    np.testing.assert_allclose(w[:count], plain[:count], rtol=0.0, atol=1e-4)
    if smoothed:
        # Within 2 epsilon of one point its 1/r^2 spike (about +-500 here) is damped to a few units.
        assert np.all((w[count:2 * count] > 0.5) & (w[count:2 * count] < 10.0)), w[count:2 * count]
        assert np.all((w[2 * count:] < 0.5) & (w[2 * count:] > -9.0)), w[2 * count:]
    else:
        np.testing.assert_allclose(w[count:], plain[count:], rtol=1e-3)
