"""The Python face of VortanEngine: texts, overloads, argument checks, devices, results."""

import ctypes
import gc
import threading

import numpy as np
import pytest
from conftest import build_path, cube, dev, host, soup, tetrahedron
from engine_texts import MEMBERS, MODULE_DOC

ENGINE_MEMBERS = {
    "init1": "__init__",
    "init2": "__init__",
    "init3": "__init__",
    "solve_normals": "solve_normals",
    "compute": "compute",
    "brute_force": "brute_force",
    "antipodal": "antipodal",
    "closest_points": "closest_points",
    "signed_distance": "signed_distance",
    "grad_signed_distance": "grad_signed_distance",
    "grad_signed_distance_points": "grad_signed_distance_points",
    "nearest_neighbours": "nearest_neighbours",
    "grad_scaled_normals": "grad_scaled_normals",
    "grad_points": "grad_points",
    "grad_queries": "grad_queries",
    "refit": "refit",
    "dump": "dump",
}


def signatures(function):
    return [(entry[0], entry[1]) for entry in function.__nb_signature__]


def shown(key):
    """Signature and docstring as Python shows them: the bindings drop a docstring's first line break."""
    doc = MEMBERS[key]["doc"]
    return MEMBERS[key]["sig"], doc[1:] if doc.startswith("\n") else doc


def test_module_doc(vm):
    assert vm.__doc__ == MODULE_DOC


def test_member_signatures_and_docstrings(vm):
    engine = vm.VortanEngine
    constructors = signatures(engine.__init__)
    assert constructors == [shown(k) for k in ("init1", "init2", "init3")]
    for key, name in ENGINE_MEMBERS.items():
        if key.startswith("init"):
            continue
        assert signatures(getattr(engine, name)) == [shown(key)], name
    for key in ("scaled_normals", "solve_info"):
        assert signatures(getattr(engine, key).fget) == [shown(key)], key


def test_members_registered_in_order(vm):
    names = [n for n in vars(vm.VortanEngine) if not n.startswith("_") or n == "__init__"]
    expected = ["__init__", "solve_normals", "solve_info", "scaled_normals", "compute", "brute_force", "closest_points",
                "signed_distance", "grad_signed_distance", "grad_signed_distance_points", "nearest_neighbours",
                "grad_scaled_normals", "grad_points", "grad_queries", "refit", "dump"]
    assert [n for n in names if n in expected] == expected


def test_overloads_select_mesh_or_point_cloud_and_announce_unless_quiet(vm, capfd):
    vertices, indices = tetrahedron()
    builds = [((dev(vertices), dev(indices, np.uint32)), "CreateFromMesh!\n"),
              ((dev(vertices), dev(vertices)), "CreateFromPoints!\n"),
              ((dev(vertices[indices.astype(np.int64)]),), "CreateFromTriangles!\n")]
    for arguments, line in builds:
        vm.VortanEngine(*arguments)
        assert capfd.readouterr().out == line
        engine = vm.VortanEngine(*arguments, verbose=False)
        assert capfd.readouterr().out == ""
        assert host(engine.brute_force(dev([[0.1, 0.1, 0.1]]))).shape == (1,)
        with pytest.raises(TypeError):
            vm.VortanEngine(*arguments, 0, False)  # verbose is a keyword only
    points = dev(vertices)
    vm.VortanEngine.solve_normals(points, points, dev(np.full(4, 0.5)), max_iterations=1, verbose=False)
    assert capfd.readouterr().out == ""


def test_keyword_arguments(vm, capfd):
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(vertices=dev(vertices), triangle_indices=dev(indices, np.uint32))
    result = engine.brute_force(queries=dev([[0.1, 0.1, 0.1]]), epsilon=-1.0, stream=0)
    assert host(result)[0] == pytest.approx(1.0, abs=1e-5)
    points = vm.VortanEngine(points=dev(vertices), normals=dev(vertices))
    assert host(points.brute_force(dev([[5.0, 5.0, 5.0]]))).shape == (1,)


@pytest.mark.parametrize(
    "make_arrays, message",
    [
        (lambda: (dev(np.zeros((10, 3))), dev(np.zeros((11, 3)))), "Shape of points must be equal to shape of normals."),
        (lambda: (dev(np.zeros((4, 3))), dev(np.zeros((4, 3)), device=1)),
         "Points and Normals must be on the same CUDA device."),
        (lambda: (dev(tetrahedron()[0]), dev(tetrahedron()[1], np.uint32, device=1)),
         "Vertices and triangle_indices must be on the same CUDA device."),
    ],
)
def test_constructor_checks(vm, capfd, make_arrays, message):
    with pytest.raises(RuntimeError) as error:
        vm.VortanEngine(*make_arrays())
    assert str(error.value) == message
    assert capfd.readouterr().out == "", "the check runs before any backend work"


@pytest.mark.parametrize(
    "arguments",
    [
        lambda: (dev(np.zeros((4, 3, 3)), np.float64),),  # wrong element type
        lambda: (dev(np.zeros((4, 3, 2))),),  # wrong fixed extent
        lambda: (dev(np.zeros((4, 9))), dev(np.zeros((4, 9)))),  # wrong fixed extent, two arrays
        lambda: ("not an array",),
    ],
)
def test_constructor_rejects_arrays_that_fit_no_overload(vm, arguments):
    with pytest.raises(TypeError):
        vm.VortanEngine(*arguments())


@pytest.mark.parametrize("stream", [-1, 1.0, 2.0**64])
def test_stream_must_be_unsigned_integer(vm, stream):
    engine = vm.VortanEngine(dev(np.zeros((1, 3, 3))))
    with pytest.raises(TypeError):
        engine.brute_force(dev(np.zeros((1, 3))), stream=stream)
    with pytest.raises(TypeError):
        engine.compute(dev(np.zeros((1, 3))), stream=stream)


@pytest.mark.parametrize("kind", ["triangles", "points"])
def test_beta_and_epsilon_must_be_finite_and_beta_not_zero(vm, vc, kind):
    """NaN passed every comparison with the defaults (beta NaN acted as exact, epsilon NaN as 0); at beta 0 every
    expansion was taken, the root's even at the centre of a cloud (3.7e9 there)."""
    vertices, indices = tetrahedron()
    engine = (vm.VortanEngine(dev(vertices), dev(indices, np.uint32)) if kind == "triangles" else
              vm.VortanEngine(dev(vertices), dev(np.ones((4, 3)))))
    queries, weights = dev(np.zeros((2, 3))), dev(np.ones(2))
    finite = " must be finite (any negative value selects the default), not "
    zero = ("beta must be positive (any negative value selects the default), not 0: every cluster's expansion would "
            "be taken, even beside its centre.")
    cases = [
        (lambda: engine.compute(queries, beta=np.nan), "beta" + finite + "nan."),
        (lambda: engine.compute(queries, beta=np.inf), "beta" + finite + "inf."),
        (lambda: engine.compute(queries, beta=0.0), zero),
        (lambda: engine.compute(queries, beta=-0.0), zero),
        (lambda: engine.compute(queries, epsilon=np.nan), "epsilon" + finite + "nan."),
        (lambda: engine.compute(queries, epsilon=-np.inf), "epsilon" + finite + "-inf."),
        (lambda: engine.brute_force(queries, epsilon=np.inf), "epsilon" + finite + "inf."),
        (lambda: engine.grad_queries(weights, queries=queries, beta=np.nan), "beta" + finite + "nan."),
        (lambda: engine.grad_points(weights, queries=queries, epsilon=np.nan), "epsilon" + finite + "nan."),
        (lambda: engine.grad_scaled_normals(weights, queries=queries, beta=0.0), zero),
    ]
    before = vc.memory_in_use(0)
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message
        assert vc.memory_in_use(0) == before
    # Negative values still select the defaults.
    np.testing.assert_array_equal(host(engine.compute(queries, beta=-1.0, epsilon=-1.0)), host(engine.compute(queries)))


def test_query_arrays_are_declared(vm):
    engine = vm.VortanEngine(dev(np.zeros((1, 3, 3))))
    for queries in (dev(np.zeros((2, 3)), np.float64), dev(np.zeros((2, 4)))):
        with pytest.raises(TypeError):
            engine.brute_force(queries)


def test_queries_on_another_device_are_rejected(vm):
    engine = vm.VortanEngine(dev(np.zeros((1, 3, 3))))
    with pytest.raises(RuntimeError, match="device"):
        engine.brute_force(dev(np.zeros((2, 3)), device=1))


def test_device_restored_after_factories(vm, vc):
    vertices, indices = tetrahedron()
    vc.set_device(0)
    engine = vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1))
    assert vc.get_device() == 0
    result = engine.brute_force(dev([[0.2, 0.2, 0.2]], device=1))
    assert repr(result).endswith("device=cpu_device:1)")
    assert vc.get_device() == 0
    bad = indices.copy()
    bad[0, 0] = 4
    with pytest.raises(RuntimeError, match="max index is 4"):
        vm.VortanEngine(dev(vertices, device=1), dev(bad, np.uint32, device=1))
    assert vc.get_device() == 0


def test_allocation_failure_is_logged_and_raised(vm, vc, capfd):
    triangles = dev(np.zeros((100, 3, 3)))
    baseline = vc.memory_in_use(0)
    vc.fail_next_allocations(1)
    with pytest.raises(MemoryError):
        vm.VortanEngine(triangles)
    captured = capfd.readouterr()
    (line,) = captured.err.splitlines()
    assert line.startswith("CUDA Runtime Error: ")
    prefix, status = line[len("CUDA Runtime Error: "):].rsplit(" = ", 1)
    assert status == "out of memory"
    path, source_line, code = prefix.split(":")
    assert (path, code) == ("src/cpp/vortan_cuda/backend_factories.cu", "2")
    assert int(source_line) > 0
    assert vc.memory_in_use(0) == baseline


@pytest.mark.parametrize(
    "refuse, step, reason",
    [
        # A context that sees fewer multiprocessors than the device (MPS) refuses the cooperative conversion.
        ("refuse_next_cooperative_launches", "the BVH8 conversion", "too many blocks for a cooperative launch"),
        ("fail_next_launches", "the ordered primitives", "no kernel image is available for execution on the device"),
    ],
)
def test_a_failed_build_step_raises_and_releases_the_engine(vm, vc, capfd, refuse, step, reason):
    """The build's kernels (the emulated build: the host build launches only the gathers) failing at a step."""
    triangles = dev(np.random.default_rng(3).uniform(size=(100, 3, 3)))
    baseline = vc.memory_in_use(0)
    getattr(vc, refuse)(1)
    try:
        with build_path("emulated"), pytest.raises(RuntimeError) as error:
            vm.VortanEngine(triangles)
    finally:
        getattr(vc, refuse)(0)
    assert str(error.value) == f"The engine's build failed at {step}: {reason}"
    assert capfd.readouterr().err.count("CUDA Runtime Error: ") == 1
    assert vc.memory_in_use(0) == baseline
    # Nothing sticky is left behind: the next build of the same scene works.
    assert host(vm.VortanEngine(triangles).brute_force(dev([[9.0, 9.0, 9.0]])))[0] == pytest.approx(0.0, abs=1e-3)


def test_arrays_whose_memory_is_not_where_they_claim_are_refused(vm, vc):
    # To the CPU device, a GPU framework's array is memory it never allocated: it must not be dereferenced.
    assert vm.device_build == "cpu"
    vertices, indices = tetrahedron()
    points = np.random.default_rng(4).uniform(size=(40, 3)).astype(np.float32)
    engine = vm.VortanEngine(dev(soup(vertices, indices)))
    foreign = "claims to be on CUDA device 0, but its memory is not device memory. This vortan_module is the " \
        "CPU-device build (device_build 'cpu')"
    advice = "pip install . -Ccmake.define.VORTAN_DEVICE=cuda"
    cases = [
        (lambda: engine.compute(vc.claim_device(points)), "queries " + foreign),
        (lambda: engine.brute_force(vc.claim_device(dev(points, device=1), 0)),
         "queries claims to be on CUDA device 0, but its memory is on CUDA device 1."),
        (lambda: vm.VortanEngine(vc.claim_device(soup(vertices, indices))), "triangles " + foreign),
        (lambda: vm.VortanEngine(dev(vertices), vc.claim_device(indices)), "triangle_indices " + foreign),
        (lambda: vm.VortanEngine(dev(points), vc.claim_device(points)), "normals " + foreign),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value).startswith(message)
        assert message.endswith(".") or str(error.value).endswith(advice)


def data_address(array) -> int:
    """The address of a DLPack array's first element, read from the DLTensor its capsule holds."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    capsule = array.__dlpack__()
    return ctypes.c_void_p.from_address(get_pointer(capsule, b"dltensor")).value


def test_an_array_that_runs_from_one_allocation_into_another_is_refused(vm, vc):
    """Only the first and the last byte were looked at, so a range over two allocations (and whatever lies between
    them, freed memory included) passed and was read."""
    blocks = [dev(np.zeros((4096, 3))) for _ in range(3)]
    starts = sorted(data_address(block) for block in blocks)
    first, last = starts[0], starts[-1]
    rows = (last + 24 - first) // 12  # ends two rows into the last block
    memory = np.ctypeslib.as_array((ctypes.c_float * (3 * rows)).from_address(first)).reshape(rows, 3)
    spanning = vc.claim_device(memory)
    before = vc.memory_in_use(0)
    with pytest.raises(ValueError) as error:
        vm.VortanEngine(spanning, dev(np.ones((rows, 3))))
    assert str(error.value) == (f"points holds {12 * rows} bytes, but the allocation of CUDA device 0 that holds its "
                                f"first byte ends after {4096 * 12} of them.")
    engine = vm.VortanEngine(dev(np.zeros((33, 3, 3))))
    with pytest.raises(ValueError, match="^queries holds"):
        engine.compute(spanning)
    del engine
    assert vc.memory_in_use(0) == before, "nothing left behind by the refusals"


def test_a_result_is_freed_on_its_own_device_after_its_stream_is_gone(vm, vc):
    # Engine and result on device 1, device 0 current at the release, the query's stream destroyed before it: the
    # release used to go to that stream's handle (refused: a silent leak) on whatever device was current.
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1))
    queries = dev([[0.2, 0.2, 0.2], [2.0, 2.0, 2.0]], device=1)
    engine.compute(queries)  # the engine's copy of its latest queries is part of the baseline
    baseline = vc.memory_in_use(1)
    stream = vc.create_stream(1)
    results = [engine.compute(queries, stream=stream), engine.brute_force(queries, stream=stream)]
    assert vc.memory_in_use(1) > baseline
    np.testing.assert_allclose(host(results[0]), [1.0, 0.0], atol=1e-5)
    vc.destroy_stream(stream)
    vc.set_device(0)
    del results
    gc.collect()
    assert vc.memory_in_use(1) == baseline
    assert vc.get_device() == 0


def test_result_array_outlives_engine(vm, vc):
    vertices, indices = cube()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    result = engine.brute_force(dev([[0.5, 0.5, 0.5], [2.0, 0.5, 0.5]]))
    del engine
    gc.collect()
    np.testing.assert_allclose(np.asarray(result), [1.0, 0.0], atol=1e-6)


def test_scaled_normals_and_gradients(vm):
    """Triangle engines store no normals; gradients of every kind are arrays shaped like what they differentiate."""
    triangles = vm.VortanEngine(dev(np.zeros((2, 3, 3))))
    points = vm.VortanEngine(dev(np.zeros((2, 3))), dev(np.ones((2, 3))))
    with pytest.raises(RuntimeError) as error:
        triangles.scaled_normals
    assert str(error.value) == "Normals are not explicitly stored for triangle based geometry."
    np.testing.assert_array_equal(host(points.scaled_normals), np.ones((2, 3)))
    queries = dev(np.ones((4, 3)))
    grad = dev(np.ones(4))
    for engine, position_shape in ((triangles, (2, 3, 3)), (points, (2, 3))):
        engine.compute(queries)
        assert host(engine.grad_scaled_normals(grad)).shape == (2, 3)
        assert host(engine.grad_points(grad_output=grad)).shape == position_shape
        assert host(engine.grad_queries(grad)).shape == (4, 3)
    assert not host(triangles.grad_scaled_normals(grad)).any()


def test_engine_is_not_copyable(vm):
    import copy

    engine = vm.VortanEngine(dev(np.zeros((1, 3, 3))))
    with pytest.raises(TypeError):
        copy.copy(engine)


@pytest.mark.parametrize("query", ["brute_force", "compute"])
def test_stream_that_is_no_stream_of_the_engine_device_is_rejected_before_any_work(vm, vc, capfd, query):
    engine = vm.VortanEngine(dev(np.zeros((0, 3, 3))))  # the check comes first, whatever the engine holds
    queries = dev(np.zeros((2, 3)))
    other_device = vc.create_stream(1)
    destroyed = vc.create_stream(0)
    vc.destroy_stream(destroyed)
    cases = [
        (12345, "stream 12345 is not a CUDA stream: invalid resource handle"),
        (destroyed, f"stream {destroyed} is not a CUDA stream: invalid resource handle"),
        (other_device, f"stream {other_device} belongs to CUDA device 1, not to the engine's device 0."),
    ]
    capfd.readouterr()
    before = vc.memory_in_use(0)
    for stream, message in cases:
        with pytest.raises(ValueError) as error:
            getattr(engine, query)(queries, stream=stream)
        assert str(error.value) == message
    assert vc.memory_in_use(0) == before, "rejected before the result is allocated"
    assert capfd.readouterr().err == "", "nothing for the runtime's error line to report"
    vc.destroy_stream(other_device)
    # The rejected handle leaves no error behind for the next query's status tests.
    assert host(getattr(engine, query)(queries)).shape == (2,)
    assert capfd.readouterr().err == ""


def test_default_and_own_streams_are_accepted(vm, vc):
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1))
    queries = dev([[0.1, 0.1, 0.1]], device=1)
    own = vc.create_stream(1)
    # 0 is the null stream, 1 the legacy and 2 the per-thread default stream: each is the engine device's.
    for stream in (0, 1, 2, own):
        assert host(engine.brute_force(queries, stream=stream))[0] == pytest.approx(1.0, abs=1e-6)
    vc.destroy_stream(own)


def test_constructors_take_the_stream_their_inputs_were_written_on(vm, vc, capfd):
    vertices, indices = tetrahedron()
    points, normals = dev(vertices, device=1), dev(np.ones((4, 3)), device=1)
    own = vc.create_stream(1)
    builds = [lambda stream: vm.VortanEngine(dev(vertices[indices], device=1), stream=stream),
              lambda stream: vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1), stream=stream),
              lambda stream: vm.VortanEngine(points, normals, stream=stream)]
    for build in builds:
        engine = build(own)
        if build is not builds[2]:
            assert host(engine.brute_force(dev([[0.1, 0.1, 0.1]], device=1)))[0] == pytest.approx(1.0, abs=1e-6)
        capfd.readouterr()
        with pytest.raises(ValueError, match="is not a CUDA stream"):
            build(12345)
        assert capfd.readouterr().out == "", "refused before the build announces itself"
    vc.destroy_stream(own)


def test_result_allocation_failure_is_still_a_memory_error(vm, vc, capfd):
    engine = vm.VortanEngine(dev(np.zeros((1, 3, 3))))
    queries = dev(np.zeros((2, 3)))
    vc.fail_next_allocations(1)
    with pytest.raises(MemoryError) as error:
        engine.brute_force(queries)
    assert str(error.value) == "Could not allocate the result array."
    assert "out of memory" in capfd.readouterr().err


def test_result_export_takes_the_consumer_stream_by_the_dlpack_rules(vm, vc):
    engine = vm.VortanEngine(dev(np.zeros((1, 3, 3))))
    result = engine.brute_force(dev([[0.1, 0.1, 0.1]]))
    own, other_device = vc.create_stream(0), vc.create_stream(1)
    refused = [
        (0, "stream=0 is ambiguous for CUDA"),
        (-2, "stream -2 is not a CUDA stream."),
        (12345, "stream 12345 is not a CUDA stream: invalid resource handle"),
        (other_device, f"stream {other_device} belongs to CUDA device 1, not to the engine's device 0."),
    ]
    for stream, message in refused + [(2**63, f"stream {2**63} is not a CUDA stream.")]:
        with pytest.raises(ValueError) as error:
            result.__dlpack__(stream=stream)
        assert str(error.value).startswith(message)
    # A wrong type is a TypeError (it was std::bad_cast, a RuntimeError).
    for stream, name in (("a", "str"), (1.5, "float")):
        with pytest.raises(TypeError) as error:
            result.__dlpack__(stream=stream)
        assert str(error.value) == f"stream must be an integer or None, not {name}"
    # None and 1: the legacy default stream, 2: the per-thread one, -1: no ordering, or a stream of the device.
    for stream in (None, -1, 1, 2, own):
        assert type(result.__dlpack__(stream=stream)).__name__ == "PyCapsule"
    assert type(result.__dlpack__(stream=own, max_version=(1, 0))).__name__ == "PyCapsule"
    np.testing.assert_array_equal(host(result), [0.0])
    vc.destroy_stream(own)
    vc.destroy_stream(other_device)


def test_a_consumer_stream_waits_for_the_query_that_wrote_the_result(vm, vc, emulated):
    # The query runs behind a held stream, so it is still pending when the result is exported: the consumer's stream
    # named in __dlpack__ must wait for it, without the host waiting.
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    queries = dev([[0.1, 0.1, 0.1], [2.0, 2.0, 2.0]])
    producer, consumer = vc.create_stream(0), vc.create_stream(0)
    vc.hold_stream(producer)
    try:
        result = engine.brute_force(queries, stream=producer)
        result.__dlpack__(stream=consumer)
        assert not vc.stream_done(producer), "the query is held"
        assert not vc.stream_done(consumer), "the consumer's stream waits for the query"
    finally:
        vc.release_held_streams()
    np.testing.assert_allclose(host(result), [1.0, 0.0], atol=1e-6)
    for stream in (producer, consumer):
        vc.destroy_stream(stream)


def test_host_arrays_are_refused_with_the_way_to_the_device(vm):
    """NumPy arrays, of any dtype or strides that convert, raise ValueError naming the argument and to_device."""
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32))
    engine.compute(dev(np.zeros((2, 3))))
    queries = np.zeros((2, 3), np.float32)
    cases = [
        (lambda: engine.compute(queries), "queries"),
        (lambda: engine.brute_force(np.zeros((2, 3))), "queries"),  # float64
        (lambda: engine.compute(np.zeros((3, 2), np.float32).T), "queries"),  # not C-contiguous
        (lambda: engine.grad_queries(np.ones(2, np.float32)), "grad_output"),
        (lambda: engine.grad_points(dev(np.ones(2)), queries=queries), "queries"),
        (lambda: vm.VortanEngine(soup(vertices, indices)), "triangles"),
        (lambda: vm.VortanEngine(vertices.astype(np.float64), indices.astype(np.int64)), "vertices"),
        (lambda: vm.VortanEngine(dev(vertices), indices), "triangle_indices"),
        (lambda: vm.VortanEngine(vertices, dev(vertices)), "points"),
        (lambda: vm.VortanEngine.solve_normals(vertices, dev(vertices), dev(np.ones(4))), "pc"),
    ]
    for call, name in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value).startswith(f"{name} is host memory: "), name
        assert "vortan_cpu.to_device(array)" in str(error.value)


def test_results_describe_themselves_and_numpy_reads_them(vm, vc):
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(soup(vertices, indices)), verbose=False)
    winding = engine.brute_force(dev([[0.1, 0.1, 0.1], [2.0, 2.0, 2.0], [0.2, 0.1, 0.1]]))
    corners = engine.grad_points(dev(np.ones(3)))
    empty = engine.compute(dev(np.zeros((0, 3))))
    for result, shape in ((winding, (3,)), (corners, (4, 3, 3)), (empty, (0,))):
        assert (result.shape, result.dtype, len(result)) == (shape, "float32", shape[0])
        assert repr(result) == f"ResultArray(shape={shape}, dtype=float32, device=cpu_device:0)"
        expected = host(result) if shape[0] else np.zeros(shape, np.float32)
        for values in (np.asarray(result), np.from_dlpack(result), np.array(result, copy=True)):
            assert values.dtype == np.float32 and values.shape == shape
            np.testing.assert_array_equal(values, expected)
    np.testing.assert_allclose(np.asarray(winding), [1.0, 0.0, 1.0], atol=1e-6)
    assert winding.__dlpack_device__() == (1, 0), "host memory, as NumPy and CPU tensors read it"
    assert np.asarray(winding, dtype=np.float64).dtype == np.float64
    with pytest.raises(ValueError, match="copy=False"):
        np.asarray(winding, dtype=np.float64, copy=False)
    copied = np.array(winding, copy=True)
    copied[:] = 7.0
    assert np.asarray(winding)[1] == pytest.approx(0.0, abs=1e-6), "copy=True copies"
    np.asarray(winding)[1] = 5.0
    assert host(winding)[1] == 5.0, "without a copy NumPy reads the result in place"


def test_a_result_read_by_numpy_waits_for_its_query(vm, vc, emulated):
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32), verbose=False)
    queries = dev(np.tile([[0.1, 0.1, 0.1], [2.0, 2.0, 2.0]], (500, 1)))
    producer = vc.create_stream(0)
    vc.hold_stream(producer)
    try:
        result = engine.brute_force(queries, stream=producer)
        # The query runs only once another thread lets the held stream go: the read must wait for it.
        threading.Timer(0.2, vc.release_held_streams).start()
        values = np.asarray(result)
    finally:
        vc.release_held_streams()
    np.testing.assert_allclose(values, np.tile([1.0, 0.0], 500), atol=1e-6)
    vc.destroy_stream(producer)


def test_results_are_inputs_on_their_own_device(vm, vc):
    vertices, indices = tetrahedron()
    engine = vm.VortanEngine(dev(vertices), dev(indices, np.uint32), verbose=False)
    queries = dev([[0.1, 0.1, 0.1], [2.0, 2.0, 2.0]])
    winding = engine.compute(queries)
    # The result, a host array to DLPack, is taken as memory of the device it was made on.
    np.testing.assert_array_equal(host(engine.grad_queries(winding)), host(engine.grad_queries(dev(host(winding)))))
    other = vm.VortanEngine(dev(vertices, device=1), dev(indices, np.uint32, device=1), verbose=False)
    with pytest.raises(RuntimeError, match="not on device 0"):
        other.grad_queries(winding, queries=dev(np.zeros((2, 3)), device=1))
