"""A load sequence's results as files: a ParaView collection and a NetCDF dataset.

The client writes each frame as its result arrives, in any order, and keeps
nothing of it afterwards:

- ``frame_NNNN.vtu`` (meshio): the sequence's surface mesh on its reference
  points, the tracks' results as point data and every strain measure as cell
  data (NaN on faces that could not be computed);
  ``sequence.pvd`` lists the frames written so far by applied stretch and is
  replaced after every frame, so an interrupted run still opens.
- ``sequence.nc`` (netCDF4, read with ``xarray.open_dataset``): dimensions
  frame, point, face, vertex, component, row, column; one chunk per frame and
  variable, so writing or reading a frame touches one frame's worth of data.
  ``frame_written`` says which frames hold results.

Booleans are stored as int8 with the attribute ``dtype = "bool"``, which
xarray turns back into booleans; no variable has a fill value, so every value
reads back with the bits it was written with.
"""

from __future__ import annotations

import datetime
import os
import re
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np

PVD_NAME = "sequence.pvd"
NETCDF_NAME = "sequence.nc"
RENDER_NAME = "sequence_epc2.png"
# Everything a run writes; --overwrite removes these and nothing else.
OWN_FILE = re.compile(r"^(frame_\d{4,}\.vtu|sequence\.pvd|sequence\.pvd\.tmp|sequence\.nc|sequence_epc2\.png)$")

AXES = ("x", "y", "z")
_FLAG = {"flag_values": np.array([0, 1], dtype=np.int8), "flag_meanings": "false true"}

# Long names of the module's results; keys missing here (further fields of a
# later module) are still written, under their own name.
LONG_NAMES = {
    "points_ref_world": "reconstructed reference point",
    "points_def_world": "reconstructed deformed point",
    "displacement_world": "displacement, deformed minus reference point",
    "num_views": "views with a valid DIC sample",
    "mean_corrcoef": "mean correlation coefficient of those views",
    "reprojection_error_ref": "mean reprojection error in the reference state, in pixels",
    "reprojection_error_def": "mean reprojection error in the deformed state, in pixels",
    "valid": "track reconstructed in both states within the reprojection threshold",
    "Fmat": "membrane deformation gradient F",
    "Cmat": "right Cauchy-Green tensor C = F^T F",
    "Emat": "Green-Lagrange strain tensor E",
    "emat": "Euler-Almansi strain tensor e",
    "J": "area ratio det F, deformed over reference area",
    "Emgn": "Frobenius norm of E",
    "emgn": "Frobenius norm of e",
    "Epc1": "minor in-plane principal Green-Lagrange strain",
    "Epc2": "major in-plane principal Green-Lagrange strain",
    "epc1": "minor in-plane principal Euler-Almansi strain",
    "epc2": "major in-plane principal Euler-Almansi strain",
    "EShearMax": "maximum in-plane Green-Lagrange shear strain",
    "eShearMax": "maximum in-plane Euler-Almansi shear strain",
    "Eeq": "equivalent Green-Lagrange strain",
    "eeq": "equivalent Euler-Almansi strain",
    "Area": "reference face area",
    "d3": "deformed unit normal",
    "Lambda1": "minor in-plane principal stretch",
    "Lambda2": "major in-plane principal stretch",
    "valid_strain_faces": "strain computed on the face",
}


class OutputInUse(ValueError):
    pass


def check_folder(folder: Path, overwrite: bool) -> list[Path]:
    """The entries ``prepare_folder`` would remove; raises OutputInUse when it would refuse the folder.

    Nothing is removed here, so a run that stops before writing keeps what was there.
    """
    if folder.exists() and not folder.is_dir():
        raise OutputInUse(f"--out {folder} exists and is not a folder")
    entries = sorted(folder.iterdir()) if folder.exists() else []
    if entries and not overwrite:
        raise OutputInUse(f"--out {folder} already holds files ({entries[0].name}, ...); a new run is never "
                          "mixed with them: choose another folder, or pass --overwrite to replace a previous "
                          "sequence's files")
    foreign = [e.name for e in entries if not (e.is_file() and OWN_FILE.match(e.name))]
    if foreign:
        raise OutputInUse(f"--out {folder} holds {foreign[0]!r}, which this program did not write; "
                          "--overwrite replaces only a previous sequence's files")
    return entries


def prepare_folder(folder: Path, overwrite: bool) -> None:
    """Makes ``folder`` ready for a new run, which is never mixed with what is already there.

    A missing or empty folder is used as it is. One that holds anything else is
    refused, unless ``overwrite`` is given and it holds only files that a run
    writes: then those are removed. Either all of them go or none.
    """
    for entry in check_folder(folder, overwrite):
        entry.unlink()
    folder.mkdir(parents=True, exist_ok=True)


def _units(key: str) -> str:
    if key.endswith("_world"):
        return "mm"
    if key == "Area":
        return "mm2"
    return "1"


def _attrs(key: str, dtype: np.dtype) -> dict:
    attrs = {"long_name": LONG_NAMES.get(key, key)}
    if dtype == np.bool_:
        return {**attrs, **_FLAG, "dtype": "bool"}
    return {**attrs, "units": _units(key)}


def _stored(values: np.ndarray) -> np.ndarray:
    # NetCDF and VTK have no boolean type; a bool is one byte of 0 or 1 either way.
    return values.view(np.int8) if values.dtype == np.bool_ else values


class SequenceWriter:
    """Writes the frames of one sequence, in any order, into ``folder`` (see ``prepare_folder``).

    Each frame's mesh must be the first frame's: the face and point dimensions
    belong to the sequence.
    """

    def __init__(self, folder: Path, stretches, *, source: str = "native_kestrine"):
        import meshio
        import netCDF4

        self._meshio, self._netcdf = meshio, netCDF4
        self.folder = Path(folder)
        self.stretches = np.asarray(stretches, dtype=np.float64)
        self.source = source
        self.written: dict[int, float] = {}       # frame index: stretch
        self.seconds = 0.0
        self._nc = None
        self._mesh = None
        self._keys: set[str] = set()
        self._width = max(4, len(str(len(self.stretches) - 1)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def vtu_name(self, index: int) -> str:
        return f"frame_{index:0{self._width}d}.vtu"

    def write(self, result) -> None:
        start = time.perf_counter()
        if not 0 <= result.index < self.stretches.size or result.stretch != self.stretches[result.index]:
            raise ValueError(f"frame {result.index} (stretch {result.stretch!r}) is not a frame of this sequence")
        if result.index in self.written:
            raise ValueError(f"frame {result.index} was written already")
        points = self._point_data(result)
        cells = dict(result.deformation)
        if self._nc is None:
            self._create(result, points, cells)
        elif not self._same_mesh(result.mesh):
            raise ValueError(f"frame {result.index} has another mesh than the frames written before it")
        elif points.keys() | cells.keys() != self._keys:
            raise ValueError(f"frame {result.index} has the results {sorted(points.keys() | cells.keys())}, "
                             f"the first frame {sorted(self._keys)}")
        self._write_vtu(result, points, cells)
        self._write_netcdf(result, points, cells)
        self.written[result.index] = result.stretch
        self._write_pvd()
        self.seconds += time.perf_counter() - start

    def close(self) -> None:
        if self._nc is not None:
            self._nc.close()
            self._nc = None

    # ----------------------------------------------------------------------- per frame
    @staticmethod
    def _point_data(result) -> dict[str, np.ndarray]:
        """The tracks' results on the mesh's points, by the module's key.

        The ``_sfm`` copies in pose units are left out: the files are in millimetres, and
        ``scale_mm_per_pose_unit`` converts.
        """
        rows = result.mesh.rows
        return {key: values[rows] for key, values in result.tracks.items()
                if key != "point_indices" and not key.endswith("_sfm")}

    def _write_vtu(self, result, points: dict, cells: dict) -> None:
        def flat(values):
            # VTK reads a 9-component array as a 3 x 3 tensor, row after row.
            return _stored(values).reshape(len(values), -1) if values.ndim > 2 else _stored(values)

        mesh = result.mesh
        vtu = self._meshio.Mesh(mesh.points_ref_world, [("triangle", mesh.faces)],
                                point_data={"point_id": mesh.point_ids, **{k: flat(v) for k, v in points.items()}},
                                cell_data={k: [flat(v)] for k, v in cells.items()})
        # Uncompressed: zlib shrinks float64 results by about a fifth for five times the writing time.
        self._meshio.write(self.folder / self.vtu_name(result.index), vtu, file_format="vtu",
                           binary=True, compression=None)

    def _write_pvd(self) -> None:
        root = ET.Element("VTKFile", type="Collection", version="0.1", byte_order="LittleEndian")
        collection = ET.SubElement(root, "Collection")
        for index, stretch in sorted(self.written.items(), key=lambda item: (item[1], item[0])):
            ET.SubElement(collection, "DataSet", timestep=repr(stretch), group="", part="0",
                          file=self.vtu_name(index))
        ET.indent(root)
        # Replaced, never rewritten in place: a reader sees the old list or the new one.
        partial = self.folder / (PVD_NAME + ".tmp")
        ET.ElementTree(root).write(partial, encoding="utf-8", xml_declaration=True)
        os.replace(partial, self.folder / PVD_NAME)

    def _write_netcdf(self, result, points: dict, cells: dict) -> None:
        k = result.index
        for key, values in {**points, **cells}.items():
            self._nc.variables[key][k] = _stored(values)
        self._nc.variables["frame_written"][k] = 1
        # On disk before the next frame: an interrupted run keeps every frame it reported.
        self._nc.sync()

    # ----------------------------------------------------------------------- layout
    def _same_mesh(self, mesh) -> bool:
        first = self._mesh
        return (np.array_equal(mesh.point_ids, first.point_ids) and np.array_equal(mesh.faces, first.faces)
                and mesh.points_ref_world.tobytes() == first.points_ref_world.tobytes())

    def _create(self, result, points: dict, cells: dict) -> None:
        # Each chunk is written once and whole, so a chunk cache would only keep every frame written
        # in memory (netCDF's default allows 64 MiB per variable). A variable takes the process's
        # default when it is created; setting its own cache afterwards does not stop the growth.
        saved = self._netcdf.get_chunk_cache()
        self._netcdf.set_chunk_cache(0, *saved[1:])
        try:
            self._create_uncached(result, points, cells)
        finally:
            self._netcdf.set_chunk_cache(*saved)

    def _create_uncached(self, result, points: dict, cells: dict) -> None:
        mesh = result.mesh
        self._mesh = mesh
        nc = self._netcdf.Dataset(self.folder / NETCDF_NAME, "w", format="NETCDF4")
        self._nc = nc
        n_frames = self.stretches.size
        nc.setncatts({
            "Conventions": "CF-1.10",
            "title": "Surface points, displacements and strains of a load sequence",
            "source": self.source,
            "history": f"{datetime.datetime.now(datetime.UTC):%Y-%m-%dT%H:%M:%SZ} written by python -m "
                       "examples.sequence",
            "unit_system": "lengths in millimetres (the world frame, pose units times scale_mm_per_pose_unit); "
                           "strains, stretches, correlations and normals dimensionless; reprojection errors "
                           "in image pixels",
            "scale_mm_per_pose_unit": result.scale,
            "strain_conventions": "Green-Lagrange E = (C - I) / 2 (upper-case names), Euler-Almansi "
                                  "e = (I - (F F^T)^-1) / 2 (lower-case names), membrane F without stretch "
                                  "through the thickness; principal values ascending",
            "mesh": "faces index the point dimension (0-based); every frame shares the mesh and the "
                    "reference points; faces that could not be computed hold NaN",
        })
        for name, size in (("frame", n_frames), ("point", mesh.point_ids.size), ("face", mesh.faces.shape[0]),
                           ("vertex", 3), ("component", 3), ("row", 3), ("column", 3)):
            nc.createDimension(name, size)

        def static(name, dtype, dims, values, attrs):
            var = nc.createVariable(name, dtype, dims, fill_value=False)
            var.setncatts(attrs)
            var[:] = values

        static("frame", np.int32, ("frame",), np.arange(n_frames, dtype=np.int32),
               {"long_name": "frame index in the load sequence", "units": "1"})
        static("stretch", np.float64, ("frame",), self.stretches,
               {"long_name": "applied axial engineering strain", "units": "1"})
        static("point", np.int64, ("point",), mesh.point_ids, {"long_name": "point id", "units": "1"})
        static("face", np.int32, ("face",), np.arange(mesh.faces.shape[0], dtype=np.int32),
               {"long_name": "face index", "units": "1"})
        for axis_dim in ("component", "row", "column"):
            static(axis_dim, str, (axis_dim,), np.array(AXES, dtype=object),
                   {"long_name": f"world axis of the {axis_dim}"})

        self._keys = points.keys() | cells.keys()
        for dim, data in (("point", points), ("face", cells)):
            for key, values in data.items():
                if values.shape[1:] not in ((), (3,), (3, 3)):
                    raise ValueError(f"result {key!r} of shape {values.shape} has no place in the dataset")
                extra = {2: ("component",), 3: ("row", "column")}.get(values.ndim, ())
                stored = _stored(values)
                var = nc.createVariable(key, stored.dtype, ("frame", dim, *extra), fill_value=False,
                                        chunksizes=(1, *stored.shape))
                # Names the stretch as an auxiliary coordinate, which xarray then attaches to the frame axis.
                var.setncatts({**_attrs(key, values.dtype), "coordinates": "stretch"})

        # After the results, which readers list first.
        static("reference_points", np.float64, ("point", "component"), mesh.points_ref_world,
               {"long_name": "reference points of the sequence's mesh", "units": "mm"})
        static("faces", np.int32, ("face", "vertex"), mesh.faces,
               {"long_name": "vertices of each face, indices along the point dimension"})
        static("frame_written", np.int8, ("frame",), np.zeros(n_frames, dtype=np.int8),
               {"long_name": "the frame's results are in this file", **_FLAG, "dtype": "bool",
                "coordinates": "stretch"})


def render_epc2(vtu: Path, png: Path) -> Path:
    """Draws a written frame's Epc2 on its deformed surface, read back from the .vtu by VTK."""
    import pyvista as pv

    if not os.environ.get("DISPLAY"):
        # VTK tries an X display before EGL and OSMesa; without one that try is expected, not worth a warning.
        import vtk
        vtk.vtkLogger.SetStderrVerbosity(vtk.vtkLogger.VERBOSITY_ERROR)
    grid = pv.read(vtu)
    # The mesh holds the reference points: moving them by the displacement gives the deformed surface.
    deformed = grid.warp_by_vector("displacement_world", factor=1.0)
    plotter = pv.Plotter(off_screen=True, window_size=(1200, 900))
    # Unlit, so that a face's colour is its strain and not its angle to a light.
    plotter.add_mesh(deformed, scalars="Epc2", preference="cell", cmap="viridis", nan_color="lightgrey",
                     lighting=False, scalar_bar_args={"title": "Epc2 (Green-Lagrange)"})
    plotter.add_text(f"{vtu.name}: major principal strain on the deformed surface (grey: not computed)",
                     font_size=10)
    plotter.view_xy()
    plotter.camera.azimuth = 30.0       # the cylinder's curvature shows
    plotter.camera.elevation = 15.0
    plotter.screenshot(png)
    plotter.close()
    return png
