"""The command line: `vortan label` (labelled points for meshes, written to .npz files) and `vortan slice` (a
picture of the winding numbers on a plane through a mesh)."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

import numpy as np

from . import distributed, slicing
from ._engine import METHODS, Engine
from ._progress import on_terminal, progress_bar
from .labels import LabelSettings, Labelled, Manifest, label_here, remove_partials
from .mesh import load_mesh

PROGRAM = "vortan"


def settings_of(args: argparse.Namespace) -> LabelSettings:
    return LabelSettings(box=args.box, near=args.near, sigma=args.sigma, seed=args.seed, exact=args.exact,
                         method=args.method)


def report(path: Path, out: Path, labelled: Labelled) -> str:
    """The line that reports one written label file."""
    return f"{path}: {labelled.points} points, {labelled.inside:.1%} inside -> {out} ({labelled.seconds:.1f} s)"


def label(args: argparse.Namespace) -> int:
    outputs: dict[Path, Path] = {}
    for path in args.meshes:
        out = args.out / f"{path.stem}.npz"
        if out in outputs:
            print(f"{PROGRAM} label: {outputs[out]} and {path} would both write {out}", file=sys.stderr)
            return 2
        outputs[out] = path
    if args.ray is not None:
        distributed.connect(args.ray)  # a cluster that turns this driver away does so before anything is written
    args.out.mkdir(parents=True, exist_ok=True)
    progress = on_terminal() if args.progress is None else args.progress
    manifest = Manifest(args.out)
    failed = []
    with progress_bar(len(outputs), progress, description="meshes", unit="mesh", leave=True) as bar:
        say: Callable[[str], Any] = getattr(bar, "write", print)
        jobs = []
        for out, path in outputs.items():
            if out.exists():
                manifest.add(path, out)
                remove_partials(out)
                say(f"{path}: {out} exists, skipped")
                bar.update(1)
            else:
                jobs.append((path, out))
        if args.ray is None:
            outcomes = label_here(jobs, settings_of(args), progress)
        else:
            outcomes = distributed.label_meshes(jobs, settings_of(args), args.ray, args.cpus)
        for path, out, outcome in outcomes:
            if isinstance(outcome, Labelled):
                manifest.add(path, out, outcome)
                remove_partials(out)
                say(report(path, out, outcome))
            else:
                failed.append(path)
                print(f"{PROGRAM} label: {path}: {outcome}", file=sys.stderr)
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
    engine = Engine(mesh)
    method = engine.method_of(exact=args.exact, method=args.method)
    start = time.perf_counter()
    winding = engine.winding_number(queries, method=method).reshape(shape)
    seconds = time.perf_counter() - start
    horizontal, vertical = (slicing.AXIS_NAMES[k] for k in slicing.PLANE_AXES[args.axis])
    slicing.write_image(args.out, winding, f"{args.mesh.name}: {args.axis} = {offset:.3g}  "
                                           f"(right: +{horizontal}, up: +{vertical})")
    print(f"mesh       {args.mesh.name}: {len(mesh.faces)} triangles, {len(mesh.vertices)} vertices")
    print(f"slice      {args.axis} = {offset:.4g}, {shape[1]} x {shape[0]} = {len(queries)} queries")
    print(f"inside     {np.mean(winding > 0.5):.1%} of the slice has w > 0.5; "
          f"w in [{np.nanmin(winding):.4f}, {np.nanmax(winding):.4f}]")
    print(f"{method:<10} {seconds:.2f} s ({len(queries) / seconds:.3g} queries/s)")
    print(f"image      {args.out}")
    return 0


def non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be non-negative, got {value}")
    return value


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be positive, got {value}")
    return value


def add_method_arguments(command: argparse.ArgumentParser) -> None:
    command.add_argument("--method", choices=METHODS, default=None,
                         help="how the winding numbers are made: antipodal (exact; the default for meshes), compute "
                         "(the hierarchy, approximate) or brute_force (every triangle summed)")
    command.add_argument("--exact", action="store_true",
                         help="an exact method: antipodal for mesh files (their default already)")


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command", required=True)

    labels = commands.add_parser(
        "label", help="labelled points for meshes, one DIR/<mesh file stem>.npz each",
        description="For each mesh: BOX points uniform in its bounding box padded by a tenth of each side and NEAR "
        "points near its surface (area-weighted samples moved by Gaussian noise of SIGMA times the box diagonal), "
        "the same for the same seed and mesh file contents on every machine; their winding numbers and occupancy "
        "(w > 1/2) and their distances to the surface signed by the occupancy go to DIR/<stem>.npz (arrays points, "
        "winding, occupancy, sdf, and method: what made the winding numbers), one line per file to "
        "DIR/manifest.jsonl (mesh, points, method, where it ran, seconds). "
        "Existing outputs are kept (a rerun resumes); a mesh that fails is reported and the others go on (exit "
        "status 1). With --ray the meshes are tasks of a Ray cluster.")
    labels.add_argument("meshes", nargs="+", type=Path, metavar="MESH", help="mesh files (OBJ, PLY, STL, OFF, GLB...)")
    labels.add_argument("--out", type=Path, required=True, metavar="DIR", help="directory of the .npz files")
    labels.add_argument("--box", type=non_negative, default=100_000, metavar="N", help="points in the box (100000)")
    labels.add_argument("--near", type=non_negative, default=100_000, metavar="N",
                        help="points near the surface (100000)")
    labels.add_argument("--sigma", type=float, default=0.01, metavar="S",
                        help="noise of the near points, a share of the box diagonal (0.01)")
    labels.add_argument("--seed", type=non_negative, default=0, metavar="K", help="sampling seed (0)")
    add_method_arguments(labels)
    labels.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bars on standard error (default: on a terminal)")
    labels.add_argument("--ray", metavar="ADDRESS",
                        help="label on the Ray cluster at ADDRESS ('auto': the one on this machine or in "
                        "RAY_ADDRESS), one task per mesh: a GPU each where the cluster has them, else CPU-device "
                        "engines of --cpus CPUs; its token from RAY_AUTH_TOKEN, RAY_AUTH_TOKEN_PATH or "
                        "~/.ray/auth_token")
    labels.add_argument("--cpus", type=positive, metavar="N",
                        help=f"CPUs (engine threads) of each CPU-device task with --ray "
                        f"({distributed.DEFAULT_TASK_CPUS}, at most a machine's)")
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
    add_method_arguments(slices)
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
