"""The vortan package: every source form and array type in and out, the checks that name a bad argument, chunked
evaluation and in-place refits against single calls and fresh builds, and mesh files through trimesh."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import cube, dev, host, soup

import vortan

VERTICES, FACES = cube()
RNG = np.random.default_rng(3)
QUERIES = RNG.uniform(-0.5, 1.5, (200, 3)).astype(np.float32)
CLOUD_POINTS = RNG.uniform(0, 1, (50, 3)).astype(np.float32)
CLOUD_NORMALS = (0.02 * RNG.normal(size=(50, 3))).astype(np.float32)


def module_winding(*arrays):
    """The module's own answer on float32 copies on the device: what every form must reproduce exactly."""
    engine = vortan._module.VortanEngine(*(dev(a, a.dtype) for a in arrays))
    return host(engine.compute(dev(QUERIES)))


SOURCES = {
    "mesh object": (lambda: vortan.Mesh(VERTICES, FACES), (VERTICES, FACES)),
    "(vertices, faces)": (lambda: (VERTICES.astype(np.float64), FACES.astype(np.int64)), (VERTICES, FACES)),
    "soup": (lambda: soup(VERTICES, FACES), (soup(VERTICES, FACES),)),
    "(points, normals)": (lambda: (CLOUD_POINTS, CLOUD_NORMALS), (CLOUD_POINTS, CLOUD_NORMALS)),
    "engine": (lambda: vortan.Engine(vertices=VERTICES.tolist(), faces=FACES.tolist()), (VERTICES, FACES)),
}


@pytest.mark.parametrize("name", SOURCES)
def test_each_source_form_answers_as_the_module(name):
    make, arrays = SOURCES[name]
    expected = module_winding(*arrays)
    winding = vortan.winding_number(make(), QUERIES)
    assert isinstance(winding, np.ndarray) and winding.dtype == np.float32 and winding.shape == (len(QUERIES),)
    np.testing.assert_array_equal(winding, expected)
    inside = vortan.occupancy(make(), QUERIES)
    assert inside.dtype == np.bool_
    np.testing.assert_array_equal(inside, expected > 0.5)


def test_closed_mesh_labels_inside_and_outside():
    inside = (QUERIES > 0).all(axis=1) & (QUERIES < 1).all(axis=1)
    near_the_surface = np.abs(np.minimum(QUERIES, 1 - QUERIES)).min(axis=1) < 1e-3
    labels = vortan.occupancy((VERTICES, FACES), QUERIES, exact=True)
    np.testing.assert_array_equal(labels[~near_the_surface], inside[~near_the_surface])


def test_signed_distance_of_the_cube_and_its_band():
    queries = QUERIES.reshape(20, 10, 3)
    expected = vortan._module.VortanEngine(dev(VERTICES), dev(FACES, np.uint32), verbose=False)
    expected = host(expected.signed_distance(dev(QUERIES))).reshape(20, 10)
    np.testing.assert_array_equal(vortan.signed_distance((VERTICES, FACES), queries), expected)
    banded = vortan.Engine(vertices=VERTICES, faces=FACES).signed_distance(queries, max_distance=0.1)
    np.testing.assert_array_equal(banded[np.abs(expected) < 0.099], expected[np.abs(expected) < 0.099])
    assert np.isinf(banded[np.abs(expected) > 0.101]).all()


def test_closest_points_of_the_cube_keep_the_queries_shape():
    queries = QUERIES.reshape(20, 10, 3)
    module = vortan._module.VortanEngine(dev(VERTICES), dev(FACES, np.uint32), verbose=False)
    expected = [host(a) for a in module.closest_points(dev(QUERIES), max_distance=0.3)]
    distance, index, point = vortan.Engine(vertices=VERTICES, faces=FACES).closest_points(queries, max_distance=0.3)
    assert (distance.dtype, index.dtype, point.dtype) == (np.float32, np.uint32, np.float32)
    np.testing.assert_array_equal(distance, expected[0].reshape(20, 10))
    np.testing.assert_array_equal(index, expected[1].reshape(20, 10))
    np.testing.assert_array_equal(point, expected[2].reshape(20, 10, 3))
    assert np.isinf(distance).any() and not np.isinf(distance).all()  # the band cuts some queries off
    nothing = vortan.Engine(vertices=VERTICES, faces=FACES).closest_points(np.zeros((0, 3), np.float32))
    assert [a.shape for a in nothing] == [(0,), (0,), (0, 3)]


def test_element_types_and_strides_are_converted():
    expected = vortan.winding_number((VERTICES, FACES), QUERIES)
    strided = np.zeros((len(QUERIES), 6))[:, ::2]  # every other column: not contiguous
    strided[:] = QUERIES
    for vertices, faces, queries in [
        (VERTICES.astype(np.float64), FACES.astype(np.int8), np.asfortranarray(QUERIES.astype(np.float64))),
        (np.asfortranarray(VERTICES), FACES.astype(np.uint64), strided),
        (VERTICES.astype(np.float16), FACES.astype(np.int16)[::-1][::-1], QUERIES.astype(np.float16)),
    ]:
        cast = vortan.winding_number((vertices.astype(np.float32), FACES), queries.astype(np.float32))
        np.testing.assert_array_equal(vortan.winding_number((vertices, faces), queries), cast)
    np.testing.assert_array_equal(cast, vortan.winding_number((VERTICES.astype(np.float16), FACES),
                                                              QUERIES.astype(np.float16)))
    assert np.abs(cast - expected).max() < 1e-2  # float16 inputs round the geometry a little


def test_results_keep_the_queries_shape_and_library():
    torch = pytest.importorskip("torch")
    grid = QUERIES[:120].reshape(4, 30, 3)
    winding = vortan.winding_number(torch.from_numpy(soup(VERTICES, FACES)), torch.from_numpy(grid).double())
    assert isinstance(winding, torch.Tensor) and winding.shape == (4, 30) and winding.dtype == torch.float32
    np.testing.assert_array_equal(winding.numpy().ravel(), vortan.winding_number((VERTICES, FACES), QUERIES[:120]))
    assert vortan.winding_number((VERTICES, FACES), np.zeros((0, 3))).shape == (0,)


@pytest.mark.parametrize("call, argument", [
    (lambda: vortan.Engine(vertices=VERTICES[:, :2], faces=FACES), "vertices"),
    (lambda: vortan.Engine(vertices=VERTICES, faces=np.where(FACES == 7, 8, FACES)), "faces"),
    (lambda: vortan.Engine(vertices=VERTICES, faces=FACES.astype(np.int32) - 1), "faces"),
    (lambda: vortan.Engine(vertices=VERTICES, faces=FACES.astype(np.float32)), "faces"),
    (lambda: vortan.Engine(triangles=VERTICES), "triangles"),
    (lambda: vortan.Engine(points=CLOUD_POINTS, normals=CLOUD_NORMALS[:-1]), "normals"),
    (lambda: vortan.Engine(vertices=VERTICES), "vertices= with faces="),
    (lambda: vortan.winding_number(VERTICES, QUERIES), "source"),
    (lambda: vortan.winding_number((VERTICES, FACES), QUERIES[:, :2]), "queries"),
    (lambda: vortan.winding_number((VERTICES, FACES), QUERIES.astype(np.complex64)), "queries"),
    (lambda: vortan.winding_number((VERTICES, FACES), QUERIES, beta=0.0), "beta"),
    (lambda: vortan.winding_number((CLOUD_POINTS, CLOUD_NORMALS), QUERIES, epsilon=float("nan")), "epsilon"),
    (lambda: vortan.Engine((VERTICES, FACES)).refit(VERTICES[:-1]), "vertices"),
    (lambda: vortan.Engine((VERTICES, FACES)).refit(normals=VERTICES), "normals"),
])
def test_bad_arguments_raise_value_errors_naming_them(call, argument):
    with pytest.raises(ValueError, match=argument):
        call()


def test_chunks_and_progress_give_the_answer_of_one_call(capsys):
    pytest.importorskip("tqdm")
    queries = RNG.uniform(-0.5, 1.5, (1000, 3))
    for source in [(VERTICES, FACES), (CLOUD_POINTS, CLOUD_NORMALS)]:
        whole = vortan.Engine(source).winding_number(queries, progress=False)
        chunked = vortan.Engine(source, chunk_size=97).winding_number(queries, progress=True)
        np.testing.assert_array_equal(chunked, whole)
    assert "/1.00k" in capsys.readouterr().err  # the bar was drawn


def test_refit_answers_as_a_fresh_build():
    moved = VERTICES * [1.2, 0.9, 1.1] + 0.05 * RNG.normal(size=VERTICES.shape)
    turned = CLOUD_NORMALS[::-1].copy()
    shifted = CLOUD_POINTS + 0.01
    for kind, source, refit, fresh in [
        ("mesh", (VERTICES, FACES), {"positions": moved}, (moved, FACES)),
        ("soup", soup(VERTICES, FACES), {"positions": soup(moved, FACES)}, soup(moved, FACES)),
        ("cloud", (CLOUD_POINTS, CLOUD_NORMALS), {"normals": turned}, (CLOUD_POINTS, turned)),
        ("cloud", (CLOUD_POINTS, CLOUD_NORMALS), {"positions": shifted, "normals": turned}, (shifted, turned)),
    ]:
        engine = vortan.Engine(source)
        engine.winding_number(QUERIES)
        engine.refit(**refit)
        if "positions" in refit:
            # The fresh build may find another tree: its exact sums take the primitives in another order.
            np.testing.assert_allclose(engine.winding_number(QUERIES, exact=True),
                                       vortan.winding_number(fresh, QUERIES, exact=True), rtol=0, atol=1e-6,
                                       err_msg=kind)
        else:
            np.testing.assert_array_equal(engine.winding_number(QUERIES), vortan.winding_number(fresh, QUERIES),
                                          kind)


def test_engines_build_without_printing(capfd):
    vortan.occupancy((VERTICES, FACES), QUERIES)
    assert capfd.readouterr().out == ""


# Mesh files.

trimesh = pytest.importorskip("trimesh")


@pytest.mark.parametrize("suffix", ["obj", "ply", "stl", "off", "glb"])
def test_mesh_files_of_each_format_load_as_the_mesh(tmp_path, suffix):
    path = tmp_path / f"cube.{suffix}"
    trimesh.Trimesh(VERTICES, FACES, process=False).export(path)
    mesh = vortan.load_mesh(path)
    assert mesh.vertices.dtype == np.float32 and mesh.faces.dtype == np.uint32
    assert mesh.vertices.shape[1] == 3 and mesh.faces.shape == FACES.shape
    np.testing.assert_allclose(vortan.winding_number(mesh, QUERIES), vortan.winding_number((VERTICES, FACES), QUERIES),
                               atol=1e-5)


def test_a_scene_loads_as_its_parts_placed_and_concatenated(tmp_path):
    scene = trimesh.Scene()
    scene.add_geometry(trimesh.Trimesh(VERTICES, FACES, process=False), node_name="a")
    scene.add_geometry(trimesh.Trimesh(VERTICES, FACES, process=False), node_name="b",
                       transform=trimesh.transformations.translation_matrix([3.0, 0, 0]))
    path = tmp_path / "two.glb"
    scene.export(path)
    mesh = vortan.load_mesh(path)
    assert len(mesh.faces) == 2 * len(FACES)
    np.testing.assert_array_equal(vortan.occupancy(mesh, [[0.5, 0.5, 0.5], [3.5, 0.5, 0.5], [2.0, 0.5, 0.5]]),
                                  [True, True, False])


def test_missing_and_unreadable_files_are_named(tmp_path):
    with pytest.raises(FileNotFoundError, match="absent.obj"):
        vortan.load_mesh(tmp_path / "absent.obj")
    for name, text in [("garbage.glb", "not a mesh"), ("points.obj", "v 0 0 0\nv 1 0 0\n")]:
        (tmp_path / name).write_text(text)
        with pytest.raises(vortan.MeshFileError, match=name):
            vortan.load_mesh(tmp_path / name)


def test_the_package_is_installed_typed_beside_the_module():
    from pathlib import Path

    package = Path(vortan.__file__).parent
    assert (package / "py.typed").is_file() and (package / "cli.py").is_file()
    assert package.parent == Path(vortan._module.__file__).parent
    assert vortan.__version__ == vortan._module.__version__
