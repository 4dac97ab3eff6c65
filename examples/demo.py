"""Winding numbers of a mesh on a slice through it, written as a colour image.

    python examples/demo.py                      # a bumpy, twisted torus made here
    python examples/demo.py mesh.obj --axis x    # any OBJ file

Every pixel is the generalized winding number at its centre, evaluated through the hierarchy (`compute`):
about 1 inside a closed outward-oriented mesh, about 0 outside, fractional near holes of open meshes. The
same queries are also summed exactly (`brute_force`); both times and the largest difference are printed.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from obj_mesh import read_obj  # noqa: E402

# The image plane of each slicing axis: (horizontal, vertical) coordinate, y or z pointing up.
PLANE_AXES = {"x": (2, 1), "y": (0, 2), "z": (0, 1)}
AXIS_NAMES = "xyz"

# Winding number -> colour: blue outside, white on the fence, red inside; darker beyond 0 and 1.
COLOUR_STOPS = np.array([-0.5, 0.0, 0.5, 1.0, 1.5])
COLOURS = np.array([[8, 29, 88], [49, 104, 178], [247, 247, 247], [196, 38, 46], [90, 0, 20]], dtype=float)
BELOW_RANGE = np.array([0, 170, 90])  # w < -0.5
ABOVE_RANGE = np.array([255, 200, 0])  # w > 1.5
NOT_A_NUMBER = np.array([255, 0, 255])


def twisted_torus(segments: int = 96, sides: int = 24) -> tuple[np.ndarray, np.ndarray]:
    """Closed torus with a bumpy elliptic cross-section that turns once around the ring; CCW seen from outside."""
    u = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)[:, None]
    v = np.linspace(0.0, 2.0 * np.pi, sides, endpoint=False)[None, :]
    # Ellipse of the tube, turned by u (a whole turn, so the seam joins equal v), with bumps along the ring.
    a = 0.42 * (1.0 + 0.18 * np.sin(5.0 * u))
    b = 0.20
    twist = u
    radial = a * np.cos(v) * np.cos(twist) - b * np.sin(v) * np.sin(twist)
    height = a * np.cos(v) * np.sin(twist) + b * np.sin(v) * np.cos(twist)
    ring = 1.0 + radial
    vertices = np.stack([ring * np.cos(u), ring * np.sin(u), height], axis=-1).reshape(-1, 3)

    i, j = np.meshgrid(np.arange(segments), np.arange(sides), indexing="ij")
    corner = lambda di, dj: ((i + di) % segments) * sides + (j + dj) % sides  # noqa: E731
    # u then v is counter-clockwise seen from outside: d/du x d/dv points away from the tube's core.
    quads = np.stack([corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)], axis=-1).reshape(-1, 4)
    triangles = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    return vertices.astype(np.float32), triangles.astype(np.uint32)


def slice_grid(vertices: np.ndarray, axis: int, resolution: int) -> tuple[np.ndarray, tuple[int, int], float]:
    """Pixel-centre queries (rows top to bottom) on the plane through the box centre, 10% larger than the box."""
    low, high = vertices.min(axis=0).astype(float), vertices.max(axis=0).astype(float)
    centre = 0.5 * (low + high)
    horizontal, vertical = PLANE_AXES[AXIS_NAMES[axis]]
    size = max(float((high - low).max()), 1e-6)
    extent = np.maximum(high - low, 0.05 * size) + 0.2 * size
    pixel = max(extent[horizontal], extent[vertical]) / resolution
    width = max(1, round(extent[horizontal] / pixel))
    height = max(1, round(extent[vertical] / pixel))
    h = centre[horizontal] + (np.arange(width) + 0.5 - 0.5 * width) * pixel
    v = centre[vertical] - (np.arange(height) + 0.5 - 0.5 * height) * pixel
    queries = np.empty((height, width, 3))
    queries[..., axis] = centre[axis]
    queries[..., horizontal] = h[None, :]
    queries[..., vertical] = v[:, None]
    return queries.reshape(-1, 3).astype(np.float32), (height, width), float(centre[axis])


def colourise(winding: np.ndarray) -> np.ndarray:
    """RGB bytes of winding numbers (any shape)."""
    rgb = np.stack([np.interp(winding, COLOUR_STOPS, COLOURS[:, c]) for c in range(3)], axis=-1)
    rgb[winding < COLOUR_STOPS[0]] = BELOW_RANGE
    rgb[winding > COLOUR_STOPS[-1]] = ABOVE_RANGE
    rgb[np.isnan(winding)] = NOT_A_NUMBER
    return np.round(rgb).astype(np.uint8)


def write_image(path: Path, winding: np.ndarray, title: str) -> None:
    """The slice, a colour bar with its ticks to the right and a title line above."""
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        sys.exit("writing the image needs Pillow: pip install 'pillow==13.0.0' (or the package's [demo] extra)")
    height, width = winding.shape
    scale = max(1, 512 // max(height, width))  # small slices are enlarged with square pixels
    slice_image = Image.fromarray(colourise(winding)).resize((width * scale, height * scale), Image.NEAREST)
    margin, bar_width, title_height = 10, 18, 24
    bar_height = slice_image.height
    # Bar from 1.75 at the top to -0.75 at the bottom: the clamped colours show at both ends.
    values = np.linspace(1.75, -0.75, bar_height)[:, None].repeat(bar_width, axis=1)
    canvas = Image.new("RGB", (slice_image.width + 3 * margin + bar_width + 40,
                               slice_image.height + title_height + margin), "white")
    canvas.paste(slice_image, (margin, title_height))
    bar_left = slice_image.width + 2 * margin
    canvas.paste(Image.fromarray(colourise(values)), (bar_left, title_height))
    draw = ImageDraw.Draw(canvas)
    draw.text((margin, 6), title, fill="black")
    for tick in (-0.5, 0.0, 0.5, 1.0, 1.5):
        y = title_height + round((1.75 - tick) / 2.5 * (bar_height - 1))
        draw.line([(bar_left + bar_width, y), (bar_left + bar_width + 4, y)], fill="black")
        draw.text((bar_left + bar_width + 7, y - 6), f"{tick:g}", fill="black")
    canvas.save(path)


def query_path() -> str:
    """On the CPU device, which code answered the queries (VORTAN_CPU_QUERY_PATH=emulated|native selects it)."""
    try:
        import vortan_cpu
    except ImportError:
        return ""
    return f", {vortan_cpu.query_path()} query path of the CPU device"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mesh", nargs="?", type=Path, help="OBJ file (default: a twisted torus made here)")
    parser.add_argument("--resolution", type=int, default=256, help="pixels along the longer side (default 256)")
    parser.add_argument("--axis", choices=AXIS_NAMES, default="z", help="axis normal to the slice (default z)")
    parser.add_argument("--output", type=Path, default=Path("winding_slice.png"), help="PNG file to write")
    args = parser.parse_args(argv)
    if args.resolution < 1:
        parser.error("--resolution must be positive")

    try:
        import vortan_module
        from device_arrays import BACKEND, to_device, to_numpy
    except ImportError as error:
        sys.exit(f"demo: {error}")

    if args.mesh is None:
        name, (vertices, triangles) = "twisted torus", twisted_torus()
    else:
        name, (vertices, triangles) = args.mesh.name, read_obj(args.mesh)
    if len(triangles) == 0:
        sys.exit(f"{name} has no faces")
    axis = AXIS_NAMES.index(args.axis)
    queries, shape, offset = slice_grid(vertices, axis, args.resolution)

    engine = vortan_module.VortanEngine(to_device(vertices), to_device(triangles))
    device_queries = to_device(queries)
    start = time.perf_counter()
    winding = to_numpy(engine.compute(device_queries)).reshape(shape)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    exact = to_numpy(engine.brute_force(device_queries)).reshape(shape)
    exact_seconds = time.perf_counter() - start
    difference = np.abs(winding.astype(np.float64) - exact)

    print(f"mesh       {name}: {len(triangles)} triangles, {len(vertices)} vertices")
    print(f"slice      {args.axis} = {offset:.4g}, {shape[1]} x {shape[0]} = {queries.shape[0]} queries ({BACKEND})")
    print(f"inside     {np.mean(winding > 0.5):.1%} of the slice has w > 0.5; "
          f"w in [{np.nanmin(winding):.4f}, {np.nanmax(winding):.4f}]")
    if np.isnan(winding).any():
        print(f"warning    {np.isnan(winding).sum()} winding numbers are NaN (magenta in the image)")
    print(f"compute    {seconds:.2f} s ({queries.shape[0] / seconds:.3g} queries/s, default beta{query_path()})")
    print(f"brute      {exact_seconds:.2f} s ({queries.shape[0] / exact_seconds:.3g} queries/s, exact sums)")
    print(f"difference largest |compute - brute_force| = {np.nanmax(difference):.3g}, "
          f"mean {np.nanmean(difference):.3g}")
    horizontal, vertical = (AXIS_NAMES[k] for k in PLANE_AXES[args.axis])
    write_image(args.output, winding, f"{name}: {args.axis} = {offset:.3g}  (right: +{horizontal}, up: +{vertical})")
    print(f"image      {args.output}")


if __name__ == "__main__":
    main()
