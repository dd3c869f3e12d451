"""Scaling and baseline benchmarks of native_kestrine.

For every task and size a fresh worker process builds realistic data, measures
the peak memory of one module call beyond its result arrays, times the call
(best of several runs), then checks a baseline on the same data against the
module and times it too. Nothing here asserts anything about time.

    python benchmarks/run.py [--tasks tracks,pair,deformation] [--sizes 1e3,1e4,1e5,1e6]
                             [--repeats N] [--no-baselines]

Elements: observations for reconstruct_tracks (about four views per track),
points seen by both cameras for reconstruct_pair_surface_points (two
observations each), faces for compute_surface_deformation.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

TASKS = ("tracks", "pair", "deformation")
FUNCTIONS = {"tracks": "reconstruct_tracks", "pair": "reconstruct_pair_surface_points",
             "deformation": "compute_surface_deformation"}
BASELINES = {"tracks": "vectorised NumPy DLT", "pair": "OpenCV + NumPy",
             "deformation": "vectorised NumPy eigh"}
MIN_CORRCOEF = 0.6
MAX_REPROJECTION_ERROR_PX = 1.0

# Agreement required before a baseline is timed. Keys not listed must agree
# exactly (ids, counts, flags, copied pixels). The module's Jacobi solvers stop
# on an absolute off-diagonal threshold, so its points differ from LAPACK's
# by up to ~1e-10 pose units on these scenes.
POINT_ATOL = 1e-8          # pose units; the scenes span about 5 units
PIXEL_ATOL = 1e-6
TOLERANCES = {
    "tracks": {
        **{k: POINT_ATOL for k in ("points_ref_sfm", "points_def_sfm", "displacement_sfm")},
        **{k: POINT_ATOL * 12.5 for k in ("points_ref_world", "points_def_world", "displacement_world")},
        "mean_corrcoef": 1e-12,
        "reprojection_error_ref": PIXEL_ATOL, "reprojection_error_def": PIXEL_ATOL,
    },
    "pair": {
        "uv_def_a": 1e-9, "uv_def_b": 1e-9,
        **{k: POINT_ATOL for k in ("points_ref_sfm", "points_def_sfm", "displacement_sfm")},
        **{k: POINT_ATOL * 12.5 for k in ("points_ref_world", "points_def_world", "displacement_world",
                                          "displacement_norm_world")},
        "corr_a": 1e-12, "corr_b": 1e-12, "corr_comb": 1e-12,
        "reprojection_error_ref": PIXEL_ATOL, "reprojection_error_def": PIXEL_ATOL,
    },
    # Relative to the magnitude as well (rtol below): strains are O(0.01-1).
    "deformation": {k: 1e-10 for k in ("Fmat", "Cmat", "J", "Emat", "emat", "Emgn", "emgn", "Epc1", "Epc2",
                                       "epc1", "epc2", "EShearMax", "eShearMax", "Eeq", "eeq", "Area", "d3",
                                       "Lambda1", "Lambda2")},
}
RTOL = {"tracks": 0.0, "pair": 0.0, "deformation": 1e-10}

# The `workers` rounds at 1e5 elements and above take at least this long.
ROUNDS_SECONDS = 3.0


# --------------------------------------------------------------------------- data
def tracks_data(n_obs: int):
    from examples.scene import SceneConfig, build_scene
    scene = build_scene(SceneConfig(n_points=max(60, math.ceil(n_obs / 4 * 1.03)), n_cameras=4, seed=11))
    keep = slice(0, n_obs)   # observations are shuffled, so this drops random views
    kwargs = dict(**scene.camera_kwargs(), point_indices=scene.point_indices[keep],
                  cam_indices=scene.cam_indices[keep], uv=scene.uv[keep], **scene.dic_kwargs(),
                  min_views=2, min_corrcoef=MIN_CORRCOEF, max_reprojection_error_px=MAX_REPROJECTION_ERROR_PX,
                  scale=scene.scale)
    m = kwargs["point_indices"].size
    return kwargs, m, m


def pair_data(n_points: int):
    from examples.scene import SceneConfig, build_scene
    scene = build_scene(SceneConfig(n_points=max(60, math.ceil(n_points * 1.03)), n_cameras=2, seed=13))
    in_a = scene.point_indices[scene.cam_indices == 0]
    in_b = scene.point_indices[scene.cam_indices == 1]
    both = np.intersect1d(in_a, in_b)[:n_points]
    rows = np.flatnonzero(np.isin(scene.point_indices, both))
    kwargs = dict(**scene.camera_kwargs(), point_indices=scene.point_indices[rows],
                  cam_indices=scene.cam_indices[rows], uv=scene.uv[rows], **scene.dic_kwargs(),
                  cam_a=0, cam_b=1, min_corrcoef=MIN_CORRCOEF, max_reprojection_error_px=MAX_REPROJECTION_ERROR_PX,
                  scale=scene.scale)
    return kwargs, both.size, rows.size


def deformation_data(n_faces: int):
    """A structured triangulation of the cylinder patch, stretched, moved and slightly perturbed."""
    from examples import scene as sc
    rng = np.random.default_rng(17)
    cells = max(1, n_faces // 2)
    width = 2.0 * sc.RADIUS_MM * sc.HALF_ANGLE
    nx = max(2, round(math.sqrt(cells * width / sc.HEIGHT_MM))) + 1
    ny = max(2, math.ceil(cells / (nx - 1))) + 1
    s, y = np.meshgrid(np.linspace(-0.5 * width, 0.5 * width, nx),
                       np.linspace(-0.5 * sc.HEIGHT_MM, 0.5 * sc.HEIGHT_MM, ny))
    phi = s.ravel() / sc.RADIUS_MM
    points_ref = np.column_stack((sc.RADIUS_MM * np.sin(phi), y.ravel(), sc.RADIUS_MM * np.cos(phi)))
    Fs = sc.stretch_matrix(0.02, 0.3)
    Q = sc.rotation([0.3, 0.2, 1.0], math.radians(1.5))
    spacing = width / (nx - 1)
    points_def = (points_ref @ Fs.T) @ Q.T + [0.8, -0.5, 1.2] + rng.normal(0.0, 1e-3 * spacing, points_ref.shape)
    j, i = np.meshgrid(np.arange(ny - 1), np.arange(nx - 1), indexing="ij")
    v00 = (j * nx + i).ravel()
    v10, v01, v11 = v00 + 1, v00 + nx, v00 + nx + 1
    faces = np.concatenate((np.column_stack((v00, v10, v11)), np.column_stack((v00, v11, v01))))
    faces = faces.reshape(2, -1, 3).transpose(1, 0, 2).reshape(-1, 3)[:n_faces].astype(np.int32)
    valid = np.ones(len(faces), dtype=bool)
    kwargs = dict(faces=faces, points_ref=points_ref, points_def=points_def, valid_faces=valid)
    return kwargs, len(faces), len(faces)


DATA = {"tracks": tracks_data, "pair": pair_data, "deformation": deformation_data}


def deformation_covariance(kwargs: dict) -> dict:
    """point_covariance for deformation_data: per point a reference error of about 2 um and
    a deformed error of the reference error plus about 1 um, as a reconstruction couples them."""
    rng = np.random.default_rng(18)
    N = len(kwargs["points_ref"])
    A = 2e-3 * rng.normal(size=(N, 3, 3)) / math.sqrt(3.0)
    B = 1e-3 * rng.normal(size=(N, 3, 3)) / math.sqrt(3.0)
    J = np.zeros((N, 6, 6))
    J[:, :3, :3] = A
    J[:, 3:, :3] = A
    J[:, 3:, 3:] = B
    return {"point_covariance": J @ np.swapaxes(J, 1, 2)}


def reconstruction_sigmas(kwargs: dict) -> dict:
    """uv_sigma and dic_sigma for tracks_data and pair_data: 0.02-0.08 px per observation,
    0.01-0.03 px per DIC node."""
    rng = np.random.default_rng(19)
    return {"uv_sigma": rng.uniform(0.02, 0.08, len(kwargs["uv"])),
            "dic_sigma": rng.uniform(0.01, 0.03, kwargs["dic_u"].shape)}


# The first-order uncertainty arguments of each task, timed beside the plain call.
UNCERTAINTY = {"tracks": reconstruction_sigmas, "pair": reconstruction_sigmas,
               "deformation": deformation_covariance}


# --------------------------------------------------------------------------- measurement (worker side)
def _status_kib(field: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _release_free_memory() -> None:
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _nbytes(result: dict) -> int:
    return sum(np.asarray(v).nbytes for v in result.values())


def best_time(fn, kwargs, repeats: int) -> float:
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn(**kwargs)
        best = min(best, time.perf_counter() - start)
        del result
    return best


def repeats_for(size: int, requested: int) -> int:
    # Small sizes are noisy, so they get more runs; the largest get few.
    return max(2, min(requested * 4, int(requested * 4e4 / max(size, 1)))) if size < 1e5 else max(2, requested)


def extra_memory(fn, kwargs) -> tuple[int | None, int]:
    """Peak resident memory of one call beyond its result arrays, and their size."""
    _release_free_memory()
    if not _reset_peak():
        return None, _nbytes(fn(**kwargs))
    before = _status_kib("VmRSS")
    result = fn(**kwargs)
    peak = _status_kib("VmHWM")
    result_bytes = _nbytes(result)
    if before is None or peak is None:
        return None, result_bytes
    return (peak - before) * 1024 - result_bytes, result_bytes


def allocate_and_fill(result: dict) -> dict:
    """New arrays of the result's shapes and dtypes from numpy's own allocator, every
    element written: what returning these arrays costs a NumPy program. The module's
    large results share one huge-page mapping, so it can write them faster."""
    out = {}
    for key, value in result.items():
        out[key] = np.empty(value.shape, value.dtype)
        out[key].fill(1)
    return out


# Thread counts timed at 1e5 elements and above, beside the single-threaded row.
THREADED = (2, -1)


def worker(task: str, size: int, repeats: int, with_baseline: bool) -> dict:
    import native_kestrine as nk

    from benchmarks import baselines

    fn = getattr(nk, FUNCTIONS[task])
    kwargs, elements, observations = DATA[task](size)
    small, _, _ = DATA[task](200)
    fn(**small)          # first-call set-up (numpy C API lookup) stays out of the figures
    del small

    memory, result_bytes = extra_memory(fn, kwargs)
    runs = repeats_for(size, repeats)
    seconds = best_time(fn, kwargs, runs)
    out = {"task": task, "size": size, "elements": elements, "observations": observations,
           "seconds": seconds, "runs": runs, "extra_bytes": memory, "result_bytes": result_bytes}
    out["fill_seconds"] = best_time(allocate_and_fill, {"result": fn(**kwargs)}, runs)
    if size >= 100_000:
        # The thread counts take turns, so a neighbour's burst on the shared
        # host slows all of them rather than one column; each keeps its best.
        # The order turns each round: a threaded call right after a one-thread
        # call finds the other core's caches cold, and no count should always
        # be the one that does. The rounds go on for a few seconds, since a
        # neighbour's burst can outlast a whole round of short calls.
        best = {workers: math.inf for workers in (1,) + THREADED}
        order = list(best)
        until = time.perf_counter() + ROUNDS_SECONDS
        round_ = 0
        while round_ < max(2 * runs, 10) or (time.perf_counter() < until and round_ < 60):
            turn = round_ % len(order)
            for workers in order[turn:] + order[:turn]:
                best[workers] = min(best[workers], best_time(fn, dict(kwargs, workers=workers), 1))
            round_ += 1
        out["seconds"] = min(seconds, best[1])
        for workers in THREADED:
            out[f"seconds_w{workers}"] = best[workers]
        out["extra_bytes_w-1"], _ = extra_memory(fn, dict(kwargs, workers=-1))

    if task in UNCERTAINTY:
        # Plain and with uncertainty take turns, each keeping its best, so that a
        # neighbour's burst slows both rather than one.
        with_std = dict(kwargs, **UNCERTAINTY[task](kwargs))
        fn(**with_std)
        best = {"plain": math.inf, "std": math.inf}
        until = time.perf_counter() + min(ROUNDS_SECONDS, 0.5 + 2e-5 * size)
        round_ = 0
        while round_ < max(2 * runs, 6) or (time.perf_counter() < until and round_ < 60):
            for name in (("plain", "std") if round_ % 2 == 0 else ("std", "plain")):
                best[name] = min(best[name], best_time(fn, kwargs if name == "plain" else with_std, 1))
            round_ += 1
        out["seconds_plain_turns"] = best["plain"]
        out["seconds_std"] = best["std"]

    if with_baseline:
        base_fn = {"tracks": baselines.tracks_numpy, "pair": baselines.pair_opencv,
                   "deformation": baselines.deformation_numpy}[task]
        if task == "pair":
            import cv2
            cv2.setNumThreads(1)
        worst = baselines.agreement(fn(**kwargs), base_fn(**kwargs), TOLERANCES[task], RTOL[task])
        out["agreement"] = max(worst.values())
        out["agreement_key"] = max(worst, key=worst.get)
        base_runs = max(2, min(runs, 5))
        out["baseline_seconds"] = best_time(base_fn, kwargs, base_runs)
    return out


# --------------------------------------------------------------------------- driver
def parse_sizes(text: str) -> list[int]:
    sizes = []
    for part in text.split(","):
        try:
            value = float(part)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {part!r}")
        if not (100 <= value <= 1e7) or value != int(value):
            raise argparse.ArgumentTypeError(f"size {part} must be a whole number from 100 to 1e7")
        sizes.append(int(value))
    return sizes


def parse_tasks(text: str) -> list[str]:
    tasks = [t.strip() for t in text.split(",") if t.strip()]
    unknown = [t for t in tasks if t not in TASKS]
    if unknown or not tasks:
        raise argparse.ArgumentTypeError(
            f"unknown task {', '.join(unknown) or '(none)'}; choose from {', '.join(TASKS)}")
    return tasks


def parse_repeats(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}")
    if not 1 <= value <= 100:
        raise argparse.ArgumentTypeError("repeats must be from 1 to 100")
    return value


def missing_packages(tasks, with_baseline: bool) -> list[str]:
    import importlib.util
    missing = []
    if importlib.util.find_spec("native_kestrine") is None:
        missing.append("native_kestrine (build it with 'make build')")
    if with_baseline and "pair" in tasks and importlib.util.find_spec("cv2") is None:
        missing.append("opencv-python-headless (for the pair baseline; 'pip install opencv-python-headless', "
                       "or run with --no-baselines)")
    return missing


def run_worker_process(task: str, size: int, repeats: int, with_baseline: bool) -> dict:
    env = dict(os.environ)
    # The baselines run on one core, as the module does with its default workers=1.
    env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", task, str(size), "--repeats", str(repeats)]
    if not with_baseline:
        cmd.append("--no-baselines")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
        return {"task": task, "size": size, "error": tail}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt(value, pattern, missing="-"):
    """value formatted to pattern, or `missing` right-aligned in the same width."""
    if value is None:
        width = int(pattern.split(".")[0] or 0)
        return format(missing, f">{width}")
    return format(value, pattern)


def print_row(r: dict) -> None:
    if "error" in r:
        print(f"{r['task']:<12}{r['size']:>9.0e}  failed: {r['error']}")
        return
    ns = r["seconds"] / r["elements"] * 1e9
    extra = r["extra_bytes"]
    per_elem = None if extra is None else extra / r["elements"]
    per_obs = None if extra is None else extra / r["observations"]
    base = r.get("baseline_seconds")
    print(f"{r['task']:<12}{r['size']:>9.0e}{r['elements']:>10}{r['seconds'] * 1e3:>11.3f}{ns:>9.0f}"
          f"{fmt(extra and extra / 2**20, '10.2f')}{fmt(per_elem, '9.1f')}{fmt(per_obs, '9.1f')}"
          f"{fmt(base and base * 1e3, '12.3f')}{fmt(base and base / r['seconds'], '9.1f')}"
          f"{fmt(base and base / r['elements'] * 1e9, '11.0f')}{fmt(r.get('agreement'), '11.1e')}",
          flush=True)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="benchmarks/run.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--tasks", type=parse_tasks, default=list(TASKS), help="comma-separated: tracks,pair,deformation")
    p.add_argument("--sizes", type=parse_sizes, default=[1000, 10_000, 100_000, 1_000_000],
                   help="comma-separated element counts (default 1e3,1e4,1e5,1e6)")
    p.add_argument("--repeats", type=parse_repeats, default=3, help="timed runs at the largest sizes (default 3)")
    p.add_argument("--no-baselines", action="store_true", help="time the module only")
    p.add_argument("--worker", nargs=2, metavar=("TASK", "SIZE"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)

    with_baseline = not args.no_baselines
    if args.worker:
        task, size = args.worker
        print(json.dumps(worker(task, int(size), args.repeats, with_baseline)))
        return 0

    missing = missing_packages(args.tasks, with_baseline)
    if missing:
        for m in missing:
            print(f"error: missing package: {m}", file=sys.stderr)
        return 1

    print(f"machine: {os.cpu_count()} CPUs, {_cpu_model()}; one worker process per row; "
          f"module and baselines single-threaded unless a workers column says otherwise")
    print(f"{'task':<12}{'size':>9}{'elements':>10}{'module ms':>11}{'ns/elem':>9}{'extra MB':>10}{'B/elem':>9}"
          f"{'B/obs':>9}{'baseline ms':>12}{'speed-up':>9}{'base ns/el':>11}{'agreement':>11}")
    results = []
    for task in args.tasks:
        for size in args.sizes:
            r = run_worker_process(task, size, args.repeats, with_baseline)
            results.append(r)
            print_row(r)
    print()
    print("extra = peak resident memory of one call beyond its result arrays; agreement = largest "
          "difference from the baseline (all within the stated tolerances)")
    threaded = [r for r in results if "seconds_w2" in r]
    if threaded:
        print()
        print(f"workers (CPUs this process may use: {len(os.sched_getaffinity(0))}); fill = allocating "
              "the result arrays with numpy's allocator and writing them, nothing computed")
        print(f"{'task':<12}{'size':>9}{'w=1 ms':>10}{'w=2 ms':>10}{'w=-1 ms':>10}{'x w=2':>8}{'x w=-1':>8}"
              f"{'B/obs w=1':>11}{'B/obs w=-1':>12}{'fill ms':>9}{'w=1/fill':>10}")
        for r in threaded:
            w1, w2, wall = r["seconds"], r["seconds_w2"], r["seconds_w-1"]
            m1, mall = r["extra_bytes"], r["extra_bytes_w-1"]
            print(f"{r['task']:<12}{r['size']:>9.0e}{w1 * 1e3:>10.2f}{w2 * 1e3:>10.2f}{wall * 1e3:>10.2f}"
                  f"{w1 / w2:>8.2f}{w1 / wall:>8.2f}{fmt(m1 and m1 / r['observations'], '11.1f')}"
                  f"{fmt(mall and mall / r['observations'], '12.1f')}{r['fill_seconds'] * 1e3:>9.2f}"
                  f"{w1 / r['fill_seconds']:>10.1f}", flush=True)
    uncertain = [r for r in results if "seconds_std" in r]
    if uncertain:
        print()
        print("with first-order uncertainty (tracks, pair: uv_sigma and dic_sigma; deformation: "
              "point_covariance), the plain call and this one timed in turns, one thread")
        print(f"{'task':<12}{'size':>9}{'plain ms':>10}{'with std ms':>13}{'ratio':>8}{'std ns/el':>11}")
        for r in uncertain:
            plain, std = r["seconds_plain_turns"], r["seconds_std"]
            print(f"{r['task']:<12}{r['size']:>9.0e}{plain * 1e3:>10.2f}{std * 1e3:>13.2f}"
                  f"{std / plain:>8.2f}{std / r['elements'] * 1e9:>11.0f}", flush=True)
    failed = [r for r in results if "error" in r]
    by = {(r["task"], r["size"]): r for r in results if "error" not in r}
    for task in args.tasks:
        a, b = by.get((task, 10_000)), by.get((task, 1_000_000))
        if a and b:
            ratio = (b["seconds"] / b["elements"]) / (a["seconds"] / a["elements"])
            print(f"{task}: ns per element at 1e6 / at 1e4 = {ratio:.2f}")
    return 1 if failed else 0


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
