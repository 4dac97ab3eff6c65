"""solve_normals: normals from winding-number constraints, the refit it runs on, and its argument checks."""

import numpy as np
import pytest
from conftest import dev, host


def fibonacci_sphere(n, radius=1.0):
    """n nearly evenly spread points on a sphere about the origin."""
    i = np.arange(n) + 0.5
    polar = np.arccos(1.0 - 2.0 * i / n)
    azimuth = np.pi * (1.0 + 5.0**0.5) * i
    return radius * np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], 1)


def test_sphere_normals_come_out_radial_outward_with_its_areas(vm):
    n = 300
    points = fibonacci_sphere(n)
    extra = fibonacci_sphere(40, radius=2.0)
    engine = vm.VortanEngine.solve_normals(dev(points), dev(extra), dev(np.zeros(40)))
    info = engine.solve_info
    assert info["iterations"] > 0 and info["relative_residual"] < 0.05
    normals = host(engine.scaled_normals).astype(np.float64)
    radial = np.sum(normals * points, axis=1)
    assert np.all(radial > 0.0)
    cosine = radial / np.linalg.norm(normals, axis=1)
    assert np.median(cosine) > 0.95
    # Each point stands for an equal share of the sphere's area.
    assert np.median(np.linalg.norm(normals, axis=1)) == pytest.approx(4.0 * np.pi / n, rel=0.3)
    # Inside and outside come out as the targets ask.
    winding = host(engine.compute(dev([[0.0, 0.0, 0.0], [0.3, -0.2, 0.1], [1.6, 0.0, 0.0], [0.0, 3.0, 0.0]]),
                                  epsilon=info["epsilon"]))
    assert np.all(winding[:2] > 0.75) and np.all(np.abs(winding[2:]) < 0.1)


def torus_samples(count, rng, noise):
    """Area-weighted samples of a thin ring (radii 1 and 0.15) and their outward normals, displaced by Gaussian
    noise of `noise` times the box's diagonal."""
    major, minor = 1.0, 0.15
    u, v = rng.uniform(0.0, 2.0 * np.pi, size=(2, 4 * count))
    # The ring's area element grows with the distance from its axis: keep samples in proportion.
    kept = rng.uniform(0.0, major + minor, size=4 * count) < major + minor * np.cos(v)
    u, v = u[kept][:count], v[kept][:count]
    normals = np.stack([np.cos(v) * np.cos(u), np.cos(v) * np.sin(u), np.sin(v)], axis=1)
    points = np.stack([major * np.cos(u), major * np.sin(u), np.zeros(count)], axis=1) + minor * normals
    diagonal = np.linalg.norm([2.0 * (major + minor), 2.0 * (major + minor), 2.0 * minor])
    return points + noise * diagonal * rng.normal(size=points.shape), normals


def test_noisy_ring_keeps_its_orientation(vm):
    """Noise of 0.5 % of the diagonal is a third of the spacing here: a smoothing that follows the spacing alone
    (noise_smoothing=0) lets it flip about 6 % of the normals; one that follows the noise the cloud shows keeps
    them, with or without the weak normals mended."""
    points, truth = torus_samples(3000, np.random.default_rng(5), 0.005)
    extra = fibonacci_sphere(300, radius=1.6)
    cases = (({}, True), ({"mend_weak_normals": False}, True), ({"noise_smoothing": 0.0}, False))
    for keywords, kept in cases:
        engine = vm.VortanEngine.solve_normals(dev(points), dev(extra), dev(np.zeros(300)), **keywords)
        share = np.mean(np.sum(host(engine.scaled_normals) * truth, axis=1) > 0.0)
        assert (share > 0.99) if kept else (share < 0.97), keywords


def test_weak_normals_are_mended_only_where_noise_raised_the_smoothing(vm):
    """On the noisy ring the short normals take their neighbours' planes (their lengths kept, the rest untouched);
    on the clean one, whose smoothing the spacing sets, nothing changes."""
    extra = fibonacci_sphere(300, radius=1.6)
    for noise, mended in ((0.005, True), (0.0, False)):
        points, _ = torus_samples(3000, np.random.default_rng(5), noise)
        normals = {mend: host(vm.VortanEngine.solve_normals(dev(points), dev(extra), dev(np.zeros(300)),
                                                             mend_weak_normals=mend).scaled_normals)
                   for mend in (True, False)}
        # Up to the common scale that the solve restores after the mending, and the rounding of sums in threads.
        lengths = {mend: np.linalg.norm(normals[mend].astype(np.float64), axis=1) for mend in (True, False)}
        cosine = np.sum(normals[True] * normals[False], axis=1) / (lengths[True] * lengths[False])
        if not mended:
            assert np.all(cosine > 1.0 - 1e-6)
            continue
        ratio = lengths[True] / lengths[False]
        np.testing.assert_allclose(ratio, np.median(ratio), rtol=1e-4)
        changed = cosine < 0.999
        assert 0 < np.sum(changed) < 0.1 * len(points)
        assert np.all(lengths[False][changed] < 0.5 * np.median(lengths[False]) * 1.001)


def test_noise_is_read_from_the_cloud(vm):
    """The noise across the surface (solve_info's "noise") from planes through each point's nearest neighbours, on
    a jittered grid of spacing 1 displaced by Gaussian noise of known size: within 15 % from a tenth of the spacing
    to more than half of it, where the plane through the neighbours follows much of their noise."""
    side = 50
    rng = np.random.default_rng(7)
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side)), axis=-1).reshape(-1, 2).astype(np.float64)
    flat = np.concatenate([grid + rng.uniform(-0.3, 0.3, size=grid.shape), np.zeros((len(grid), 1))], axis=1)
    extra = dev(np.zeros((0, 3)))
    for sigma in (0.0, 0.1, 0.3, 0.6):
        points = flat + sigma * rng.normal(size=flat.shape)
        info = vm.VortanEngine.solve_normals(dev(points), extra, dev(np.zeros(0)), max_iterations=0).solve_info
        assert info["noise"] == pytest.approx(sigma, rel=0.15, abs=1e-3)
        spacing_alone = 0.35 * (3.0 * np.ptp(points, axis=0).max() ** 2 / len(points)) ** 0.5
        assert info["epsilon"] == pytest.approx(max(spacing_alone, 3.5 * info["noise"]), rel=1e-3)
    # A caller's epsilon, or no noise smoothing, takes no estimate.
    for keywords in ({"epsilon": 0.5}, {"noise_smoothing": 0.0}):
        info = vm.VortanEngine.solve_normals(dev(points), extra, dev(np.zeros(0)), max_iterations=0,
                                             **keywords).solve_info
        assert info["noise"] == 0.0


def test_wide_orientation_runs_on_a_subsample(vm):
    """An orientation smoothing over many spacings runs on every stride-th point (solve_info's orientation_points),
    and every point still gets its normal from it: a ring of 3 000 points whose fit smooths over 2.5 spacings (its
    orientation over 7.5, a subsample of every third point) comes out as oriented as one that smooths over less."""
    count = 3000
    points, truth = torus_samples(count, np.random.default_rng(9), 0.0)
    extra = fibonacci_sphere(300, radius=1.6)
    spacing = (3.0 * np.ptp(points, axis=0).max() ** 2 / count) ** 0.5
    infos = {}
    for epsilon in (0.35 * spacing, 2.5 * spacing):
        engine = vm.VortanEngine.solve_normals(dev(points), dev(extra), dev(np.zeros(300)), epsilon=epsilon)
        infos[epsilon] = info = engine.solve_info
        assert np.mean(np.sum(host(engine.scaled_normals) * truth, axis=1) > 0.0) > 0.99
        assert 0 < info["orientation_iterations"] < info["iterations"]
    assert infos[0.35 * spacing]["orientation_points"] == count
    assert infos[2.5 * spacing]["orientation_points"] == -(-count // 3)
    without = vm.VortanEngine.solve_normals(dev(points), dev(extra), dev(np.zeros(300)), orientation_damping=0.0,
                                            max_iterations=3).solve_info
    assert without["orientation_points"] == 0 and without["orientation_iterations"] == 0


def test_refitted_engine_answers_as_a_fresh_build(vm):
    # A solve ends by refitting its engine to the solution: a build with those normals holds the same records.
    rng = np.random.default_rng(3)
    points = fibonacci_sphere(200) + 0.01 * rng.normal(size=(200, 3))
    solved = vm.VortanEngine.solve_normals(dev(points), dev(fibonacci_sphere(20, 2.0)), dev(np.zeros(20)),
                                           max_iterations=5)
    normals = solved.scaled_normals
    fresh = vm.VortanEngine(dev(points), normals)
    queries = dev(np.concatenate([rng.uniform(-1.5, 1.5, size=(300, 3)), points[:50]]))
    for beta in (1.0, 2.0):
        np.testing.assert_array_equal(host(solved.compute(queries, beta=beta, epsilon=0.02)),
                                      host(fresh.compute(queries, beta=beta, epsilon=0.02)))
    assert solved.dump() == fresh.dump()
    assert fresh.solve_info is None


def test_without_extra_points_and_without_points(vm):
    points = fibonacci_sphere(100)
    empty = dev(np.zeros((0, 3)))
    engine = vm.VortanEngine.solve_normals(dev(points), empty, dev(np.zeros(0)), pc_wn=dev(np.full(100, 0.5)))
    assert np.all(np.isfinite(host(engine.scaled_normals)))
    nothing = vm.VortanEngine.solve_normals(empty, empty, dev(np.zeros(0)))
    assert host(nothing.scaled_normals).shape == (0, 3)
    assert nothing.solve_info["iterations"] == 0


def test_argument_checks(vm, vc):
    points = fibonacci_sphere(40)
    pc, extra_points, extra_wn = dev(points), dev(np.ones((5, 3))), dev(np.zeros(5))
    nan_points = np.ones((5, 3))
    nan_points[3, 1] = np.nan
    nan_values = np.zeros(40)
    nan_values[7] = np.inf
    same_device = "All input arrays must reside on the same CUDA device."
    cases = [
        ((pc, dev(np.zeros((5, 3)), device=1), extra_wn), {}, RuntimeError, same_device),
        ((pc, extra_points, dev(np.ones(5), device=1)), {}, RuntimeError, same_device),
        ((pc, extra_points, extra_wn), {"pc_wn": dev(np.ones(40), device=1)}, RuntimeError,
         "pc_wn must reside on the same CUDA device as pc."),
        ((pc, extra_points, extra_wn), {"pc_wn": dev(np.ones(39))}, RuntimeError, "pc_wn must have one value per point."),
        ((pc, extra_points, dev(np.zeros(3))), {}, ValueError,
         "extra_wn holds 3 values, but extra_points holds 5 points: one target per extra point is needed."),
        ((pc, dev(nan_points), extra_wn), {}, ValueError,
         "extra_points holds 1 NaN or infinite value, the first at index 3."),
        ((pc, extra_points, dev(np.full(5, np.nan))), {}, ValueError,
         "extra_wn holds 5 NaN or infinite values, the first at index 0."),
        ((pc, extra_points, extra_wn), {"pc_wn": dev(nan_values)}, ValueError,
         "pc_wn holds 1 NaN or infinite value, the first at index 7."),
        ((dev(np.where(np.arange(40)[:, None] == 2, np.inf, points)), extra_points, extra_wn), {}, ValueError,
         "1 point has a NaN or infinite coordinate, the first at index 2."),
        ((pc, extra_points, extra_wn), {"alpha_extra": np.nan}, ValueError,
         "alpha_extra must be finite and not negative, not nan."),
        ((pc, extra_points, extra_wn), {"damping": np.nan}, ValueError,
         "damping must be finite and not negative, not nan."),
        ((pc, extra_points, extra_wn), {"orientation_damping": -1.0}, ValueError,
         "orientation_damping must be finite and not negative, not -1.000000."),
        ((pc, extra_points, extra_wn), {"tolerance": np.inf}, ValueError,
         "tolerance must be finite and not negative, not inf."),
        ((pc, extra_points, extra_wn), {"epsilon": np.nan}, ValueError, "epsilon must be finite, not nan."),
        ((pc, extra_points, extra_wn), {"noise_smoothing": -2.0}, ValueError,
         "noise_smoothing must be finite and not negative, not -2.000000."),
    ]
    for arguments, keywords, kind, message in cases:
        before = vc.memory_in_use(0)
        with pytest.raises(kind) as error:
            vm.VortanEngine.solve_normals(*arguments, **keywords)
        assert str(error.value) == message
        assert vc.memory_in_use(0) == before


@pytest.mark.parametrize("scale", [1e-15, 1e19])
def test_far_scales_solve_in_the_engines_frame(vm, scale):
    """The mean area per point (the solve's unit) squares the scene's side: at 1e19 it is about 4e36, and the
    gradients by the normals shrink with it, so the solve runs in the frame's units and hands back the caller's."""
    n = 300
    points = fibonacci_sphere(n) * scale
    engine = vm.VortanEngine.solve_normals(dev(points), dev(fibonacci_sphere(40, 2.0) * scale), dev(np.zeros(40)))
    assert engine.solve_info["converged"] and engine.solve_info["relative_residual"] < 0.05
    normals = host(engine.scaled_normals).astype(np.float64)
    cosine = np.sum(normals * points, axis=1) / np.linalg.norm(normals, axis=1) / np.linalg.norm(points, axis=1)
    assert np.median(cosine) > 0.95
    assert np.median(np.linalg.norm(normals, axis=1)) == pytest.approx(4.0 * np.pi / n * scale**2, rel=0.3)


@pytest.mark.parametrize(("scale", "area"), [(1e-19, "3.97908e-40"), (1e25, "3.97894e+48")])
def test_normals_beyond_float32_are_refused(vm, vc, scale, area):
    before = vc.memory_in_use(0)
    with pytest.raises(ValueError) as error:
        vm.VortanEngine.solve_normals(dev(fibonacci_sphere(300) * scale), dev(fibonacci_sphere(40, 2.0) * scale),
                                      dev(np.zeros(40)))
    assert str(error.value) == (f"solve_normals cannot hold this scene's normals in float32: the mean area per point "
                                f"is {area} square units; scale the points first.")
    assert vc.memory_in_use(0) == before
