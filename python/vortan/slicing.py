"""Winding numbers on a plane through a mesh, drawn as a colour image: blue outside, white at 1/2, red inside."""

from __future__ import annotations

import os
from typing import Union

import numpy as np

PathLike = Union[str, "os.PathLike[str]"]

# The image plane of each slicing axis: (horizontal, vertical) coordinate, y or z pointing up.
PLANE_AXES = {"x": (2, 1), "y": (0, 2), "z": (0, 1)}
AXIS_NAMES = "xyz"

# Winding number -> colour: blue outside, white on the fence, red inside; darker beyond 0 and 1.
COLOUR_STOPS = np.array([-0.5, 0.0, 0.5, 1.0, 1.5])
COLOURS = np.array([[8, 29, 88], [49, 104, 178], [247, 247, 247], [196, 38, 46], [90, 0, 20]], dtype=float)
BELOW_RANGE = np.array([0, 170, 90])  # w < -0.5
ABOVE_RANGE = np.array([255, 200, 0])  # w > 1.5
NOT_A_NUMBER = np.array([255, 0, 255])


def slice_grid(vertices: np.ndarray, axis: int, resolution: int,
               at: float = 0.0) -> tuple[np.ndarray, tuple[int, int], float]:
    """Pixel-centre queries (rows top to bottom) on the plane normal to `axis` at `at` of the box from its centre
    (-0.5 and 0.5: its sides), 10% larger than the box; also the image's (height, width) and the plane's offset."""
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
    offset = float(centre[axis] + at * (high[axis] - low[axis]))
    queries = np.empty((height, width, 3))
    queries[..., axis] = offset
    queries[..., horizontal] = h[None, :]
    queries[..., vertical] = v[:, None]
    return queries.reshape(-1, 3).astype(np.float32), (height, width), offset


def colourise(winding: np.ndarray) -> np.ndarray:
    """RGB bytes of winding numbers (any shape)."""
    rgb = np.stack([np.interp(winding, COLOUR_STOPS, COLOURS[:, c]) for c in range(3)], axis=-1)
    rgb[winding < COLOUR_STOPS[0]] = BELOW_RANGE
    rgb[winding > COLOUR_STOPS[-1]] = ABOVE_RANGE
    rgb[np.isnan(winding)] = NOT_A_NUMBER
    return np.round(rgb).astype(np.uint8)


def write_image(path: PathLike, winding: np.ndarray, title: str) -> None:
    """The slice, a colour bar with its ticks to the right and a title line above."""
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        raise ImportError("writing a PNG needs Pillow: pip install pillow (or vortan_module[cli])") from None
    height, width = winding.shape
    scale = max(1, 512 // max(height, width))  # small slices are enlarged with square pixels
    slice_image = Image.fromarray(colourise(winding)).resize((width * scale, height * scale), Image.Resampling.NEAREST)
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
