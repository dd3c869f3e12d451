"""Measurement uncertainty against Monte Carlo, and its cost.

Monte Carlo: the cylinder scene of `examples/scene.py`; each realization adds
independent normal noise to every reference pixel coordinate (its own
`uv_sigma`) and to both displacement components of every DIC node the
observations can reach (its own `dic_sigma`), and runs the reconstruction
again. The standard deviations the module predicts from one call
(`covariance_world`) are compared with the empirical ones over the
realizations: reference, deformed and displacement components of every
point that is valid in the unperturbed call and reconstructed in every
realization. A ratio within [0.9, 1.1] is what 1000 realizations can resolve
(the empirical standard deviation itself scatters by about 2 %).

Chain: the tracks' `covariance_world` passed on as `point_covariance` to
`compute_surface_deformation` on a Delaunay mesh of the valid tracks, its
predicted standard deviations of J, Epc1, Epc2, epc1, epc2, EShearMax, Eeq,
Lambda1 and Lambda2 against the spread of those measures over the same
realizations, for every face computed in every realization. The surface
model takes points as independent; the scene's points lie about 28 pixels
apart, far more than the two grid steps within which two points would share
DIC nodes, so the neglected correlation does not enter here.

Cost: each function at 1e5 elements (observations for the tracks, points for
the pair, as in `benchmarks/run.py`) with and without the uncertainty
arguments, the two calls taking turns, best of each; and the hashes of the
documented results with and without them, which must agree.

    python benchmarks/uncertainty.py [--realizations 1000] [--points 600]
                                     [--uv-sigma 0.05] [--dic-sigma 0.02]
                                     [--size 1e5] [--seconds 3] [--skip-timing]
                                     [--skip-monte-carlo] [--skip-chain]

Nothing here asserts anything about time; the Monte Carlo verdict is printed.
"""

from __future__ import annotations

import argparse
import hashlib
import math
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

import native_kestrine as nk  # noqa: E402
from benchmarks.run import pair_data, tracks_data  # noqa: E402
from examples.demo import mesh_surface  # noqa: E402
from examples.scene import SceneConfig, build_scene  # noqa: E402

FUNCTIONS = {"tracks": "reconstruct_tracks", "pair": "reconstruct_pair_surface_points"}
PARTS = ("reference", "deformed", "displacement")
MEASURES = ["J", "Epc1", "Epc2", "epc1", "epc2", "EShearMax", "Eeq", "Lambda1", "Lambda2"]


# --------------------------------------------------------------------------- Monte Carlo
def reachable_nodes(scene, margin: int = 1) -> np.ndarray:
    """Flat indices into the DIC stacks of every node that sampling at any
    observation's pixel, moved by a few pixel standard deviations, can read."""
    step = scene.subset_spacing + 1
    gx = np.floor(scene.uv[:, 0] / step).astype(np.int64)
    gy = np.floor(scene.uv[:, 1] / step).astype(np.int64)
    offsets = np.arange(-margin, margin + 2)
    cols = (gx[:, None, None] + offsets[None, None, :]).repeat(len(offsets), axis=1)
    rows = (gy[:, None, None] + offsets[None, :, None]).repeat(len(offsets), axis=2)
    cams = np.broadcast_to(scene.cam_indices[:, None, None], rows.shape)
    _, height, width = scene.dic_u.shape
    inside = (rows >= 0) & (rows < height) & (cols >= 0) & (cols < width)
    flat = (cams[inside].astype(np.int64) * height + rows[inside]) * width + cols[inside]
    return np.unique(flat)


def arguments(scene, task: str) -> dict:
    args = dict(**scene.camera_kwargs(), **scene.observation_kwargs(), **scene.dic_kwargs(),
                min_corrcoef=0.6, max_reprojection_error_px=2.0, scale=scene.scale)
    if task == "tracks":
        args["min_views"] = 2
    else:
        args.update(cam_a=1, cam_b=2)
    return args


def component_stds(C: np.ndarray) -> np.ndarray:
    """(rows, 9): standard deviations of reference xyz, deformed xyz and displacement
    xyz, the displacement's from the joint covariance: var(d) = var(def) + var(ref)
    - 2 cov(ref, def)."""
    var = np.diagonal(C, axis1=1, axis2=2)
    disp = var[:, 3:] + var[:, :3] - 2.0 * np.diagonal(C[:, :3, 3:], axis1=1, axis2=2)
    return np.sqrt(np.concatenate([var, disp], axis=1))


def noisy_results(task: str, scene, uv_sigma: np.ndarray, dic_sigma: np.ndarray, realizations: int,
                  rng: np.random.Generator):
    """The reconstruction of each realization: every reference pixel coordinate and
    every reachable node's displacement components drawn with their own sigma."""
    call = getattr(nk, FUNCTIONS[task])
    args = arguments(scene, task)
    nodes = reachable_nodes(scene)
    node_sigma = dic_sigma.reshape(-1)[nodes]
    for _ in range(realizations):
        dic_u = scene.dic_u.copy()
        dic_v = scene.dic_v.copy()
        dic_u.reshape(-1)[nodes] += node_sigma * rng.standard_normal(len(nodes))
        dic_v.reshape(-1)[nodes] += node_sigma * rng.standard_normal(len(nodes))
        uv = scene.uv + uv_sigma[:, None] * rng.standard_normal(scene.uv.shape)
        yield call(**dict(args, uv=uv, dic_u=dic_u, dic_v=dic_v))


def rows_of(result: dict, ids: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Rows of `ids` in a result, and whether each is there."""
    found = result["point_indices"]
    rows = np.minimum(np.searchsorted(found, ids), max(len(found) - 1, 0))
    return rows, found[rows] == ids if len(found) else np.zeros(len(ids), bool)


def monte_carlo(task: str, scene, uv_sigma: np.ndarray, dic_sigma: np.ndarray, realizations: int,
                rng: np.random.Generator) -> dict:
    call = getattr(nk, FUNCTIONS[task])
    args = arguments(scene, task)
    predicted = call(**args, uv_sigma=uv_sigma, dic_sigma=dic_sigma)
    ids = predicted["point_indices"]
    valid = predicted["valid"] if task == "tracks" else predicted["valid_points"]
    # Deviations from the unperturbed values keep the sums of squares exact enough.
    base = np.concatenate([predicted["points_ref_world"], predicted["points_def_world"],
                           predicted["displacement_world"]], axis=1)
    sums = np.zeros((len(ids), 9))
    squares = np.zeros((len(ids), 9))
    seen = np.ones(len(ids), bool)
    start = time.perf_counter()
    for result in noisy_results(task, scene, uv_sigma, dic_sigma, realizations, rng):
        rows, here = rows_of(result, ids)
        seen &= here
        values = np.concatenate([result["points_ref_world"][rows], result["points_def_world"][rows],
                                 result["displacement_world"][rows]], axis=1)
        values = np.where(here[:, None], values - base, 0.0)
        sums += values
        squares += values * values
    elapsed = time.perf_counter() - start
    keep = valid & seen
    mean = sums[keep] / realizations
    empirical = np.sqrt(np.maximum(squares[keep] / realizations - mean * mean, 0.0) *
                        realizations / (realizations - 1))
    ratio = component_stds(predicted["covariance_world"][keep]) / empirical
    return {"task": task, "points": int(keep.sum()), "ratio": ratio, "seconds": elapsed,
            "predicted": component_stds(predicted["covariance_world"][keep])}


def chain(scene, uv_sigma: np.ndarray, dic_sigma: np.ndarray, realizations: int,
          rng: np.random.Generator) -> dict:
    """Tracks -> point_covariance -> strain measures, against the realizations."""
    args = arguments(scene, "tracks")
    tracks = nk.reconstruct_tracks(**args, uv_sigma=uv_sigma, dic_sigma=dic_sigma)
    valid = tracks["valid"]
    ids = tracks["point_indices"][valid]
    faces, keep = mesh_surface(scene.truth(ids)[2])
    predicted = nk.compute_surface_deformation(
        faces, tracks["points_ref_world"][valid], tracks["points_def_world"][valid], keep,
        point_covariance=tracks["covariance_world"][valid])
    base = np.column_stack([predicted[key] for key in MEASURES])
    sums = np.zeros_like(base)
    squares = np.zeros_like(base)
    computed = predicted["valid_strain_faces"].copy()
    start = time.perf_counter()
    for result in noisy_results("tracks", scene, uv_sigma, dic_sigma, realizations, rng):
        rows, here = rows_of(result, ids)
        here &= result["valid"][rows]
        surface = nk.compute_surface_deformation(faces, result["points_ref_world"][rows],
                                                 result["points_def_world"][rows], keep)
        computed &= surface["valid_strain_faces"] & here[faces].all(axis=1)
        values = np.column_stack([surface[key] for key in MEASURES]) - base
        values = np.where(computed[:, None], values, 0.0)
        sums += values
        squares += values * values
    elapsed = time.perf_counter() - start
    mean = sums[computed] / realizations
    empirical = np.sqrt(np.maximum(squares[computed] / realizations - mean * mean, 0.0) *
                        realizations / (realizations - 1))
    std = np.column_stack([predicted[key + "_std"] for key in MEASURES])[computed]
    return {"faces": int(computed.sum()), "points": len(ids), "ratio": std / empirical,
            "predicted": std, "seconds": elapsed}


def print_chain(report: dict, realizations: int) -> bool:
    ratio = report["ratio"]
    inside = (ratio >= 0.9) & (ratio <= 1.1)
    print(f"\nchain: tracks covariance_world -> compute_surface_deformation(point_covariance=...): "
          f"{report['faces']} faces on {report['points']} points, {ratio.size} values, "
          f"{realizations} realizations in {report['seconds']:.1f} s")
    print(f"{'measure':14s} {'median std':>14s} {'min':>7s} {'5 %':>7s} {'median':>7s} {'95 %':>7s} "
          f"{'max':>7s} {'in [0.9, 1.1]':>14s}")
    for k, key in enumerate(MEASURES):
        r = ratio[:, k]
        q = np.percentile(r, [0, 5, 50, 95, 100])
        print(f"{key:14s} {np.median(report['predicted'][:, k]):14.3e} "
              + " ".join(f"{v:7.3f}" for v in q) + f" {100 * inside[:, k].mean():13.1f}%")
    passed = bool(inside.mean() >= 0.95)
    print(f"all values: {100 * inside.mean():.1f} % within [0.9, 1.1] -> "
          f"{'PASS' if passed else 'FAIL'} (at least 95 % required)")
    return passed


def print_monte_carlo(report: dict, realizations: int) -> bool:
    ratio = report["ratio"]
    inside = (ratio >= 0.9) & (ratio <= 1.1)
    print(f"\n{report['task']}: {report['points']} points, {ratio.size} components, "
          f"{realizations} realizations in {report['seconds']:.1f} s")
    print(f"{'part':14s} {'median std mm':>14s} {'min':>7s} {'5 %':>7s} {'median':>7s} {'95 %':>7s} "
          f"{'max':>7s} {'in [0.9, 1.1]':>14s}")
    for k, part in enumerate(PARTS):
        r = ratio[:, 3 * k:3 * k + 3].ravel()
        q = np.percentile(r, [0, 5, 50, 95, 100])
        inside_part = ((r >= 0.9) & (r <= 1.1)).mean()
        print(f"{part:14s} {np.median(report['predicted'][:, 3 * k:3 * k + 3]):14.3e} "
              + " ".join(f"{v:7.3f}" for v in q) + f" {100 * inside_part:13.1f}%")
    passed = inside.mean() >= 0.95
    print(f"all components: {100 * inside.mean():.1f} % within [0.9, 1.1] -> "
          f"{'PASS' if passed else 'FAIL'} (at least 95 % required)")
    return passed


# --------------------------------------------------------------------------- cost
def digest(result: dict, keys) -> str:
    h = hashlib.sha256()
    for key in keys:
        h.update(key.encode())
        h.update(np.ascontiguousarray(result[key]).tobytes())
    return h.hexdigest()[:16]


def timing(task: str, size: int, seconds: float, workers: int) -> dict:
    kwargs, elements, _ = (tracks_data if task == "tracks" else pair_data)(size)
    call = getattr(nk, FUNCTIONS[task])
    rng = np.random.default_rng(3)
    sigmas = dict(uv_sigma=rng.uniform(0.02, 0.08, len(kwargs["uv"])),
                  dic_sigma=rng.uniform(0.01, 0.03, kwargs["dic_u"].shape))
    plain = call(**kwargs, workers=workers)
    with_cov = call(**kwargs, **sigmas, workers=workers)
    same = digest(plain, plain.keys()) == digest(with_cov, plain.keys())
    best = {"plain": math.inf, "uncertainty": math.inf}
    cpu = {"plain": math.inf, "uncertainty": math.inf}
    start = time.perf_counter()
    rounds = 0
    # Turns, so that a burst of load from a neighbour slows both alike. The
    # process's CPU time beside the wall time: on a shared host the wall time
    # also counts the time the scheduler gave to others.
    while rounds < 5 or (time.perf_counter() - start < seconds and rounds < 200):
        for name, extra in (("plain", {}), ("uncertainty", sigmas)):
            t0, c0 = time.perf_counter(), time.process_time()
            result = call(**kwargs, **extra, workers=workers)
            best[name] = min(best[name], time.perf_counter() - t0)
            cpu[name] = min(cpu[name], time.process_time() - c0)
            del result
        rounds += 1
    return {"task": task, "elements": elements, "workers": workers, "plain": best["plain"],
            "uncertainty": best["uncertainty"], "cpu_plain": cpu["plain"],
            "cpu_uncertainty": cpu["uncertainty"], "same": same, "hash": digest(plain, plain.keys())}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--realizations", type=int, default=1000)
    parser.add_argument("--points", type=int, default=600, help="surface points of the Monte Carlo scene")
    parser.add_argument("--uv-sigma", type=float, default=0.05, help="mean pixel sigma, px")
    parser.add_argument("--dic-sigma", type=float, default=0.02, help="mean DIC node sigma, px")
    parser.add_argument("--size", type=float, default=1e5, help="elements of the timed calls")
    parser.add_argument("--seconds", type=float, default=3.0, help="least time of the timed turns")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--skip-timing", action="store_true")
    parser.add_argument("--skip-monte-carlo", action="store_true")
    parser.add_argument("--skip-chain", action="store_true")
    args = parser.parse_args()

    ok = True
    if not (args.skip_monte_carlo and args.skip_chain):
        rng = np.random.default_rng(args.seed)
        scene = build_scene(SceneConfig(n_points=args.points, seed=args.seed % 1000))
        # Every pixel and node its own sigma, within a factor two of the mean.
        uv_sigma = args.uv_sigma * rng.uniform(2 / 3, 4 / 3, len(scene.uv))
        dic_sigma = args.dic_sigma * rng.uniform(2 / 3, 4 / 3, scene.dic_u.shape)
        print(f"Monte Carlo: cylinder scene, {scene.n_cameras} cameras, {len(scene.uv)} observations, "
              f"uv_sigma ~ {args.uv_sigma} px, dic_sigma ~ {args.dic_sigma} px per node")
    if not args.skip_monte_carlo:
        for task in FUNCTIONS:
            ok &= print_monte_carlo(monte_carlo(task, scene, uv_sigma, dic_sigma, args.realizations, rng),
                                    args.realizations)
    if not args.skip_chain:
        ok &= print_chain(chain(scene, uv_sigma, dic_sigma, args.realizations, rng), args.realizations)

    if not args.skip_timing:
        size = int(args.size)
        print(f"\nCost at {size:.0e} elements: best of turns over at least {args.seconds:g} s")
        print(f"{'task':8s} {'elements':>9s} {'workers':>7s} {'plain ms':>9s} {'with ms':>9s} "
              f"{'ratio':>6s} {'ns/elem extra':>14s} {'cpu ratio':>9s}  documented keys unchanged (hash)")
        for task in FUNCTIONS:
            for workers in (1, -1):
                t = timing(task, size, args.seconds, workers)
                extra_ns = (t["uncertainty"] - t["plain"]) / t["elements"] * 1e9
                print(f"{task:8s} {t['elements']:9d} {workers:7d} {1e3 * t['plain']:9.2f} "
                      f"{1e3 * t['uncertainty']:9.2f} {t['uncertainty'] / t['plain']:6.2f} {extra_ns:14.1f} "
                      f"{t['cpu_uncertainty'] / t['cpu_plain']:9.2f}  "
                      f"{'yes' if t['same'] else 'NO'} ({t['hash']})")
                ok &= t["same"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
