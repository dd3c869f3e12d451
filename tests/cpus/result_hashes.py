"""A hash of every result array of every function over a fixed set of calls.

    python tests/cpus/result_hashes.py inputs FILE.npz   build the inputs, save them
    python tests/cpus/result_hashes.py hashes FILE.npz   call on them, print the hashes

The inputs are built once, on the real CPU: numpy's own vector code may round
differently on another CPU, and only the module's bits are under test. The
runs on emulated CPUs only load, lay out and call, so their hashes must equal
the native run's line for line.

Calls: the benchmark scenes, scenes of 2, 4 and 7 cameras (camera values held
in registers or gathered), with and without distortion, scenes with hostile
values (NaN and far pixels, invalid or poor DIC nodes, degenerate faces); each
with contiguous and with strided, reversed inputs; each with 1 and 2 workers.
"""

from __future__ import annotations

import hashlib
import json
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]

FUNCTIONS = ("reconstruct_tracks", "reconstruct_pair_surface_points", "compute_surface_deformation")


def _scene_cases() -> dict[str, tuple[str, dict]]:
    sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]
    from benchmarks.run import DATA
    from conftest import make_scene

    cases = {
        "tracks_benchmark": ("reconstruct_tracks", DATA["tracks"](2000)[0]),
        "pair_benchmark": ("reconstruct_pair_surface_points", DATA["pair"](800)[0]),
        "surface_benchmark": ("compute_surface_deformation", DATA["deformation"](2000)[0]),
    }
    for cams, distortion in ((2, False), (4, True), (7, True), (7, False)):
        scene = make_scene(n_cams=cams, distortion=distortion, n_points=150, seed=cams,
                           subset_spacing=1 if cams < 7 else 3)
        tag = f"{cams}cams_{'dist' if distortion else 'pinhole'}"
        cases[f"tracks_{tag}"] = ("reconstruct_tracks", scene.tracks_args(max_reprojection_error_px=0.5))
        cases[f"pair_{tag}"] = ("reconstruct_pair_surface_points",
                                scene.pair_args(cam_a=cams - 1, cam_b=0, max_reprojection_error_px=0.5))

    rng = np.random.default_rng(19)
    hostile = make_scene(n_cams=5, distortion=True, n_points=300, seed=23)
    n = hostile.uv.shape[0]
    uv = hostile.uv.copy()
    uv[rng.random(n) < 0.05] = np.nan
    uv[rng.random(n) < 0.05, 0] = 1e12
    uv[rng.random(n) < 0.05, 1] = -3.5
    hostile.uv = uv
    for field in (hostile.dic_u, hostile.dic_v):
        field[rng.random(field.shape) < 0.01] = np.nan
    hostile.dic_valid = rng.random(hostile.dic_valid.shape) < 0.9
    hostile.dic_corrcoef = np.where(rng.random(hostile.dic_corrcoef.shape) < 0.1, 0.2, hostile.dic_corrcoef)
    # Ids far apart and a camera missing from some tracks.
    hostile.point_indices = hostile.point_indices * 1_000_003 - 7
    cases["tracks_hostile"] = ("reconstruct_tracks",
                               hostile.tracks_args(min_views=3, max_reprojection_error_px=2.0, scale=25.4))
    cases["pair_hostile"] = ("reconstruct_pair_surface_points",
                             hostile.pair_args(cam_a=4, cam_b=2, max_reprojection_error_px=2.0, scale=0.001))

    M = 3000
    points_ref = rng.uniform(-1.0, 1.0, (M // 2 + 3, 3))
    points_def = points_ref * 1.01 + 0.02 * rng.standard_normal(points_ref.shape)
    points_def[rng.random(len(points_def)) < 0.02] = np.nan
    faces = rng.integers(0, len(points_ref), (M, 3)).astype(np.int32)
    faces[:20, 2] = faces[:20, 1]  # degenerate: two equal corners
    cases["surface_hostile"] = ("compute_surface_deformation",
                                dict(faces=faces, points_ref=points_ref, points_def=points_def,
                                     valid_faces=rng.random(M) < 0.9))
    return cases


def save_inputs(path: str) -> None:
    # Arrays that several calls share (a scene's DIC fields) are stored once.
    arrays, names, meta = {}, {}, {}
    for case, (function, args) in _scene_cases().items():
        refs, scalars = {}, {}
        for key, value in args.items():
            if isinstance(value, np.ndarray):
                name = names.setdefault(id(value), f"a{len(names)}")
                arrays[name] = value
                refs[key] = name
            else:
                scalars[key] = value
        meta[case] = {"function": function, "arrays": refs, "scalars": scalars}
    text = json.dumps(meta, default=lambda scalar: scalar.item())
    np.savez(path, __meta__=np.array(text), **arrays)


def load_inputs(path: str) -> dict[str, tuple[str, dict]]:
    with np.load(path) as data:
        meta = json.loads(str(data["__meta__"]))
        loaded = {name: data[name] for name in data.files if name != "__meta__"}
    return {case: (m["function"], {**{k: loaded[v] for k, v in m["arrays"].items()}, **m["scalars"]})
            for case, m in meta.items()}


def strided(a: np.ndarray) -> np.ndarray:
    """The same values, every axis reversed in memory and the last one spread out."""
    spread = np.zeros(a.shape + (2,), a.dtype)
    spread[..., 0] = a
    flipped = np.ascontiguousarray(spread[tuple(slice(None, None, -1) for _ in a.shape)])
    view = flipped[tuple(slice(None, None, -1) for _ in a.shape)][..., 0]
    assert np.array_equal(view, a, equal_nan=a.dtype.kind == "f") and not view.flags.c_contiguous
    return view


def digest(array: np.ndarray) -> str:
    head = f"{array.dtype.str}{array.shape}".encode()
    return hashlib.sha256(head + np.ascontiguousarray(array).tobytes()).hexdigest()[:24]


def print_hashes(path: str) -> None:
    import native_kestrine as nk

    for case, (function, args) in load_inputs(path).items():
        layouts = {"contiguous": args,
                   "strided": {k: strided(v) if isinstance(v, np.ndarray) else v for k, v in args.items()}}
        for layout, call_args in layouts.items():
            for workers in (1, 2):
                result = getattr(nk, function)(**call_args, workers=workers)
                rows = next(iter(result.values())).shape[0]
                for key, value in result.items():
                    print(f"{case} {layout} workers={workers} rows={rows} {key} {digest(value)}")


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] not in ("inputs", "hashes"):
        print(__doc__.strip().splitlines()[2:4], file=sys.stderr)
        return 2
    if argv[1] == "inputs":
        save_inputs(argv[2])
    else:
        print_hashes(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
