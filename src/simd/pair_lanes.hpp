// reconstruct_pair_rows of pair.hpp for W points at a time: the points'
// sampling stays scalar (it waits on memory), undistortion, eigen-solves and
// reprojection run one point per lane, in the scalar kernels' order.
#pragma once

#include <algorithm>
#include <cstdint>

#include "observations.hpp"
#include "pair.hpp"
#include "simd/camera_lanes.hpp"
#include "simd/dic_sampling_lanes.hpp"
#include "simd/lanes.hpp"
#include "simd/triangulation_lanes.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

constexpr int kPairBlock = 64;

struct PairBlock {
    // Inputs of the pair points of one block whose two samples are valid.
    enum Input { kRefAX, kRefAY, kRefBX, kRefBY, kDefAX, kDefAY, kDefBX, kDefBY, kCorrA, kCorrB,
                 kPairInputs };
    // Results; the three-vectors take three slots each.
    enum Result { kXr = 0, kXd = 3, kXrWorld = 6, kXdWorld = 9, kDispSfm = 12, kDispWorld = 15,
                  kDispNorm = 18, kCorrComb, kReprojRef, kReprojDef, kPairResults };

    int count = 0;
    std::int64_t id[kPairBlock];
    // Room for a whole group of registers past the last point.
    static constexpr int kRoom = kPairBlock + kMaxSolveGroup * kMaxLanes;
    alignas(64) double in[kPairInputs][kRoom];
    alignas(64) double res[kPairResults][kRoom];
    bool ok[kRoom];
    bool valid[kRoom];
};

// Samples both cameras of points [begin, end) and keeps those with two
// valid samples.
template <typename L>
void gather_pair_points(const ObservedScene& scene, const PairGroups& groups,
                        const PairSettings& settings, std::int64_t begin, std::int64_t end,
                        PairBlock& block) {
    using enum PairBlock::Input;
    using enum PairBlock::Result;
    constexpr std::int64_t kPrefetchAhead = 8;
    const ObservationTable& obs = scene.observations;
    const auto points = static_cast<std::int64_t>(groups.points.size());
    int n = 0;
    for (std::int64_t index = begin; index < end; ++index) {
        // The two rows of a point lie anywhere in the table: ask early for
        // those of later points. (Asking for their DIC nodes too gained
        // nothing measurable.)
        if (index + kPrefetchAhead < points) {
            const PairSlots& ahead = groups.points[static_cast<std::size_t>(index + kPrefetchAhead)];
            obs.prefetch(ahead.row_a);
            obs.prefetch(ahead.row_b);
        }
        const PairSlots& slots = groups.points[static_cast<std::size_t>(index)];
        const Vector2 uv_a = obs.pixel(slots.row_a);
        const Vector2 uv_b = obs.pixel(slots.row_b);
        // Both samples are taken before either is tested.
        const DicSample a = sample_dic(scene.dic, settings.cam_a, uv_a.x, uv_a.y, settings.min_corrcoef);
        const DicSample b = sample_dic(scene.dic, settings.cam_b, uv_b.x, uv_b.y, settings.min_corrcoef);
        if (!a.valid || !b.valid) {
            continue;
        }
        block.id[n] = slots.id;
        block.in[kRefAX][n] = uv_a.x;
        block.in[kRefAY][n] = uv_a.y;
        block.in[kRefBX][n] = uv_b.x;
        block.in[kRefBY][n] = uv_b.y;
        block.in[kDefAX][n] = uv_a.x + a.u;
        block.in[kDefAY][n] = uv_a.y + a.v;
        block.in[kDefBX][n] = uv_b.x + b.u;
        block.in[kDefBY][n] = uv_b.y + b.v;
        block.in[kCorrA][n] = a.corr;
        block.in[kCorrB][n] = b.corr;
        ++n;
    }
    block.count = n;
    // Whole groups of registers past the last point repeat it.
    static_assert(kSolveGroup<L> * L::width <= PairBlock::kRoom - kPairBlock, "the padding fits the block");
    for (int pad = n; n > 0 && pad < n + kSolveGroup<L> * L::width; ++pad) {
        for (int field = 0; field < kPairInputs; ++field) {
            block.in[field][pad] = block.in[field][n - 1];
        }
    }
}

// Everything of W pair points per register, a group of registers from b0
// on, from their pixels to their rows.
template <typename L>
void compute_pair_lanes(const CameraLanes<L>& cam_a, const CameraLanes<L>& cam_b,
                        const PairSettings& settings, PairBlock& block, int b0) {
    using enum PairBlock::Input;
    using enum PairBlock::Result;
    using D = typename L::D;
    using M = typename L::M;
    constexpr int G = kSolveGroup<L>;
    // Pixels in the order ref A, ref B, def A, def B, with their cameras.
    const CameraLanes<L>* const cams[4] = {&cam_a, &cam_b, &cam_a, &cam_b};
    constexpr int kPixelX[4] = {kRefAX, kRefBX, kDefAX, kDefBX};
    constexpr int kPixelY[4] = {kRefAY, kRefBY, kDefAY, kDefBY};
    const M all = mask_of<L>(true);
    D px[G][4], py[G][4];
    Jacobi4Lanes<L> ref[G], def[G];
    Jacobi4Lanes<L>* solves[2 * G];
    for (int g = 0; g < G; ++g) {
        const int b = b0 + g * L::width;
        for (int k = 0; k < 4; ++k) {
            px[g][k] = load<L>(&block.in[kPixelX[k]][b]);
            py[g][k] = load<L>(&block.in[kPixelY[k]][b]);
        }
        D x[4], y[4];
        normalize_pixels_lanes<L, 4>(cams, px[g], py[g], x, y);
        for (int i = 0; i < 16; ++i) {
            ref[g].A[i] = def[g].A[i] = broadcast<L>(0.0);
        }
        accumulate_sighting<L>(ref[g].A, all, x[0], y[0], cam_a.pose);
        accumulate_sighting<L>(ref[g].A, all, x[1], y[1], cam_b.pose);
        accumulate_sighting<L>(def[g].A, all, x[2], y[2], cam_a.pose);
        accumulate_sighting<L>(def[g].A, all, x[3], y[3], cam_b.pose);
        jacobi4_start(ref[g], all);
        jacobi4_start(def[g], all);
        solves[2 * g] = &ref[g];
        solves[2 * g + 1] = &def[g];
    }
    jacobi4_solve<L, 2 * G>(solves);

    for (int g = 0; g < G; ++g) {
        const int b = b0 + g * L::width;
        const auto in = [&](int field) { return load<L>(&block.in[field][b]); };
        const auto put = [&](int field, D v) { store<L>(&block.res[field][b], v); };
        D Xr[3], Xd[3];
        const M ok = jacobi4_point(ref[g], Xr) & jacobi4_point(def[g], Xd);
        D u[4], v[4];
        project_lanes<L>(cam_a, Xr[0], Xr[1], Xr[2], u[0], v[0]);
        project_lanes<L>(cam_b, Xr[0], Xr[1], Xr[2], u[1], v[1]);
        project_lanes<L>(cam_a, Xd[0], Xd[1], Xd[2], u[2], v[2]);
        project_lanes<L>(cam_b, Xd[0], Xd[1], Xd[2], u[3], v[3]);
        const D reproj_ref = 0.5 * (pixel_error_lanes<L>(u[0], v[0], px[g][0], py[g][0]) +
                                    pixel_error_lanes<L>(u[1], v[1], px[g][1], py[g][1]));
        const D reproj_def = 0.5 * (pixel_error_lanes<L>(u[2], v[2], px[g][2], py[g][2]) +
                                    pixel_error_lanes<L>(u[3], v[3], px[g][3], py[g][3]));
        const D corr_a = in(kCorrA);
        const D corr_b = in(kCorrB);
        // The minimum; a tie or a NaN comparison keeps corr_a.
        const D corr_comb = select<L>(corr_a > corr_b, corr_b, corr_a);
        // Inclusive bounds; NaN on either side fails.
        const M valid = (corr_comb >= settings.min_corrcoef) &
                        (reproj_ref <= settings.max_reprojection_error_px) &
                        (reproj_def <= settings.max_reprojection_error_px);
        D sum = broadcast<L>(0.0);
        for (int k = 0; k < 3; ++k) {
            const D d = Xd[k] - Xr[k];
            put(kXr + k, Xr[k]);
            put(kXd + k, Xd[k]);
            put(kXrWorld + k, Xr[k] * settings.scale);
            put(kXdWorld + k, Xd[k] * settings.scale);
            put(kDispSfm + k, d);
            const D dw = d * settings.scale;
            put(kDispWorld + k, dw);
            sum = sum + dw * dw;
        }
        put(kDispNorm, L::sqrt(sum));
        put(kCorrComb, corr_comb);
        put(kReprojRef, reproj_ref);
        put(kReprojDef, reproj_def);
        for (int lane = 0; lane < L::width; ++lane) {
            block.ok[b + lane] = ok[lane] != 0;
            block.valid[b + lane] = valid[lane] != 0;
        }
    }
}

// The kept points of a block, compactly from output row `row`; returns how
// many. A template only so that each target's translation unit has its own copy.
template <typename L>
std::int64_t write_pair_block(const PairOutputs& out, const PairBlock& block, std::int64_t row) {
    using enum PairBlock::Input;
    using enum PairBlock::Result;
    const std::int64_t start = row;
    const ArrayView<double, 2>* pixels[4] = {&out.uv_ref_a, &out.uv_ref_b, &out.uv_def_a,
                                             &out.uv_def_b};
    const ArrayView<double, 2>* triples[6] = {&out.points_ref_sfm,   &out.points_def_sfm,
                                              &out.points_ref_world, &out.points_def_world,
                                              &out.displacement_sfm, &out.displacement_world};
    for (int j = 0; j < block.count; ++j) {
        if (!block.ok[j]) {
            continue;
        }
        out.point_indices(row) = block.id[j];
        for (int p = 0; p < 4; ++p) {
            (*pixels[p])(row, 0) = block.in[2 * p][j];
            (*pixels[p])(row, 1) = block.in[2 * p + 1][j];
        }
        for (int a = 0; a < 6; ++a) {
            for (int k = 0; k < 3; ++k) {
                (*triples[a])(row, k) = block.res[3 * a + k][j];
            }
        }
        out.displacement_norm_world(row) = block.res[kDispNorm][j];
        out.corr_a(row) = block.in[kCorrA][j];
        out.corr_b(row) = block.in[kCorrB][j];
        out.corr_comb(row) = block.res[kCorrComb][j];
        out.reprojection_error_ref(row) = block.res[kReprojRef][j];
        out.reprojection_error_def(row) = block.res[kReprojDef][j];
        out.valid_points(row) = block.valid[j] ? 1 : 0;
        ++row;
    }
    return row - start;
}

template <typename L>
std::int64_t pair_rows_lanes(const ObservedScene& scene, const PairGroups& groups,
                             const PairSettings& settings, const PairOutputs& out,
                             std::int64_t first, std::int64_t last, std::int64_t out_row) {
    static_assert(kPairBlock % (kSolveGroup<L> * L::width) == 0, "a block holds whole groups");
    if (first >= last) {
        return 0;
    }
    const CameraLanes<L> cam_a = broadcast_camera<L>(scene.cameras, settings.cam_a);
    const CameraLanes<L> cam_b = broadcast_camera<L>(scene.cameras, settings.cam_b);
    PairBlock block{};
    std::int64_t written = 0;
    for (std::int64_t begin = first; begin < last; begin += kPairBlock) {
        const std::int64_t end = std::min<std::int64_t>(begin + kPairBlock, last);
        gather_pair_points<L>(scene, groups, settings, begin, end, block);
        for (int b = 0; b < block.count; b += kSolveGroup<L> * L::width) {
            compute_pair_lanes<L>(cam_a, cam_b, settings, block, b);
        }
        written += write_pair_block<L>(out, block, out_row + written);
    }
    return written;
}

}  // namespace kestrine::simd::KESTRINE_TARGET
