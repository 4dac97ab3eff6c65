"""The engine's frame: results that do not depend on the scene's units or position, winding numbers on the
surface, engines of different scales side by side, refused non-finite scenes, a dump in the caller's units."""

from __future__ import annotations

import re

import numpy as np
import pytest
import vortan_module
from conftest import cube, dev, host, soup, tetrahedron
from test_real_meshes import box_queries, load, reference_dipoles, reference_winding


def sphere_cloud(n: int = 1200) -> tuple[np.ndarray, np.ndarray]:
    """Points on the unit sphere with outward normals, each carrying an equal share of its area."""
    i = np.arange(n) + 0.5
    z = 1 - 2 * i / n
    r = np.sqrt(1 - z * z)
    phi = np.pi * (1 + 5**0.5) * i
    points = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    return points, points * (4 * np.pi / n)


@pytest.fixture(scope="module")
def spot():
    vertices, indices = load("spot")
    return vertices.astype(np.float64), indices


def place(values: np.ndarray, scale: float, offset: float) -> np.ndarray:
    return (np.asarray(values, np.float64) * scale + offset).astype(np.float32)


# (scale, offset in units of the scaled scene's size): tiny and huge scenes, and scenes far from the origin.
PLACEMENTS = [(2.0**-40, 0.0), (2.0**-13, 1e6), (2.0**17, 1e3), (2.0**40, 0.0), (2.0**40, 1e6), (1.0, 1e6)]


def errors_at(kind, spot, queries_unit, scale, offset):
    """|brute_force - float64| and |compute - brute_force| of the scene placed at (scale, offset x size)."""
    if kind == "mesh":
        vertices, indices = spot
        size = np.ptp(vertices, axis=0).max() * scale
        v = place(vertices, scale, offset * size)
        engine = vortan_module.VortanEngine(dev(v), dev(indices, np.uint32))
        q = place(queries_unit, scale, offset * size)
        reference = reference_winding(soup(v, indices), q)
        options = {}
    else:
        points, normals = sphere_cloud()
        size = 2.0 * scale
        p = place(points, scale, offset * size)
        n = place(normals, scale * scale, 0.0)
        engine = vortan_module.VortanEngine(dev(p), dev(n))
        q = place(queries_unit, scale, offset * size)
        reference = reference_dipoles(p, n, q)
        options = {"epsilon": 0.0}  # the unsmoothed kernel, as the reference
    exact = host(engine.brute_force(dev(q), **options)).astype(np.float64)
    approx = host(engine.compute(dev(q), **options)).astype(np.float64)
    return np.abs(exact - reference).max(), np.abs(approx - exact).max()


@pytest.mark.parametrize("kind", ["mesh", "points"])
def test_results_do_not_depend_on_units_or_position(kind, spot, capfd):
    if kind == "mesh":
        queries = box_queries(spot[0].astype(np.float32), 100).astype(np.float64)
    else:
        queries = np.random.default_rng(2).uniform(-1.3, 1.3, (150, 3))
        queries = queries[np.abs(np.linalg.norm(queries, axis=1) - 1) > 0.05]
    exact_unit, approx_unit = errors_at(kind, spot, queries, 1.0, 0.0)
    assert exact_unit < 1e-4 and approx_unit < 1e-2
    for scale, offset in PLACEMENTS:
        exact, approx = errors_at(kind, spot, queries, scale, offset)
        where = f"{kind} at scale {scale:g}, offset {offset:g} x size"
        assert exact <= 4 * exact_unit + 1e-6, where
        assert approx <= 4 * approx_unit + 1e-6, where
    capfd.readouterr()


@pytest.mark.parametrize("size, offset", [(1.0, 0.0), (2.0**-30, 0.0), (2.0**20, 2.0**40), (0.75, -3.0)])
def test_unit_cube_corners_edges_and_faces(vm, size, offset):
    vertices, indices = cube()
    v = place(vertices, size, offset)
    corners = vertices
    edges = np.array([[x, y, 0.5] for x in (0, 1) for y in (0, 1)] + [[x, 0.5, z] for x in (0, 1) for z in (0, 1)]
                     + [[0.5, y, z] for y in (0, 1) for z in (0, 1)])
    faces = np.array([[0.5, 0.5, 0.0], [0.5, 0.5, 1.0], [0.5, 0.0, 0.5], [0.5, 1.0, 0.5], [0.0, 0.5, 0.5],
                      [1.0, 0.5, 0.5]])
    queries = dev(place(np.vstack([corners, edges, faces]), size, offset))
    expected = np.concatenate([np.full(8, 1 / 8), np.full(12, 1 / 4), np.full(6, 1 / 2)])
    for engine in (vm.VortanEngine(dev(v), dev(indices, np.uint32)), vm.VortanEngine(dev(soup(v, indices)))):
        np.testing.assert_allclose(host(engine.brute_force(queries)), expected, atol=1e-6)
        np.testing.assert_allclose(host(engine.compute(queries)), expected, atol=1e-6)


@pytest.mark.parametrize("name", ["spot", "fandisk"])
def test_vertices_and_edge_midpoints_of_a_closed_mesh_lie_between_0_and_1(vm, name):
    vertices, indices = load(name)
    vertices = vertices.astype(np.float32)
    edges = np.unique(np.sort(np.concatenate([indices[:, [0, 1]], indices[:, [1, 2]], indices[:, [2, 0]]]), axis=1),
                      axis=0)
    rng = np.random.default_rng(3)
    corners = vertices[rng.choice(len(vertices), 400, replace=False)]
    chosen = edges[rng.choice(len(edges), 400, replace=False)]
    midpoints = (vertices[chosen[:, 0]] + vertices[chosen[:, 1]]) * np.float32(0.5)
    queries = dev(np.vstack([corners, midpoints]))
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    exact = host(engine.brute_force(queries))
    approx = host(engine.compute(queries))
    assert exact.min() >= -1e-5 and exact.max() <= 1 + 1e-5, (exact.min(), exact.max())
    assert approx.min() >= -2e-3 and approx.max() <= 1 + 2e-3, (approx.min(), approx.max())
    # On a smooth part the value is 1/2, so most midpoints sit near it.
    assert np.median(np.abs(exact[400:] - 0.5)) < 0.05


def test_solid_angle_of_pi_is_a_quarter(vm):
    # Seen from q, the corners lie at (1, 0, 0), (0, 1, 0) and (-1, -2, 2): det = 2 and den = 1·1·3 + 0 - 1 - 2 = 0
    # exactly, a regular solid angle of pi, not a query on the triangle.
    q = np.array([0.5, 0.25, 1.0])
    triangle = np.array([[[1, 0, 0], [0, 1, 0], [-1, -2, 2]]]) + q
    for scale in (1.0, 2.0**-30, 2.0**30):
        engine = vm.VortanEngine(dev(place(triangle, scale, 0.0)))
        (value,) = host(engine.brute_force(dev(place([q], scale, 0.0))))
        assert value == pytest.approx(0.25, abs=1e-7)


def test_engines_of_very_different_scales_share_a_device(vm, spot, capfd):
    vertices, indices = spot
    queries = box_queries(vertices.astype(np.float32), 100).astype(np.float64)
    expected = host(vm.VortanEngine(dev(place(vertices, 1.0, 0.0)), dev(indices, np.uint32))
                    .compute(dev(place(queries, 1.0, 0.0))))
    placements = [(2.0**-30, 0.0), (2.0**30, 5.0 * 2.0**30)]
    for order in (placements, placements[::-1]):
        engines = [(vm.VortanEngine(dev(place(vertices, s, o)), dev(indices, np.uint32)), dev(place(queries, s, o)))
                   for s, o in order]
        for _ in range(2):
            for engine, q in engines:
                np.testing.assert_allclose(host(engine.compute(q)), expected, atol=2e-3)
                np.testing.assert_allclose(host(engine.brute_force(q)), expected, atol=2e-3)
    capfd.readouterr()


def test_non_finite_coordinates_are_refused(vm):
    nan, inf = np.float32(np.nan), np.float32(np.inf)
    triangles = np.random.default_rng(0).uniform(size=(50, 3, 3)).astype(np.float32)
    triangles[7, 1, 2] = nan
    triangles[30, 0, 0] = -inf
    points = np.random.default_rng(1).uniform(size=(40, 3)).astype(np.float32)
    points[39, 0] = inf
    normals = np.ones_like(points)
    normals[[5, 20], [1, 2]] = [inf, nan]
    vertices, indices = cube()
    vertices = np.vstack([vertices, [[nan, 0, 0]]]).astype(np.float32)  # unreferenced: no harm
    bad_vertices = vertices.copy()
    bad_vertices[6, 2] = nan  # vertex 6 belongs to 5 triangles, the first of them triangle 2
    cases = [
        (lambda: vm.VortanEngine(dev(triangles)), "2 triangles have a NaN or infinite coordinate, the first at index 7."),
        (lambda: vm.VortanEngine(dev(points), dev(np.ones_like(points))),
         "1 point has a NaN or infinite coordinate, the first at index 39."),
        (lambda: vm.VortanEngine(dev(points[:39]), dev(normals[:39])),
         "2 scaled normals have a NaN or infinite component, the first at index 5."),
        (lambda: vm.VortanEngine(dev(bad_vertices), dev(indices, np.uint32)),
         f"{int(np.any(indices == 6, axis=1).sum())} triangles have a NaN or infinite coordinate, the first at index "
         f"{int(np.argmax(np.any(indices == 6, axis=1)))}."),
    ]
    for build, message in cases:
        with pytest.raises(ValueError) as error:
            build()
        assert str(error.value) == message
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    assert host(engine.brute_force(dev([[0.5, 0.5, 0.5]])))[0] == pytest.approx(1.0, abs=1e-6)


def test_scenes_float32_resolves_only_among_subnormals_are_refused(vm):
    """The device arithmetic flushes subnormal numbers to zero before the frame could scale them: a tetrahedron of
    side 1e-37 answered 0.125 inside (its queries there are subnormal), one of 1e-38 (subnormal vertices) 0."""
    vertices, indices = tetrahedron()
    inside = np.array([[0.1, 0.1, 0.1], [0.001, 0.002, 0.001]])

    def tetrahedron_engine(size):
        return vm.VortanEngine(dev(vertices * np.float32(size)), dev(indices, np.uint32))

    refused = [
        (lambda: tetrahedron_engine(1e-37), "1e-37"),
        (lambda: tetrahedron_engine(1e-38), "1e-38"),
        (lambda: vm.VortanEngine(dev(vertices * np.float32(1e-33)), dev(np.ones((4, 3)) * 1e-30)), "1e-33"),
        (lambda: vm.VortanEngine(dev([[1e-39, 0.0, 0.0]]), dev([[1.0, 0.0, 0.0]])), "0"),
    ]
    for build, side in refused:
        with pytest.raises(ValueError) as error:
            build()
        assert str(error.value).startswith(f"The scene spans {side} units: float32 resolves a scene smaller than "
                                           "2^-100 (7.88861e-31) only among its subnormal numbers")
    smallest = tetrahedron_engine(2.0**-99)
    for member in (smallest.compute, smallest.brute_force):
        np.testing.assert_allclose(host(member(dev(inside * 2.0**-99))), 1.0, atol=1e-5)
    # One point (no side) is a scene.
    assert host(vm.VortanEngine(dev([[1.0, 2.0, 3.0]]), dev([[1.0, 0.0, 0.0]])).compute(dev([[0.0, 0.0, 0.0]]))).shape == (1,)


def test_queries_far_beyond_the_scene_get_0(vm, spot):
    """From about 1e19 on the products of a triangle's offsets overflowed, and the README's tetrahedron answered NaN
    (a larger mesh NaN from brute_force): the true contributions there lie far below float32's resolution."""
    tetrahedron_vertices, tetrahedron_indices = tetrahedron()
    vertices, indices = spot
    points, normals = sphere_cloud()
    engines = [vm.VortanEngine(dev(tetrahedron_vertices), dev(tetrahedron_indices, np.uint32)),
               vm.VortanEngine(dev(vertices), dev(indices, np.uint32)), vm.VortanEngine(dev(points), dev(normals))]
    queries = dev([[1e18, 1e18, 1e18], [2e19, 2e19, 2e19], [-3e25, 1e24, 5e20], [3e38, -3e38, 1e38]])
    for engine in engines:
        for member in (engine.compute, engine.brute_force):
            values = host(member(queries))
            assert np.all(np.abs(values) < 1e-20), values
        assert np.all(np.isfinite(host(engine.grad_queries(dev(np.ones(4)), queries=queries))))


NUMBER = re.compile(r"-?\d+\.\d+|-?inf|nan")


def dump_values(text: str) -> tuple[list[str], list[tuple[float, int, int]]]:
    """The dump with its numbers taken out, and each number with its decimals and its power of length."""
    skeleton, values = [], []
    power = 1
    for line in text.splitlines():
        if "Zero Order" in line:
            power = 2
        elif "1st Order" in line:
            power = 3
        elif "Slice" in line:
            power = 4
        elif "CoM" in line or "AABB" in line:
            power = 1
        if "Pos:(" in line:
            head, tail = line.split("| Norm:")
            values += [(float(x), len(x.split(".")[1]), 1) for x in NUMBER.findall(head)]
            values += [(float(x), len(x.split(".")[1]), 2) for x in NUMBER.findall(tail)]
        elif "v0:(" in line:
            values += [(float(x), len(x.split(".")[1]), 1) for x in NUMBER.findall(line)]
        else:
            values += [(float(x), len(x.split(".")[1]), power) for x in NUMBER.findall(line)]
        skeleton.append(NUMBER.sub("#", line))
    return skeleton, values


def test_dump_shows_three_significant_digits_at_any_scale(vm):
    """With 2 to 4 decimals alone, a scene at 1e-30 showed every number as 0.00 or -0.000. Both scenes here are
    stored alike (8 units across, in their frames), so their numbers differ by the factor alone."""
    vertices, indices = tetrahedron()
    rng = np.random.default_rng(6)
    corners = 8.0 * np.vstack([vertices, rng.uniform(size=(40, 3))])[np.vstack([indices, rng.integers(0, 44, (40, 3))])]
    factor = 2.0**-97  # 6.3e-30
    unit_skeleton, unit_values = dump_values(vm.VortanEngine(dev(corners)).dump())
    tiny_skeleton, tiny_values = dump_values(vm.VortanEngine(dev(corners * factor)).dump())
    assert tiny_skeleton == unit_skeleton
    for (u, digits, power), (t, _, _) in zip(unit_values, tiny_values):
        grow = factor**power
        # The unit dump's rounding to its decimals, the tiny one's to three significant digits.
        assert abs(t - u * grow) <= 0.5 * 10.0**-digits * grow + 5e-3 * abs(t), (u, t)
        assert (t == 0.0) == (u == 0.0)


@pytest.mark.parametrize("offset", [0.0, 2.0**24])
def test_dump_is_in_the_callers_units(vm, offset):
    rng = np.random.default_rng(5)
    points = rng.integers(0, 2048, (100, 3)) / 2048.0  # exact at every scale and offset below
    normals = rng.normal(size=(100, 3)) / 100
    factor = 2.0**12
    unit = vm.VortanEngine(dev(points), dev(normals)).dump()
    scaled = vm.VortanEngine(dev(place(points, factor, offset)), dev(place(normals, factor**2, 0.0))).dump()
    unit_skeleton, unit_values = dump_values(unit)
    scaled_skeleton, scaled_values = dump_values(scaled)
    assert scaled_skeleton == unit_skeleton
    assert len(scaled_values) == len(unit_values) > 500
    for (u, unit_digits, power), (s, scaled_digits, _) in zip(unit_values, scaled_values):
        grow = factor**power
        expected = u * grow + (offset if power == 1 else 0.0)
        tolerance = grow * (0.5 * 10.0**-unit_digits + 1e-3 * (abs(u) + 1)) + 0.5 * 10.0**-scaled_digits
        assert abs(s - expected) <= tolerance, (u, s, power)
