"""VortanEngine.refit: new positions and normals over the first build's Morton order, answering as a fresh build."""

import numpy as np
import pytest
from conftest import dev, host, sphere_mesh


def cloud(count=3000, seed=1):
    points = np.random.default_rng(seed).normal(size=(count, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return points.astype(np.float32), (points * (4 * np.pi / count)).astype(np.float32)


QUERIES = np.random.default_rng(7).uniform(-1.6, 1.6, size=(400, 3)).astype(np.float32)


def build(vm, kind, positions, normals=None, indices=None):
    if kind == "cloud":
        return vm.VortanEngine(dev(positions), dev(normals), verbose=False)
    if kind == "mesh":
        return vm.VortanEngine(dev(positions), dev(indices, np.uint32), verbose=False)
    return vm.VortanEngine(dev(positions), verbose=False)


def source(kind):
    """(positions, normals, indices) of a build of `kind`."""
    if kind == "cloud":
        points, normals = cloud()
        return points, normals, None
    vertices, indices = sphere_mesh(3, hole=False)
    return (vertices, None, indices) if kind == "mesh" else (vertices[indices], None, None)


def answers(engine, scale=1.0):
    queries = dev(QUERIES * scale)
    return host(engine.compute(queries)), host(engine.brute_force(queries)), host(engine.grad_queries(dev(np.ones(400))))


@pytest.mark.parametrize("kind", ["cloud", "mesh", "soup"])
def test_a_refit_that_keeps_the_tree_answers_bit_for_bit_as_a_fresh_build(vm, kind):
    positions, normals, indices = source(kind)
    engine = build(vm, kind, positions, normals, indices)
    # A scaling by two keeps every coordinate's bits in the engine's frame: a fresh build finds the same tree.
    engine.refit(positions=dev(2 * positions))
    fresh = build(vm, kind, 2 * positions, normals, indices)
    assert engine.dump() == fresh.dump()
    for refitted, built in zip(answers(engine, 2.0), answers(fresh, 2.0)):
        np.testing.assert_array_equal(refitted, built)
    if kind == "cloud":
        engine.refit(scaled_normals=dev(-normals))
        for refitted, built in zip(answers(engine, 2.0), answers(build(vm, kind, 2 * positions, -normals), 2.0)):
            np.testing.assert_array_equal(refitted, built)
        np.testing.assert_array_equal(host(engine.scaled_normals), -normals)
        # Positions without normals keep the engine's normals.
        engine.refit(positions=dev(positions))
        for refitted, built in zip(answers(engine), answers(build(vm, kind, positions, -normals))):
            np.testing.assert_array_equal(refitted, built)


@pytest.mark.parametrize("kind", ["cloud", "mesh", "soup"])
def test_a_refit_to_moved_geometry_answers_as_a_fresh_build_within_the_approximation(vm, kind):
    positions, normals, indices = source(kind)
    engine = build(vm, kind, positions, normals, indices)
    rng = np.random.default_rng(3)
    moved = (positions * [1.3, 0.8, 1.0] + 0.2 + rng.normal(scale=0.01, size=positions.shape)).astype(np.float32)
    engine.refit(positions=dev(moved))
    fresh = build(vm, kind, moved, normals, indices)
    exact = host(fresh.brute_force(dev(QUERIES)))
    assert (exact > 0.5).any() and (exact < 0.5).any(), "queries inside and outside"
    np.testing.assert_allclose(host(engine.compute(dev(QUERIES))), exact, atol=1e-2)
    np.testing.assert_allclose(host(engine.brute_force(dev(QUERIES))), exact, atol=1e-5)


def test_refit_refuses_what_does_not_fit_the_build_and_keeps_the_engine(vm):
    vertices, indices = sphere_mesh(1, hole=False)
    points, normals = cloud(50)
    mesh = vm.VortanEngine(dev(vertices), dev(indices, np.uint32), verbose=False)
    points_engine = vm.VortanEngine(dev(points), dev(normals), verbose=False)
    soup_engine = vm.VortanEngine(dev(vertices[indices]), verbose=False)
    before = [host(e.compute(dev(QUERIES))) for e in (mesh, points_engine, soup_engine)]
    nan_vertices = vertices.copy()
    nan_vertices[5, 1] = np.nan
    nan_normals = normals.copy()
    nan_normals[7, 0] = np.inf
    cases = [
        (lambda: mesh.refit(), "refit needs positions, scaled_normals or both."),
        (lambda: mesh.refit(positions=dev(vertices[:-1])), f"positions must have the shape of the build's: ({len(vertices)}, 3)."),
        (lambda: soup_engine.refit(positions=dev(vertices)), f"positions must have the shape of the build's: ({len(indices)}, 3, 3)."),
        (lambda: points_engine.refit(scaled_normals=dev(normals[:-1])), "scaled_normals must have the shape of the build's: (50, 3)."),
        (lambda: mesh.refit(scaled_normals=dev(vertices)), "scaled_normals: a mesh or triangle soup has no scaled normals to refit."),
        (lambda: mesh.refit(positions=vertices), "positions is host memory: "),
        (lambda: mesh.refit(positions=dev(nan_vertices)), "5 triangles have a NaN or infinite coordinate, the first at index 2."),
        (lambda: points_engine.refit(scaled_normals=dev(nan_normals)), "1 scaled normal has a NaN or infinite component, the first at index 7."),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value).startswith(message)
    after = [host(e.compute(dev(QUERIES))) for e in (mesh, points_engine, soup_engine)]
    for old, new in zip(before, after):
        np.testing.assert_array_equal(old, new)


def test_refit_of_an_empty_engine_and_on_a_stream(vm, vc):
    empty = vm.VortanEngine(dev(np.zeros((0, 3, 3))), verbose=False)
    empty.refit(positions=dev(np.zeros((0, 3, 3))))
    assert host(empty.compute(dev(QUERIES))).tolist() == [0.0] * len(QUERIES)
    vertices, indices = sphere_mesh(1, hole=False)
    engine = vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1), verbose=False)
    stream = vc.create_stream(1)
    engine.refit(positions=dev(vertices + 5.0, device=1), stream=stream)
    assert host(engine.compute(dev([[5.0, 5.0, 5.0]], device=1)))[0] == pytest.approx(1.0, abs=1e-3)
    with pytest.raises(ValueError, match="not a CUDA stream"):
        engine.refit(positions=dev(vertices, device=1), stream=12345)
    vc.destroy_stream(stream)
