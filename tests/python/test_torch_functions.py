"""vortan.torch: gradients of each source form against central differences of float64 references, and an engine
reused through a loop answering as one built afresh."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import soup, tetrahedron
from reference_distances import reference_distances
from test_real_meshes import reference_dipoles, reference_winding

torch = pytest.importorskip("torch")
import vortan  # noqa: E402
import vortan.torch as vt  # noqa: E402

STEP = 1e-6


def central_differences(function, array: np.ndarray) -> np.ndarray:
    """d function / d array (float64) by central differences."""
    grad = np.zeros_like(array)
    for index in np.ndindex(array.shape):
        shifted = [array.copy(), array.copy()]
        shifted[0][index] += STEP
        shifted[1][index] -= STEP
        grad[index] = (function(shifted[0]) - function(shifted[1])) / (2 * STEP)
    return grad


def open_mesh():
    """The tetrahedron without its slanted face, bent out of its planes: a surface with a boundary, so that moving
    any vertex changes w."""
    vertices, faces = tetrahedron()
    return vertices.astype(np.float64) + [[0, 0, 0.05], [0, 0.1, 0], [0.1, 0, 0], [0.05, 0.05, 0]], faces[:3]


RNG = np.random.default_rng(7)
QUERIES = RNG.uniform(-0.4, 1.0, (6, 3))
WEIGHTS = RNG.normal(size=6)
POINTS = RNG.uniform(0.0, 0.5, (5, 3))
NORMALS = 0.05 * RNG.normal(size=(5, 3))


def cloud_case():
    def run(points, normals, queries):
        return vt.cloud_winding_number(points, normals, queries, exact=True)

    return [POINTS, NORMALS], reference_dipoles, run


def mesh_case():
    vertices, faces = open_mesh()

    def reference(vertices, queries):
        return reference_winding(vertices[faces.astype(np.int64)], queries)

    def run(vertices, queries):
        return vt.mesh_winding_number(vertices, torch.from_numpy(faces.astype(np.int64)), queries, exact=True)

    return [vertices], reference, run


def soup_case():
    vertices, faces = open_mesh()

    def run(triangles, queries):
        return vt.soup_winding_number(triangles, queries, exact=True)

    return [vertices[faces.astype(np.int64)]], reference_winding, run


@pytest.mark.parametrize("case", [cloud_case, mesh_case, soup_case], ids=["cloud", "mesh", "soup"])
def test_gradients_match_central_differences_in_float64(case):
    sources, reference, run = case()
    inputs = [*sources, QUERIES]
    tensors = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in inputs]
    winding = run(*tensors)
    assert winding.dtype == torch.float64 and winding.shape == (len(QUERIES),)
    np.testing.assert_allclose(winding.detach().numpy(), reference(*inputs), atol=2e-6)
    (torch.from_numpy(WEIGHTS) @ winding).backward()
    for k, (array, tensor) in enumerate(zip(inputs, tensors)):
        expected = central_differences(lambda x: WEIGHTS @ reference(*inputs[:k], x, *inputs[k + 1:]), array)
        error = np.abs(tensor.grad.numpy() - expected).max() / np.abs(expected).max()
        assert error < 1e-4, (k, error)


def distance_cases():
    """Per source form: its arrays, the float64 unsigned distance from them to queries, the function under test.
    The soup's triangles are shrunk apart: copies of a corner or edge tie, and the distance has no derivative
    there."""
    vertices, faces = open_mesh()
    corners = faces.astype(np.int64)
    triangles = vertices[corners]
    apart = triangles + 0.1 * (triangles.mean(axis=1, keepdims=True) - triangles)
    torch_faces = torch.from_numpy(corners)

    def to_points(points, queries):
        return np.sqrt(((queries[:, None, :] - points[None]) ** 2).sum(axis=-1)).min(axis=1)

    return {
        "cloud": ([POINTS, NORMALS], lambda p, n, q: to_points(p, q), vt.cloud_signed_distance),
        "mesh": ([vertices], lambda v, q: reference_distances(v[corners], q),
                 lambda v, q: vt.mesh_signed_distance(v, torch_faces, q)),
        "soup": ([apart], reference_distances, vt.soup_signed_distance),
    }


@pytest.mark.parametrize("kind", ["cloud", "mesh", "soup"])
def test_signed_distance_gradients_match_central_differences_in_float64(kind):
    """Through the queries and the positions (a cloud's normals give the sign only, and no gradient)."""
    sources, distance, run = distance_cases()[kind]
    inputs = [*sources, QUERIES]
    tensors = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in inputs]
    signed = run(*tensors)
    assert signed.dtype == torch.float64 and signed.shape == (len(QUERIES),)
    sign = np.sign(signed.detach().numpy())
    np.testing.assert_allclose(np.abs(signed.detach().numpy()), distance(*sources, QUERIES), atol=2e-6)
    (torch.from_numpy(WEIGHTS) @ signed).backward()
    differentiated = [0, len(inputs) - 1]  # the positions and the queries
    for k in differentiated:
        expected = central_differences(
            lambda x: WEIGHTS @ (sign * distance(*inputs[:k], x, *inputs[k + 1:])), inputs[k])
        error = np.abs(tensors[k].grad.numpy() - expected).max() / np.abs(expected).max()
        assert error < 1e-4, (k, error)
    if kind == "cloud":
        assert tensors[1].grad is None


def test_an_engine_reused_through_a_loop_answers_as_a_fresh_one():
    # A few steps of descent on the normals and points of a cloud, the engine refitted in place at each step.
    points = torch.tensor(POINTS, requires_grad=True)
    normals = torch.tensor(NORMALS, requires_grad=True)
    queries = torch.tensor(QUERIES)
    engine = vortan.Engine(points=POINTS, normals=NORMALS)
    optimiser = torch.optim.SGD([points, normals], lr=1e-3)
    for _ in range(3):
        optimiser.zero_grad()
        # Exact sums: a fresh build of the moved points may find another tree, and sum in another order.
        reused = vt.cloud_winding_number(points, normals, queries, exact=True, engine=engine)
        fresh = vt.cloud_winding_number(points, normals, queries, exact=True)
        torch.testing.assert_close(reused, fresh, rtol=0, atol=1e-6)
        reused.square().sum().backward()
        optimiser.step()
    with pytest.raises(ValueError, match="engine"):
        vt.soup_winding_number(torch.tensor(POINTS[:3][None]), queries, engine=engine)
