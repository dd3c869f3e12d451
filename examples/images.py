"""From speckle images to strain: the synthetic measurement, with a real 2-D DIC.

For every camera of the scene (examples/scene.py) an 8-bit reference and
deformed image of the speckled cylinder patch is rendered: each pixel's ray
meets the surface, and a speckle texture fixed in material coordinates gives
its grey value, averaged over a few rays per pixel. A subset-based DIC on each
camera's image pair then fills the DIC grid the module expects: OpenCV's
normalised template matching gives the integer match and each subset's
correlation coefficient, its Lucas-Kanade tracker a sub-pixel translation, and
an inverse-compositional Gauss-Newton step on NumPy (affine subset shape,
cubic B-spline interpolation) the final displacement.
The cross-camera matching is the scene's: its surface points and their
reference pixels. Each node's displacement uncertainty is estimated from its
subset's image gradients and the sensor noise; the module carries it through
the reconstruction to the strain, and the report compares every stage, the
predicted strain scatter included, with the known answer.

    python -m examples.images [--cameras N] [--noise GREY] [--output DIR]

Exit status: 0 on success, 1 when a package is missing or the figure cannot
be written, 2 for a bad option, 3 when a noise-free run misses the accuracy
claim (mean Epc1 and Epc2 within 2 % of the applied strain).
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import sys
import time
from pathlib import Path

import numpy as np

from examples import demo
from examples.scene import (CAMERA_DISTANCE_MM, FOCAL_PX, HALF_ANGLE, HEIGHT_MM, RADIUS_MM, Scene, SceneConfig,
                            build_scene, camera_centre, cast_rays, on_patch, project, undistort)

# Noise-free mean Epc1 and Epc2 must match the analytic ones to this fraction
# of the applied strain.
STRAIN_TOLERANCE = 0.02
FIGURE_NAME = "kestrine_images.png"
SPECKLE_PX = 4.0        # typical speckle diameter in the images
BACKGROUND_GREY = 40.0  # flat grey behind the specimen
# A node whose best match correlates less than this is not a match at all.
DIC_MIN_CORR = 0.5
SEARCH_PX = 3           # integer search radius around the predicted match
# Variance of rounding to whole grey levels: the images are 8-bit.
QUANTISATION_VARIANCE = 1.0 / 12.0
# Sum of the squared weights of _derivatives' fourth-order difference: the
# factor by which it passes on the variance of pixel noise.
DERIVATIVE_NOISE_GAIN = (1.0 + 64.0 + 64.0 + 1.0) / 144.0


class DicFailure(RuntimeError):
    pass


# --------------------------------------------------------------------------- rendering
@dataclasses.dataclass(frozen=True)
class Texture:
    """Grey values on a lattice in material coordinates (arc length, height), mm."""
    grey: np.ndarray    # (rows, cols) float32
    s0: float
    y0: float
    texel_mm: float

    def sample(self, s: np.ndarray, y: np.ndarray) -> np.ndarray:
        cv2 = demo.require("cv2", "opencv-python-headless", "Rendering")
        cols = ((s - self.s0) / self.texel_mm).astype(np.float32)
        rows = ((y - self.y0) / self.texel_mm).astype(np.float32)
        # remap takes 2-D maps of at most 32767 columns.
        shape = cols.shape
        width = 4096
        pad = (-cols.size) % width
        cols = np.concatenate((cols.ravel(), np.zeros(pad, np.float32))).reshape(-1, width)
        rows = np.concatenate((rows.ravel(), np.zeros(pad, np.float32))).reshape(-1, width)
        out = cv2.remap(self.grey, cols, rows, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        return out.ravel()[:out.size - pad].reshape(shape)


def mm_per_px(image_scale: float) -> float:
    return CAMERA_DISTANCE_MM / (FOCAL_PX * image_scale)


def make_texture(image_scale: float, seed: int) -> Texture:
    """Black-and-white speckles of about SPECKLE_PX pixels, with soft edges so the images are band-limited."""
    cv2 = demo.require("cv2", "opencv-python-headless", "Rendering")
    speckle_mm = SPECKLE_PX * mm_per_px(image_scale)
    texel = speckle_mm / 16.0
    half_s = RADIUS_MM * HALF_ANGLE + 4.0 * speckle_mm
    half_y = 0.5 * HEIGHT_MM + 4.0 * speckle_mm
    shape = (int(math.ceil(2.0 * half_y / texel)) + 1, int(math.ceil(2.0 * half_s / texel)) + 1)
    rng = np.random.default_rng(seed)
    field = cv2.GaussianBlur(rng.standard_normal(shape).astype(np.float32), (0, 0), 16.0 / 3.0)
    field /= field.std()
    speckle = 1.0 / (1.0 + np.exp(-4.0 * field))
    speckle = cv2.GaussianBlur(speckle.astype(np.float32), (0, 0), 2.0)
    return Texture(grey=(20.0 + 210.0 * speckle).astype(np.float32), s0=-half_s, y0=-half_y, texel_mm=texel)


def _deformed_hits(scene: Scene, centre_mm: np.ndarray, directions: np.ndarray):
    """Material points (N, 3) of the reference cylinder that the rays see after the deformation, and hit (N,).

    The deformed surface x = Q Fs X + c is a cylinder again: the rays are taken
    back through the rigid motion and meet a cylinder of the contracted radius.
    """
    Fs = scene.stretch_matrix()
    origin = (centre_mm - scene.c) @ scene.Q
    d = np.einsum("ij,jk->ik", directions, scene.Q)
    radius = RADIUS_MM * Fs[0, 0]
    a = d[:, 0] ** 2 + d[:, 2] ** 2
    b = 2.0 * (origin[0] * d[:, 0] + origin[2] * d[:, 2])
    c = origin[0] ** 2 + origin[2] ** 2 - radius**2
    disc = b * b - 4.0 * a * c
    hit = (disc >= 0.0) & (a > 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        tau = (-b - np.sqrt(np.where(hit, disc, 0.0))) / (2.0 * a)
    hit &= tau > 0.0
    X = (origin + np.where(hit, tau, 0.0)[:, None] * d) / np.diag(Fs)
    return X, hit & on_patch(X)


def _specimen_box(scene: Scene, cam: int) -> tuple[int, int, int, int]:
    """Pixel rows and columns [y0, y1) x [x0, x1) that contain the specimen in both states."""
    s, y = np.meshgrid(np.linspace(-RADIUS_MM * HALF_ANGLE, RADIUS_MM * HALF_ANGLE, 80),
                       np.linspace(-0.5 * HEIGHT_MM, 0.5 * HEIGHT_MM, 80))
    phi = s.ravel() / RADIUS_MM
    X = np.column_stack((RADIUS_MM * np.sin(phi), y.ravel(), RADIUS_MM * np.cos(phi)))
    moved = (X @ scene.stretch_matrix().T) @ scene.Q.T + scene.c
    t_mm = scene.t[cam] * scene.scale
    uv = np.vstack([project(P, scene.K[cam], scene.dist[cam], scene.R[cam], t_mm) for P in (X, moved)])
    x0, y0 = np.floor(uv.min(axis=0)).astype(int) - 3
    x1, y1 = np.ceil(uv.max(axis=0)).astype(int) + 4
    return (max(y0, 0), min(y1, scene.image_height), max(x0, 0), min(x1, scene.image_width))


def render_camera(scene: Scene, cam: int, texture: Texture, supersample: int, noise_grey: float,
                  rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Reference and deformed 8-bit images of one camera, and the reference image's specimen mask.

    A pixel is the mean of supersample x supersample rays spread over its area;
    the mask holds the pixels that every one of those rays finds on the specimen.
    """
    n = supersample
    K, dist, R = scene.K[cam], scene.dist[cam], scene.R[cam]
    centre = camera_centre(R, scene.t[cam] * scene.scale)
    height, width = scene.image_height, scene.image_width
    images = [np.full((height, width), BACKGROUND_GREY), np.full((height, width), BACKGROUND_GREY)]
    mask = np.zeros((height, width), dtype=bool)
    r0, r1, c0, c1 = _specimen_box(scene, cam)
    offsets = (np.arange(n) + 0.5) / n - 0.5
    xs = (np.arange(c0, c1)[:, None] + offsets).ravel()
    chunk = max(1, 400_000 // max(1, xs.size * n))      # pixel rows per pass, to bound memory
    for top in range(r0, r1, chunk):
        bottom = min(top + chunk, r1)
        ys = (np.arange(top, bottom)[:, None] + offsets).ravel()
        gx, gy = np.meshgrid(xs, ys)
        rays = undistort(np.column_stack((gx.ravel(), gy.ravel())), K, dist, iterations=6)
        directions = np.einsum("ij,jk->ik", np.column_stack((rays, np.ones(len(rays)))), R)
        X_ref, hit_ref = cast_rays(centre, directions)
        X_mat, hit_def = _deformed_hits(scene, centre, directions)
        block = (bottom - top, n, c1 - c0, n)
        for image, X, hit in ((images[0], X_ref, hit_ref), (images[1], X_mat, hit_def)):
            s = RADIUS_MM * np.arctan2(X[:, 0], X[:, 2])
            grey = np.where(hit, texture.sample(s, X[:, 1]), BACKGROUND_GREY)
            image[top:bottom, c0:c1] = grey.reshape(block).mean(axis=(1, 3))
        mask[top:bottom, c0:c1] = hit_ref.reshape(block).all(axis=(1, 3))
    out = []
    for image in images:
        if noise_grey > 0.0:
            image = image + rng.normal(0.0, noise_grey, image.shape)
        out.append(np.clip(np.rint(image), 0, 255).astype(np.uint8))
    return out[0], out[1], mask


# --------------------------------------------------------------------------- 2-D DIC
@dataclasses.dataclass
class DicResult:
    u: np.ndarray           # (rows, cols) pixels, NaN where invalid
    v: np.ndarray
    corrcoef: np.ndarray
    valid: np.ndarray
    usable: int             # nodes whose subset lies on the specimen
    seconds: float
    sigma: np.ndarray       # (rows, cols) predicted std. dev. of each component, pixels; 0 where invalid


def _predictor(ref: np.ndarray, deformed: np.ndarray, nodes: np.ndarray, half: int, search: int):
    """A smooth first guess of the displacement field: wide searches at sparse seeds, fitted by a cubic.

    Returns a function of pixel positions (N, 2) giving displacements (N, 2).
    """
    cv2 = demo.require("cv2", "opencv-python-headless", "The DIC")
    height, width = deformed.shape
    found, moves = [], []
    for x, y in nodes:
        top, left = y - half - search, x - half - search
        if top < 0 or left < 0 or y + half + search >= height or x + half + search >= width:
            continue
        template = ref[y - half:y + half + 1, x - half:x + half + 1]
        window = deformed[top:y + half + search + 1, left:x + half + search + 1]
        scores = cv2.matchTemplate(window, template, cv2.TM_CCOEFF_NORMED)
        _, best, _, (mx, my) = cv2.minMaxLoc(scores)
        if best >= 0.8:
            found.append((x, y))
            moves.append((mx - search, my - search))
    if len(found) < 20:
        raise DicFailure(f"only {len(found)} of {len(nodes)} seed subsets matched")
    found = np.asarray(found, dtype=float)
    moves = np.asarray(moves, dtype=float)
    scale = np.array([width, height], dtype=float)

    def basis(p):
        x, y = (p / scale).T
        return np.column_stack([x**i * y**j for i in range(4) for j in range(4 - i)])

    keep = np.ones(len(found), dtype=bool)
    for _ in range(3):
        coef, *_ = np.linalg.lstsq(basis(found[keep]), moves[keep], rcond=None)
        residual = np.linalg.norm(basis(found) @ coef - moves, axis=1)
        keep = residual <= 2.0
        if keep.sum() < 20:
            raise DicFailure("the seed matches do not form a smooth displacement field")
    return lambda p: basis(np.asarray(p, dtype=float)) @ coef


def _derivatives(image: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Fourth-order central differences along x and y (zero within two pixels of the border)."""
    f = image.astype(float)
    gx = np.zeros_like(f)
    gy = np.zeros_like(f)
    gx[:, 2:-2] = (f[:, :-4] - 8.0 * f[:, 1:-3] + 8.0 * f[:, 3:-1] - f[:, 4:]) / 12.0
    gy[2:-2, :] = (f[:-4, :] - 8.0 * f[1:-3, :] + 8.0 * f[3:-1, :] - f[4:, :]) / 12.0
    return gx, gy


def subset_sigma(ref: np.ndarray, nodes: np.ndarray, subset: int, noise_grey: float) -> np.ndarray:
    """Predicted standard deviation (N,) in pixels of a node's displacement from its subset's texture.

    For a subset matched between two images that both carry independent noise
    of std. dev. s, the error of the translation along x has std. dev.
    sqrt(2) s / sqrt(sum of (df/dx)^2 over the subset), and likewise along y
    with df/dy. The module takes one value per node for both components: the
    root mean square of the two, which keeps the variance of the displacement
    vector. s includes the 8-bit rounding; the noise's own share of the squared
    differences is taken off, so a noisy image does not look sharper than it is.
    """
    cv2 = demo.require("cv2", "opencv-python-headless", "The DIC")
    noise_variance = noise_grey**2 + QUANTISATION_VARIANCE
    gx, gy = _derivatives(ref)
    x, y = nodes[:, 0], nodes[:, 1]
    n = subset * subset
    energy = []
    for g in (gx, gy):
        box = cv2.boxFilter(g * g, cv2.CV_64F, (subset, subset), normalize=False,
                            borderType=cv2.BORDER_CONSTANT)
        energy.append(np.maximum(box[y, x] - n * noise_variance * DERIVATIVE_NOISE_GAIN, 0.0))
    with np.errstate(divide="ignore"):
        return np.sqrt(noise_variance * (1.0 / energy[0] + 1.0 / energy[1]))


def refine_icgn(ref: np.ndarray, deformed: np.ndarray, nodes: np.ndarray, start: np.ndarray,
                start_gradient: np.ndarray, half: int, iterations: int = 10,
                batch: int = 1024) -> tuple[np.ndarray, np.ndarray]:
    """Inverse-compositional Gauss-Newton with an affine subset shape: displacements (N, 2) and converged (N,).

    ``start`` (N, 2) is the first guess of the displacement, ``start_gradient``
    (N, 2, 2) that of its gradient [[du/dx, du/dy], [dv/dx, dv/dy]].

    Minimises the zero-normalised sum of squared differences between the
    reference subset and the deformed image, interpolated with cubic B-splines.
    The affine shape absorbs the subset's strain and rotation, which a
    translation-only match turns into error.
    """
    ndimage = demo.require("scipy.ndimage", "scipy", "The DIC refinement")
    coeffs = ndimage.spline_filter(deformed.astype(float), order=3, mode="mirror")
    gx, gy = _derivatives(ref)
    oy, ox = np.mgrid[-half:half + 1, -half:half + 1].reshape(2, -1)
    dx, dy = ox.astype(float), oy.astype(float)
    local = np.stack((dx, dy, np.ones_like(dx)))                     # (3, n)
    out = np.full((len(nodes), 2), np.nan)
    converged = np.zeros(len(nodes), dtype=bool)
    for first in range(0, len(nodes), batch):
        rows = np.arange(first, min(first + batch, len(nodes)))
        x = nodes[rows, 0][:, None] + ox
        y = nodes[rows, 1][:, None] + oy
        f = ref[y, x].astype(float)
        f -= f.mean(axis=1, keepdims=True)
        f_norm = np.sqrt((f * f).sum(axis=1))
        fx, fy = gx[y, x], gy[y, x]
        J = np.stack((fx, fx * dx, fx * dy, fy, fy * dx, fy * dy), axis=2)     # (B, n, 6)
        H = np.matmul(J.transpose(0, 2, 1), J)
        # A subset without texture has no shape to fit: it stays unconverged.
        textured = np.linalg.cond(H) < 1e12
        rows, f, f_norm, J, H = (a[textured] for a in (rows, f, f_norm, J, H))
        H_inv = np.linalg.inv(H)
        W = np.tile(np.eye(3), (len(rows), 1, 1))
        W[:, :2, :2] += start_gradient[rows]
        W[:, :2, 2] = start[rows]
        centre = nodes[rows].astype(float)
        for _ in range(iterations if rows.size else 0):
            warped = np.matmul(W, local)                                    # (B, 3, n)
            coords = np.stack((centre[:, 1:2] + warped[:, 1], centre[:, 0:1] + warped[:, 0]))
            g = ndimage.map_coordinates(coeffs, coords.reshape(2, -1), order=3, prefilter=False,
                                        mode="mirror").reshape(len(rows), -1)
            g -= g.mean(axis=1, keepdims=True)
            g_norm = np.sqrt((g * g).sum(axis=1))
            with np.errstate(invalid="ignore", divide="ignore"):
                residual = f - (f_norm / g_norm)[:, None] * g
            dp = -np.matmul(H_inv, np.matmul(residual[:, None, :], J)[:, 0, :, None])[:, :, 0]
            dW = np.zeros((len(rows), 3, 3))
            dW[:, 0] = np.column_stack((1.0 + dp[:, 1], dp[:, 2], dp[:, 0]))
            dW[:, 1] = np.column_stack((dp[:, 4], 1.0 + dp[:, 5], dp[:, 3]))
            dW[:, 2, 2] = 1.0
            W = np.matmul(W, np.linalg.inv(dW))
            # Done when no pixel of the subset moves by more than 1e-3 px.
            change = np.abs(dp[:, [0, 3]]).sum(axis=1) + half * np.abs(dp[:, [1, 2, 4, 5]]).sum(axis=1)
            done = np.isfinite(change) & (change < 1e-3)
            out[rows[done]] = W[done, :2, 2]
            converged[rows[done]] = True
            keep = ~done & np.isfinite(change)
            if not keep.any():
                break
            rows, f, f_norm, J, H_inv, W, centre = (a[keep] for a in (rows, f, f_norm, J, H_inv, W, centre))
    return out, converged & np.isfinite(out).all(axis=1)


def correlate(ref: np.ndarray, deformed: np.ndarray, mask: np.ndarray, step: int, rows: int, cols: int,
              subset: int, noise_grey: float = 0.0) -> DicResult:
    """Subset DIC at the grid nodes (i*step, j*step) of one camera.

    A node is usable when its whole subset lies on the specimen in the reference
    image. Its integer match is the best normalised correlation within
    SEARCH_PX pixels of a smooth prediction; Lucas-Kanade on the same subset
    takes it to a few hundredths of a pixel, the affine Gauss-Newton
    refinement to a few thousandths. ``noise_grey``, the images' noise, sets
    each valid node's predicted uncertainty (subset_sigma).
    """
    cv2 = demo.require("cv2", "opencv-python-headless", "The DIC")
    start = time.perf_counter()
    half = subset // 2
    height, width = ref.shape
    jj, ii = np.mgrid[0:rows, 0:cols]
    x, y = ii.ravel() * step, jj.ravel() * step
    inside = (x >= half) & (x < width - half) & (y >= half) & (y < height - half)
    covered = cv2.erode(mask.astype(np.uint8), np.ones((subset, subset), np.uint8),
                        borderType=cv2.BORDER_CONSTANT, borderValue=0).astype(bool)
    usable = inside & covered[np.minimum(y, height - 1), np.minimum(x, width - 1)]
    idx = np.flatnonzero(usable)
    nodes = np.column_stack((x[idx], y[idx]))

    # Seeds about two subsets apart, searched far enough for the rigid motion and the strain.
    seed_half = min(2 * half, 40)
    seed_search = max(16, round(0.05 * max(width, height)))
    seeds = nodes[(nodes[:, 0] // step) % max(1, (2 * subset) // step) == 0]
    seeds = seeds[(seeds[:, 1] // step) % max(1, (2 * subset) // step) == 0]
    predict = _predictor(ref, deformed, seeds, seed_half, seed_search)

    guess = np.rint(predict(nodes)).astype(int)
    moves = np.zeros((len(nodes), 2))
    corr = np.zeros(len(nodes))
    ok = np.zeros(len(nodes), dtype=bool)
    r = SEARCH_PX
    for k, ((nx, ny), (gx, gy)) in enumerate(zip(nodes, guess)):
        template = ref[ny - half:ny + half + 1, nx - half:nx + half + 1]
        for _ in range(3):    # a peak on the border of the search is recentred
            cx, cy = nx + gx, ny + gy
            if cx - half - r < 0 or cy - half - r < 0 or cx + half + r >= width or cy + half + r >= height:
                break
            window = deformed[cy - half - r:cy + half + r + 1, cx - half - r:cx + half + r + 1]
            _, best, _, (mx, my) = cv2.minMaxLoc(cv2.matchTemplate(window, template, cv2.TM_CCOEFF_NORMED))
            gx, gy = gx + mx - r, gy + my - r
            if 0 < mx < 2 * r and 0 < my < 2 * r:
                moves[k] = gx, gy
                corr[k] = best
                ok[k] = best >= DIC_MIN_CORR
                break

    # Sub-pixel: Lucas-Kanade on the subset, starting from the integer match.
    prev = nodes.astype(np.float32).reshape(-1, 1, 2)
    nxt = (nodes + moves).astype(np.float32).reshape(-1, 1, 2)
    refined, status, _ = cv2.calcOpticalFlowPyrLK(
        ref, deformed, prev, nxt.copy(), winSize=(subset, subset), maxLevel=0,
        criteria=(cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 50, 1e-4),
        flags=cv2.OPTFLOW_USE_INITIAL_FLOW)
    sub = refined.reshape(-1, 2).astype(float) - nodes
    ok &= (status.ravel() == 1) & np.isfinite(sub).all(axis=1)
    # The prediction's slope starts the subset's shape close to its strain and rotation.
    gradient = np.stack([(predict(nodes[ok] + e) - predict(nodes[ok] - e)) / 2.0 for e in np.eye(2)], axis=2)
    sub[ok], converged = refine_icgn(ref, deformed, nodes[ok], sub[ok], gradient, half)
    ok[ok] = converged
    # Refinement that walks away from the integer match has lost the subset.
    ok &= np.all(np.abs(sub - moves) <= 1.0, axis=1)

    node_sigma = np.full(len(nodes), np.inf)
    node_sigma[ok] = subset_sigma(ref, nodes[ok], subset, noise_grey)
    # No gradient along an axis, no match along it, whatever the refinement says.
    ok &= np.isfinite(node_sigma)

    u = np.full(rows * cols, np.nan)
    v = np.full(rows * cols, np.nan)
    c = np.zeros(rows * cols)
    valid = np.zeros(rows * cols, dtype=bool)
    # Zero, not NaN, at nodes never sampled: the module takes only real sigmas.
    sigma = np.zeros(rows * cols)
    u[idx[ok]], v[idx[ok]] = sub[ok, 0], sub[ok, 1]
    c[idx] = corr
    valid[idx] = ok
    sigma[idx[ok]] = node_sigma[ok]
    shape = (rows, cols)
    return DicResult(u.reshape(shape), v.reshape(shape), c.reshape(shape), valid.reshape(shape),
                     int(usable.sum()), time.perf_counter() - start, sigma.reshape(shape))


# --------------------------------------------------------------------------- the measurement
@dataclasses.dataclass
class ImageRun:
    truth: Scene                    # the scene with its analytic DIC fields
    summary: demo.Summary           # the reconstruction from the image DIC
    dic: list[DicResult]
    reference_images: list[np.ndarray]
    noise_grey: float
    supersample: int
    subset: int
    render_seconds: float


@dataclasses.dataclass(frozen=True)
class ImageConfig:
    n_cameras: int = 4
    n_points: int = 2000
    stretch: float = 0.02
    noise_grey: float = 0.0
    image_scale: float = 1.0
    subset: int = 31
    subset_spacing: int = 5
    supersample: int = 3
    seed: int = 7


def run(config: ImageConfig, max_reprojection_error_px: float = 1.0) -> ImageRun:
    demo.require_kestrine()
    # The scene's own DIC fields are the exact image motion at the nodes: the
    # truth against which the image DIC is measured.
    truth = build_scene(SceneConfig(
        n_points=config.n_points, n_cameras=config.n_cameras, stretch=config.stretch, seed=config.seed,
        subset_spacing=config.subset_spacing, image_scale=config.image_scale,
        invalid_fraction=0.0, low_corr_fraction=0.0))
    texture = make_texture(config.image_scale, config.seed)
    rng = np.random.default_rng(config.seed + 1)
    step = config.subset_spacing + 1
    render_seconds = 0.0
    fields, references = [], []
    for cam in range(truth.n_cameras):
        start = time.perf_counter()
        ref, deformed, mask = render_camera(truth, cam, texture, config.supersample, config.noise_grey, rng)
        render_seconds += time.perf_counter() - start
        try:
            fields.append(correlate(ref, deformed, mask, step, truth.reduced_height, truth.reduced_width,
                                    config.subset, config.noise_grey))
        except DicFailure as exc:
            raise DicFailure(f"camera {cam}: {exc}") from None
        references.append(ref)
    measured = dataclasses.replace(
        truth,
        dic_u=np.stack([f.u for f in fields]), dic_v=np.stack([f.v for f in fields]),
        dic_corrcoef=np.stack([f.corrcoef for f in fields]), dic_valid=np.stack([f.valid for f in fields]))
    # The reference pixels are the scene's exact projections: only the DIC is uncertain.
    summary = demo.measure(measured, max_reprojection_error_px, dic_sigma=np.stack([f.sigma for f in fields]),
                           uncertainty="each DIC node's subset-matching uncertainty")
    return ImageRun(truth, summary, fields, references, config.noise_grey, config.supersample, config.subset,
                    render_seconds)


def dic_errors(run_: ImageRun, cam: int) -> dict[str, float]:
    """Image DIC against the exact image motion, on nodes valid in both, pixels.

    ``predicted`` is the RMS error length that the nodes' sigmas predict (two
    components each), beside the observed ``rms``.
    """
    f, t = run_.dic[cam], run_.truth
    both = f.valid & t.dic_valid[cam]
    du = f.u[both] - t.dic_u[cam][both]
    dv = f.v[both] - t.dic_v[cam][both]
    err = np.hypot(du, dv)
    if err.size == 0:
        return {"rms": np.nan, "max": np.nan, "bias_u": np.nan, "bias_v": np.nan, "corr": np.nan,
                "predicted": np.nan}
    return {"rms": float(np.sqrt(np.mean(err**2))), "max": float(err.max()), "bias_u": float(du.mean()),
            "bias_v": float(dv.mean()), "corr": float(f.corrcoef[f.valid].mean()),
            "predicted": float(np.sqrt(2.0 * np.mean(f.sigma[both] ** 2)))}


def strain_check(run_: ImageRun) -> tuple[bool, float]:
    """(within STRAIN_TOLERANCE, worst deviation of mean Epc1/Epc2 as a fraction of the applied strain)."""
    stats = demo.strain_statistics(run_.summary)
    worst = max(abs(stats["Epc1"]["deviation"]), abs(stats["Epc2"]["deviation"]))
    return bool(worst <= STRAIN_TOLERANCE), float(worst)


def print_report(run_: ImageRun, out=None) -> None:
    out = out if out is not None else sys.stdout
    t = run_.truth
    cfg = t.config
    print(f"images: {t.n_cameras} cameras of {t.image_width} x {t.image_height} px, {run_.supersample}x"
          f"{run_.supersample} rays per pixel, speckles of about {SPECKLE_PX:g} px, noise {run_.noise_grey:g} "
          f"grey levels, rendered in {run_.render_seconds:.1f} s", file=out)
    print(f"scene: {t.ids.size} surface points, {t.point_indices.size} observations, axial stretch "
          f"{cfg.stretch:g}, Poisson {cfg.poisson:g}; DIC subsets {run_.subset} px on a grid "
          f"{t.reduced_height} x {t.reduced_width} (step {t.subset_spacing + 1} px)", file=out)
    print(file=out)
    print(f"{'DIC':<10}{'usable':>8}{'valid':>8}{'mean corr':>11}{'RMS err px':>12}{'predicted':>11}"
          f"{'max err px':>12}{'bias u, v px':>18}{'time s':>8}", file=out)
    for cam, f in enumerate(run_.dic):
        e = dic_errors(run_, cam)
        print(f"{f'camera {cam}':<10}{f.usable:>8}{f.valid.sum() / max(f.usable, 1):>8.1%}{e['corr']:>11.4f}"
              f"{e['rms']:>12.4f}{e['predicted']:>11.4f}{e['max']:>12.4f}{e['bias_u']:>+9.4f},"
              f"{e['bias_v']:>+8.4f}{f.seconds:>8.2f}", file=out)
    print("(usable: nodes whose subset lies on the specimen; errors against the exact image motion; predicted: "
          "the RMS error the subsets' gradients and the noise predict)", file=out)
    print(file=out)
    demo.print_report(run_.summary, out, header=False, check=False)
    passed, worst = strain_check(run_)
    if run_.noise_grey == 0.0:
        print(f"noise-free check: mean Epc1 and Epc2 within {worst:.3%} of the applied strain "
              f"(limit {STRAIN_TOLERANCE:.0%}): {'PASS' if passed else 'FAIL'}", file=out)
    else:
        print(f"with {run_.noise_grey:g} grey levels of noise: mean Epc1 and Epc2 within {worst:.3%} of the "
              f"applied strain", file=out)
    print(file=out)
    demo.print_noise_floor(run_.summary, out)
    if run_.noise_grey == 0.0:
        print("(without noise only the 8-bit rounding is predicted; the observed scatter is then the DIC's "
              "systematic error)", file=out)


def write_figure(run_: ImageRun, folder: Path, cam: int = 0) -> Path:
    demo.require("matplotlib", "matplotlib", "The figure")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.tri import Triangulation

    t = run_.truth
    f = run_.dic[cam]
    step = t.subset_spacing + 1
    fig, (ax_img, ax_dic, ax_map, ax_std) = plt.subplots(1, 4, figsize=(24, 5.6))
    ax_img.imshow(run_.reference_images[cam], cmap="gray", vmin=0, vmax=255)
    rows, cols = np.nonzero(f.valid)
    thin = (rows % 4 == 0) & (cols % 4 == 0)
    ax_img.plot(cols[thin] * step, rows[thin] * step, "o", ms=1.2, color="tab:orange")
    ax_img.set_title(f"camera {cam}: reference image, every 4th valid DIC node")
    ax_img.set_axis_off()

    extent = (-0.5 * step, (t.reduced_width - 0.5) * step, (t.reduced_height - 0.5) * step, -0.5 * step)
    art = ax_dic.imshow(np.hypot(f.u, f.v), extent=extent, cmap="magma")
    fig.colorbar(art, ax=ax_dic, label="|displacement| [px]", shrink=0.8)
    q = (rows % 10 == 0) & (cols % 10 == 0)
    ax_dic.quiver(cols[q] * step, rows[q] * step, f.u[rows[q], cols[q]], -f.v[rows[q], cols[q]], color="white")
    ax_dic.set_xlim(0, t.image_width)
    ax_dic.set_ylim(t.image_height, 0)
    ax_dic.set_title(f"camera {cam}: DIC displacement [px]")
    ax_dic.set_aspect("equal")

    s = run_.summary
    d = s.deformation
    ok = d["valid_strain_faces"]
    tri = Triangulation(s.params[:, 0], s.params[:, 1], s.faces[ok])
    low, high = np.percentile(d["Epc2"][ok], [1, 99])    # a few edge faces would set the scale
    art = ax_map.tripcolor(tri, facecolors=d["Epc2"][ok], cmap="viridis", edgecolors="none", vmin=low, vmax=high)
    fig.colorbar(art, ax=ax_map, label="Epc2 (Green-Lagrange)", shrink=0.8)
    ax_map.set_title(f"Major principal strain Epc2 (analytic {t.analytic_strains()['Epc2']:.5f})")
    ax_map.set_xlabel("arc length on the cylinder [mm]")
    ax_map.set_ylabel("height along the axis [mm]")
    ax_map.set_aspect("equal")

    # Observed deviations from the exact face values against what the faces'
    # own standard deviations predict: a mixture of one normal law per face.
    deviation = d["Epc2"][ok] - s.exact["Epc2"][ok]
    std = d["Epc2_std"][ok]
    # The axis spans the prediction, not the few edge faces far outside it.
    reach = max(float(np.percentile(np.abs(deviation), 90)), 6.0 * float(np.sqrt(np.mean(std**2))))
    outside = int(np.sum(np.abs(deviation) > reach))
    bins = np.linspace(-reach, reach, 61)
    ax_std.hist(deviation[np.abs(deviation) <= reach], bins=bins, weights=np.full(deviation.size - outside,
                1.0 / (deviation.size * (bins[1] - bins[0]))), alpha=0.6,
                label=f"observed, RMS {np.sqrt(np.mean(deviation**2)):.2e} ({outside} faces off the axis)")
    x = np.linspace(-reach, reach, 401)
    density = np.mean(np.exp(-0.5 * (x[:, None] / std) ** 2) / (np.sqrt(2.0 * np.pi) * std), axis=1)
    ax_std.plot(x, density, color="black", label=f"predicted, RMS std {np.sqrt(np.mean(std**2)):.2e}")
    ax_std.set_xlabel("Epc2 - exact face value")
    ax_std.set_ylabel("density over faces")
    ax_std.set_title(f"Epc2 scatter, noise {run_.noise_grey:g} grey levels")
    ax_std.legend(loc="upper right", fontsize="small")
    fig.tight_layout()
    return demo.save_figure(fig, folder, FIGURE_NAME, dpi=100)


# --------------------------------------------------------------------------- command line
def _odd(text: str) -> int:
    value = demo._bounded(int, 11, 101)(text)
    if value % 2 == 0:
        raise argparse.ArgumentTypeError(f"{text} is not odd")
    return value


def parser() -> argparse.ArgumentParser:
    bounded = demo._bounded
    p = argparse.ArgumentParser(
        prog="python -m examples.images",
        description="Render speckle images of a synthetic multi-camera measurement, run a 2-D DIC per camera, "
                    "reconstruct with native_kestrine and compare with the known answer.")
    p.add_argument("--cameras", type=bounded(int, 2, 6), default=4, help="number of cameras (default 4)")
    p.add_argument("--points", type=bounded(int, 50, 20_000), default=2000,
                   help="number of surface points (default 2000)")
    p.add_argument("--noise", type=bounded(float, 0.0, 20.0), default=0.0, metavar="GREY",
                   help="sensor noise, std. dev. in grey levels (default 0)")
    p.add_argument("--stretch", type=bounded(float, 0.0, 0.1, low_open=True), default=0.02,
                   help="axial strain applied to the specimen (default 0.02)")
    p.add_argument("--subset", type=_odd, default=31, metavar="PX", help="DIC subset size, odd (default 31)")
    p.add_argument("--spacing", type=bounded(int, 0, 30), default=5, metavar="PX",
                   help="pixels between DIC nodes (default 5: a node every 6 pixels)")
    p.add_argument("--image-scale", type=bounded(float, 0.25, 2.0), default=1.0,
                   help="image size relative to the scene's 1280 x 1024 cameras (default 1)")
    p.add_argument("--supersample", type=bounded(int, 1, 6), default=3,
                   help="rays per pixel along each axis (default 3)")
    p.add_argument("--max-reprojection-error", type=bounded(float, 0.0, 100.0, low_open=True), default=1.0,
                   metavar="PX", help="reprojection threshold in pixels (default 1)")
    p.add_argument("--seed", type=bounded(int, 0, 2**32 - 2), default=7, help="random seed (default 7)")
    demo.add_figure_options(p)
    return p


def main(argv=None) -> int:
    args = demo.parse_with_figure(parser(), argv)
    config = ImageConfig(n_cameras=args.cameras, n_points=args.points, stretch=args.stretch,
                         noise_grey=args.noise, image_scale=args.image_scale, subset=args.subset,
                         subset_spacing=args.spacing, supersample=args.supersample, seed=args.seed)
    start = time.perf_counter()
    try:
        demo.require("cv2", "opencv-python-headless", "Rendering and DIC")
        demo.require("scipy", "scipy", "Meshing the surface points")
        if not args.no_figure:
            demo.require("matplotlib", "matplotlib", "The figure")
        result = run(config, args.max_reprojection_error)
    except (demo.MissingDependency, DicFailure) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print_report(result)
    if not args.no_figure and not demo.report_figure(write_figure, result, args.output):
        return 1
    print(f"total {time.perf_counter() - start:.1f} s")
    passed, _ = strain_check(result)
    return 0 if passed or config.noise_grey > 0.0 else 3


if __name__ == "__main__":
    sys.exit(main())
