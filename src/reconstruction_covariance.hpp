// First-order covariance of the reconstructed points: the input uncertainty
// (reference pixels, DIC node displacements) carried through the DIC
// sampling rule, the fixed undistortion iteration and the linear
// triangulation exactly as they compute the points. Plain scalar kernels,
// compiled once for the baseline, so their bits do not depend on the CPU.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algebra.hpp"
#include "camera.hpp"
#include "dic_sampling.hpp"
#include "pair.hpp"
#include "parallel.hpp"
#include "tracks.hpp"
#include "views.hpp"

namespace kestrine {

// Row-major 2 x 2; element (r, c) is m[2 * r + c].
struct Matrix2 {
    double m[4] = {0.0, 0.0, 0.0, 0.0};

    double& operator()(int r, int c) { return m[2 * r + c]; }
    double operator()(int r, int c) const { return m[2 * r + c]; }
};

// Row-major 3 x 2: the derivative of a point with respect to one 2-vector.
struct Matrix32 {
    double m[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    double& operator()(int r, int c) { return m[2 * r + c]; }
    double operator()(int r, int c) const { return m[2 * r + c]; }
};

// How sample_dic produced (or refused) the sample at a pixel: the nodes it
// read, their weights, the sample, and its derivative with respect to the
// pixel. A bilinear sample has four nodes; a nearest-node sample one node of
// weight 1 and a zero gradient (the sample is constant until another node is
// nearest).
struct DicStencil {
    DicSample sample;
    int nodes = 0;                                   // 0 (invalid), 1 or 4
    std::int64_t row[4] = {0, 0, 0, 0};              // grid row of each node
    std::int64_t column[4] = {0, 0, 0, 0};           // grid column
    double weight[4] = {0.0, 0.0, 0.0, 0.0};
    Matrix2 gradient;  // (du/dpx, du/dpy; dv/dpx, dv/dpy)
};

// The decision and arithmetic of sample_dic, with the nodes, weights and
// pixel gradient it implies. The sample is sample_dic's, bit for bit.
DicStencil dic_stencil(const DicFieldStack& dic, int c, double px, double py, double min_corrcoef);

// Derivative of normalize_pixel(K, dist, c, px, py) with respect to (px, py),
// and normalize_pixel's result in `ray` (to the last bit): forward mode
// through the same fixed-point iteration (same stop rule, same count), not
// the derivative of the exact inverse.
Matrix2 normalize_pixel_jacobian(const IntrinsicsStack& K, const DistortionStack& dist, int c,
                                 double px, double py, Vector2& ray);

// Derivatives of the point X that triangulate_dlt returned for these rays
// and poses with respect to each ray's (x, y), written to jacobians[k]. First
// order perturbation of the smallest eigenvector of the normal matrix,
// dv = -(A - lambda I)^+ dA v, then dehomogenised. False, with nothing
// written, when the eigenvector is not isolated (a singular pseudo-inverse).
bool dlt_ray_jacobians(std::span<const Vector2> rays, std::span<const Matrix34> poses,
                       const Vector3& X, std::span<Matrix32> jacobians);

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
