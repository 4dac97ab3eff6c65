"""Arrays as callers hold them (NumPy, PyTorch, CuPy, JAX, anything NumPy can read) checked and turned into the
engine's inputs, and the engine's results turned back into the caller's array type on the caller's device.

The CPU-device build reads only arrays of its emulated devices: inputs are copied there from host memory and
results copied back. The CUDA build reads CUDA arrays in place (made C-contiguous and of the engine's element type
by their own framework, on torch's or CuPy's current stream); host inputs are copied to the GPU through torch or
CuPy, whichever is installed, and results back to the host.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import vortan_module

CPU_BUILD = vortan_module.device_build == "cpu"
if CPU_BUILD:
    import vortan_cpu


def framework_of(array: Any) -> str:
    """'numpy', 'torch', 'cupy' or 'jax': the library whose arrays `array` is one of (anything else NumPy reads
    counts as 'numpy')."""
    root = type(array).__module__.split(".")[0]
    if root in ("torch", "cupy"):
        return root
    if root in ("jax", "jaxlib"):
        return "jax"
    return "numpy"


@dataclass(frozen=True)
class Placement:
    """Where a caller's array lives: its library, and its device in that library's terms (None for NumPy)."""

    framework: str
    device: Any
    on_gpu: bool


def as_array(value: Any) -> Any:
    """`value` itself when it is an array of some library, else (a list, say) a NumPy array of it."""
    return value if hasattr(value, "shape") and hasattr(value, "dtype") else np.asarray(value)


# Where every NumPy array (and anything else NumPy reads) lives: made once, as a frozen dataclass takes a while to
# make and calls of a few queries would make several.
_HOST = Placement("numpy", None, False)


def placement_of(array: Any) -> Placement:
    framework = framework_of(array)
    if framework == "torch":
        return Placement("torch", array.device, array.device.type == "cuda")
    if framework == "cupy":
        return Placement("cupy", array.device, True)
    if framework == "jax":
        (device,) = array.devices()
        return Placement("jax", device, device.platform == "gpu")
    return _HOST


def element_type(array: Any) -> np.dtype:
    """The NumPy element type of any library's array (torch's bfloat16 counts as a float)."""
    dtype = array.dtype
    if framework_of(array) == "torch":
        import torch

        if dtype == torch.bfloat16:
            return np.dtype(np.float32)
        return np.dtype(str(dtype).removeprefix("torch."))
    return np.dtype(dtype)


def to_numpy(array: Any) -> np.ndarray:
    """A host NumPy view or copy of any library's array."""
    framework = framework_of(array)
    if framework == "torch":
        import torch

        tensor = array.detach()
        if tensor.dtype == torch.bfloat16:
            tensor = tensor.float()
        return tensor.cpu().numpy()
    if framework == "cupy":
        import cupy

        return cupy.asnumpy(array)
    return np.asarray(array)


def check_shape(array: Any, name: str, trailing: tuple[int, ...], rows: Optional[int] = None) -> tuple[int, ...]:
    """The array's shape, which must be (rows, *trailing), or (N, *trailing) for any N when `rows` is None;
    ValueError naming `name` otherwise."""
    shape = tuple(int(n) for n in getattr(array, "shape", np.shape(array)))
    if len(shape) != 1 + len(trailing) or shape[1:] != trailing or (rows is not None and shape[0] != rows):
        want = ", ".join(["N" if rows is None else str(rows), *map(str, trailing)])
        raise ValueError(f"{name} must have shape ({want}), got {shape}")
    return shape


def check_real(array: Any, name: str) -> None:
    kind = element_type(array).kind
    if kind not in "fiu":
        raise ValueError(f"{name} must hold real numbers, got elements of type {element_type(array)}")


def check_indices(array: Any, name: str, vertex_count: int) -> None:
    """Integer indices, each in [0, vertex_count); ValueError naming `name` otherwise."""
    dtype = element_type(array)
    if dtype.kind not in "iu":
        raise ValueError(f"{name} must hold integer indices, got elements of type {dtype}")
    if int(np.prod(array.shape)) == 0:
        return
    host: Optional[np.ndarray] = None if placement_of(array).on_gpu else to_numpy(array)
    low = int(host.min()) if host is not None else int(array.min())
    high = int(host.max()) if host is not None else int(array.max())
    if low < 0 or high >= vertex_count:
        bad = low if low < 0 else high
        raise ValueError(f"{name} holds the index {bad}, outside the {vertex_count} vertices (0 to {vertex_count - 1})")


def gpu_library() -> str:
    """The library that copies host arrays to the GPU in the CUDA build."""
    for library in ("torch", "cupy"):
        try:
            __import__(library)
        except ImportError:
            continue
        return library
    raise ImportError("vortan's CUDA build copies host arrays (NumPy) to the GPU through PyTorch or CuPy: install "
                      "one of them, or pass CUDA arrays")


def engine_input(array: Any, dtype: type) -> Any:
    """`array` (already checked) as an array the engine reads: C-contiguous, of element type `dtype` (np.float32 or
    np.uint32), on the engine's device."""
    if CPU_BUILD:
        return vortan_cpu.to_device(np.ascontiguousarray(to_numpy(array), dtype=dtype))
    placement = placement_of(array)
    if placement.on_gpu:
        if placement.framework == "torch":
            import torch

            return array.detach().to(torch.float32 if dtype is np.float32 else torch.uint32).contiguous()
        if placement.framework == "cupy":
            import cupy

            with array.device:
                return cupy.ascontiguousarray(array.astype(dtype, copy=False))
        import jax
        import jax.numpy as jnp

        converted = jnp.asarray(array, dtype=dtype)
        jax.block_until_ready(converted)  # JAX hands out no stream to order the engine's reads with
        return converted
    host: np.ndarray = np.ascontiguousarray(to_numpy(array), dtype=dtype)
    if gpu_library() == "torch":
        import torch

        return torch.from_numpy(host).cuda()
    import cupy

    return cupy.asarray(host)


def stream_of(placement: Optional[Placement]) -> int:
    """The raw CUDA stream the engine's work is ordered on: the caller's library's current stream (0 for host
    callers and in the CPU-device build, the legacy default stream)."""
    if CPU_BUILD or placement is None or not placement.on_gpu:
        return 0
    if placement.framework == "torch":
        import torch

        return int(torch.cuda.current_stream(placement.device).cuda_stream)
    if placement.framework == "cupy":
        import cupy

        return int(cupy.cuda.get_current_stream().ptr)
    return 0


def result_to_numpy(result: Any) -> np.ndarray:
    """A host copy of an engine result."""
    if CPU_BUILD:
        return vortan_cpu.to_numpy(result)
    if gpu_library() == "torch":
        import torch

        return torch.from_dlpack(result).cpu().numpy()
    import cupy

    return cupy.asnumpy(cupy.from_dlpack(result))


def result_as(result: Any, placement: Placement) -> Any:
    """An engine result in the caller's library, on the caller's device."""
    if CPU_BUILD or not placement.on_gpu:
        return from_numpy(result_to_numpy(result), placement)
    if placement.framework == "torch":
        import torch

        return torch.from_dlpack(result)  # orders torch's current stream after the query
    if placement.framework == "cupy":
        import cupy

        return cupy.from_dlpack(result)
    import jax.numpy as jnp

    _synchronize_device()
    return jnp.from_dlpack(result)


def _synchronize_device() -> None:
    if gpu_library() == "torch":
        import torch

        torch.cuda.synchronize()
    else:
        import cupy

        cupy.cuda.runtime.deviceSynchronize()


def from_numpy(array: np.ndarray, placement: Placement) -> Any:
    """A host array in the caller's library, on the caller's device."""
    if placement.framework == "torch":
        import torch

        return torch.from_numpy(np.ascontiguousarray(array)).to(placement.device)
    if placement.framework == "cupy":
        import cupy

        with placement.device:
            return cupy.asarray(array)
    if placement.framework == "jax":
        import jax

        return jax.device_put(array, placement.device)
    return array


def concatenate(parts: list[Any], placement: Placement) -> Any:
    """Results of chunks, joined in the caller's library."""
    if placement.framework == "torch":
        import torch

        return torch.cat(parts)
    if placement.framework == "cupy":
        import cupy

        return cupy.concatenate(parts)
    if placement.framework == "jax":
        import jax.numpy as jnp

        return jnp.concatenate(parts)
    return np.concatenate(parts)
