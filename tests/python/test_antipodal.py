"""antipodal: winding numbers of meshes as ray crossings plus boundary strips, against float64 sums."""

import numpy as np
import pytest
from antipodal_reference import boundary_edges, split_winding_number, winding_numbers
from conftest import tetrahedron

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
