"""Normals for a point cloud without them: solve_normals on points sampled from a mesh, checked against the mesh.

    python examples/orient_point_cloud.py                          # spot, a test mesh
    python examples/orient_point_cloud.py mesh.obj --points 5000 --noise 0.005

Points are sampled on the mesh's triangles (area-weighted); a few hundred extra points on a sphere around the
object ask for w = 0 outside. The solved normals are compared in sign with the normals of the triangles the points
came from, and the solved field's inside/outside with the mesh's own at random points of the bounding box. A PNG
shows a slice of the solved field (left) beside the mesh's (right).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import vortan
from vortan.slicing import AXIS_NAMES, slice_grid, write_image

sys.path.insert(0, str(Path(__file__).resolve().parent))

TEST_MESH = Path(__file__).resolve().parents[1] / "tests" / "data" / "spot.obj"


def sample_surface(vertices, triangles, count, rng, noise=0.0):
    """`count` area-weighted samples of the mesh and the unit normal of the triangle each lies on; `noise` is the
    standard deviation of Gaussian displacements, as a share of the bounding box's diagonal."""
    corners = vertices[triangles.astype(np.int64)].astype(np.float64)
    cross = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    areas = 0.5 * np.linalg.norm(cross, axis=1)
    chosen = rng.choice(len(triangles), size=count, p=areas / areas.sum())
    u, v = rng.random(count), rng.random(count)
    flip = u + v > 1.0
    u[flip], v[flip] = 1.0 - u[flip], 1.0 - v[flip]
    c = corners[chosen]
    points = c[:, 0] + u[:, None] * (c[:, 1] - c[:, 0]) + v[:, None] * (c[:, 2] - c[:, 0])
    normals = cross[chosen] / np.maximum(np.linalg.norm(cross[chosen], axis=1, keepdims=True), 1e-30)
    diagonal = np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))
    points += noise * diagonal * rng.normal(size=points.shape)
    return points.astype(np.float32), normals


def enclosing_sphere(vertices, count, factor=1.25):
    """`count` nearly evenly spread points on a sphere about the box centre, `factor` times its half diagonal."""
    low, high = vertices.min(axis=0).astype(np.float64), vertices.max(axis=0).astype(np.float64)
    radius = factor * 0.5 * np.linalg.norm(high - low)
    i = np.arange(count) + 0.5
    polar = np.arccos(1.0 - 2.0 * i / count)
    azimuth = np.pi * (1.0 + 5.0**0.5) * i
    unit = np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], axis=1)
    return (0.5 * (low + high) + radius * unit).astype(np.float32)


def box_queries(vertices, count, rng):
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    return rng.uniform(low, high, size=(count, 3)).astype(np.float32)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mesh", nargs="?", type=Path, default=TEST_MESH, help="OBJ file (default: spot)")
    parser.add_argument("--points", type=int, default=2000, help="points to sample (default 2000)")
    parser.add_argument("--extra", type=int, default=300, help="extra points with target 0 (default 300)")
    parser.add_argument("--noise", type=float, default=0.0, help="noise, share of the box diagonal (default 0)")
    parser.add_argument("--axis", choices=AXIS_NAMES, default="z", help="axis normal to the slice (default z)")
    parser.add_argument("--resolution", type=int, default=160, help="pixels along the slice's longer side")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--output", type=Path, default=Path("orient_point_cloud.png"), help="PNG file to write")
    args = parser.parse_args(argv)

    try:
        import vortan_module
        from device_arrays import BACKEND, to_device, to_numpy
    except ImportError as error:
        sys.exit(f"orient_point_cloud: {error}")

    mesh = vortan.load_mesh(args.mesh)
    vertices, triangles = mesh.vertices, mesh.faces
    rng = np.random.default_rng(args.seed)
    points, truth = sample_surface(vertices, triangles, args.points, rng, args.noise)
    extra = enclosing_sphere(vertices, args.extra)

    start = time.perf_counter()
    engine = vortan_module.VortanEngine.solve_normals(to_device(points), to_device(extra),
                                                      to_device(np.zeros(len(extra), np.float32)))
    seconds = time.perf_counter() - start
    info = engine.solve_info
    normals = to_numpy(engine.scaled_normals).astype(np.float64)
    agree = np.mean(np.sum(normals * truth, axis=1) > 0.0)

    queries = box_queries(vertices, 20000, rng)
    solved_inside = to_numpy(engine.compute(to_device(queries), epsilon=info["epsilon"])) > 0.5
    mesh_inside = vortan.occupancy(mesh, queries)

    print(f"cloud      {args.mesh.name}: {args.points} points (noise {args.noise:g} of the diagonal), "
          f"{args.extra} extra points ({BACKEND})")
    print(f"solve      {info['iterations']} iterations in {seconds:.2f} s, relative residual "
          f"{info['relative_residual']:.2g}, misfit {info['relative_misfit']:.2g}, epsilon {info['epsilon']:.3g}")
    print(f"normals    {agree:.2%} oriented like the mesh's")
    print(f"inside     {np.mean(solved_inside == mesh_inside):.2%} of {len(queries)} box queries agree with the mesh")

    axis = AXIS_NAMES.index(args.axis)
    grid, shape, offset = slice_grid(vertices, axis, args.resolution)
    solved_slice = to_numpy(engine.compute(to_device(grid), epsilon=info["epsilon"])).reshape(shape)
    mesh_slice = vortan.winding_number(mesh, grid).reshape(shape)
    gap = np.full((shape[0], 2), np.nan)
    write_image(args.output, np.concatenate([solved_slice, gap, mesh_slice], axis=1),
                f"{args.mesh.name}, {args.axis} = {offset:.3g}: solved (left), mesh (right)")
    print(f"image      {args.output}")


if __name__ == "__main__":
    main()
