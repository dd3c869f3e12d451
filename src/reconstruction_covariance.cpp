#include "reconstruction_covariance.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace kestrine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row r of a (rows, 6, 6) result, which the module creates C-contiguous; a
// row copied whole where the strides say so.
void write_matrix(const ArrayView<double, 3>& view, std::int64_t r, const double (&M)[36]) {
    if (view.strides[2] == static_cast<std::int64_t>(sizeof(double)) &&
        view.strides[1] == static_cast<std::int64_t>(6 * sizeof(double))) {
        std::memcpy(view.address(r, 0, 0), M, sizeof M);
        return;
    }
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            view(r, i, j) = M[i * 6 + j];
        }
    }
}

template <typename Outputs>
void write_covariance(const WithCovariance<Outputs>& out, std::int64_t r, const double (&C)[36],
                      double scale) {
    const double scale2 = scale * scale;
    double world[36];
    for (int k = 0; k < 36; ++k) {
        world[k] = C[k] * scale2;
    }
    write_matrix(out.covariance_sfm, r, C);
    write_matrix(out.covariance_world, r, world);
}

template <typename Outputs>
void write_nan(const WithCovariance<Outputs>& out, std::int64_t r) {
    double nan[36];
    std::fill(std::begin(nan), std::end(nan), kNaN);
    write_matrix(out.covariance_sfm, r, nan);
    write_matrix(out.covariance_world, r, nan);
}

template <typename View3>
Vector3 point_of(const View3& points, std::int64_t r) {
    return {points(r, 0), points(r, 1), points(r, 2)};
}

// 1 / grid step: pixel to grid units for hints, which may miss the exact
// quotient's node by one.
double pixel_to_grid(const DicFieldStack& dic) {
    return 1.0 / static_cast<double>(static_cast<std::int64_t>(dic.subset_spacing) + 1);
}

// A hint only: asks for what the covariance of observation `row` will read:
// its DIC nodes, their sigmas and the row's own sigma.
void prefetch_sighting(const ObservedScene& scene, const InputSigmas& sigmas, const DicHints& hints,
                       double to_grid, std::int64_t cameras, std::int64_t row) {
    const int c = scene.observations.cam_indices(row);
    if (c < 0 || c >= cameras) {
        return;
    }
    const double px = scene.observations.uv(row, 0);
    const double py = scene.observations.uv(row, 1);
    hints(c, px, py);
    if (sigmas.uv_per_row) {
        prefetch(sigmas.uv_rows.address(row));
    }
    const double gx = px * to_grid;
    const double gy = py * to_grid;
    if (sigmas.dic_per_node && gx >= 0.0 && gy >= 0.0 && gx < static_cast<double>(sigmas.dic_nodes.extent(2)) &&
        gy < static_cast<double>(sigmas.dic_nodes.extent(1))) {
        const auto x0 = static_cast<std::int64_t>(gx);
        const auto y0 = static_cast<std::int64_t>(gy);
        prefetch(sigmas.dic_nodes.address(c, y0, x0));
        if (y0 + 1 < sigmas.dic_nodes.extent(1)) {
            prefetch(sigmas.dic_nodes.address(c, y0 + 1, x0));
        }
    }
}

// The view of observation `row` of camera c at pixel p, if its sample is
// valid; its variances are read by read_variances.
bool sample_view(const ObservedScene& scene, std::int64_t cameras, int c, const Vector2& p,
                 double min_corrcoef, NoisyView& v) {
    if (c < 0 || c >= cameras) {
        return false;  // as the kernels: no sample outside the usable cameras
    }
    v.stencil = dic_stencil(scene.dic, c, p.x, p.y, min_corrcoef);
    if (!v.stencil.sample.valid) {
        return false;
    }
    v.cam = c;
    v.uv_ref = p;
    v.uv_def = {p.x + v.stencil.sample.u, p.y + v.stencil.sample.v};
    return true;
}

// A hint only: asks for the sigmas read_variances will read for this view.
void prefetch_variances(const InputSigmas& sigmas, std::int64_t row, const NoisyView& v) {
    if (sigmas.uv_per_row) {
        prefetch(sigmas.uv_rows.address(row));
    }
    if (sigmas.dic_per_node) {
        // The stencil's two grid rows: its first and last node.
        prefetch(sigmas.dic_nodes.address(v.cam, v.stencil.row[0], v.stencil.column[0]));
        const int last = v.stencil.nodes - 1;
        prefetch(sigmas.dic_nodes.address(v.cam, v.stencil.row[last], v.stencil.column[last]));
    }
}

void read_variances(const InputSigmas& sigmas, std::int64_t row, NoisyView& v) {
    const double uv_sigma = sigmas.uv(row);
    v.uv_variance = uv_sigma * uv_sigma;
    for (int k = 0; k < v.stencil.nodes; ++k) {
        const double sigma = sigmas.dic(v.cam, v.stencil.row[k], v.stencil.column[k]);
        v.node_variance[k] = sigma * sigma;
    }
}

// The view with its variances read at once.
bool view_of(const ObservedScene& scene, const InputSigmas& sigmas, std::int64_t cameras, int c,
             std::int64_t row, const Vector2& p, double min_corrcoef, NoisyView& v) {
    if (!sample_view(scene, cameras, c, p, min_corrcoef, v)) {
        return false;
    }
    read_variances(sigmas, row, v);
    return true;
}

// The sampled views of one track and the observation rows they came from.
struct TrackViews {
    std::vector<NoisyView> views;
    std::vector<std::int64_t> rows;
    std::size_t kept = 0;

    // Samples track t's views (the chunk's rows have just read their DIC
    // nodes) and asks for their sigmas, which are read one track later.
    void sample(const ObservedScene& scene, const TrackGroups& groups, const InputSigmas& sigmas,
                std::int64_t cameras, double min_corrcoef, std::int64_t t) {
        const auto begin = groups.starts[static_cast<std::size_t>(t)];
        const auto end = groups.starts[static_cast<std::size_t>(t) + 1];
        // A view is written in place, its slot kept only when its sample is
        // valid: a view is larger than the work of copying it is worth.
        const auto n = static_cast<std::size_t>(end - begin);
        if (views.size() < n) {
            views.resize(n);
            rows.resize(n);
        }
        kept = 0;
        for (std::int64_t e = begin; e < end; ++e) {
            const std::int64_t row = groups.entries[static_cast<std::size_t>(e)].row;
            if (sample_view(scene, cameras, scene.observations.cam_indices(row),
                            scene.observations.pixel(row), min_corrcoef, views[kept])) {
                prefetch_variances(sigmas, row, views[kept]);
                rows[kept] = row;
                ++kept;
            }
        }
    }

    void read_sigmas(const InputSigmas& sigmas) {
        for (std::size_t k = 0; k < kept; ++k) {
            kestrine::read_variances(sigmas, rows[k], views[k]);
        }
    }
};

}  // namespace

void track_covariance_rows(const ObservedScene& scene, const TrackGroups& groups,
                           const TrackSettings& settings, const InputSigmas& sigmas,
                           const WithCovariance<TrackOutputs>& out, std::int64_t first,
                           std::int64_t last) {
    const std::int64_t cameras = usable_cameras(scene);
    CovarianceScratch scratch;
    double C[36];
    // Software pipelined: the next track's views are sampled and their
    // sigmas asked for before this track's covariance is computed, whose
    // sigmas arrived meanwhile (the tracks visit the grids at random).
    TrackViews current;
    TrackViews next;
    const auto sample = [&](TrackViews& track, std::int64_t t) {
        track.kept = 0;
        if (t < last && out.valid(t) != 0) {
            track.sample(scene, groups, sigmas, cameras, settings.min_corrcoef, t);
        }
    };
    sample(current, first);
    for (std::int64_t r = first; r < last; ++r) {
        sample(next, r + 1);
        if (out.valid(r) == 0) {
            write_nan(out, r);
        } else {
            current.read_sigmas(sigmas);
            if (joint_covariance({current.views.data(), current.kept}, point_of(out.points_ref_sfm, r),
                                 point_of(out.points_def_sfm, r), scene.cameras, scratch, C)) {
                write_covariance(out, r, C, settings.scale);
            } else {
                write_nan(out, r);
            }
        }
        std::swap(current, next);
    }
}

void reconstruct_tracks_with_covariance(const ObservedScene& scene, const TrackGroups& groups,
                                        const TrackSettings& settings, const InputSigmas& sigmas,
                                        const WithCovariance<TrackOutputs>& out, Team& team,
                                        int threads) {
    // The kernel's ranges (whole lane groups), each in chunks of whole lane
    // groups: a chunk's covariance reads the DIC nodes its rows have just
    // brought into cache. A covariance row reads only its own track's rows.
    constexpr std::int64_t kChunk = 64;
    team.run_ranges(threads, groups.track_count, 8, [&](std::int64_t first, std::int64_t last) {
        SightingScratch scratch;  // kept across the chunks, not cleared for each
        for (std::int64_t begin = first; begin < last; begin += kChunk) {
            const std::int64_t end = std::min(last, begin + kChunk);
            reconstruct_track_rows(scene, groups, settings, out, begin, end, scratch);
            track_covariance_rows(scene, groups, settings, sigmas, out, begin, end);
        }
    });
}

void pair_covariance_rows(const ObservedScene& scene, const PairGroups& groups,
                          const PairSettings& settings, const InputSigmas& sigmas,
                          const WithCovariance<PairOutputs>& out, std::int64_t first,
                          std::int64_t last) {
    if (first >= last) {
        return;
    }
    const std::int64_t cameras = usable_cameras(scene);
    const DicHints hints(scene.dic);
    const double to_grid = pixel_to_grid(scene.dic);
    CovarianceScratch scratch;
    scratch.reserve_views(2);
    double C[36];
    // Rows are a subsequence of the points in id order: one search, then a walk.
    auto point = std::lower_bound(groups.points.begin(), groups.points.end(),
                                  out.point_indices(first),
                                  [](const PairSlots& s, std::int64_t id) { return s.id < id; });
    // The observations of points a few ahead are asked for while this one is
    // computed: their rows lie anywhere in the table.
    constexpr std::ptrdiff_t kAhead = 6;
    const auto prefetch_point = [&](auto at) {
        if (groups.points.end() - at > kAhead) {
            prefetch_sighting(scene, sigmas, hints, to_grid, cameras, at[kAhead].row_a);
            prefetch_sighting(scene, sigmas, hints, to_grid, cameras, at[kAhead].row_b);
        }
    };
    for (std::int64_t r = first; r < last; ++r) {
        const std::int64_t id = out.point_indices(r);
        while (point != groups.points.end() && point->id != id) {
            ++point;
        }
        prefetch_point(point);
        const bool found = point != groups.points.end() &&
            view_of(scene, sigmas, cameras, settings.cam_a, point->row_a, {out.uv_ref_a(r, 0), out.uv_ref_a(r, 1)},
                    settings.min_corrcoef, scratch.views[0]) &&
            view_of(scene, sigmas, cameras, settings.cam_b, point->row_b, {out.uv_ref_b(r, 0), out.uv_ref_b(r, 1)},
                    settings.min_corrcoef, scratch.views[1]);
        if (found && joint_covariance({scratch.views.data(), 2}, point_of(out.points_ref_sfm, r),
                                      point_of(out.points_def_sfm, r), scene.cameras, scratch, C)) {
            write_covariance(out, r, C, settings.scale);
        } else {
            write_nan(out, r);
        }
    }
}

std::int64_t reconstruct_pairs_with_covariance(const ObservedScene& scene, const PairGroups& groups,
                                               const PairSettings& settings,
                                               const InputSigmas& sigmas,
                                               const WithCovariance<PairOutputs>& out) {
    // In chunks of points, so that the covariance finds the chunk's DIC nodes
    // still in cache.
    constexpr std::int64_t kChunk = 512;
    const auto points = static_cast<std::int64_t>(groups.points.size());
    std::int64_t rows = 0;
    for (std::int64_t begin = 0; begin < points; begin += kChunk) {
        const std::int64_t end = std::min(points, begin + kChunk);
        const std::int64_t kept = reconstruct_pair_rows(scene, groups, settings, out, begin, end, rows);
        pair_covariance_rows(scene, groups, settings, sigmas, out, rows, rows + kept);
        rows += kept;
    }
    return rows;
}

void pair_covariance_on_threads(const ObservedScene& scene, const PairGroups& groups,
                                const PairSettings& settings, const InputSigmas& sigmas,
                                const WithCovariance<PairOutputs>& out, std::int64_t rows,
                                Team& team, int threads) {
    team.run_ranges(threads, rows, 1, [&](std::int64_t first, std::int64_t last) {
        pair_covariance_rows(scene, groups, settings, sigmas, out, first, last);
    });
}

}  // namespace kestrine
