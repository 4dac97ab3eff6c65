"""Triangle meshes read from files through trimesh (an optional dependency: pip install 'vortan_module[mesh]')."""

from __future__ import annotations

import errno
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Union

import numpy as np

PathLike = Union[str, "os.PathLike[str]"]


class MeshFileError(ValueError):
    """A file that exists but holds no triangle mesh that can be read; the message names the file."""


@dataclass(frozen=True)
class Mesh:
    """Triangles over shared vertices: `vertices` float32 (M, 3), `faces` uint32 (N, 3) indexing them, each face
    counter-clockwise seen from outside for an outward orientation."""

    vertices: np.ndarray
    faces: np.ndarray

    def __repr__(self) -> str:
        return f"vortan.Mesh({len(self.vertices)} vertices, {len(self.faces)} faces)"


def load_mesh(path: PathLike) -> Mesh:
    """The triangles of a mesh file (OBJ, PLY, STL, OFF, GLB/GLTF and the other formats trimesh reads). A scene's
    parts are placed by their transforms and concatenated; polygons are split into triangles. A missing file raises
    FileNotFoundError, one that holds no readable triangles MeshFileError, both naming the file."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(errno.ENOENT, "no such mesh file", str(path))
    try:
        import trimesh
    except ImportError:
        raise ImportError("vortan.load_mesh reads mesh files through trimesh: pip install trimesh "
                          "(or vortan_module[mesh])") from None
    try:
        # process=False keeps the file's vertices and faces as they are (no merging, no reordering).
        scene = trimesh.load_scene(path, process=False)
        mesh = scene.to_mesh()
    except Exception as error:  # trimesh raises many kinds for files it cannot parse
        raise MeshFileError(f"{path}: not a mesh file trimesh can read ({type(error).__name__}: {error})") from error
    faces = np.asarray(mesh.faces)
    if faces.size == 0:
        raise MeshFileError(f"{path}: holds no triangles")
    vertices = np.asarray(mesh.vertices, dtype=np.float32).reshape(-1, 3)
    if not np.isfinite(vertices).all():
        raise MeshFileError(f"{path}: a vertex has a NaN or infinite coordinate")
    return Mesh(np.ascontiguousarray(vertices), np.ascontiguousarray(faces, dtype=np.uint32).reshape(-1, 3))
