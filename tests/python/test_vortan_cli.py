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
from vortan import cli  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
SMALL = ["--box", "3000", "--near", "2000"]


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
        assert sorted(data.files) == ["occupancy", "points", "winding"]
        points, winding, occupancy = data["points"], data["winding"], data["occupancy"]
    assert points.dtype == np.float32 and points.shape == (5000, 3)
    assert winding.dtype == np.float32 and winding.shape == (5000,)
    assert occupancy.dtype == np.bool_
    np.testing.assert_array_equal(occupancy, winding > 0.5)
    # The box points fill the padded box; the near ones hug the surface, so about half of them are inside.
    import vortan

    mesh = vortan.load_mesh(DATA / "spot.obj")
    low, high = mesh.vertices.min(axis=0), mesh.vertices.max(axis=0)
    box = points[:3000]
    assert (box >= low - 0.1 * (high - low) - 1e-6).all() and (box <= high + 0.1 * (high - low) + 1e-6).all()
    assert (box < low).any() and (box > high).any()
    assert 0.3 < occupancy[3000:].mean() < 0.7
    exact = vortan.winding_number(mesh, points, exact=True)
    assert np.mean((exact > 0.5) == occupancy) > 0.999
    assert "spot.obj: 5000 points" in capsys.readouterr().out


def test_points_depend_on_the_seed_and_the_mesh_contents_not_the_file_name(tmp_path):
    renamed = tmp_path / "cow.obj"
    shutil.copy(DATA / "spot.obj", renamed)
    runs = {}
    for name, mesh, seed in [("a", DATA / "spot.obj", 0), ("b", renamed, 0), ("c", DATA / "spot.obj", 1),
                             ("d", DATA / "teapot.obj", 0)]:
        assert label(tmp_path, mesh, "--out", tmp_path / name, "--seed", seed, *SMALL) == 0
        with np.load(tmp_path / name / f"{mesh.stem}.npz") as data:
            runs[name] = data["points"]
    np.testing.assert_array_equal(runs["a"], runs["b"])
    assert not np.array_equal(runs["a"], runs["c"])
    assert not np.array_equal(runs["a"][:100], runs["d"][:100])
    # Pinned: the same points on every machine (NumPy's PCG64 stream and the sampler's float64 arithmetic): the
    # first box point and the first near point of spot at seed 0.
    np.testing.assert_allclose(runs["a"][[0, 3000]], [[-0.53043938, 0.99908245, -0.51984489],
                                                       [-0.24299146, 0.63619548, -0.45311743]], rtol=1e-6)


def test_a_bad_file_is_named_the_others_are_written_and_a_rerun_resumes(tmp_path, capsys):
    bad = tmp_path / "broken.obj"
    bad.write_text("v 0 0 0\nf 1 2 3\n")
    out = tmp_path / "labels"
    meshes = [DATA / "spot.obj", bad, DATA / "fandisk.obj"]
    assert label(tmp_path, *meshes, "--out", out, *SMALL) == 1
    captured = capsys.readouterr()
    assert "broken.obj" in captured.err and "spot.obj" not in captured.err
    assert sorted(p.name for p in out.iterdir()) == ["fandisk.npz", "manifest.jsonl", "spot.npz"]
    kept = (out / "spot.npz").stat().st_mtime_ns
    (out / "fandisk.npz").unlink()
    bad.unlink()
    assert label(tmp_path, DATA / "spot.obj", DATA / "fandisk.obj", "--out", out, *SMALL) == 0
    assert "spot.npz exists, skipped" in capsys.readouterr().out
    assert (out / "spot.npz").stat().st_mtime_ns == kept
    assert sorted(p.name for p in out.iterdir()) == ["fandisk.npz", "manifest.jsonl", "spot.npz"]


def test_meshes_that_would_write_the_same_file_are_refused_before_any_work(tmp_path, capsys):
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copy(DATA / "spot.obj", other / "spot.obj")
    assert label(tmp_path, DATA / "spot.obj", other / "spot.obj", "--out", tmp_path / "labels") == 2
    assert "would both write" in capsys.readouterr().err
    assert not (tmp_path / "labels").exists()


def test_the_vortan_command_slices_a_mesh_into_a_png(tmp_path):
    image = pytest.importorskip("PIL.Image")
    png = tmp_path / "slice.png"
    run = subprocess.run([sys.executable, "-m", "vortan", "slice", str(DATA / "spot.obj"), "--out", str(png),
                          "--axis", "x", "--at", "0.1", "--resolution", "64"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "of the slice has w > 0.5" in run.stdout
    with image.open(png) as picture:
        assert picture.width > 64 and picture.height > 64
    failed = subprocess.run([sys.executable, "-m", "vortan", "slice", str(tmp_path / "none.obj"), "--out", str(png)],
                            capture_output=True, text=True, timeout=120)
    assert failed.returncode == 1 and "none.obj" in failed.stderr


def test_ctrl_c_while_writing_leaves_no_file(tmp_path, monkeypatch, capsys):
    def interrupted(file, **arrays):
        file.write(b"PK half a file")
        raise KeyboardInterrupt

    monkeypatch.setattr(cli.np, "savez", interrupted)
    out = tmp_path / "labels"
    assert label(tmp_path, DATA / "spot.obj", DATA / "teapot.obj", "--out", out, *SMALL) == 130
    assert list(out.iterdir()) == []
    assert "interrupted" in capsys.readouterr().err
