# Types of vortan_cpu for type checkers and editors. The docstrings are the module's own help texts, word for word;
# tests/python/test_packaging.py holds this file to the members and texts of the built module.
"""Device arrays and test controls of the CPU device, the stand-in for CUDA GPUs of the CPU-device build."""

from typing import Any, Protocol

import numpy.typing

class _DLPackArray(Protocol):
    # Any array that exports itself through DLPack: a NumPy array, an array of this module or of vortan_module.
    def __dlpack__(self) -> Any: ...
    def __dlpack_device__(self) -> tuple[int, int]: ...

def to_device(array: _DLPackArray, device: int = 0) -> _DLPackArray:
    """Copy of any array-API/NumPy array on an emulated CUDA device, exported through DLPack."""

def to_numpy(array: _DLPackArray) -> numpy.typing.NDArray[Any]:
    """NumPy copy of an array that lives on an emulated CUDA device (or of a host array, such as a result)."""

def device_count() -> int:
    """Number of emulated CUDA devices."""

def get_device() -> int:
    """The calling thread's current device."""

def set_device(device: int) -> None:
    """Makes `device` current for the calling thread."""

def fail_next_allocations(n: int) -> None:
    """Makes the next n device allocations fail with cudaErrorMemoryAllocation."""

def fail_next_launches(n: int) -> None:
    """Makes the next n kernel launches fail with cudaErrorNoKernelImageForDevice."""

def refuse_next_cooperative_launches(n: int) -> None:
    """Makes the next n cooperative launches fail with cudaErrorCooperativeLaunchTooLarge."""

def set_cooperative_launch(device: int, supported: bool) -> None:
    """Makes a device report (and honour) cooperative-launch support or its absence."""

def memory_in_use(device: int) -> int:
    """Bytes of device memory in use."""

def memory_peak(device: int) -> int:
    """Peak of the bytes in use."""

def reset_memory_peak(device: int) -> None:
    """Starts a new peak from the bytes in use now."""

def claim_device(array: _DLPackArray, device: int = 0) -> _DLPackArray:
    """A view of the array's memory that claims to be on emulated CUDA device `device` (for tests: a GPU framework's array is such memory to the CPU device)."""

def create_stream(device: int = 0) -> int:
    """Creates a stream on `device`; returns its handle."""

def destroy_stream(stream: int) -> None:
    """Destroys a stream made by create_stream."""

def stream_done(stream: int) -> bool:
    """Whether all work enqueued on `stream` so far has run (a handle, or 1 and 2 for the default streams)."""

def hold_stream(stream: int) -> None:
    """Holds `stream`: work enqueued on it from now on waits until release_held_streams(). Nothing may wait for a held stream's work on the calling thread meanwhile."""

def release_held_streams() -> None:
    """Lets the work of every held stream run."""

def query_path() -> str:
    """Which code answers engines' queries: 'native' (the host walk) or 'emulated' (the kernels on emulated warps)."""

def set_query_path(path: str) -> None:
    """Selects 'native' or 'emulated' for every later query (initially VORTAN_CPU_QUERY_PATH, native when unset)."""

def build_path() -> str:
    """Which code builds and refits engines' hierarchies: 'native' (host code) or 'emulated' (the kernels on emulated warps); both make the same records."""

def set_build_path(path: str) -> None:
    """Selects 'native' or 'emulated' for every later build and refit (initially VORTAN_CPU_BUILD_PATH, native when unset)."""

def leaf_parts() -> bool:
    """Whether the native query walk opens a leaf cluster through its parts of four primitives (True) or sums the whole leaf exactly (False)."""

def set_leaf_parts(on: bool) -> None:
    """Selects the native query walk's opening of leaf clusters for every later query (initially on, off when VORTAN_CPU_LEAF_PARTS is 'off')."""

def host_threads() -> int:
    """OS threads of the native query and build paths; 0 means one per core."""

def set_host_threads(threads: int) -> None:
    """Sets the OS threads of the native query and build paths; 0 means one per core, at most 64 per core."""
