"""`vortan label` beside the same job done with libigl: labelled points for each test mesh, mesh file to .npz.

    python benchmarks/bench_label.py [--box 1000000] [--near 100000] [--repeats 3] [--reference 2000]

Ours: the command `vortan label MESH --out DIR --box N --near N` run in this process (the mesh read by trimesh,
the points sampled, their winding numbers evaluated by the engine, the .npz written). libigl's: the same mesh read
by trimesh, the same points sampled by NumPy (vortan.sampling, the same generator and seed), igl's
fast_winding_number(V, F, Q) in float64, the labels w > 1/2 and np.savez. libigl is a black box from PyPI in the
benchmark's own venv (build/bench-venv, made on first use as bench_host_vs_libigl.py makes it).
Prints per mesh: seconds of each job (best of --repeats, each round running both in turn), their ratio (above 1:
vortan label is faster), the share of points whose labels agree, and each one's share of wrong labels against
float64 exact winding numbers on a random subset of --reference points. On a shared machine the seconds move with others' work: compare ratios of one run.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy starts its threads

import numpy as np  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "benchmarks"))
from bench_host_vs_libigl import import_libigl, reference  # noqa: E402

import vortan  # noqa: E402
from vortan import cli, sampling  # noqa: E402

MESHES = ["spot", "fandisk", "teapot"]


def ours(mesh: Path, out: Path, box: int, near: int) -> None:
    with contextlib.redirect_stdout(io.StringIO()):  # the command's line per mesh
        status = cli.main(["label", str(mesh), "--out", str(out), "--box", str(box), "--near", str(near),
                           "--no-progress"])
    assert status == 0, status


def libigls(igl, mesh: Path, out: Path, box: int, near: int) -> None:
    """The same job with libigl's fast winding number and NumPy."""
    loaded = vortan.load_mesh(mesh)
    points = sampling.label_points(loaded, box, near, 0.01, sampling.file_generator(mesh, 0))
    winding = np.asarray(igl.fast_winding_number(loaded.vertices.astype(np.float64),
                                                 loaded.faces.astype(np.int64), points.astype(np.float64)))
    out.mkdir(parents=True, exist_ok=True)
    np.savez(out / f"{mesh.stem}.npz", points=points, winding=winding.astype(np.float32), occupancy=winding > 0.5)


def version_of_libigl() -> str:
    from importlib.metadata import PathDistribution

    import igl

    info = next(Path(igl.__file__).parents[1].glob("libigl-*.dist-info"), None)
    return PathDistribution(info).version if info else "(version unknown)"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--box", type=int, default=1_000_000)
    parser.add_argument("--near", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--reference", type=int, default=2000, help="points checked against float64 exact sums")
    args = parser.parse_args()
    igl = import_libigl()
    print(f"vortan label beside libigl {version_of_libigl()} + NumPy: "
          f"{args.box} box + {args.near} near points per mesh, {os.cpu_count()} cores, best of {args.repeats}")
    print(f"{'mesh':<8} {'triangles':>9} {'vortan s':>9} {'libigl s':>9} {'igl/ours':>8} {'agree':>9} "
          f"{'ours wrong':>10} {'igl wrong':>10}")
    with tempfile.TemporaryDirectory() as scratch:
        for name in MESHES:
            mesh = REPO / "tests" / "data" / f"{name}.obj"
            seconds: dict[str, list[float]] = {"ours": [], "igl": []}
            for round_ in range(args.repeats):
                for who, job in (("ours", lambda out: ours(mesh, out, args.box, args.near)),
                                 ("igl", lambda out: libigls(igl, mesh, out, args.box, args.near))):
                    out = Path(scratch) / f"{who}-{name}-{round_}"
                    start = time.perf_counter()
                    job(out)
                    seconds[who].append(time.perf_counter() - start)
            with np.load(Path(scratch) / f"ours-{name}-0" / f"{name}.npz") as data:
                points, our_labels = data["points"], data["occupancy"]
            with np.load(Path(scratch) / f"igl-{name}-0" / f"{name}.npz") as data:
                assert np.array_equal(points, data["points"])
                igl_labels = data["occupancy"]
            loaded = vortan.load_mesh(mesh)
            subset = np.random.default_rng(1).choice(len(points), args.reference, replace=False)
            exact = reference(loaded.vertices[loaded.faces.astype(np.int64)], points[subset]) > 0.5
            ours_s, igl_s = min(seconds["ours"]), min(seconds["igl"])
            print(f"{name:<8} {len(loaded.faces):>9} {ours_s:>9.2f} {igl_s:>9.2f} {igl_s / ours_s:>8.2f} "
                  f"{np.mean(our_labels == igl_labels):>9.4%} {np.mean(our_labels[subset] != exact):>10.3%} "
                  f"{np.mean(igl_labels[subset] != exact):>10.3%}")


if __name__ == "__main__":
    main()
