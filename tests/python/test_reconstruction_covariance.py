"""The reconstructions' covariance (uv_sigma, dic_sigma): Monte Carlo on a small
cylinder scene, closed forms on a symmetric rig, and the model's algebra."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

import native_kestrine as nk
from conftest import RESULTS

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
from examples.scene import SceneConfig, build_scene  # noqa: E402

FUNCTIONS = ["reconstruct_tracks", "reconstruct_pair_surface_points"]
COVARIANCE_KEYS = ["covariance_sfm", "covariance_world"]


def scene_arguments(scene, function, **overrides):
    args = dict(**scene.camera_kwargs(), **scene.observation_kwargs(), **scene.dic_kwargs(),
                min_corrcoef=0.6, max_reprojection_error_px=5.0, scale=scene.scale)
    if function == "reconstruct_tracks":
        args["min_views"] = 2
    else:
        args.update(cam_a=1, cam_b=2)
    args.update(overrides)
    return args


def stds(C):
    """Standard deviations of reference, deformed and displacement components, (rows, 9)."""
    var = np.diagonal(C, axis1=1, axis2=2)
    disp = var[:, 3:] + var[:, :3] - 2.0 * np.diagonal(C[:, :3, 3:], axis1=1, axis2=2)
    return np.sqrt(np.concatenate([var, disp], axis=1))


@pytest.mark.parametrize("function", FUNCTIONS)
def test_monte_carlo_matches_the_prediction(function):
    """Noise drawn as the model says (every reference pixel and every DIC node, each its
    own sigma): the predicted standard deviations of the reference, deformed and
    displacement components match the empirical ones within 10 % for 95 % of them."""
    scene = build_scene(SceneConfig(n_points=50, image_scale=0.5, seed=11))
    rng = np.random.default_rng(5)
    uv_sigma = rng.uniform(0.03, 0.08, len(scene.uv))
    dic_sigma = rng.uniform(0.01, 0.03, scene.dic_u.shape)
    call = getattr(nk, function)
    args = scene_arguments(scene, function)
    predicted = call(**args, uv_sigma=uv_sigma, dic_sigma=dic_sigma)
    keep = predicted["valid"] if function == "reconstruct_tracks" else np.ones(len(predicted["point_indices"]), bool)
    ids = predicted["point_indices"][keep]
    assert len(ids) >= 40

    samples = []
    for _ in range(500):
        noisy = dict(args, uv=scene.uv + uv_sigma[:, None] * rng.standard_normal(scene.uv.shape),
                     dic_u=scene.dic_u + dic_sigma * rng.standard_normal(dic_sigma.shape),
                     dic_v=scene.dic_v + dic_sigma * rng.standard_normal(dic_sigma.shape))
        result = call(**noisy)
        rows = np.searchsorted(result["point_indices"], ids)
        assert (result["point_indices"][rows] == ids).all()
        samples.append(np.concatenate([result["points_ref_world"][rows], result["points_def_world"][rows],
                                       result["displacement_world"][rows]], axis=1))
    empirical = np.array(samples).std(axis=0)
    ratio = stds(predicted["covariance_world"][keep]) / empirical
    assert np.isfinite(ratio).all()
    inside = (ratio >= 0.9) & (ratio <= 1.1)
    assert inside.mean() >= 0.95, np.percentile(ratio, [0, 5, 50, 95, 100])
    # The displacement's noise is not the sum of the states': they share the
    # reference pixel's error.
    assert np.median(ratio[:, 6:]) == pytest.approx(1.0, abs=0.05)


# ---- a symmetric rig with a closed form -------------------------------------------

F, CX, CY, BASE, Z = 1000.0, 320.0, 240.0, 0.5, 10.0
STEP = 10  # subset_spacing 9


def rig(point, cameras=2, sightings=(0, 1), rows=48, cols=64):
    """Parallel cameras at x = -BASE and +BASE (R = I, no distortion), a zero DIC field
    on a grid of STEP pixels, and one track seen by the listed cameras; cameras 2 and 3
    are copies of 0 and 1 with DIC grids of their own."""
    K = np.tile([[F, 0.0, CX], [0.0, F, CY], [0.0, 0.0, 1.0]], (cameras, 1, 1))
    t = np.array([[BASE, 0.0, 0.0], [-BASE, 0.0, 0.0]] * 2)[:cameras]
    R = np.tile(np.eye(3), (cameras, 1, 1))
    X = np.asarray(point, float)
    uv = np.array([[F * (X[0] + t[c, 0]) / X[2] + CX, F * X[1] / X[2] + CY] for c in sightings])
    # A second track seen by camera 0 alone: never computed, so NaN.
    uv = np.vstack([uv, [[100.0, 100.0]]])
    shape = (cameras, rows, cols)
    return dict(K=K, dist=np.zeros((cameras, 2)), R=R, t=t,
                point_indices=np.array([0] * len(sightings) + [1]),
                cam_indices=np.array(list(sightings) + [0]), uv=uv,
                dic_u=np.zeros(shape), dic_v=np.zeros(shape), dic_corrcoef=np.full(shape, 0.9),
                dic_valid=np.ones(shape, bool), reduced_height=rows, reduced_width=cols,
                subset_spacing=STEP - 1, min_corrcoef=0.5, max_reprojection_error_px=1.0,
                scale=12.5)


def closed_form(point, sigma_px):
    """Covariance of the two-view linear triangulation of `point` on the rig when each
    pixel coordinate has standard deviation sigma_px. To first order the equations
    x Z - X - t_x = 0 and y Z - Y = 0 of both views give
    dZ = -a (dx1 - dx2), dX = Z dx1 + x1 dZ, dY = Z (dy1 + dy2) / 2 + y dZ,
    a = Z^2 / (2 BASE), in normalized coordinates (pixel / F)."""
    X, Y, Zp = point
    a = Zp * Zp / (2.0 * BASE)
    x1, y = (X + BASE) / Zp, Y / Zp
    # Rows X, Y, Z; columns dx1, dy1, dx2, dy2.
    J = np.array([[Zp - x1 * a, 0.0, x1 * a, 0.0],
                  [-y * a, Zp / 2, y * a, Zp / 2],
                  [-a, 0.0, a, 0.0]])
    return (sigma_px / F) ** 2 * J @ J.T


ON_NODE = (0.0, 0.0, Z)        # pixels (370, 240) and (270, 240): on grid nodes
MID_CELL = (0.05, 0.05, Z)     # pixels (375, 245) and (275, 245): cell centres, weights 1/4


CASES = ["pixels only", "DIC only on a node", "DIC only mid-cell", "zero sigmas", "sigma squared",
         "independent sources add"]
TWICE = {"same grid twice": (0, 1, 0, 1), "own grids twice": (0, 1, 2, 3)}  # a track's only


@pytest.mark.parametrize("function,case", [(f, c) for f in FUNCTIONS for c in CASES] +
                         [("reconstruct_tracks", c) for c in TWICE])
def test_analytic_cases(function, case):
    point = MID_CELL if case == "DIC only mid-cell" else ON_NODE
    sightings = TWICE.get(case, (0, 1))
    args = rig(point, cameras=4 if 3 in sightings else 2, sightings=sightings)
    if function == "reconstruct_tracks":
        args["min_views"] = 2
    else:
        args.update(cam_a=0, cam_b=1)

    def covariance(uv_sigma=None, dic_sigma=None):
        result = getattr(nk, function)(**args, uv_sigma=uv_sigma, dic_sigma=dic_sigma)
        C = result["covariance_sfm"]
        np.testing.assert_array_equal(result["covariance_world"], C * (12.5 * 12.5))
        if function == "reconstruct_tracks":
            assert result["valid"].tolist() == [True, False]
            assert np.isnan(C[1]).all()
        else:
            assert len(C) == 1
        np.testing.assert_array_equal(C[0], C[0].T)
        return C[0]

    expected = closed_form(point, 0.04)
    zero = np.zeros((3, 3))
    if case == "pixels only":
        C = covariance(uv_sigma=0.04)
        for block in (C[:3, :3], C[3:, 3:], C[:3, 3:]):  # a zero field carries the pixel along
            np.testing.assert_allclose(block, expected, rtol=1e-9, atol=1e-18)
    elif case in ("DIC only on a node", "DIC only mid-cell"):
        # A node's own variance on a node, sum of w^2 sigma^2 = sigma^2 / 4 at a cell centre.
        C = covariance(dic_sigma=0.04 if case == "DIC only on a node" else 0.08)
        np.testing.assert_array_equal(C[:3, :3], zero)
        np.testing.assert_array_equal(C[:3, 3:], zero)
        np.testing.assert_allclose(C[3:, 3:], closed_form(point, 0.04), rtol=1e-9, atol=1e-18)
    elif case == "zero sigmas":
        np.testing.assert_array_equal(covariance(uv_sigma=0.0, dic_sigma=0.0), np.zeros((6, 6)))
        # -0.0 is a zero sigma too, also in arrays, whose first screen fails on its sign bit.
        negative_zeros = covariance(uv_sigma=np.full(len(args["uv"]), -0.0),
                                    dic_sigma=np.full(args["dic_u"].shape, -0.0))
        np.testing.assert_array_equal(negative_zeros, np.zeros((6, 6)))
    elif case == "sigma squared":
        np.testing.assert_array_equal(covariance(0.08, 0.02), 4.0 * covariance(0.04, 0.01))
    elif case == "independent sources add":
        np.testing.assert_allclose(covariance(0.04, 0.03),
                                   covariance(uv_sigma=0.04) + covariance(dic_sigma=0.03),
                                   rtol=1e-12, atol=1e-20)
    else:
        # Each camera sighted twice: independent pixel errors average out either way,
        # but two sightings through one grid read the same nodes and share their error.
        C = covariance(uv_sigma=0.04)
        np.testing.assert_allclose(C[:3, :3], expected / 2, rtol=1e-9, atol=1e-18)
        C = covariance(dic_sigma=0.04)
        dic_part = expected if case == "same grid twice" else expected / 2
        np.testing.assert_allclose(C[3:, 3:], dic_part, rtol=1e-9, atol=1e-18)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_without_the_arguments_nothing_changes(function, scene):
    call = getattr(nk, function)
    args = scene.tracks_args() if function == "reconstruct_tracks" else scene.pair_args()
    plain = call(**args)
    explicit = call(**args, uv_sigma=None, dic_sigma=None)
    assert list(explicit) == list(plain) == list(RESULTS[function])
    with_covariance = call(**args, uv_sigma=0.1, dic_sigma=np.full(scene.dic_u.shape, 0.05))
    assert list(with_covariance) == list(RESULTS[function]) + COVARIANCE_KEYS
    for key, value in plain.items():
        assert explicit[key].tobytes() == value.tobytes(), key
        assert with_covariance[key].tobytes() == value.tobytes(), key
    rows = len(plain["point_indices"])
    for key in COVARIANCE_KEYS:
        array = with_covariance[key]
        assert array.dtype == np.float64 and array.shape == (rows, 6, 6), key
        assert array.flags.c_contiguous and array.flags.owndata, key


def test_uv_sigma_reads_each_observation_row(scene):
    """A pixel's sigma belongs to its own observation row, whatever the table order."""
    args = scene.tracks_args()
    sigma = np.zeros(len(scene.uv))
    track = scene.point_indices[0]
    rows = np.flatnonzero(scene.point_indices == track)
    sigma[rows[0]] = 0.1
    C = nk.reconstruct_tracks(**args, uv_sigma=sigma)["covariance_sfm"]
    ids = nk.reconstruct_tracks(**args)["point_indices"]
    moved = np.flatnonzero(np.abs(C).reshape(len(C), -1).max(axis=1) > 0)
    assert ids[moved].tolist() == [track]
