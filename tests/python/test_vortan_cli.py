"""The command line: `vortan label` on a test mesh (outputs, determinism, resume, a bad file among good ones) and
`vortan slice`."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("trimesh")
from conftest import cube, tetrahedron  # noqa: E402
from vortan import cli  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
SMALL = ["--box", "3000", "--near", "2000"]


def write_obj(path: Path, vertices: np.ndarray, faces: np.ndarray) -> Path:
    lines = [f"v {x:g} {y:g} {z:g}" for x, y, z in vertices] + [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in faces]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture
def small_meshes(tmp_path):
    """A cube and a tetrahedron as OBJ files: small meshes, quick to label even under the race checks."""
    return write_obj(tmp_path / "cube.obj", *cube()), write_obj(tmp_path / "tetrahedron.obj", *tetrahedron())


def label(tmp_path, *arguments):
    return cli.main(["label", *map(str, arguments), "--no-progress"])


def test_label_writes_points_and_labels_that_agree_with_the_exact_sum(tmp_path, capsys):
    out = tmp_path / "labels"
    assert label(tmp_path, DATA / "spot.obj", "--out", out, *SMALL) == 0
    # Nothing but the result and its line in the manifest: no temporary file left.
    assert sorted(p.name for p in out.iterdir()) == ["manifest.jsonl", "spot.npz"]
    written = out / "spot.npz"
    (line,) = map(json.loads, (out / "manifest.jsonl").read_text().splitlines())
    assert line["mesh"] == str(DATA / "spot.obj") and line["output"] == "spot.npz" and line["points"] == 5000
    assert line["pid"] == os.getpid() and line["seconds"] > 0
    with np.load(written) as data:
        assert sorted(data.files) == ["method", "occupancy", "points", "sdf", "winding"]
        points, winding, occupancy, sdf = data["points"], data["winding"], data["occupancy"], data["sdf"]
        assert str(data["method"]) == line["method"] == "antipodal"
    assert points.dtype == np.float32 and points.shape == (5000, 3)
    assert winding.dtype == np.float32 and winding.shape == (5000,)
    assert occupancy.dtype == np.bool_
    np.testing.assert_array_equal(occupancy, winding > 0.5)
    assert sdf.dtype == np.float32 and sdf.shape == (5000,)
    np.testing.assert_array_equal(sdf < 0, occupancy & (sdf != 0))
    # The box points fill the padded box; the near ones hug the surface, so about half of them are inside.
    import vortan

    mesh = vortan.load_mesh(DATA / "spot.obj")
    low, high = mesh.vertices.min(axis=0), mesh.vertices.max(axis=0)
    box = points[:3000]
    assert (box >= low - 0.1 * (high - low) - 1e-6).all() and (box <= high + 0.1 * (high - low) + 1e-6).all()
    assert (box < low).any() and (box > high).any()
    assert 0.3 < occupancy[3000:].mean() < 0.7
    subset = slice(0, None, 5)
    exact = vortan.winding_number(mesh, points[subset], exact=True)
    assert np.mean((exact > 0.5) == occupancy[subset]) > 0.999
    from reference_distances import reference_distances

    diagonal = np.linalg.norm(high - low)
    np.testing.assert_allclose(np.abs(sdf[:50]), reference_distances(mesh.vertices[mesh.faces], points[:50]),
                               rtol=0, atol=2e-6 * diagonal)
    assert "spot.obj: 5000 points" in capsys.readouterr().out


def test_points_depend_on_the_seed_and_the_mesh_contents_not_the_file_name(tmp_path, small_meshes):
    cube_file, tetrahedron_file = small_meshes
    renamed = tmp_path / "box.obj"
    shutil.copy(cube_file, renamed)
    runs = {}
    for name, mesh, seed in [("a", cube_file, 0), ("b", renamed, 0), ("c", cube_file, 1), ("d", tetrahedron_file, 0)]:
        assert label(tmp_path, mesh, "--out", tmp_path / name, "--seed", seed, *SMALL) == 0
        with np.load(tmp_path / name / f"{mesh.stem}.npz") as data:
            runs[name] = data["points"]
    np.testing.assert_array_equal(runs["a"], runs["b"])
    assert not np.array_equal(runs["a"], runs["c"])
    assert not np.array_equal(runs["a"][:100], runs["d"][:100])
    # Pinned: the same points on every machine (NumPy's PCG64 stream and the sampler's float64 arithmetic): the
    # first box point and the first near point of the cube's file at seed 0.
    np.testing.assert_allclose(runs["a"][[0, 3000]], PINNED, rtol=1e-6)


PINNED = [[0.010642608, 0.007869968, 0.280650139], [0.556386948, 0.886880457, 0.981751323]]


def test_a_bad_file_is_named_the_others_are_written_and_a_rerun_resumes(tmp_path, small_meshes, capsys):
    cube_file, tetrahedron_file = small_meshes
    bad = tmp_path / "broken.obj"
    bad.write_text("v 0 0 0\nf 1 2 3\n")
    out = tmp_path / "labels"
    assert label(tmp_path, cube_file, bad, tetrahedron_file, "--out", out, *SMALL) == 1
    captured = capsys.readouterr()
    assert "broken.obj" in captured.err and "cube.obj" not in captured.err
    assert sorted(p.name for p in out.iterdir()) == ["cube.npz", "manifest.jsonl", "tetrahedron.npz"]
    kept = (out / "cube.npz").stat().st_mtime_ns
    (out / "tetrahedron.npz").unlink()
    bad.unlink()
    assert label(tmp_path, cube_file, tetrahedron_file, "--out", out, *SMALL) == 0
    assert "cube.npz exists, skipped" in capsys.readouterr().out
    assert (out / "cube.npz").stat().st_mtime_ns == kept
    assert sorted(p.name for p in out.iterdir()) == ["cube.npz", "manifest.jsonl", "tetrahedron.npz"]


def test_the_method_is_recorded_in_the_file_and_in_a_manifest_line_made_from_it(tmp_path, small_meshes):
    out = tmp_path / "labels"
    assert label(tmp_path, small_meshes[0], "--out", out, "--method", "compute", *SMALL) == 0
    first = (out / "manifest.jsonl").read_text()
    with np.load(out / "cube.npz") as data:
        assert str(data["method"]) == json.loads(first)["method"] == "compute"
    # A file found without its line (the driver stopped between the two) gets one that names its method too.
    (out / "manifest.jsonl").unlink()
    assert label(tmp_path, small_meshes[0], "--out", out, *SMALL) == 0
    assert json.loads((out / "manifest.jsonl").read_text())["method"] == "compute"


def test_meshes_that_would_write_the_same_file_are_refused_before_any_work(tmp_path, small_meshes, capsys):
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copy(small_meshes[0], other / "cube.obj")
    assert label(tmp_path, small_meshes[0], other / "cube.obj", "--out", tmp_path / "labels") == 2
    assert "would both write" in capsys.readouterr().err
    assert not (tmp_path / "labels").exists()


def test_the_vortan_command_slices_a_mesh_into_a_png(tmp_path, small_meshes):
    image = pytest.importorskip("PIL.Image")
    png = tmp_path / "slice.png"
    run = subprocess.run([sys.executable, "-m", "vortan", "slice", str(small_meshes[0]), "--out", str(png),
                          "--axis", "x", "--at", "0.1", "--resolution", "64"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "of the slice has w > 0.5" in run.stdout
    with image.open(png) as picture:
        assert picture.width > 64 and picture.height > 64
    failed = subprocess.run([sys.executable, "-m", "vortan", "slice", str(tmp_path / "none.obj"), "--out", str(png)],
                            capture_output=True, text=True, timeout=120)
    assert failed.returncode == 1 and "none.obj" in failed.stderr


def test_ctrl_c_while_writing_leaves_no_file(tmp_path, small_meshes, monkeypatch, capsys):
    def interrupted(file, **arrays):
        file.write(b"PK half a file")
        raise KeyboardInterrupt

    monkeypatch.setattr(cli.np, "savez", interrupted)
    out = tmp_path / "labels"
    assert label(tmp_path, *small_meshes, "--out", out, *SMALL) == 130
    assert list(out.iterdir()) == []
    assert "interrupted" in capsys.readouterr().err
