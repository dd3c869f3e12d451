"""compute_surface_deformation: result layout, fill rows, input handling and agreement
with an independent NumPy computation of the membrane kinematics."""

from __future__ import annotations

import math

import numpy as np
import pytest

import native_kestrine as nk
from conftest import RESULTS, SURFACE_STD_KEYS, check_layout

KEYS = list(RESULTS["compute_surface_deformation"])
MEASURES = [key[:-len("_std")] for key in SURFACE_STD_KEYS]
FILL_BITS = np.uint64(0x7FF8000000000000)


def random_mesh(M: int, seed: int, mirror: bool = False):
    """Random faces over random points, moved by a rotation times a random near-identity
    map plus per-vertex noise: small and large strains, no degenerate face. With mirror,
    the deformed mesh is also reflected, so every deformed face is mirrored."""
    rng = np.random.default_rng(seed)
    N = M // 2 + 3
    points_ref = rng.uniform(-1.0, 1.0, (N, 3))
    A = np.eye(3) + 0.15 * rng.standard_normal((3, 3))
    Q, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    points_def = points_ref @ (Q @ A).T + 0.05 * rng.standard_normal((N, 3)) + [0.3, -0.2, 0.1]
    if mirror:
        points_def[:, 0] *= -1.0
    faces = np.stack([rng.choice(N, 3, replace=False) for _ in range(M)]).astype(np.int32)
    return faces, points_ref, points_def


def reference(faces, points_ref, points_def) -> dict:
    """The same quantities, built the textbook way: reciprocal basis, numpy.linalg.inv
    and numpy.linalg.eigh, in-plane values by dropping the direction of the normal."""
    X = points_ref[faces[:, :3]]
    x = points_def[faces[:, :3]]
    D1, D2 = X[:, 1] - X[:, 0], X[:, 2] - X[:, 0]
    d1, d2 = x[:, 1] - x[:, 0], x[:, 2] - x[:, 0]
    crossD, crossd = np.cross(D1, D2), np.cross(d1, d2)
    twice_area = np.linalg.norm(crossD, axis=1)
    D3 = crossD / twice_area[:, None]
    d3 = crossd / np.linalg.norm(crossd, axis=1)[:, None]
    Drec1 = np.cross(D2, D3) / twice_area[:, None]
    Drec2 = np.cross(D3, D1) / twice_area[:, None]
    outer = lambda a, b: a[:, :, None] * b[:, None, :]  # noqa: E731
    F = outer(d1, Drec1) + outer(d2, Drec2) + outer(d3, D3)
    Ft = np.swapaxes(F, 1, 2)
    C = Ft @ F
    I = np.eye(3)
    E = 0.5 * (C - I)
    e = 0.5 * (I - np.linalg.inv(F @ Ft))

    def in_plane(T, n):
        w, V = np.linalg.eigh(T)
        normal = np.argmax(np.abs(np.einsum("mik,mi->mk", V, n)), axis=1)
        keep = np.ones_like(w, dtype=bool)
        keep[np.arange(len(w)), normal] = False
        return np.sort(w[keep].reshape(-1, 2), axis=1)

    def equivalent(T):
        dev = T - np.trace(T, axis1=1, axis2=2)[:, None, None] / 3.0 * I
        return np.sqrt(2.0 / 3.0 * np.sum(dev * dev, axis=(1, 2)))

    Ep, ep, Cp = in_plane(E, D3), in_plane(e, d3), in_plane(C, D3)
    return {
        "Fmat": F, "Cmat": C, "J": np.linalg.det(F), "Emat": E, "emat": e,
        "Emgn": np.linalg.norm(E, axis=(1, 2)), "emgn": np.linalg.norm(e, axis=(1, 2)),
        "Epc1": Ep[:, 0], "Epc2": Ep[:, 1], "epc1": ep[:, 0], "epc2": ep[:, 1],
        "EShearMax": 0.5 * (Ep[:, 1] - Ep[:, 0]), "eShearMax": 0.5 * (ep[:, 1] - ep[:, 0]),
        "Eeq": equivalent(E), "eeq": equivalent(e), "Area": 0.5 * twice_area, "d3": d3,
        "Lambda1": np.sqrt(Cp[:, 0]), "Lambda2": np.sqrt(Cp[:, 1]),
    }


def call(faces, points_ref, points_def, valid_faces=None, **keywords):
    if valid_faces is None:
        valid_faces = np.ones(len(faces), dtype=bool)
    return nk.compute_surface_deformation(faces, points_ref, points_def, valid_faces, **keywords)


def random_covariances(N: int, sigma: float, seed: int, coupled: bool = True) -> np.ndarray:
    """(N, 6, 6) covariances of (reference, deformed) positions, each point its own size
    and shape. Coupled: the deformed error is the reference error plus a displacement
    error, as a reconstruction gives it; otherwise the two states are independent."""
    rng = np.random.default_rng(seed)
    A = sigma * rng.normal(size=(N, 3, 3)) * rng.uniform(0.5, 1.5, (N, 1, 1))
    B = sigma * rng.normal(size=(N, 3, 3)) * rng.uniform(0.5, 1.5, (N, 1, 1))
    J = np.zeros((N, 6, 6))
    J[:, :3, :3] = A
    J[:, 3:, 3:] = B
    if coupled:
        J[:, 3:, :3] = A
    return J @ np.swapaxes(J, 1, 2)


def assert_fill_row(result: dict, i: int) -> None:
    assert not result["valid_strain_faces"][i]
    for key in KEYS[:-1]:
        bits = np.ascontiguousarray(result[key][i]).view(np.uint64)
        assert np.all(bits == FILL_BITS), key


def assert_same_results(a: dict, b: dict) -> None:
    assert list(a) == list(b)
    for key in KEYS:
        assert a[key].tobytes() == b[key].tobytes(), key


@pytest.mark.parametrize("with_covariance", [False, True])
@pytest.mark.parametrize("M", [0, 1, 7])
def test_keys_dtypes_and_shapes(M, with_covariance):
    faces, pr, pd = random_mesh(max(M, 1), seed=1)
    if not with_covariance:
        check_layout(call(faces[:M], pr, pd), "compute_surface_deformation", M)
        return
    result = call(faces[:M], pr, pd, point_covariance=random_covariances(len(pr), 1e-3, seed=1))
    check_layout(result, "compute_surface_deformation with point_covariance", M)
    # The documented keys come first and hold the same bits as without the argument.
    plain = call(faces[:M], pr, pd)
    for key in KEYS:
        assert result[key].tobytes() == plain[key].tobytes(), key


@pytest.mark.parametrize("mirror", [False, True])
def test_agrees_with_numpy_on_random_faces(mirror):
    faces, pr, pd = random_mesh(2000, seed=2, mirror=mirror)
    result = call(faces, pr, pd)
    assert result["valid_strain_faces"].all()
    expected = reference(faces, pr, pd)
    for key, value in expected.items():
        np.testing.assert_allclose(result[key], value, rtol=1e-12, atol=1e-12, err_msg=key)
    # The normal term keeps det F positive even for mirrored faces.
    assert (result["J"] > 0).all()
    np.testing.assert_allclose(result["J"], result["Lambda1"] * result["Lambda2"], rtol=1e-12)


def test_stretch_by_two():
    faces = np.array([[0, 1, 2]], np.int32)
    pr = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    pd = np.array([[0.0, 0, 0], [2, 0, 0], [0, 1, 0]])
    r = call(faces, pr, pd)
    assert r["valid_strain_faces"][0]
    np.testing.assert_array_equal(r["Fmat"][0], np.diag([2.0, 1, 1]))
    np.testing.assert_array_equal(r["Cmat"][0], np.diag([4.0, 1, 1]))
    np.testing.assert_array_equal(r["Emat"][0], np.diag([1.5, 0, 0]))
    np.testing.assert_array_equal(r["emat"][0], np.diag([0.375, 0, 0]))
    np.testing.assert_array_equal(r["d3"][0], [0.0, 0, 1])
    exact = dict(J=2.0, Area=0.5, Lambda1=1.0, Lambda2=2.0, Epc1=0.0, Epc2=1.5, epc1=0.0,
                 epc2=0.375, EShearMax=0.75, eShearMax=0.1875, Emgn=1.5, emgn=0.375)
    for key, value in exact.items():
        assert r[key][0] == value, key
    assert r["Eeq"][0] == pytest.approx(1.0, abs=1e-15)
    assert r["eeq"][0] == pytest.approx(0.25, abs=1e-15)


def test_masked_and_rejected_faces_are_fill_rows():
    faces, pr, pd = random_mesh(6, seed=3)
    faces[1] = [-1, -1, -1]          # masked: never read
    faces[2] = [2**31 - 1, -5, 0]    # masked
    faces[3] = [0, 1, 1]             # repeated vertex: degenerate
    pd = np.vstack([pd, pd[0], pd[0] + [1.0, 1.0, 1.0]])
    n = len(pd)
    faces[4] = [0, n - 2, n - 1]     # collinear in the deformed state only
    pr = np.vstack([pr, pr[1], pr[2]])
    valid = np.array([True, False, False, True, True, True])
    r = call(faces, pr, pd, valid)
    assert r["valid_strain_faces"].tolist() == [True, False, False, False, False, True]
    for i in (1, 2, 3, 4):
        assert_fill_row(r, i)
    assert np.isfinite(r["Fmat"][[0, 5]]).all()


def test_all_masked_returns_only_fill():
    faces = np.full((5, 3), -1, np.int32)
    r = call(faces, np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(5, bool))
    for i in range(5):
        assert_fill_row(r, i)


@pytest.mark.parametrize("state", ["points_ref", "points_def"])
def test_nan_vertex_affects_exactly_the_faces_that_use_it(state):
    faces, pr, pd = random_mesh(200, seed=4)
    valid = np.ones(len(faces), bool)
    valid[::7] = False
    baseline = call(faces, pr, pd, valid)
    vertex = int(faces[3, 1])
    pr, pd = pr.copy(), pd.copy()
    (pr if state == "points_ref" else pd)[vertex, 2] = np.nan
    r = call(faces, pr, pd, valid)
    uses = (faces == vertex).any(axis=1)
    assert uses.sum() >= 2
    assert r["valid_strain_faces"].tolist() == (baseline["valid_strain_faces"] & ~uses).tolist()
    for i in np.flatnonzero(uses & valid):
        assert_fill_row(r, i)
    for key in KEYS:
        assert r[key][~uses].tobytes() == baseline[key][~uses].tobytes(), key


def test_extra_columns_and_rows_are_ignored():
    faces, pr, pd = random_mesh(50, seed=5)
    expected = call(faces, pr, pd)
    faces4 = np.column_stack([faces, np.full(len(faces), -7, np.int32)])
    pr4 = np.column_stack([pr, np.full(len(pr), np.nan)])
    pd_longer = np.vstack([pd, np.full((10, 3), np.inf)])
    assert_same_results(call(faces4, pr4, pd_longer), expected)


def strided_variants(faces, pr, pd, valid):
    """Equal arrays laid out as transposes, reversed or stepped slices."""
    def transposed(a):
        return np.ascontiguousarray(a.T).T

    def stepped(a):
        big = np.zeros((2 * a.shape[0],) + a.shape[1:], a.dtype)
        big[::2] = a
        return big[::2]

    def reversed_rows(a):
        return np.ascontiguousarray(a[::-1])[::-1]

    return {
        "transposed": (transposed(faces), transposed(pr), transposed(pd), valid),
        "stepped": (stepped(faces), stepped(pr), stepped(pd), stepped(valid)),
        "reversed": (reversed_rows(faces), reversed_rows(pr), reversed_rows(pd),
                     reversed_rows(valid)),
    }


@pytest.mark.parametrize("with_covariance", [False, True])
@pytest.mark.parametrize("layout", ["transposed", "stepped", "reversed"])
def test_strided_inputs_match_contiguous_copies(layout, with_covariance):
    faces, pr, pd = random_mesh(100, seed=6)
    valid = np.arange(len(faces)) % 5 != 0
    keywords, strided = {}, {}
    if with_covariance:
        covariance = random_covariances(len(pr), 1e-3, seed=6)
        keywords = {"point_covariance": covariance}
        strided = {"point_covariance": {
            "transposed": np.ascontiguousarray(covariance.T).T,
            "stepped": np.repeat(covariance, 2, axis=0)[::2],
            "reversed": np.ascontiguousarray(covariance[::-1])[::-1]}[layout]}
    expected = call(faces, pr, pd, valid, **keywords)
    args = strided_variants(faces, pr, pd, valid)[layout]
    assert not all(a.flags.c_contiguous for a in args)
    before = [a.copy() for a in (*args, *strided.values())]
    result = call(*args, **strided)
    assert list(result) == list(expected)
    for key in expected:
        assert result[key].tobytes() == expected[key].tobytes(), key
    for arg, saved in zip((*args, *strided.values()), before):
        assert arg.tobytes() == saved.tobytes()


def test_inputs_unchanged():
    faces, pr, pd = random_mesh(40, seed=7)
    pd[3, 0] = np.nan
    valid = np.ones(len(faces), bool)
    valid[5] = False
    saved = [a.copy() for a in (faces, pr, pd, valid)]
    result = call(faces, pr, pd, valid)
    for arg, copy in zip((faces, pr, pd, valid), saved):
        assert arg.tobytes() == copy.tobytes()
    for value in result.values():
        assert not any(np.shares_memory(value, a) for a in (faces, pr, pd, valid))


def bad_inputs():
    faces = np.array([[0, 1, 2], [1, 2, 3], [2, 3, 4]], np.int32)
    pts = np.random.default_rng(8).uniform(size=(5, 3))
    valid = np.ones(3, bool)
    yield "faces_columns", (faces[:, :2], pts, pts, valid), r"^faces has 2 columns"
    yield "valid_short", (faces, pts, pts, valid[:2]), \
        r"^valid_faces has 2 entries but faces has 3 rows$"
    yield "ref_columns", (faces, pts[:, :2], pts, valid), r"^points_ref has 2 columns"
    yield "def_columns", (faces, pts, pts[:, :2], valid), r"^points_def has 2 columns"
    negative = faces.copy()
    negative[2, 1] = -1
    yield "negative", (negative, pts, pts, valid), \
        r"^faces\[2, 1\] = -1 is outside points_ref \(5 rows\)$"
    yield "past_ref", (faces, pts[:4], pts, valid), \
        r"^faces\[2, 2\] = 4 is outside points_ref \(4 rows\)$"
    yield "past_def", (faces, pts, pts[:3], valid), \
        r"^faces\[1, 2\] = 3 is outside points_def \(3 rows\)$"
    # point_covariance: one 6 x 6 covariance per point, checked where a valid face reads it.
    good = np.tile(np.eye(6), (5, 1, 1))

    def covariance(row=None, entry=None, value=None, matrix=None):
        out = good.copy()
        if matrix is not None:
            out[row] = matrix
        elif row is not None:
            out[(row,) + entry] = value
        return (faces, pts, pts, valid, {"point_covariance": out})

    yield "cov_dims", (faces, pts, pts, valid, {"point_covariance": good[0]}), \
        r"^point_covariance has 2 dimensions; it needs 3"
    yield "cov_square", (faces, pts, pts, valid, {"point_covariance": good[:, :, :5]}), \
        r"^point_covariance has shape \(5, 6, 5\); it needs \(N, 6, 6\)"
    yield "cov_rows", (faces, pts, pts, valid, {"point_covariance": good[:4]}), \
        r"^point_covariance has shape \(4, 6, 6\).* points_ref \(5\) and of points_def \(5\)"
    yield "cov_rows_def", (faces, pts, np.vstack([pts, pts]), valid, {"point_covariance": good}), \
        r"^point_covariance has shape \(5, 6, 6\)"
    yield "cov_nan", covariance(3, (2, 4), np.nan), r"^point_covariance\[3\] holds a value that is not finite"
    yield "cov_inf", covariance(4, (5, 5), np.inf), r"^point_covariance\[4\] holds a value that is not finite"
    yield "cov_asymmetric", covariance(2, (0, 3), 0.5), r"^point_covariance\[2\] is not symmetric"
    flip = np.eye(6)
    flip[1, 1] = -1e-6
    yield "cov_negative_variance", covariance(1, matrix=flip), \
        r"^point_covariance\[1\] is not positive semi-definite"
    tight = np.eye(6)
    tight[0, 3] = tight[3, 0] = 1.001  # correlation above 1
    yield "cov_indefinite", covariance(0, matrix=tight), \
        r"^point_covariance\[0\] is not positive semi-definite"
    yield "cov_zero_diagonal", covariance(2, matrix=np.eye(6)[::-1] * 1e-9), \
        r"^point_covariance\[2\] is not positive semi-definite"


@pytest.mark.parametrize("args, pattern", [c[1:] for c in bad_inputs()],
                         ids=[c[0] for c in bad_inputs()])
def test_bad_input_raises_value_error_naming_the_argument(args, pattern):
    keywords = args[4] if len(args) > 4 else {}
    with pytest.raises(ValueError, match=pattern):
        nk.compute_surface_deformation(*args[:4], **keywords)


def test_limits_apply_only_to_valid_faces():
    faces = np.array([[0, 1, 2], [7, -3, 99]], np.int32)
    pts = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    r = call(faces, pts, pts, np.array([True, False]))
    assert r["valid_strain_faces"].tolist() == [True, False]
    # Two-column arrays are fine when no face is read.
    r = call(np.zeros((0, 2), np.int32), np.zeros((0, 2)), np.zeros((0, 2)), np.zeros(0, bool))
    assert r["J"].shape == (0,)
    r = call(faces, pts[:, :2], pts[:, :2], np.zeros(2, bool))
    assert not r["valid_strain_faces"].any()
    # Covariance rows no valid face reads may hold anything (a rejected track's NaN row);
    # a symmetric-within-rounding, singular covariance is a covariance.
    covariance = np.full((3, 6, 6), np.nan)
    J = np.random.default_rng(3).normal(size=(6, 4))
    covariance[0] = covariance[1] = J @ J.T
    covariance[1, 0, 5] += 1e-15
    covariance[2] = 0.0
    covariance[2, 4, 4] = 5e-324  # the tolerance underflows; still a covariance
    r = call(np.array([[0, 1, 2], [0, 1, 1]], np.int32), pts, pts, np.array([True, False]),
             point_covariance=covariance)
    assert np.isfinite(r["J_std"][0]) and np.isnan(r["J_std"][1])
    covariance[2] = np.nan
    with pytest.raises(ValueError, match=r"^point_covariance\[2\]"):
        call(np.array([[0, 1, 2]], np.int32), pts, pts, np.array([True]), point_covariance=covariance)
    r = call(np.array([[0, 1, 2]], np.int32), pts, pts, np.array([False]), point_covariance=covariance)
    assert np.isnan(r["J_std"][0])


# ---- first-order standard deviations (point_covariance) ----------------------

def cylinder_patch(nx: int = 7, ny: int = 6, seed: int = 21):
    """A jittered grid on a cylinder of radius 40 (axis y), stretched 2 % along the axis
    with Poisson contraction 0.3, then turned 1.5 degrees and moved."""
    rng = np.random.default_rng(seed)
    s, y = np.meshgrid(np.linspace(-20.0, 20.0, nx), np.linspace(-15.0, 15.0, ny))
    s = s.ravel() + rng.uniform(-1.0, 1.0, s.size)
    y = y.ravel() + rng.uniform(-1.0, 1.0, y.size)
    phi = s / 40.0
    points_ref = np.column_stack((40.0 * np.sin(phi), y, 40.0 * np.cos(phi)))
    stretch = np.diag([1.0 - 0.3 * 0.02, 1.02, 1.0 - 0.3 * 0.02])
    axis = np.array([0.3, 0.2, 1.0]) / np.linalg.norm([0.3, 0.2, 1.0])
    K = np.cross(np.eye(3), axis)
    angle = math.radians(1.5)
    Q = np.eye(3) + math.sin(angle) * K + (1.0 - math.cos(angle)) * K @ K
    points_def = points_ref @ stretch.T @ Q.T + [0.8, -0.5, 1.2]
    j, i = np.meshgrid(np.arange(ny - 1), np.arange(nx - 1), indexing="ij")
    v = (j * nx + i).ravel()
    faces = np.concatenate((np.column_stack((v, v + 1, v + nx + 1)),
                            np.column_stack((v, v + nx + 1, v + nx)))).astype(np.int32)
    return faces, points_ref, points_def


def monte_carlo(faces, points_ref, points_def, covariance, realizations: int, seed: int) -> dict:
    """Every measure of every face for `realizations` draws of the points from their
    covariance, as arrays (realizations, M): all draws in one call, one mesh each."""
    rng = np.random.default_rng(seed)
    N, M = len(points_ref), len(faces)
    # Eigen-factors rather than Cholesky: the coupled covariances are singular.
    w, V = np.linalg.eigh(covariance)
    root = V * np.sqrt(np.clip(w, 0.0, None))[:, None, :]
    noise = np.einsum("nij,rnj->rni", root, rng.standard_normal((realizations, N, 6)))
    tiled = (faces[None] + N * np.arange(realizations)[:, None, None]).reshape(-1, 3)
    result = call(tiled, (points_ref + noise[..., :3]).reshape(-1, 3),
                  (points_def + noise[..., 3:]).reshape(-1, 3))
    assert result["valid_strain_faces"].all()
    return {key: result[key].reshape(realizations, M) for key in MEASURES}


@pytest.mark.parametrize("coupled", [True, False], ids=["coupled states", "independent states"])
def test_standard_deviations_match_monte_carlo(coupled):
    faces, pr, pd = cylinder_patch()
    covariance = random_covariances(len(pr), 3e-3, seed=5, coupled=coupled)
    predicted = call(faces, pr, pd, point_covariance=covariance)
    draws = monte_carlo(faces, pr, pd, covariance, realizations=2000, seed=6)
    for key in MEASURES:
        ratio = predicted[f"{key}_std"] / draws[key].std(axis=0, ddof=1)
        # 2000 draws estimate a standard deviation within about 1.6 %.
        assert np.mean((ratio > 0.9) & (ratio < 1.1)) >= 0.95, (key, ratio.min(), ratio.max())


def stretch_by_two_face():
    faces = np.array([[0, 1, 2]], np.int32)
    pr = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    return faces, pr, pr * [2.0, 1.0, 1.0]


def only(vertex: int, coordinate: int, sigma: float, N: int = 3) -> np.ndarray:
    """Covariance with variance sigma^2 on one coordinate of one vertex (0-2 reference
    x, y, z, 3-5 deformed), zero elsewhere."""
    covariance = np.zeros((N, 6, 6))
    covariance[vertex, coordinate, coordinate] = sigma**2
    return covariance


def case_zero_covariance():
    faces, pr, pd = random_mesh(50, seed=9)
    valid = np.arange(50) % 4 != 0
    r = call(faces, pr, pd, valid, point_covariance=np.zeros((len(pr), 6, 6)))
    done = r["valid_strain_faces"]
    assert done.sum() > 30
    for key in SURFACE_STD_KEYS:
        assert (r[key][done] == 0.0).all(), key
        assert (r[key][~done].view(np.uint64) == FILL_BITS).all(), key


def case_scales_with_sigma():
    faces, pr, pd = random_mesh(50, seed=10)
    covariance = random_covariances(len(pr), 1e-3, seed=10)
    base = call(faces, pr, pd, point_covariance=covariance)
    for factor in (1e-3, 7.0):
        scaled = call(faces, pr, pd, point_covariance=covariance * factor**2)
        for key in SURFACE_STD_KEYS:
            np.testing.assert_allclose(scaled[key], factor * base[key], rtol=1e-12, err_msg=key)


def case_stretch_by_two_closed_form():
    # Deformed x of vertex 1 is 2 + d: F = diag(2 + d, 1, 1), Lambda2 = J = 2 + d,
    # Epc2 = ((2 + d)^2 - 1) / 2, epc2 = (1 - 1 / (2 + d)^2) / 2; the minor values stay.
    faces, pr, pd = stretch_by_two_face()
    sigma = 1e-3
    r = call(faces, pr, pd, point_covariance=only(1, 3, sigma))
    expected = dict(J=1.0, Lambda2=1.0, Epc2=2.0, EShearMax=1.0, Emgn=2.0, Eeq=4 / 3,
                    epc2=1 / 8, eShearMax=1 / 16, emgn=1 / 8, eeq=1 / 12,
                    Lambda1=0.0, Epc1=0.0, epc1=0.0, Area=0.0)
    for key, slope in expected.items():
        assert r[f"{key}_std"][0] == pytest.approx(slope * sigma, rel=1e-12, abs=1e-18), key


def case_area_from_the_reference_alone():
    # Reference x of vertex 1 is 1 + d: Area = (1 + d) / 2; the deformed state does not matter.
    faces, pr, pd = stretch_by_two_face()
    assert call(faces, pr, pd, point_covariance=only(1, 0, 0.01))["Area_std"][0] == \
        pytest.approx(0.005, rel=1e-12)
    deformed_only = random_covariances(3, 0.01, seed=2, coupled=False)
    deformed_only[:, :3, :] = 0.0
    deformed_only[:, :, :3] = 0.0
    assert call(faces, pr, pd, point_covariance=deformed_only)["Area_std"][0] == 0.0


def case_rigid_motion_and_vertex_order():
    # Turning the deformed state with its errors, or renumbering the vertices of every
    # face, changes no standard deviation.
    faces, pr, pd = random_mesh(40, seed=11)
    covariance = random_covariances(len(pr), 1e-3, seed=11)
    base = call(faces, pr, pd, point_covariance=covariance)
    Q, _ = np.linalg.qr(np.random.default_rng(11).normal(size=(3, 3)))
    T = np.eye(6)
    T[3:, 3:] = Q
    turned = call(faces, pr, pd @ Q.T + 5.0, point_covariance=T @ covariance @ T.T)
    rolled = call(np.roll(faces, 1, axis=1), pr, pd, point_covariance=covariance)
    for other in (turned, rolled):
        for key in SURFACE_STD_KEYS:
            np.testing.assert_allclose(other[key], base[key], rtol=1e-7, err_msg=key)


def case_coinciding_principal_values():
    # An undeformed and an equibiaxially stretched face: the principal directions are
    # undefined. Every principal value and shear gets the largest first-order value over
    # the directions: the limit of the values of faces stretched by a hair along any
    # direction, and never below the spread that Monte Carlo finds.
    faces = np.array([[0, 1, 2]], np.int32)
    pr = np.array([[0.0, 0, 0], [1, 0, 0], [0.3, 0.9, 0]])
    covariance = random_covariances(3, 1e-4, seed=12)
    angles = np.linspace(0.0, np.pi, 181)
    for scale in (1.0, 1.01):
        r = call(faces, pr, pr * scale, point_covariance=covariance)
        near = {key: [] for key in ("Epc1", "Epc2", "Lambda1", "EShearMax", "eShearMax")}
        for angle in angles:
            n = np.array([np.cos(angle), np.sin(angle), 0.0])
            stretched = (pr * scale) @ (np.eye(3) + 1e-7 * np.outer(n, n)).T
            nearby = call(faces, pr, stretched, point_covariance=covariance)
            for key in near:
                near[key].append(nearby[f"{key}_std"][0])
        for key, values in near.items():
            assert r[f"{key}_std"][0] == pytest.approx(max(values), rel=1e-3), (scale, key)
            assert r[f"{key}_std"][0] >= max(values) * (1 - 1e-6), (scale, key)
        draws = monte_carlo(faces, pr, pr * scale, covariance, realizations=4000, seed=13)
        for key in MEASURES:
            spread = draws[key].std(ddof=1)
            assert np.isfinite(r[f"{key}_std"][0]) and r[f"{key}_std"][0] >= 0.95 * spread, (scale, key)
        assert r["Epc1_std"][0] == r["Epc2_std"][0]


STD_CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


@pytest.mark.parametrize("case", list(STD_CASES))
def test_standard_deviations_analytic_cases(case):
    STD_CASES[case]()
