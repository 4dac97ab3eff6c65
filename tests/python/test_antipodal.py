"""antipodal: winding numbers of meshes as ray crossings plus boundary strips, against float64 sums."""

import numpy as np
import pytest
from antipodal_reference import boundary_edges, split_winding_number, winding_numbers
from conftest import cube, dev, host, query_path, soup, sphere_mesh, tetrahedron

TETRAHEDRON_VERTICES, TETRAHEDRON_INDICES = tetrahedron()
SPLIT_CASES = {
    "closed tetrahedron": TETRAHEDRON_INDICES,
    "tetrahedron without a face": TETRAHEDRON_INDICES[1:],
    "single triangle": TETRAHEDRON_INDICES[:1],
    "two faces": TETRAHEDRON_INDICES[:2],
}


@pytest.mark.parametrize("indices", SPLIT_CASES.values(), ids=SPLIT_CASES.keys())
def test_split_equals_the_solid_angle_sum(indices):
    # The identity the engine's method rests on, with the strip's sign, at random queries and directions.
    rng = np.random.default_rng(7)
    vertices = TETRAHEDRON_VERTICES.astype(np.float64)
    queries = rng.uniform(-0.5, 1.5, (500, 3))
    directions = rng.normal(size=(500, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    expected = winding_numbers(vertices[indices], queries)
    split = [split_winding_number(vertices, indices, q, d) for q, d in zip(queries, directions)]
    np.testing.assert_allclose(split, expected, rtol=0, atol=1e-13)


def test_boundary_edges_cancel_opposite_orientations():
    # A closed mesh has none; a flipped copy of a face doubles its edges instead of closing them.
    assert len(boundary_edges(TETRAHEDRON_INDICES)) == 0
    flipped = TETRAHEDRON_INDICES[:1, ::-1]
    assert len(boundary_edges(np.vstack([TETRAHEDRON_INDICES[:1], flipped]))) == 0
    doubled = boundary_edges(np.vstack([TETRAHEDRON_INDICES[:1], TETRAHEDRON_INDICES[:1]]))
    assert sorted(map(tuple, doubled)) == sorted(2 * [(0, 2), (2, 1), (1, 0)])


# The engine's walk first casts its rays along this direction (later ones replace it where it grazes an edge).
FIRST_RAY = np.array([0.3125, 0.4375, 1.0], np.float32)
CUBE_VERTICES, CUBE_INDICES = cube(2.0)
# Three sheets on one edge and a face twice: edges of multiplicity 2 and 3.
BOOK_VERTICES = np.array([[0, 0, 0], [0, 0, 1], [1, 0, 0], [-1, 0.5, 0], [0.2, -1, 0.3]], np.float32)
BOOK_INDICES = np.array([[0, 1, 2], [0, 1, 3], [1, 0, 4], [0, 1, 2]], np.uint32)


def open_pieces(count=24, seed=4):
    """Small open spheres (12 boundary edges each) turned and placed at random in the unit cube: enough boundary
    edges that the host sums their strips through the boundary's hierarchy."""
    rng = np.random.default_rng(seed)
    vertices, indices = sphere_mesh(subdivisions=1)
    pieces = []
    for _ in range(count):
        rotation, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        pieces.append(vertices @ rotation.T * rng.uniform(0.04, 0.12) + rng.uniform(0.15, 0.85, 3))
    offsets = len(vertices) * np.arange(count, dtype=np.uint32)
    return (np.concatenate(pieces).astype(np.float32),
            (indices[None] + offsets[:, None, None]).reshape(-1, 3).astype(np.uint32))


MESHES = {
    "closed cube": (CUBE_VERTICES, CUBE_INDICES),
    "open tetrahedron": (TETRAHEDRON_VERTICES, TETRAHEDRON_INDICES[1:]),
    "non-manifold book": (BOOK_VERTICES, BOOK_INDICES),
    # Enough triangles that the host's grid of their projections has many cells, most triangles in several.
    "open sphere": sphere_mesh(subdivisions=2),
    "open pieces": open_pieces(),
}
# The boundary hierarchy's far-field expansions hold the host's error under 1e-5; the plain sum's is far smaller.
TOLERANCES = {"open pieces": 1e-5}
PATHS = ["native", "emulated"]


def engine_of(vm, vertices, indices, as_soup=False):
    if as_soup:
        return vm.VortanEngine(dev(soup(vertices, indices)), verbose=False)
    return vm.VortanEngine(dev(vertices), dev(indices, np.uint32), verbose=False)


def antipodal(engine, queries, path):
    with query_path(path):
        return host(engine.antipodal(dev(queries)))


def off_surface_queries(vertices, count=400, seed=3):
    """Queries in the mesh's padded box, and a few far beyond it (where the host walks the hierarchy instead)."""
    rng = np.random.default_rng(seed)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.3 * (high - low).max()
    far = rng.normal(size=(count // 10, 3))
    far *= 8 * (high - low).max() / np.linalg.norm(far, axis=1, keepdims=True)
    return np.vstack([rng.uniform(low - pad, high + pad, (count, 3)), (low + high) / 2 + far]).astype(np.float32)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("as_soup", [False, True], ids=["indexed", "welded soup"])
@pytest.mark.parametrize("name", MESHES)
def test_off_surface_matches_float64(vm, name, as_soup, path):
    vertices, indices = MESHES[name]
    queries = off_surface_queries(vertices)
    values = antipodal(engine_of(vm, vertices, indices, as_soup), queries, path)
    expected = winding_numbers(vertices.astype(np.float64)[indices], queries.astype(np.float64))
    if name == "closed cube":
        np.testing.assert_array_equal(values, np.round(expected))
    else:
        np.testing.assert_allclose(values, expected, rtol=0, atol=TOLERANCES.get(name, 1e-6))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("scale, offset", [(2.0**-40, 0.0), (2.0**40, 0.0), (1.0, 300.0), (2.0**-20, -(2.0**-14))])
def test_any_scale_and_offset(vm, scale, offset, path):
    vertices, indices = MESHES["open tetrahedron"]
    moved = (vertices.astype(np.float64) * scale + offset).astype(np.float32)
    queries = (off_surface_queries(vertices).astype(np.float64) * scale + offset).astype(np.float32)
    values = antipodal(engine_of(vm, moved, indices), queries, path)
    expected = winding_numbers(moved.astype(np.float64)[indices], queries.astype(np.float64))
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-5)


def rays_through(points, step=0.5):
    """Queries whose first ray passes exactly through the given points."""
    return (np.asarray(points, np.float32) - np.float32(step) * FIRST_RAY).astype(np.float32)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name", MESHES)
def test_rays_through_vertices_and_edges(vm, name, path):
    # A ray through an edge or a vertex counts each sheet once; through a boundary edge it is replaced.
    vertices, indices = MESHES[name]
    corners = vertices[indices]
    targets = np.vstack([vertices, (corners + np.roll(corners, 1, axis=1)).reshape(-1, 3) / 2,
                         (corners[:, 0] + 3 * corners[:, 1]) / 4])
    if len(indices) > 1000:
        targets = targets[::20]  # of the open pieces, a few hundred: their float64 sums are the test's cost
    queries = np.vstack([rays_through(targets), rays_through(targets, 1.25)])
    values = antipodal(engine_of(vm, vertices, indices), queries, path)
    expected = winding_numbers(vertices.astype(np.float64)[indices], queries.astype(np.float64))
    np.testing.assert_allclose(values, expected, rtol=0, atol=TOLERANCES.get(name, 1e-6))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name", MESHES)
def test_on_the_surface_gives_the_principal_value(vm, name, path):
    # Vertices, edges and faces: what brute_force gives (1/2 on a face of the cube, the inside fraction at edges
    # and corners).
    vertices, indices = MESHES[name]
    corners = vertices[indices].astype(np.float64)
    queries = np.vstack([vertices, (corners + np.roll(corners, 1, axis=1)).reshape(-1, 3) / 2,
                         corners.mean(axis=1), corners @ [0.6, 0.3, 0.1]]).astype(np.float32)
    engine = engine_of(vm, vertices, indices)
    with query_path(path):
        exact = host(engine.brute_force(dev(queries)))
    np.testing.assert_allclose(antipodal(engine, queries, path), exact, rtol=0, atol=TOLERANCES.get(name, 1e-6))
    if name == "closed cube":
        assert set(np.round(exact * 8).astype(int)) == {1, 2, 4}  # corners, edges, faces


def test_what_antipodal_accepts(vm):
    vertices, indices = MESHES["open tetrahedron"]
    assert antipodal(engine_of(vm, vertices, indices), np.zeros((0, 3), np.float32), "native").shape == (0,)
    cloud = vm.VortanEngine(dev(vertices), dev(vertices), verbose=False)
    with pytest.raises(RuntimeError, match="point cloud"):
        cloud.antipodal(dev(vertices))


@pytest.mark.parametrize("as_soup", [False, True], ids=["indexed", "soup"])
def test_refit_finds_the_moved_boundary(vm, as_soup):
    # The boundary found by an earlier call moves with the triangles.
    vertices, indices = MESHES["open tetrahedron"]
    engine = engine_of(vm, vertices, indices, as_soup)
    queries = off_surface_queries(vertices)
    antipodal(engine, queries, "native")
    moved = (vertices * np.float32(1.5) + np.float32(0.25)).astype(np.float32)
    engine.refit(dev(soup(moved, indices) if as_soup else moved))
    expected = winding_numbers(moved.astype(np.float64)[indices], queries.astype(np.float64))
    np.testing.assert_allclose(antipodal(engine, queries, "native"), expected, rtol=0, atol=1e-6)
