// The covariance passes of the two reconstructions: each computed row's
// views found again from the inputs, their input variances read, and the
// point's joint covariance (point_covariance.hpp) written beside its row.
// Plain scalar code, compiled once for the baseline, so its bits do not
// depend on the CPU.
#pragma once

#include <cstdint>

#include "pair.hpp"
#include "parallel.hpp"
#include "point_covariance.hpp"
#include "tracks.hpp"
#include "views.hpp"

namespace kestrine {

// The input standard deviations, in pixels: one value for all, or one per
// observation row (uv) or per DIC node (dic, the shape of dic_u).
struct InputSigmas {
    double uv_all = 0.0;
    ArrayView<const double, 1> uv_rows;  // used when uv_per_row
    bool uv_per_row = false;
    double dic_all = 0.0;
    ArrayView<const double, 3> dic_nodes;  // used when dic_per_node
    bool dic_per_node = false;

    double uv(std::int64_t row) const { return uv_per_row ? uv_rows(row) : uv_all; }
    double dic(int c, std::int64_t row, std::int64_t column) const {
        return dic_per_node ? dic_nodes(c, row, column) : dic_all;
    }
};

// Joint covariance of (reference x, y, z, deformed x, y, z) per row, in pose
// units and times scale squared.
#define KESTRINE_COVARIANCE_RESULTS(X) \
    X(covariance_sfm, double, (6, 6))  \
    X(covariance_world, double, (6, 6))

// A result table's views with the covariance views after them.
template <typename Outputs>
struct WithCovariance : Outputs {
    KESTRINE_COVARIANCE_RESULTS(KESTRINE_RESULT_VIEW)
};

#define KESTRINE_TRACK_RESULTS_WITH_COVARIANCE(X) \
    KESTRINE_TRACK_RESULTS(X)                     \
    KESTRINE_COVARIANCE_RESULTS(X)
#define KESTRINE_PAIR_RESULTS_WITH_COVARIANCE(X) \
    KESTRINE_PAIR_RESULTS(X)                     \
    KESTRINE_COVARIANCE_RESULTS(X)

// Covariance rows [first, last) of computed track rows: the views are found
// again from the inputs, the points read from out. Rows of rejected tracks
// hold NaN.
void track_covariance_rows(const ObservedScene& scene, const TrackGroups& groups,
                           const TrackSettings& settings, const InputSigmas& sigmas,
                           const WithCovariance<TrackOutputs>& out, std::int64_t first,
                           std::int64_t last);

// The track rows and their covariance, on the kernel's thread ranges: each
// range's covariance right after its rows.
void reconstruct_tracks_with_covariance(const ObservedScene& scene, const TrackGroups& groups,
                                        const TrackSettings& settings, const InputSigmas& sigmas,
                                        const WithCovariance<TrackOutputs>& out, Team& team,
                                        int threads);

// Covariance of result rows [first, last) of the pair function, whose points
// are groups.points in the order of their ids.
void pair_covariance_rows(const ObservedScene& scene, const PairGroups& groups,
                          const PairSettings& settings, const InputSigmas& sigmas,
                          const WithCovariance<PairOutputs>& out, std::int64_t first,
                          std::int64_t last);

// The pair's rows and their covariance on the calling thread, chunk by
// chunk; returns the number of rows, as reconstruct_pair_rows.
std::int64_t reconstruct_pairs_with_covariance(const ObservedScene& scene, const PairGroups& groups,
                                               const PairSettings& settings,
                                               const InputSigmas& sigmas,
                                               const WithCovariance<PairOutputs>& out);

// Covariance of the `rows` result rows, split into contiguous ranges over
// `threads` members of the team; the same bits whatever the count.
void pair_covariance_on_threads(const ObservedScene& scene, const PairGroups& groups,
                                const PairSettings& settings, const InputSigmas& sigmas,
                                const WithCovariance<PairOutputs>& out, std::int64_t rows,
                                Team& team, int threads);

}  // namespace kestrine
