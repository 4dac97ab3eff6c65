"""Exact winding numbers through brute_force, mesh input and the engine built from nothing."""

import math

import numpy as np
import pytest
from conftest import cube, dev, host, soup, tetrahedron

DEFAULT_EPSILON = np.float32(0.004)


def point_contribution(p, n, q, epsilon):
    """Smoothed dipole potential of one oriented point, in float64."""
    d = np.asarray(p, np.float64) - np.asarray(q, np.float64)
    r = np.linalg.norm(d)
    x = r / epsilon
    if x >= 2:
        k = 1 / r**3
    elif x < 0.1:
        k = 4 / (3 * math.sqrt(math.pi)) / epsilon**3
    else:
        k = (math.erf(x) - 2 / math.sqrt(math.pi) * x * math.exp(-x * x)) / r**3
    return k * np.dot(d, n) / (4 * math.pi)


def test_triangle_holding_the_query_contributes_nothing(vm):
    # Vertices, edges and interior: the triangle subtends no solid angle from a point on it, at any scale.
    triangle = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], np.float32)
    queries = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.5, 0, 0], [0.5, 0.5, 0], [0, 0.25, 0], [0.25, 0.25, 0]],
                       np.float32)
    for scale in (np.float32(1.0), np.float32(2.0**-30), np.float32(2.0**30)):
        engine = vm.VortanEngine(dev(triangle * scale))
        np.testing.assert_array_equal(host(engine.brute_force(dev(queries * scale))), np.zeros(len(queries)))


def test_triangle_in_plane_outside_contributes_nothing(vm):
    triangle = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], np.float32)
    engine = vm.VortanEngine(dev(triangle))
    queries = [[2, 2, 0], [-1, 0.5, 0], [0.5, -3, 0]]
    np.testing.assert_allclose(host(engine.brute_force(dev(queries))), 0.0, atol=1e-7)


def test_triangle_orientation_sign(vm):
    triangle = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], np.float32)
    engine = vm.VortanEngine(dev(triangle))
    below, above = host(engine.brute_force(dev([[0.2, 0.2, -1e-3], [0.2, 0.2, 1e-3]])))
    # Counter-clockwise seen from +z: positive behind the front face, negative in front of it.
    assert below == pytest.approx(0.5, abs=1e-2) and above == pytest.approx(-0.5, abs=1e-2)


@pytest.mark.parametrize(
    "distance, branch",
    [(0.0002, "below 0.1 epsilon"), (0.002, "smoothed"), (0.0079, "just inside 2 epsilon"), (0.0081, "beyond"),
     (1.0, "far")],
)
def test_point_contribution_branches(vm, distance, branch):
    p, n = [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]
    engine = vm.VortanEngine(dev([p]), dev([n]))
    q = [0.0, 0.6 * distance, -0.8 * distance]
    (value,) = host(engine.brute_force(dev([q])))
    assert value == pytest.approx(point_contribution(p, n, q, float(DEFAULT_EPSILON)), rel=2e-5), branch


def test_point_at_query_contributes_nothing(vm):
    engine = vm.VortanEngine(dev([[1.0, 2.0, 3.0]]), dev([[0.0, 0.0, 5.0]]))
    for epsilon in (-1.0, 0.0, 1.0):
        assert host(engine.brute_force(dev([[1.0, 2.0, 3.0]]), epsilon=epsilon))[0] == 0.0


def test_epsilon_defaults_and_passes_signed_zero(vm):
    p, n, q = [0.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, -0.001]
    engine = vm.VortanEngine(dev([p]), dev([n]))
    queries = dev([q])
    default = host(engine.brute_force(queries))[0]
    assert host(engine.brute_force(queries, epsilon=-1.0))[0] == default
    assert host(engine.brute_force(queries, epsilon=float(DEFAULT_EPSILON)))[0] == default
    # epsilon = 0 turns the smoothing off.
    assert host(engine.brute_force(queries, epsilon=0.0))[0] == pytest.approx(1 / (4 * math.pi * 1e-6), rel=1e-5)
    # -0.0 is not negative: it is passed on, and 1/-0.0 smooths with an infinite scale.
    assert not np.isfinite(host(engine.brute_force(queries, epsilon=-0.0))[0])


def test_closed_meshes_mesh_and_soup_inputs_agree(vm):
    for vertices, indices, inside in ((*cube(), [0.5, 0.5, 0.5]), (*tetrahedron(), [0.1, 0.2, 0.3])):
        queries = dev([inside, [3.0, 0.2, 0.1], [-0.5, 0.5, 0.5]])
        mesh = host(vm.VortanEngine(dev(vertices), dev(indices, np.uint32)).brute_force(queries))
        triangles = host(vm.VortanEngine(dev(soup(vertices, indices))).brute_force(queries))
        reversed_ = host(vm.VortanEngine(dev(soup(vertices, indices[:, ::-1]))).brute_force(queries))
        np.testing.assert_allclose(mesh, [1.0, 0.0, 0.0], atol=1e-6)
        np.testing.assert_array_equal(mesh, triangles)
        np.testing.assert_allclose(reversed_, -mesh, atol=1e-7)


def test_many_primitives_span_several_tiles_and_blocks(vm):
    # A finely split cube: 2 * 6 * 12^2 triangles, more than one tile of 256, queries in two blocks.
    k = 12
    grid = np.linspace(0, 1, k + 1, dtype=np.float32)
    faces = []
    for axis in range(3):
        for side in (0.0, 1.0):
            for i in range(k):
                for j in range(k):
                    quad = []
                    for a, b in ((i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)):
                        corner = [0.0, 0.0, 0.0]
                        corner[axis] = side
                        corner[(axis + 1) % 3] = grid[a]
                        corner[(axis + 2) % 3] = grid[b]
                        quad.append(corner)
                    if side == 0.0:
                        quad.reverse()
                    faces += [[quad[0], quad[1], quad[2]], [quad[0], quad[2], quad[3]]]
    triangles = np.array(faces, np.float32)
    rng = np.random.default_rng(1)
    inside = rng.uniform(0.05, 0.95, (300, 3))
    outside = inside + np.array([2.0, 0.0, 0.0])
    result = host(vm.VortanEngine(dev(triangles)).brute_force(dev(np.vstack([inside, outside]))))
    np.testing.assert_allclose(result[:300], 1.0, atol=2e-5)
    np.testing.assert_allclose(result[300:], 0.0, atol=2e-5)


def test_sphere_point_cloud(vm):
    n = 1500
    i = np.arange(n) + 0.5
    z = 1 - 2 * i / n
    r = np.sqrt(1 - z * z)
    phi = np.pi * (1 + 5**0.5) * i
    points = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    normals = points * (4 * np.pi / n)
    engine = vm.VortanEngine(dev(points), dev(normals))
    result = host(engine.brute_force(dev([[0, 0, 0], [0.3, -0.2, 0.4], [2, 0, 0], [0, -1.6, 0.5]])))
    np.testing.assert_allclose(result, [1, 1, 0, 0], atol=1e-2)


def test_mesh_index_beyond_the_vertices_is_rejected(vm):
    vertices = np.zeros((4, 3), np.float32)
    indices = np.array([[0, 1, 4]], np.uint32)
    with pytest.raises(RuntimeError) as error:
        vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    assert str(error.value) == ("The triangle indices are not allowed to exceed the number of vertices. "
                                "Vertex count is 4, max index is 4.")


def test_mesh_largest_valid_index_accepted(vm):
    vertices, indices = tetrahedron()
    assert indices.max() == len(vertices) - 1
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    assert host(engine.brute_force(dev([[0.1, 0.1, 0.1]])))[0] == pytest.approx(1.0, abs=1e-6)


def test_zero_rows_and_empty_engines(vm):
    vertices, indices = cube()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    empty = engine.brute_force(dev(np.zeros((0, 3))))
    assert host(empty).shape == (0,) and host(empty).dtype == np.float32
    nothing = vm.VortanEngine(dev(np.zeros((0, 3, 3))))
    queries = dev([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]])
    np.testing.assert_array_equal(host(nothing.brute_force(queries)), [0.0, 0.0])
    np.testing.assert_array_equal(host(nothing.compute(queries)), [0.0, 0.0])
    assert nothing.dump() == "digraph BVH8 {\n}\n"
    no_points = vm.VortanEngine(dev(np.zeros((0, 3))), dev(np.zeros((0, 3))))
    np.testing.assert_array_equal(host(no_points.brute_force(queries)), [0.0, 0.0])
    # A mesh without triangles is empty whatever its vertex count, also with no vertices at all.
    for vertex_count in (len(vertices), 0):
        no_faces = vm.VortanEngine(dev(vertices[:vertex_count]), dev(np.zeros((0, 3)), np.uint32))
        np.testing.assert_array_equal(host(no_faces.brute_force(queries)), [0.0, 0.0])
        np.testing.assert_array_equal(host(no_faces.compute(queries)), [0.0, 0.0])
        assert no_faces.dump() == "digraph BVH8 {\n}\n"


def test_results_on_a_caller_stream(vm, vc, capfd):
    vertices, indices = cube()
    engine = vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1))
    queries = dev([[0.5, 0.5, 0.5], [0.5, 0.5, 1.5]], device=1)
    stream = vc.create_stream(1)
    result = engine.brute_force(queries, stream=stream)
    np.testing.assert_allclose(host(result), [1.0, 0.0], atol=1e-6)
    # The engine outlives the stream it served: its release must not touch the stream again.
    del result
    vc.destroy_stream(stream)
    del engine
    assert "CUDA Runtime Error" not in capfd.readouterr().err
