// The module definition and the bindings of its three functions: convert
// arguments, open and check views, allocate results once, call the numeric
// core, hand back a dict.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "arrays.hpp"
#include "deformation.hpp"
#include "deformation_uncertainty.hpp"
#include "observations.hpp"
#include "pair.hpp"
#include "parallel.hpp"
#include "reconstruction_covariance.hpp"
#include "tracks.hpp"

namespace py = pybind11;

namespace kestrine {
namespace {

// Arguments arrive as pybind11 arrays of the element type named here; with the default flags,
// pybind11 converts a compatible input array to that type when the function is called.
template <typename T>
using Array = py::array_t<T>;

// Threads that `workers` allows; a value that means nothing raises.
int checked_workers(int workers) {
    // Any count below one is rejected here. The team sizing in each binding can then rely on at
    // least one thread.
    const int threads = requested_threads(workers);
    if (threads < 1) {
        throw py::value_error("workers = " + std::to_string(workers) +
                              " is not a thread count; use a positive number, or -1 for every "
                              "CPU this process may run on");
    }
    // Each binding calls this before opening any array, so a meaningless worker count raises ahead
    // of any array error.
    return threads;
}

// Elements per thread below which another thread costs more than it saves
// (about half a millisecond of work each).
constexpr std::int64_t kSurfaceGrain = 4096;
// Track and pair grains count output rows. The team that groups the observations is sized over the
// observation count with a multiple of these grains.
constexpr std::int64_t kTrackGrain = 1024;
constexpr std::int64_t kPairGrain = 2048;

// Only views are opened here; check_camera_arrays validates them later in open_scene, after the
// observation table has been checked.
CameraSet open_cameras(const Array<double>& K, const Array<double>& dist, const Array<double>& R,
                       const Array<double>& t) {
    CameraSet cameras;
    cameras.K = read_view<double, 3>(K);
    cameras.dist = read_view<double, 2>(dist);
    cameras.R = read_view<double, 3>(R);
    cameras.t = read_view<double, 2>(t);
    return cameras;
}

// Index values are converted once every dimension count is known good.
ObservationTable open_observations(IndexArray<std::int64_t>& point_indices,
                                   IndexArray<std::int32_t>& cam_indices,
                                   const Array<double>& uv) {
    ObservationTable observations;
    // Both index arrays are checked for one dimension before any view is built. Their element
    // values are read only after that.
    check_dimensions<1>(point_indices);
    check_dimensions<1>(cam_indices);
    observations.uv = read_view<double, 2>(uv);
    observations.point_indices = point_id_view(point_indices);
    // The camera index view receives the table's row count. It is therefore opened last, once uv
    // and point_indices are in place.
    observations.cam_indices = camera_index_view(cam_indices, observations.size());
    return observations;
}

// The cameras and the observation table, opened in argument order and checked
// as both reconstructions need them; the DIC stacks are opened later, only
// when something is sampled.
ObservedScene open_scene(const Array<double>& K, const Array<double>& dist, const Array<double>& R,
                         const Array<double>& t, IndexArray<std::int64_t>& point_indices,
                         IndexArray<std::int32_t>& cam_indices, const Array<double>& uv,
                         int subset_spacing) {
    ObservedScene scene;
    scene.cameras = open_cameras(K, dist, R, t);
    scene.observations = open_observations(point_indices, cam_indices, uv);
    // The observation table is checked before the cameras, so a bad table raises even when the
    // camera arrays are also wrong.
    check_observation_table(scene.observations);
    check_camera_arrays(scene.cameras);
    check_subset_spacing(subset_spacing);
    return scene;
}

py::dict reconstruct_tracks(Array<double> K, Array<double> dist, Array<double> R, Array<double> t,
                            IndexArray<std::int64_t> point_indices,
                            IndexArray<std::int32_t> cam_indices,
                            Array<double> uv, Array<double> dic_u, Array<double> dic_v,
                            Array<double> dic_corrcoef, Array<bool> dic_valid, int reduced_height,
                            int reduced_width, int subset_spacing, int min_views,
                            double min_corrcoef, double max_reprojection_error_px, double scale,
                            int workers, const py::object& uv_sigma, const py::object& dic_sigma) {
    const int requested = checked_workers(workers);
    ObservedScene scene = open_scene(K, dist, R, t, point_indices, cam_indices, uv, subset_spacing);
    const CameraSet& cameras = scene.cameras;
    const ObservationTable& observations = scene.observations;
    // The largest camera index that any observation uses. It later bounds the check of the DIC
    // stacks' camera extent.
    const int max_camera = check_observation_cameras(observations, cameras);
    // Opened after every camera check and before the DIC stacks, with the observation count to
    // size the sigmas against.
    const UncertaintyArguments uncertainty =
        open_uncertainty(uv_sigma, dic_sigma, observations.size(), dic_u);

    // One team for the call's passes, started only where the numeric work
    // will split over it.
    Team team(workers == 1 ? 1 : threads_for(requested, observations.size(), kTrackGrain * 4));
    // Grouping runs while the GIL is still held. It uses the team started just above.
    const TrackGroups groups = group_tracks(observations, team);
    // Every observation is sampled, so the stacks are examined exactly when
    // there is at least one observation.
    if (observations.size() > 0) {
        // max_camera is passed so the stacks are checked to cover every camera index that the
        // observations use.
        scene.dic = open_dic_stack(dic_u, dic_v, dic_corrcoef, dic_valid, reduced_height, reduced_width,
                             subset_spacing, max_camera);
    }

    TrackSettings settings;
    settings.min_views = min_views;
    settings.min_corrcoef = min_corrcoef;
    settings.max_reprojection_error_px = max_reprojection_error_px;
    settings.scale = scale;

    // The output has one row per track.
    const py::ssize_t rows = groups.track_count;
    py::dict result;
    WithCovariance<TrackOutputs> out;
    if (uncertainty.given) {
        // Results are allocated before the GIL is released, because creating numpy arrays needs
        // it.
        KESTRINE_CREATE_RESULTS(KESTRINE_TRACK_RESULTS_WITH_COVARIANCE)
        if (workers == 1) {
            // On the single-worker path the GIL stays held, and the team of one does the work with
            // one thread.
            reconstruct_tracks_with_covariance(scene, groups, settings, uncertainty.sigmas, out, team, 1);
        } else {
            py::gil_scoped_release release;
            // Marks the coming reconstruction pass as the team's last, since nothing else runs on
            // the team after it.
            team.end_with_next_pass();
            reconstruct_tracks_with_covariance(scene, groups, settings, uncertainty.sigmas, out, team,
                                               threads_for(team.size(), rows, kTrackGrain));
        }
        // Returning here means the plain result set below is never created when sigmas are given.
        return result;
    }
    KESTRINE_CREATE_RESULTS(KESTRINE_TRACK_RESULTS)
    if (workers == 1) {
        // Without threads, the whole row range [0, rows) is reconstructed directly.
        reconstruct_track_rows(scene, groups, settings, out, 0, rows);
    } else {
        py::gil_scoped_release release;
        team.end_with_next_pass();
        reconstruct_tracks_on_threads(scene, groups, settings, out, team,
                                      threads_for(team.size(), rows, kTrackGrain));
    }
    return result;
}

py::dict reconstruct_pair_surface_points(
    Array<double> K, Array<double> dist, Array<double> R, Array<double> t,
    IndexArray<std::int64_t> point_indices, IndexArray<std::int32_t> cam_indices, Array<double> uv,
    Array<double> dic_u, Array<double> dic_v, Array<double> dic_corrcoef, Array<bool> dic_valid,
    int reduced_height, int reduced_width, int subset_spacing, int cam_a, int cam_b,
    double min_corrcoef, double max_reprojection_error_px, double scale, int workers,
    const py::object& uv_sigma, const py::object& dic_sigma) {
    const int requested = checked_workers(workers);
    ObservedScene scene = open_scene(K, dist, R, t, point_indices, cam_indices, uv, subset_spacing);
    const CameraSet& cameras = scene.cameras;
    const ObservationTable& observations = scene.observations;

    // As for the tracks, the team is sized over the observation count, but with a different grain.
    Team team(workers == 1 ? 1 : threads_for(requested, observations.size(), kPairGrain * 2));
    const PairGroups groups = group_pair(observations, cam_a, cam_b, team);
    // A camera that no observation carries is never read, so never checked.
    if (groups.carries_a) {
        // Each named camera is checked only when some observation carries it.
        check_named_camera(cameras, cam_a, "cam_a");
    }
    if (groups.carries_b) {
        check_named_camera(cameras, cam_b, "cam_b");
    }
    // As for the tracks: after every camera check, before the DIC stacks.
    const UncertaintyArguments uncertainty =
        open_uncertainty(uv_sigma, dic_sigma, observations.size(), dic_u);
    // The stacks are examined only when some point reaches sampling.
    if (!groups.points.empty()) {
        scene.dic = open_dic_stack(dic_u, dic_v, dic_corrcoef, dic_valid, reduced_height, reduced_width,
                             subset_spacing, cam_a > cam_b ? cam_a : cam_b);
    }

    PairSettings settings;
    settings.cam_a = cam_a;
    settings.cam_b = cam_b;
    settings.min_corrcoef = min_corrcoef;
    settings.max_reprojection_error_px = max_reprojection_error_px;
    settings.scale = scale;

    // Every complete point may give a row: the results are created at that
    // count, the kernels write the kept rows straight into them, and they are
    // shrunk to the rows written (pages never written are never touched).
    const auto rows = static_cast<py::ssize_t>(groups.points.size());
    py::dict result;
    WithCovariance<PairOutputs> out;
    if (uncertainty.given) {
        // The two branches create differently keyed result sets; which one exists depends on
        // whether sigmas were given.
        KESTRINE_CREATE_RESULTS(KESTRINE_PAIR_RESULTS_WITH_COVARIANCE)
    } else {
        KESTRINE_CREATE_RESULTS(KESTRINE_PAIR_RESULTS)
    }
    // The count of rows that the kernels actually wrote; it is at most `rows`.
    py::ssize_t kept = 0;
    if (workers == 1) {
        kept = uncertainty.given
                   ? reconstruct_pairs_with_covariance(scene, groups, settings, uncertainty.sigmas, out)
                   : reconstruct_pair_rows(scene, groups, settings, out, 0, rows, 0);
    } else {
        py::gil_scoped_release release;
        // Threads are capped by the team size and by the row count per grain.
        const int threads = threads_for(team.size(), rows, kPairGrain);
        // The covariance needs the kept rows in place: a second pass, so the
        // helpers stay for it.
        if (!uncertainty.given) {
            team.end_with_next_pass();
        }
        kept = reconstruct_pairs_on_threads(scene, groups, settings, out, team, threads);
        if (uncertainty.given) {
            // The covariance pass is the last one, so the helpers end after it. It reads only the
            // `kept` rows written by the pass before.
            team.end_with_next_pass();
            pair_covariance_on_threads(scene, groups, settings, uncertainty.sigmas, out, kept, team,
                                       threads);
        }
    }
    if (kept < rows) {
        // The arrays are shrunk only when some rows were dropped; when every row was kept they
        // stay as created.
        shrink_rows(result, kept);
    }
    return result;
}

// Adds one deviation result under the key's own name. It stores the result's view in std_out, just
// as KESTRINE_ADD_RESULT does for out.
#define KESTRINE_ADD_STD_RESULT(key, type, tail) \
    std_out.key = add_result<type KESTRINE_EXTENTS(tail)>(result, #key, rows);

// Both result tables, the deviations after the documented keys, in one arena.
void create_surface_results_with_std(py::dict& result, py::ssize_t rows, SurfaceOutputs& out,
                                     SurfaceStdOutputs& std_out) {
    // Each macro expansion continues the sum that the leading 0 starts. The arena is sized for
    // every row of both tables and counts their arrays together. Since `memory` is local, the
    // handler is restored when this function returns, after all arrays have been created.
    const ResultMemory memory(
        static_cast<std::size_t>(rows) *
            (0 KESTRINE_SURFACE_RESULTS(KESTRINE_RESULT_ROW_BYTES)
                 KESTRINE_SURFACE_STD_RESULTS(KESTRINE_RESULT_ROW_BYTES)),
        0 KESTRINE_SURFACE_RESULTS(KESTRINE_RESULT_COUNT)
            KESTRINE_SURFACE_STD_RESULTS(KESTRINE_RESULT_COUNT));
    // The documented keys are added first and the deviations after them, so the dict keeps that
    // order.
    KESTRINE_SURFACE_RESULTS(KESTRINE_ADD_RESULT)
    KESTRINE_SURFACE_STD_RESULTS(KESTRINE_ADD_STD_RESULT)
}

#undef KESTRINE_ADD_STD_RESULT

py::dict compute_surface_deformation(IndexArray<std::int32_t> faces, Array<double> points_ref,
                                     Array<double> points_def, Array<bool> valid_faces,
                                     int workers,
                                     const std::optional<Array<double>>& point_covariance) {
    const int requested = checked_workers(workers);
    SurfaceInputs in;
    // faces is checked for two dimensions before its values are converted. The conversion is
    // checked against valid_faces, so that view is opened first.
    check_dimensions<2>(faces);
    in.points_ref = read_view<double, 2>(points_ref);
    in.points_def = read_view<double, 2>(points_def);
    in.valid_faces = read_view<bool, 1>(valid_faces);
    in.faces = vertex_index_view(faces, in.valid_faces);
    // This cross-check runs only after all four views exist.
    check_surface_inputs(in);

    // The output has one row per face.
    const py::ssize_t rows = in.faces.extent(0);
    py::dict result;
    SurfaceOutputs out;
    if (point_covariance) {
        // The covariance view is opened against the checked inputs, and before any result is
        // allocated.
        const ArrayView<const double, 3> covariance = point_covariance_view(*point_covariance, in);
        SurfaceStdOutputs std_out;
        create_surface_results_with_std(result, rows, out, std_out);
        if (workers == 1) {
            compute_surface_rows_with_std(in, covariance, out, std_out);
        } else {
            // The thread count is worked out while the GIL is still held. The team is started only
            // after the release.
            const int threads = threads_for(requested, rows, kSurfaceGrain);
            py::gil_scoped_release release;
            // Unlike the reconstructions, no grouping precedes this, so the team is started here,
            // just for its single pass.
            Team team(threads);
            team.end_with_next_pass();
            // team.size() is passed as the thread count, since the team may start fewer helpers
            // than requested.
            compute_surface_rows_with_std(in, covariance, out, std_out, team, team.size());
        }
        return result;
    }
    KESTRINE_CREATE_RESULTS(KESTRINE_SURFACE_RESULTS)
    if (workers == 1) {
        compute_surface_rows(in, out);
    } else {
        const int threads = threads_for(requested, rows, kSurfaceGrain);
        py::gil_scoped_release release;
        Team team(threads);
        team.end_with_next_pass();
        compute_surface_rows(in, out, team, team.size());
    }
    return result;
}

}  // namespace
}  // namespace kestrine

// The module declares that it cannot be loaded into subinterpreters.
PYBIND11_MODULE(native_kestrine, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native acceleration kernels for Quorvex kestrine.";
    // workers, uv_sigma and dic_sigma are keyword-only. Their defaults mean one thread and no
    // covariance.
    m.def("reconstruct_tracks", &kestrine::reconstruct_tracks, py::arg("K"), py::arg("dist"),
          py::arg("R"), py::arg("t"), py::arg("point_indices"), py::arg("cam_indices"),
          py::arg("uv"), py::arg("dic_u"), py::arg("dic_v"), py::arg("dic_corrcoef"),
          py::arg("dic_valid"), py::arg("reduced_height"), py::arg("reduced_width"),
          py::arg("subset_spacing"), py::arg("min_views"), py::arg("min_corrcoef"),
          py::arg("max_reprojection_error_px"), py::arg("scale"), py::kw_only(),
          py::arg("workers") = 1, py::arg("uv_sigma") = py::none(), py::arg("dic_sigma") = py::none());
    m.def("reconstruct_pair_surface_points", &kestrine::reconstruct_pair_surface_points,
          py::arg("K"), py::arg("dist"), py::arg("R"), py::arg("t"), py::arg("point_indices"),
          py::arg("cam_indices"), py::arg("uv"), py::arg("dic_u"), py::arg("dic_v"),
          py::arg("dic_corrcoef"), py::arg("dic_valid"), py::arg("reduced_height"),
          py::arg("reduced_width"), py::arg("subset_spacing"), py::arg("cam_a"), py::arg("cam_b"),
          py::arg("min_corrcoef"), py::arg("max_reprojection_error_px"), py::arg("scale"),
          py::kw_only(), py::arg("workers") = 1, py::arg("uv_sigma") = py::none(),
          py::arg("dic_sigma") = py::none());
    // Leaving point_covariance as None gives an empty optional, which selects the results without
    // deviations.
    m.def("compute_surface_deformation", &kestrine::compute_surface_deformation,
          py::arg("faces"), py::arg("points_ref"), py::arg("points_def"),
          py::arg("valid_faces"), py::kw_only(), py::arg("workers") = 1,
          py::arg("point_covariance") = py::none());
}
