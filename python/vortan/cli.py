"""The command line: `vortan label` (labelled points for meshes, written to .npz files) and `vortan slice` (a
picture of the winding numbers on a plane through a mesh)."""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

import numpy as np

from . import sampling, slicing
from ._engine import Engine
from ._progress import on_terminal, progress_bar
from .mesh import load_mesh

PROGRAM = "vortan"


def write_labels_atomically(path: Path, points: np.ndarray, winding: np.ndarray, occupancy: np.ndarray) -> None:
    """Writes the .npz file whole or not at all: into a temporary name beside it, renamed at the end."""
    partial = path.with_name(f".{path.name}.{os.getpid()}.partial")
    try:
        with open(partial, "wb") as file:
            np.savez(file, points=points, winding=winding, occupancy=occupancy)
            file.flush()
            os.fsync(file.fileno())
        os.replace(partial, path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise


def label_mesh(path: Path, out: Path, args: argparse.Namespace, progress: bool) -> str:
    """Samples, labels and writes one mesh's points; returns the line that reports it."""
    start = time.perf_counter()
    mesh = load_mesh(path)
    points = sampling.label_points(mesh, args.box, args.near, args.sigma, sampling.file_generator(path, args.seed))
    winding = Engine(mesh).winding_number(points, exact=args.exact, progress=progress)
    winding = np.asarray(winding, dtype=np.float32)
    occupancy = winding > 0.5
    write_labels_atomically(out, points, winding, occupancy)
    return (f"{path}: {len(points)} points, {occupancy.mean():.1%} inside -> {out} "
            f"({time.perf_counter() - start:.1f} s)")


def label(args: argparse.Namespace) -> int:
    outputs: dict[Path, Path] = {}
    for path in args.meshes:
        out = args.out / f"{path.stem}.npz"
        if out in outputs:
            print(f"{PROGRAM} label: {outputs[out]} and {path} would both write {out}", file=sys.stderr)
            return 2
        outputs[out] = path
    args.out.mkdir(parents=True, exist_ok=True)
    progress = on_terminal() if args.progress is None else args.progress
    failed = []
    with progress_bar(len(outputs), progress, description="meshes", unit="mesh", leave=True) as bar:
        say: Callable[[str], Any] = getattr(bar, "write", print)
        for out, path in outputs.items():
            bar.set_postfix_str(path.name)
            if out.exists():
                say(f"{path}: {out} exists, skipped")
            else:
                try:
                    say(label_mesh(path, out, args, progress))
                except (OSError, ValueError, RuntimeError, ImportError) as error:
                    failed.append(path)
                    print(f"{PROGRAM} label: {path}: {error}", file=sys.stderr)
            bar.update(1)
    if failed:
        print(f"{PROGRAM} label: {len(failed)} of {len(outputs)} meshes failed: {', '.join(map(str, failed))}",
              file=sys.stderr)
        return 1
    return 0


def slice_(args: argparse.Namespace) -> int:
    mesh = load_mesh(args.mesh)
    axis = slicing.AXIS_NAMES.index(args.axis)
    queries, shape, offset = slicing.slice_grid(mesh.vertices, axis, args.resolution, args.at)
    start = time.perf_counter()
    winding = Engine(mesh).winding_number(queries, exact=args.exact).reshape(shape)
    seconds = time.perf_counter() - start
    horizontal, vertical = (slicing.AXIS_NAMES[k] for k in slicing.PLANE_AXES[args.axis])
    slicing.write_image(args.out, winding, f"{args.mesh.name}: {args.axis} = {offset:.3g}  "
                                           f"(right: +{horizontal}, up: +{vertical})")
    print(f"mesh       {args.mesh.name}: {len(mesh.faces)} triangles, {len(mesh.vertices)} vertices")
    print(f"slice      {args.axis} = {offset:.4g}, {shape[1]} x {shape[0]} = {len(queries)} queries")
    print(f"inside     {np.mean(winding > 0.5):.1%} of the slice has w > 0.5; "
          f"w in [{np.nanmin(winding):.4f}, {np.nanmax(winding):.4f}]")
    print(f"{'exact' if args.exact else 'compute':<10} {seconds:.2f} s ({len(queries) / seconds:.3g} queries/s)")
    print(f"image      {args.out}")
    return 0


def non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be non-negative, got {value}")
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command", required=True)

    labels = commands.add_parser(
        "label", help="labelled points for meshes, one DIR/<mesh file stem>.npz each",
        description="For each mesh: BOX points uniform in its bounding box padded by a tenth of each side and NEAR "
        "points near its surface (area-weighted samples moved by Gaussian noise of SIGMA times the box diagonal), "
        "the same for the same seed and mesh file contents on every machine; their winding numbers and occupancy "
        "(w > 1/2) go to DIR/<stem>.npz (arrays points, winding, occupancy). Existing outputs are kept (a rerun "
        "resumes); a mesh that fails is reported and the others go on (exit status 1).")
    labels.add_argument("meshes", nargs="+", type=Path, metavar="MESH", help="mesh files (OBJ, PLY, STL, OFF, GLB...)")
    labels.add_argument("--out", type=Path, required=True, metavar="DIR", help="directory of the .npz files")
    labels.add_argument("--box", type=non_negative, default=100_000, metavar="N", help="points in the box (100000)")
    labels.add_argument("--near", type=non_negative, default=100_000, metavar="N",
                        help="points near the surface (100000)")
    labels.add_argument("--sigma", type=float, default=0.01, metavar="S",
                        help="noise of the near points, a share of the box diagonal (0.01)")
    labels.add_argument("--seed", type=non_negative, default=0, metavar="K", help="sampling seed (0)")
    labels.add_argument("--exact", action="store_true", help="sum every triangle exactly instead of the hierarchy")
    labels.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bars on standard error (default: on a terminal)")
    labels.set_defaults(run=label)

    slices = commands.add_parser("slice", help="a PNG of the winding numbers on a plane through a mesh",
                                 description="Winding numbers on a plane through MESH normal to AXIS, drawn as a "
                                 "PNG: blue outside (0), white at 1/2, red inside (1).")
    slices.add_argument("mesh", type=Path, metavar="MESH", help="mesh file")
    slices.add_argument("--out", type=Path, required=True, metavar="PNG", help="image to write")
    slices.add_argument("--axis", choices=slicing.AXIS_NAMES, default="z", help="axis normal to the plane (z)")
    slices.add_argument("--at", type=float, default=0.0,
                        help="where the plane cuts the box along AXIS, from its centre: -0.5 and 0.5 are its sides (0)")
    slices.add_argument("--resolution", type=int, default=256, help="pixels along the longer side (256)")
    slices.add_argument("--exact", action="store_true", help="sum every triangle exactly instead of the hierarchy")
    slices.set_defaults(run=slice_)
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    if args.command == "slice" and args.resolution < 1:
        parser().error("--resolution must be positive")
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; finished outputs are kept and nothing is half-written", file=sys.stderr)
        return 130
    except (OSError, ValueError, ImportError) as error:
        print(f"{PROGRAM} {args.command}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
