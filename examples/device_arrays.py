"""CUDA arrays for the examples: the CPU device's own arrays in its build, torch or CuPy on a GPU.

Queries run on stream 0 (the legacy default stream) unless told otherwise, which orders them with the
default streams of torch and CuPy: their copies back to the host see finished results.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np


def _pick() -> tuple[str, Callable[[np.ndarray, int], Any], Callable[[Any], np.ndarray]]:
    try:
        import vortan_cpu  # present only in the CPU-device build
    except ImportError:
        pass
    else:
        return "vortan_cpu", vortan_cpu.to_device, vortan_cpu.to_numpy
    try:
        import torch
    except ImportError:
        pass
    else:
        if torch.cuda.is_available():
            return ("torch", lambda a, device: torch.from_numpy(np.ascontiguousarray(a)).to(f"cuda:{device}"),
                    lambda a: torch.from_dlpack(a).cpu().numpy())
    try:
        import cupy
    except ImportError:
        pass
    else:
        def cupy_to_device(a: np.ndarray, device: int) -> Any:
            with cupy.cuda.Device(device):
                return cupy.asarray(np.ascontiguousarray(a))

        return "cupy", cupy_to_device, lambda a: cupy.asnumpy(cupy.from_dlpack(a))
    raise ImportError("No CUDA array library found: install torch (with CUDA) or cupy, "
                      "or build vortan_module for the CPU device (-Ccmake.define.VORTAN_DEVICE=cpu).")


BACKEND, _to_device, _to_numpy = _pick()


def to_device(array: np.ndarray, device: int = 0) -> Any:
    """Copy of a NumPy array on CUDA device `device`, accepted by VortanEngine."""
    return _to_device(np.ascontiguousarray(array), device)


def to_numpy(array: Any) -> np.ndarray:
    """NumPy copy of a CUDA array (e.g. a VortanEngine result); waits for the work that produces it."""
    return np.asarray(_to_numpy(array))
