"""The CPU device's Python companion: device arrays through DLPack and the test controls."""

import numpy as np
import pytest
import vortan_module
from conftest import tetrahedron


@pytest.mark.parametrize(
    "array",
    [
        np.arange(12, dtype=np.float32).reshape(4, 3),
        np.arange(6, dtype=np.uint32),
        np.arange(24, dtype=np.float64).reshape(2, 3, 4),
        np.zeros((0, 3), dtype=np.float32),
        np.asfortranarray(np.arange(6, dtype=np.int64).reshape(2, 3)),
    ],
)
def test_round_trip(vc, array):
    on_device = vc.to_device(array, 1)
    assert on_device.__dlpack_device__() == (2, 1)  # CUDA, ordinal 1
    back = vc.to_numpy(on_device)
    assert back.dtype == array.dtype and back.shape == array.shape
    np.testing.assert_array_equal(back, array)


def test_device_arrays_are_copies_that_own_their_memory(vc):
    array = np.ones(1000, dtype=np.float32)
    before = vc.memory_in_use(0)
    on_device = vc.to_device(array)
    assert vc.memory_in_use(0) >= before + 4000
    assert vc.memory_peak(0) >= vc.memory_in_use(0)
    array[:] = 5
    assert vc.to_numpy(on_device)[0] == 1
    del on_device
    assert vc.memory_in_use(0) == before


def test_arrays_of_other_producers_are_accepted(vc):
    class Producer:
        def __init__(self, data):
            self.data = data

        def __dlpack__(self, *args, **kwargs):
            return self.data.__dlpack__(*args, **kwargs)

        def __dlpack_device__(self):
            return self.data.__dlpack_device__()

    np.testing.assert_array_equal(vc.to_numpy(vc.to_device(Producer(np.arange(3.0)))), [0.0, 1.0, 2.0])


def test_invalid_requests(vc):
    with pytest.raises(ValueError):
        vc.to_device(np.zeros(3), vc.device_count())
    with pytest.raises(TypeError):
        vc.to_numpy(np.zeros(3))  # a host array is not on a device


def test_injected_allocation_failures(vc):
    assert vc.device_count() >= 2
    vc.fail_next_allocations(2)
    for _ in range(2):
        with pytest.raises(MemoryError):
            vc.to_device(np.zeros(4))
    vc.to_numpy(vc.to_device(np.zeros(4)))
    # The failures were the caller's: the engine's own launches that follow must not report them again.
    vertices, indices = tetrahedron()
    engine = vortan_module.VortanEngine(vc.to_device(vertices), vc.to_device(indices), verbose=False)
    inside = vc.to_device(np.array([[0.1, 0.1, 0.1]], dtype=np.float32))
    np.testing.assert_allclose(vc.to_numpy(engine.compute(inside)), [1.0], atol=1e-4)

