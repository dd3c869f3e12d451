"""A load sequence on a Dask cluster: one task per frame, gathered in order.

Frame k of F stretches the specimen of examples/scene.py axially by
k / (F - 1) times the final stretch (0 to 5 % by default). Each frame is one
task: it builds the frame's DIC fields (the exact image motion, as
examples/demo.py does, to keep frames quick), reconstructs the tracks and
every neighbouring camera pair, and computes the surface strain. The tasks
run on ``dask.distributed``: an embedded ``LocalCluster`` by default, or the
cluster whose scheduler ``--scheduler`` names. A progress bar follows the
frames as they complete.

Every frame shares one surface mesh: the Delaunay faces of the points that the
reference state reconstructs. As each result arrives, the client writes it
into ``--out`` (examples/sequence_files.py: a ParaView collection and a NetCDF
dataset) and keeps only its table row, so the client holds one frame at a
time and the workers need no shared file system.

    python -m examples.sequence [--frames F] [--scheduler tcp://host:8786] [--output DIR] [--out DIR]

The scheduler and workers of an existing cluster need native_kestrine, numpy
and scipy installed; this package is uploaded to them when the run starts.

Exit status: 0 on success, 1 when a package is missing, the scheduler cannot
be reached or the files, figure or rendering cannot be written, 2 for a bad
option (an ``--out`` folder that already holds files is one).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import time
from pathlib import Path

import numpy as np

from examples import demo, sequence_files
from examples.scene import Scene, SceneConfig, build_scene

FIGURE_NAME = "kestrine_sequence.png"
OUT_NAME = "sequence-output"
MAX_REPROJECTION_ERROR_PX = 1.0


@dataclasses.dataclass(frozen=True)
class Frame:
    index: int
    config: SceneConfig


@dataclasses.dataclass(frozen=True)
class Mesh:
    """The sequence's surface: the tracks the reference state places, and the well-shaped faces over them."""
    rows: np.ndarray              # (P,) rows of the tracks table
    point_ids: np.ndarray         # (P,) int64, ascending
    points_ref_world: np.ndarray  # (P, 3) mm
    faces: np.ndarray             # (M, 3) int32 indices into the P points


@dataclasses.dataclass
class FrameRow:
    """What the table and the figure need of a frame, once its arrays are written and dropped."""
    index: int
    stretch: float
    tracks_valid: float         # fraction of all tracks
    faces_valid: int
    stats: dict[str, dict[str, float]]
    disp_rms_mm: float
    seconds: float


@dataclasses.dataclass
class FrameResult:
    index: int
    stretch: float
    scale: float                # mm per pose unit
    mesh: Mesh
    tracks: dict
    pairs: list[dict]           # neighbouring pairs (0, 1), (1, 2), ...
    deformation: dict           # on mesh.faces
    stats: dict[str, dict[str, float]]   # mean, std, analytic of Epc1, Epc2, J
    disp_rms_mm: float          # tracks' 3-D displacement error against the truth
    seconds: float

    @property
    def row(self) -> FrameRow:
        return FrameRow(self.index, self.stretch, float(self.tracks["valid"].mean()),
                        int(self.deformation["valid_strain_faces"].sum()), self.stats, self.disp_rms_mm,
                        self.seconds)


def frames(n_frames: int, final_stretch: float = 0.05, **scene_options) -> list[Frame]:
    """The sequence: the same scene (same points, cameras and seed) under growing axial stretch."""
    stretches = np.linspace(0.0, final_stretch, n_frames)
    return [Frame(k, SceneConfig(stretch=float(s), **scene_options)) for k, s in enumerate(stretches)]


def reference_mesh(scene: Scene) -> Mesh:
    """The mesh of the points that the reference state reconstructs.

    With zero displacement every deformed pixel is its reference pixel, so the
    tracks come out in the reference state alone. The reference images, cameras
    and DIC validity are the same in every frame, and so is this mesh: each task
    rebuilds it in milliseconds rather than wait for one shared copy.
    """
    nk = demo.require_kestrine()
    still = {**scene.dic_kwargs(), "dic_u": np.zeros_like(scene.dic_u), "dic_v": np.zeros_like(scene.dic_v)}
    tracks = nk.reconstruct_tracks(**scene.camera_kwargs(), **scene.observation_kwargs(), **still,
                                   min_views=2, min_corrcoef=demo.MIN_CORRCOEF,
                                   max_reprojection_error_px=MAX_REPROJECTION_ERROR_PX, scale=scene.scale)
    rows = np.flatnonzero(tracks["valid"])
    points = tracks["points_ref_world"][rows]
    faces, keep = demo.mesh_surface(scene.surface_params(points))
    return Mesh(rows, tracks["point_indices"][rows], points, np.ascontiguousarray(faces[keep]))


def run_frame(frame: Frame) -> FrameResult:
    """One frame's DIC fields, both reconstructions and the surface strain. Pure: equal frames, equal bits."""
    start = time.perf_counter()
    scene = build_scene(frame.config)
    mesh = reference_mesh(scene)
    summary = demo.measure(scene, MAX_REPROJECTION_ERROR_PX, surface=(mesh.rows, mesh.faces))
    d = summary.deformation
    ok = d["valid_strain_faces"]
    analytic = summary.scene.analytic_strains()
    stats = {key: {"mean": float(d[key][ok].mean()) if ok.any() else float("nan"),
                   "std": float(d[key][ok].std()) if ok.any() else float("nan"),
                   "analytic": analytic[key]}
             for key in ("Epc1", "Epc2", "J")}
    return FrameResult(frame.index, frame.config.stretch, scene.scale, mesh, summary.tracks,
                       [p.result for p in summary.pairs], d, stats, demo.tracks_errors(summary)["rms_disp"],
                       time.perf_counter() - start)


def stream_sequence(sequence: list[Frame], client, progress: bool = True):
    """Submits one task per frame and yields each result as it completes, in whatever order.

    The cluster forgets a result once it is yielded: nothing holds its future any more.
    """
    from distributed import as_completed

    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=len(sequence), unit="frame", desc="frames", file=sys.stderr)
    try:
        for future in as_completed(client.map(run_frame, sequence, pure=False)):
            result = future.result()
            del future
            if bar is not None:
                bar.update()
            yield result
            # Not held while the next frame is awaited: the caller has written this one.
            del result
    finally:
        if bar is not None:
            bar.close()


def run_sequence(sequence: list[Frame], client, progress: bool = True) -> list[FrameResult]:
    """Every frame's result, in frame order."""
    return sorted(stream_sequence(sequence, client, progress), key=lambda r: r.index)


def ship_examples(client) -> None:
    """Uploads this package to the scheduler and workers, which unpickle the frames' code by name.

    They still need native_kestrine, numpy and scipy installed.
    """
    import tempfile
    import zipfile

    package = Path(__file__).resolve().parent
    with tempfile.TemporaryDirectory() as folder:
        archive = Path(folder) / "kestrine_examples.zip"
        with zipfile.ZipFile(archive, "w") as z:
            for source in sorted(package.glob("*.py")):
                z.write(source, f"{package.name}/{source.name}")
        client.upload_file(str(archive))


def local_cluster(workers: int | None = None):
    """An embedded cluster of single-threaded worker processes, one per core unless told otherwise."""
    from distributed import LocalCluster

    workers = workers or max(1, os.cpu_count() or 1)
    # The scheduler's HTTP server starts even without a dashboard; on a free
    # port, so that a Dask dashboard already running on 8787 does not make
    # the embedded cluster fail (or warn).
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")


# --------------------------------------------------------------------------- output
def print_table(results: list[FrameRow], out=None) -> None:
    out = out if out is not None else sys.stdout
    print(f"{'frame':>5}{'stretch':>9}{'tracks ok':>11}{'RMS disp mm':>13}{'faces':>7}"
          f"{'Epc1 mean':>11}{'std':>9}{'analytic':>11}{'Epc2 mean':>11}{'std':>9}{'analytic':>10}{'J':>10}"
          f"{'time s':>8}",
          file=out)
    for r in results:
        s = r.stats
        print(f"{r.index:>5}{r.stretch:>9.4f}{r.tracks_valid:>11.1%}{r.disp_rms_mm:>13.2e}{r.faces_valid:>7}"
              f"{s['Epc1']['mean']:>11.6f}{s['Epc1']['std']:>9.1e}{s['Epc1']['analytic']:>11.6f}"
              f"{s['Epc2']['mean']:>11.6f}{s['Epc2']['std']:>9.1e}{s['Epc2']['analytic']:>10.6f}"
              f"{s['J']['mean']:>10.6f}{r.seconds:>8.2f}",
              file=out)


def worst_deviation(results: list[FrameRow] | list[FrameResult]) -> float:
    """Largest |mean - analytic| of Epc1 and Epc2 over the frames, in strain."""
    return max(abs(r.stats[k]["mean"] - r.stats[k]["analytic"]) for r in results for k in ("Epc1", "Epc2"))


def write_figure(results: list[FrameRow], folder: Path) -> Path:
    demo.require("matplotlib", "matplotlib", "The figure")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    stretch = np.array([r.stretch for r in results])
    fig, ax = plt.subplots(figsize=(7.5, 5))
    for key, colour, label in (("Epc2", "tab:blue", "Epc2 (axial)"), ("Epc1", "tab:orange", "Epc1 (hoop)")):
        mean = np.array([r.stats[key]["mean"] for r in results])
        std = np.array([r.stats[key]["std"] for r in results])
        ax.errorbar(stretch * 100, mean, yerr=std, fmt="o", ms=4, capsize=3, color=colour,
                    label=f"{label}: mean and std over faces")
        ax.plot(stretch * 100, [r.stats[key]["analytic"] for r in results], "-", color=colour, lw=1,
                label=f"{key} analytic")
    ax.set_xlabel("applied axial stretch [%]")
    ax.set_ylabel("Green-Lagrange principal strain")
    ax.set_title(f"Load sequence of {len(results)} frames")
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    return demo.save_figure(fig, folder, FIGURE_NAME)


# --------------------------------------------------------------------------- command line
def parser() -> argparse.ArgumentParser:
    bounded = demo._bounded
    p = argparse.ArgumentParser(
        prog="python -m examples.sequence",
        description="Reconstruct a synthetic load sequence with native_kestrine, one Dask task per frame.")
    p.add_argument("--frames", type=bounded(int, 2, 10_000), default=24, help="number of frames (default 24)")
    p.add_argument("--final-stretch", type=bounded(float, 0.0, 0.2, low_open=True), default=0.05,
                   help="axial strain of the last frame (default 0.05)")
    p.add_argument("--points", type=bounded(int, 50, 200_000), default=2000,
                   help="surface points per frame (default 2000)")
    p.add_argument("--cameras", type=bounded(int, 2, 12), default=4, help="number of cameras (default 4)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786 "
                        "(default: an embedded LocalCluster)")
    p.add_argument("--workers", type=bounded(int, 1, 256), default=None,
                   help="worker processes of the embedded cluster (default: one per core)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    demo.add_figure_options(p)
    p.add_argument("--out", type=Path, default=None, metavar="DIR",
                   help=f"folder for the ParaView collection and the NetCDF dataset (default {OUT_NAME}/ "
                        "in the figure's folder); one that already holds files is refused")
    p.add_argument("--overwrite", action="store_true",
                   help="replace a previous sequence's files in --out (nothing else is removed)")
    p.add_argument("--no-out", action="store_true", help="write no result files (no meshio or netCDF4 needed)")
    p.add_argument("--render", action="store_true",
                   help="draw the last frame's Epc2 on the deformed surface from its .vtu (needs pyvista and "
                        "off-screen OpenGL)")
    return p


def out_folder(p: argparse.ArgumentParser, args: argparse.Namespace) -> Path | None:
    """The folder for the result files, checked but not yet touched; None with --no-out."""
    if args.no_out:
        if args.render or args.out is not None or args.overwrite:
            p.error("--no-out writes no files: it takes no --out, --overwrite or --render")
        return None
    folder = args.out if args.out is not None else args.output / OUT_NAME
    try:
        sequence_files.check_folder(folder, args.overwrite)
    except sequence_files.OutputInUse as exc:
        p.error(str(exc))
    except OSError as exc:
        p.error(f"--out {folder}: {exc.strerror or exc}")
    return folder


def main(argv=None) -> int:
    p = parser()
    args = demo.parse_with_figure(p, argv)
    folder = out_folder(p, args)
    try:
        demo.require_kestrine()
        demo.require("scipy", "scipy", "Meshing the surface points")
        distributed = demo.require("distributed", "distributed", "Running frames on Dask")
        if not args.no_progress:
            demo.require("tqdm", "tqdm", "The progress bar")
        if not args.no_figure:
            demo.require("matplotlib", "matplotlib", "The figure")
        if not args.no_out:
            demo.require("meshio", "meshio", "Writing the ParaView collection")
            demo.require("netCDF4", "netCDF4", "Writing the NetCDF dataset")
        if args.render:
            demo.require("pyvista", "pyvista", "--render")
    except demo.MissingDependency as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1

    if folder is not None:
        try:
            sequence_files.prepare_folder(folder, args.overwrite)
        except (sequence_files.OutputInUse, OSError) as exc:
            print(f"error: {exc}", file=sys.stderr)
            return 1

    sequence = frames(args.frames, args.final_stretch, n_points=args.points, n_cameras=args.cameras)
    start = time.perf_counter()
    if args.scheduler:
        try:
            client = distributed.Client(args.scheduler, timeout="10s")
        except ValueError as exc:
            p.error(f"--scheduler {args.scheduler}: {exc}")
        except (OSError, TimeoutError) as exc:
            print(f"error: cannot reach the Dask scheduler at {args.scheduler}: {exc}", file=sys.stderr)
            return 1
        ship_examples(client)
        cluster = None
        where = f"the cluster at {args.scheduler}"
    else:
        cluster = local_cluster(args.workers)
        client = distributed.Client(cluster)
        where = f"an embedded LocalCluster of {len(cluster.workers)} worker processes"
    writer = None
    try:
        workers = len(client.scheduler_info()["workers"])
        print(f"{args.frames} frames, axial stretch 0 to {args.final_stretch:g}, on {where} "
              f"({workers} workers)", file=sys.stderr)
        if folder is not None:
            writer = sequence_files.SequenceWriter(folder, [f.config.stretch for f in sequence],
                                                   source=f"native_kestrine {kestrine_version()}")
        rows = []
        for result in stream_sequence(sequence, client, progress=not args.no_progress):
            if writer is not None:
                writer.write(result)
            rows.append(result.row)
            del result
    except OSError as exc:
        print(f"error: could not write the results to {folder}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    finally:
        if writer is not None:
            writer.close()
        client.close()
        if cluster is not None:
            cluster.close()
    elapsed = time.perf_counter() - start
    rows.sort(key=lambda r: r.index)

    print_table(rows)
    busy = sum(r.seconds for r in rows)
    print(f"{len(rows)} frames in {elapsed:.1f} s on {workers} workers ({busy:.1f} s of frame work); "
          f"worst |mean - analytic| of Epc1, Epc2: {worst_deviation(rows):.1e}")
    if writer is not None:
        print(f"ParaView collection and NetCDF dataset written to {os.path.abspath(folder)} "
              f"({writer.seconds:.2f} s of writing): open {sequence_files.PVD_NAME} in ParaView, "
              f"{sequence_files.NETCDF_NAME} with xarray.open_dataset")
    if not args.no_figure and not demo.report_figure(write_figure, rows, args.output):
        return 1
    if args.render:
        last = folder / writer.vtu_name(rows[-1].index)
        try:
            png = sequence_files.render_epc2(last, folder / sequence_files.RENDER_NAME)
        except Exception as exc:    # VTK reports a missing OpenGL in several ways
            print(f"error: could not render {last}: {exc} (off-screen rendering needs Mesa's EGL or OSMesa, "
                  "e.g. Debian's libegl1 and libegl-mesa0)", file=sys.stderr)
            return 1
        print(f"rendering written to {os.path.abspath(png)}")
    return 0


def kestrine_version() -> str:
    from importlib.metadata import PackageNotFoundError, version
    try:
        return version("native_kestrine")
    except PackageNotFoundError:
        return "(version unknown)"


if __name__ == "__main__":
    # Tasks are pickled by reference to this module, which workers import by name.
    from examples.sequence import main as _main
    sys.exit(_main())
