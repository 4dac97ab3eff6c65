"""Fixtures shared by the Python tests: the modules and device-array helpers of the CPU device."""

import contextlib
import gc

import numpy as np
import pytest

vortan_module = pytest.importorskip("vortan_module")
vortan_cpu = pytest.importorskip("vortan_cpu", reason="the Python tests run on the CPU-device build")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "heavy: repeats a check on more real meshes; the race-check stage, 100 times slower, leaves it out")


@pytest.fixture
def vm():
    return vortan_module


@pytest.fixture
def vc():
    return vortan_cpu


@pytest.fixture(autouse=True)
def device_zero_current():
    """Every test starts and ends with device 0 current and no device memory left behind."""
    vortan_cpu.set_device(0)
    gc.collect()
    before = [vortan_cpu.memory_in_use(d) for d in range(vortan_cpu.device_count())]
    yield
    vortan_cpu.set_device(0)
    gc.collect()
    after = [vortan_cpu.memory_in_use(d) for d in range(vortan_cpu.device_count())]
    assert after == before, "device memory leaked"


@contextlib.contextmanager
def _switched(read, write, path):
    saved = read()
    write(path)
    try:
        yield
    finally:
        write(saved)


def query_path(path):
    """Engines' queries run on `path` ('native' or 'emulated') inside the block."""
    return _switched(vortan_cpu.query_path, vortan_cpu.set_query_path, path)


def build_path(path):
    """Engines built inside the block build on `path` ('native' or 'emulated')."""
    return _switched(vortan_cpu.build_path, vortan_cpu.set_build_path, path)


def leaf_parts(on):
    """The native walk opens leaf clusters through their parts (True) or sums whole leaves (False) inside the
    block."""
    return _switched(vortan_cpu.leaf_parts, vortan_cpu.set_leaf_parts, on)


@pytest.fixture
def emulated():
    """The test's queries run on the kernels (emulated warps), which launch and can fail to."""
    with query_path("emulated"):
        yield


def dev(array, dtype=np.float32, device=0):
    """A copy of `array` on an emulated CUDA device."""
    return vortan_cpu.to_device(np.ascontiguousarray(array, dtype=dtype), device)


def host(array):
    return vortan_cpu.to_numpy(array)


def tetrahedron():
    """A closed, outward-oriented tetrahedron as (vertices, indices)."""
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
    indices = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)
    return vertices, indices


def cube(size=1.0):
    """A closed, outward-oriented cube [0, size]^3 of 12 triangles as (vertices, indices)."""
    v = np.array([[x, y, z] for x in (0, size) for y in (0, size) for z in (0, size)], dtype=np.float32)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces = []
    for a, b, c, d in quads:
        faces += [(a, b, c), (a, c, d)]
    return v, np.array(faces, dtype=np.uint32)


def soup(vertices, indices):
    return np.ascontiguousarray(vertices[indices.astype(np.int64)], dtype=np.float32)


def sphere_mesh(subdivisions=2, hole=True):
    """An icosphere of radius 1, outward-oriented; with `hole`, the triangles around +z removed (an open surface)."""
    t = (1.0 + 5.0**0.5) / 2.0
    v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
         [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2], [10, 7, 6],
         [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10],
         [8, 6, 7], [9, 8, 1]]
    vertices = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(subdivisions):
        midpoints, faces = {}, []
        def middle(a, b):
            key = (min(a, b), max(a, b))
            if key not in midpoints:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                midpoints[key] = len(vertices) - 1
            return midpoints[key]
        for a, b, c in f:
            ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
            faces += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        f = faces
    vertices = np.array(vertices, np.float32)
    f = np.array(f, np.uint32)
    if hole:
        f = f[vertices[f].mean(axis=1)[:, 2] < 0.7]
    return vertices, f
