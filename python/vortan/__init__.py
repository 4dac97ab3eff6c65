"""Generalized winding numbers and inside/outside labels of triangle meshes, soups and oriented point clouds.

    import numpy as np, vortan
    mesh = vortan.load_mesh("bunny.obj")
    inside = vortan.occupancy(mesh, np.random.rand(1000, 3))

Arrays go in as NumPy, PyTorch, CuPy or JAX arrays and results come back in the same library on the same device;
`vortan.torch` differentiates them; `vortan label` and `vortan slice` are the command line.
"""

from __future__ import annotations

import vortan_module as _module

from ._engine import Engine, occupancy, signed_distance, winding_number
from .mesh import Mesh, MeshFileError, load_mesh

__version__: str = _module.__version__
# "cuda" (the engine runs on NVIDIA GPUs) or "cpu" (the CPU device runs its kernels on the host).
device_build: str = _module.device_build

__all__ = ["Engine", "Mesh", "MeshFileError", "device_build", "load_mesh", "occupancy", "signed_distance",
           "winding_number"]
