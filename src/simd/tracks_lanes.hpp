// reconstruct_track_rows of tracks.hpp for W elements at a time. The DIC
// sampling, undistortion and reprojection run one sighting per lane, the
// normal matrices and eigen-solves one track per lane; sightings that a track
// lacks are masks and selects, so each output bit equals the scalar kernels'.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "observations.hpp"
#include "tracks.hpp"
#include "simd/camera_lanes.hpp"
#include "simd/dic_sampling_lanes.hpp"
#include "simd/lanes.hpp"
#include "simd/triangulation_lanes.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

constexpr int kTrackBlock = 64;
// Sightings gathered per block, unless one track alone has more.
constexpr std::int64_t kTrackBlockObservations = 512;

// Fields of SightingBuffers::values, each an array of `capacity` doubles.
enum SightingField { kUvRefX, kUvRefY, kUvDefX, kUvDefY, kRayRefX, kRayRefY, kRayDefX, kRayDefY,
                     kErrRef, kErrDef, kSampleCorr };
static_assert(kSampleCorr + 1 == kSightingFields);

// Per-track values of one block of tracks.
struct TrackBlock {
    std::int64_t first = 0;  // output row of track 0
    int count = 0;
    std::int64_t sightings = 0;
    std::int64_t id[kTrackBlock];
    std::int64_t start[kTrackBlock];  // first sighting
    std::int64_t n[kTrackBlock];      // sightings
    alignas(64) double corr_sum[kTrackBlock];
    // Xr then Xd. A register of points loaded from near the end of a row
    // reads into the row's padding: those lanes are never used.
    alignas(64) double X[6][kTrackBlock + kMaxLanes];
    alignas(64) double err_sum[2][kTrackBlock];
    // What a track's row holds: the six three-vector outputs and the means.
    alignas(64) double row[18][kTrackBlock];
    alignas(64) double corr_mean[kTrackBlock];
    alignas(64) double err_mean[2][kTrackBlock];
    bool triangulated[kTrackBlock];
    bool valid[kTrackBlock];

    // Slots of `row`.
    enum RowField { kPointsRef = 0, kPointsDef = 3, kDispSfm = 6, kPointsRefWorld = 9,
                    kPointsDefWorld = 12, kDispWorld = 15 };
};

// Pass 1 of gather_sightings: observation e of the block at position e, its
// camera (-1 outside the arrays) and reference pixel, read in track order
// (the rows lie anywhere in the table, so rows ahead are asked for); its DIC
// nodes are read in pass 2. Asking for those nodes here too was measured
// slower. Returns the block's observation count.
template <typename L>
std::int64_t read_observations(const ObservedScene& scene, const TrackGroups& groups,
                               std::int64_t cameras, const TrackBlock& block,
                               const SightingBuffers& buf) {
    constexpr std::int64_t kPrefetchAhead = 32;
    const ObservationTable& obs = scene.observations;
    const std::int64_t entries = static_cast<std::int64_t>(groups.entries.size());
    double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    const std::int64_t e0 = groups.starts[static_cast<std::size_t>(block.first)];
    const std::int64_t n = groups.starts[static_cast<std::size_t>(block.first + block.count)] - e0;
    for (std::int64_t e = 0; e < n; ++e) {
        const std::int64_t k = e0 + e;
        if (k + kPrefetchAhead < entries) {
            obs.prefetch(groups.entries[static_cast<std::size_t>(k + kPrefetchAhead)].row);
        }
        const std::int64_t i = groups.entries[static_cast<std::size_t>(k)].row;
        const int c = obs.cam_indices(i);
        const Vector2 uv = obs.pixel(i);
        const bool usable = c >= 0 && c < cameras;
        buf.cams[e] = usable ? c : -1;
        f[kUvRefX * cap + e] = uv.x;
        f[kUvRefY * cap + e] = uv.y;
    }
    for (std::int64_t pad = n; pad < n + L::width; ++pad) {
        buf.cams[pad] = -1;
        f[kUvRefX * cap + pad] = 0.0;
        f[kUvRefY * cap + pad] = 0.0;
    }
    return n;
}

// Pass 2: the n observations sampled W at a time; an invalid sample sets its
// camera to -1.
template <typename L>
void sample_observations(const ObservedScene& scene, const TrackSettings& settings, std::int64_t n,
                         const SightingBuffers& buf) {
    using D = typename L::D;
    double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    for (std::int64_t e = 0; e < n; e += L::width) {
        const typename L::M c = load_int32<L>(&buf.cams[e]);
        const D px = load<L>(&f[kUvRefX * cap + e]);
        const D py = load<L>(&f[kUvRefY * cap + e]);
        D u, v, corr;
        const typename L::M valid =
            sample_dic_lanes<L>(scene.dic, c >= 0, c, px, py, settings.min_corrcoef, u, v, corr);
        store<L>(&f[kUvDefX * cap + e], px + u);
        store<L>(&f[kUvDefY * cap + e], py + v);
        store<L>(&f[kSampleCorr * cap + e], corr);
        for (int lane = 0; lane < L::width; ++lane) {
            if (valid[lane] == 0) {
                buf.cams[e + lane] = -1;
            }
        }
    }
}

// Pass 3: the valid samples packed into sightings in track order, in place
// (sighting s comes from observation e >= s), with each track's first
// sighting, count and correlation sum. Whole registers past the last
// sighting repeat it, so every lane loads a sighting of this block.
template <typename L>
void pack_sightings(const TrackGroups& groups, TrackBlock& block, const SightingBuffers& buf) {
    double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    const std::int64_t e0 = groups.starts[static_cast<std::size_t>(block.first)];
    std::int64_t s = 0;
    std::int64_t e = 0;
    for (int t = 0; t < block.count; ++t) {
        const std::int64_t r = block.first + t;
        const std::int64_t end = groups.starts[static_cast<std::size_t>(r + 1)] - e0;
        block.id[t] = groups.entries[static_cast<std::size_t>(e0 + e)].id;
        block.start[t] = s;
        double corr_sum = 0.0;
        for (; e < end; ++e) {
            const int c = buf.cams[e];
            if (c < 0) {
                continue;
            }
            buf.cams[s] = c;
            buf.owner[s] = t;
            for (const int field : {kUvRefX, kUvRefY, kUvDefX, kUvDefY}) {
                f[field * cap + s] = f[field * cap + e];
            }
            corr_sum += f[kSampleCorr * cap + e];
            ++s;
        }
        block.n[t] = s - block.start[t];
        block.corr_sum[t] = corr_sum;
    }
    block.sightings = s;
    for (std::int64_t pad = s; s > 0 && pad < s + L::width; ++pad) {
        buf.cams[pad] = buf.cams[s - 1];
        buf.owner[pad] = buf.owner[s - 1];
        for (int field = 0; field < kSightingFields; ++field) {
            f[field * cap + pad] = f[field * cap + s - 1];
        }
    }
}

// Samples every observation of tracks [first, first + count) and keeps the
// valid ones as sightings. A camera index outside the arrays that the
// boundary checked (it may have changed since) is an invalid sample.
template <typename L>
void gather_sightings(const ObservedScene& scene, const TrackGroups& groups,
                      const TrackSettings& settings, std::int64_t cameras, TrackBlock& block,
                      const SightingBuffers& buf) {
    const std::int64_t n = read_observations<L>(scene, groups, cameras, block, buf);
    sample_observations<L>(scene, settings, n, buf);
    pack_sightings<L>(groups, block, buf);
}

// Both rays of every sighting, three registers of W sightings at a time so
// that six fixed-point chains overlap.
template <typename L>
void undistort_sightings(const CameraSource<L>& cameras, const TrackBlock& block,
                         const SightingBuffers& buf) {
    using D = typename L::D;
    double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    const auto rays = [&]<int R>(std::int64_t s) {
        CameraLanes<L> cam[R];
        const CameraLanes<L>* cams[2 * R];
        D px[2 * R], py[2 * R], x[2 * R], y[2 * R];
        for (int r = 0; r < R; ++r) {
            const std::int64_t sr = s + r * L::width;
            gather_lens<L>(cam[r], cameras, load_int32<L>(&buf.cams[sr]));
            cams[2 * r] = cams[2 * r + 1] = &cam[r];
            px[2 * r] = load<L>(&f[kUvRefX * cap + sr]);
            py[2 * r] = load<L>(&f[kUvRefY * cap + sr]);
            px[2 * r + 1] = load<L>(&f[kUvDefX * cap + sr]);
            py[2 * r + 1] = load<L>(&f[kUvDefY * cap + sr]);
        }
        normalize_pixels_lanes<L, 2 * R>(cams, px, py, x, y);
        for (int r = 0; r < R; ++r) {
            const std::int64_t sr = s + r * L::width;
            store<L>(&f[kRayRefX * cap + sr], x[2 * r]);
            store<L>(&f[kRayRefY * cap + sr], y[2 * r]);
            store<L>(&f[kRayDefX * cap + sr], x[2 * r + 1]);
            store<L>(&f[kRayDefY * cap + sr], y[2 * r + 1]);
        }
    };
    std::int64_t s = 0;
    // The padding covers one register past the last sighting, so every
    // register after the first is computed only when it starts before the end.
    for (; s + 2 * L::width < block.sightings; s += 3 * L::width) {
        rays.template operator()<3>(s);
    }
    for (; s + L::width < block.sightings; s += 2 * L::width) {
        rays.template operator()<2>(s);
    }
    if (s < block.sightings) {
        rays.template operator()<1>(s);
    }
}

// triangulate_dlt of both states of W tracks per register, a group of
// registers at a time; a track is solved only with at least min_views (and
// two) sightings.
template <typename L>
void triangulate_tracks(const CameraSource<L>& cameras, const TrackSettings& settings,
                        TrackBlock& block, const SightingBuffers& buf) {
    using D = typename L::D;
    using M = typename L::M;
    constexpr int G = kSolveGroup<L>;
    static_assert(kTrackBlock % (G * L::width) == 0, "a block holds whole groups of registers");
    const double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    for (int t0 = 0; t0 < block.count; t0 += G * L::width) {
        Jacobi4Lanes<L> ref[G], def[G];
        Jacobi4Lanes<L>* solves[2 * G];
        M eligible[G];
        bool any_eligible = false;
        for (int g = 0; g < G; ++g) {
            const int t = t0 + g * L::width;
            eligible[g] = mask_of<L>(false);
            std::int64_t most = 0;
            for (int lane = 0; lane < L::width && t + lane < block.count; ++lane) {
                const std::int64_t n = block.n[t + lane];
                block.triangulated[t + lane] = false;
                if (n >= settings.min_views && n >= 2) {
                    eligible[g][lane] = -1;
                    most = std::max(most, n);
                }
            }
            solves[2 * g] = &ref[g];
            solves[2 * g + 1] = &def[g];
            for (int i = 0; i < 16; ++i) {
                ref[g].A[i] = def[g].A[i] = broadcast<L>(0.0);
            }
            jacobi4_start(ref[g], eligible[g]);
            jacobi4_start(def[g], eligible[g]);
            if (!any<L>(eligible[g])) {
                continue;
            }
            any_eligible = true;
            // Sighting k of each lane's track; lanes past their last sighting
            // read sighting 0 of the block and add nothing.
            const M start = load_int64<L>(&block.start[t]);
            const M count = load_int64<L>(&block.n[t]);
            const auto ray = [&](int field) {
                return reinterpret_cast<const unsigned char*>(&f[field * cap]);
            };
            for (std::int64_t k = 0; k < most; ++k) {
                const M has = eligible[g] & (count > k);
                const M s = select<L>(has, start + k, index_lanes<L>(0));
                const M offset = s * static_cast<std::int64_t>(sizeof(double));
                CameraLanes<L> cam;
                gather_pose<L>(cam, cameras, gather_int32<L>(buf.cams, s));
                accumulate_sighting<L>(ref[g].A, has, gather<L>(ray(kRayRefX), offset),
                                       gather<L>(ray(kRayRefY), offset), cam.pose);
                accumulate_sighting<L>(def[g].A, has, gather<L>(ray(kRayDefX), offset),
                                       gather<L>(ray(kRayDefY), offset), cam.pose);
            }
        }
        if (!any_eligible) {
            continue;
        }
        jacobi4_solve<L, 2 * G>(solves);
        for (int g = 0; g < G; ++g) {
            const int t = t0 + g * L::width;
            if (!any<L>(eligible[g])) {
                continue;
            }
            D Xr[3], Xd[3];
            const M ok = eligible[g] & jacobi4_point(ref[g], Xr) & jacobi4_point(def[g], Xd);
            for (int k = 0; k < 3; ++k) {
                store<L>(&block.X[k][t], Xr[k]);
                store<L>(&block.X[3 + k][t], Xd[k]);
            }
            for (int lane = 0; lane < L::width && t + lane < block.count; ++lane) {
                block.triangulated[t + lane] = ok[lane] != 0;
            }
        }
    }
}

// Pixel errors of both points of each sighting's track, two registers of W
// sightings at a time so that their divisions overlap (only registers that
// hold a triangulated track).
template <typename L>
void reproject_sightings(const CameraSource<L>& cameras, const TrackBlock& block,
                         const SightingBuffers& buf) {
    using D = typename L::D;
    using M = typename L::M;
    double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    const auto needed = [&](std::int64_t s) {
        bool any_triangulated = false;
        for (int lane = 0; lane < L::width; ++lane) {
            any_triangulated = any_triangulated || block.triangulated[buf.owner[s + lane]];
        }
        return any_triangulated;
    };
    const auto errors = [&]<int R>(const std::int64_t(&at)[R]) {
        CameraLanes<L> cam[R];
        D u[R][2], v[R][2];
        for (int r = 0; r < R; ++r) {
            const M c = load_int32<L>(&buf.cams[at[r]]);
            gather_lens<L>(cam[r], cameras, c);
            gather_pose<L>(cam[r], cameras, c);
            // Owners never decrease along the sightings: a register's tracks
            // usually lie within W of its first, whose W points are loaded
            // whole and permuted into the lanes.
            const M owner = load_int32<L>(&buf.owner[at[r]]);
            const std::int64_t first = owner[0];
            D X[6];
            if (owner[L::width - 1] - first < L::width) {
                for (int k = 0; k < 6; ++k) {
                    X[k] = lookup<L>(load<L>(&block.X[k][first]), owner - first);
                }
            } else {
                for (int k = 0; k < 6; ++k) {
                    X[k] = gather<L>(reinterpret_cast<const unsigned char*>(block.X[k]), owner * 8);
                }
            }
            project_lanes<L>(cam[r], X[0], X[1], X[2], u[r][0], v[r][0]);
            project_lanes<L>(cam[r], X[3], X[4], X[5], u[r][1], v[r][1]);
        }
        for (int r = 0; r < R; ++r) {
            const std::int64_t s = at[r];
            store<L>(&f[kErrRef * cap + s],
                     pixel_error_lanes<L>(u[r][0], v[r][0], load<L>(&f[kUvRefX * cap + s]),
                                          load<L>(&f[kUvRefY * cap + s])));
            store<L>(&f[kErrDef * cap + s],
                     pixel_error_lanes<L>(u[r][1], v[r][1], load<L>(&f[kUvDefX * cap + s]),
                                          load<L>(&f[kUvDefY * cap + s])));
        }
    };
    // Registers that need their errors are paired as they come.
    std::int64_t waiting = -1;
    for (std::int64_t s = 0; s < block.sightings; s += L::width) {
        if (!needed(s)) {
            continue;
        }
        if (waiting < 0) {
            waiting = s;
            continue;
        }
        const std::int64_t at[2] = {waiting, s};
        errors.template operator()<2>(at);
        waiting = -1;
    }
    if (waiting >= 0) {
        const std::int64_t at[1] = {waiting};
        errors.template operator()<1>(at);
    }
}


// Mean errors, the reprojection gate and the row values, W tracks at a time.
template <typename L>
void finish_tracks(const TrackSettings& settings, TrackBlock& block, const SightingBuffers& buf) {
    using D = typename L::D;
    using M = typename L::M;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const double* const f = buf.values;
    const std::int64_t cap = buf.capacity;
    // Each mean is summed in sighting order, as in the scalar loop.
    for (int t = 0; t < block.count; ++t) {
        double sums[2] = {0.0, 0.0};
        if (block.triangulated[t]) {
            for (std::int64_t s = block.start[t]; s < block.start[t] + block.n[t]; ++s) {
                sums[0] += f[kErrRef * cap + s];
                sums[1] += f[kErrDef * cap + s];
            }
        }
        block.err_sum[0][t] = sums[0];
        block.err_sum[1][t] = sums[1];
    }
    for (int t = 0; t < block.count; t += L::width) {
        M triangulated = mask_of<L>(false);
        D n = broadcast<L>(1.0);
        for (int lane = 0; lane < L::width && t + lane < block.count; ++lane) {
            triangulated[lane] = block.triangulated[t + lane] ? -1 : 0;
            n[lane] = static_cast<double>(block.n[t + lane]);
        }
        const D inf = broadcast<L>(kInfinity);
        const D mean_ref = select<L>(triangulated, load<L>(&block.err_sum[0][t]) / n, inf);
        const D mean_def = select<L>(triangulated, load<L>(&block.err_sum[1][t]) / n, inf);
        // NaN on either side fails both comparisons.
        const M valid = triangulated & (settings.max_reprojection_error_px >= mean_ref) &
                        (settings.max_reprojection_error_px >= mean_def);
        const D zero = broadcast<L>(0.0);
        for (int k = 0; k < 3; ++k) {
            const D Xr = load<L>(&block.X[k][t]);
            const D Xd = load<L>(&block.X[3 + k][t]);
            const D pr = select<L>(valid, Xr, zero);
            const D pd = select<L>(valid, Xd, zero);
            const D d = select<L>(valid, Xd - Xr, zero);
            store<L>(&block.row[TrackBlock::kPointsRef + k][t], pr);
            store<L>(&block.row[TrackBlock::kPointsDef + k][t], pd);
            store<L>(&block.row[TrackBlock::kDispSfm + k][t], d);
            store<L>(&block.row[TrackBlock::kPointsRefWorld + k][t], pr * settings.scale);
            store<L>(&block.row[TrackBlock::kPointsDefWorld + k][t], pd * settings.scale);
            store<L>(&block.row[TrackBlock::kDispWorld + k][t], d * settings.scale);
        }
        const D corr = load<L>(&block.corr_sum[t]);
        store<L>(&block.corr_mean[t], select<L>(n > 0.0, corr / n, zero));
        store<L>(&block.err_mean[0][t], mean_ref);
        store<L>(&block.err_mean[1][t], mean_def);
        for (int lane = 0; lane < L::width && t + lane < block.count; ++lane) {
            block.valid[t + lane] = valid[lane] != 0;
        }
    }
}

// A template only so that each target's translation unit has its own copy.
template <typename L>
void write_track_block(const TrackOutputs& out, const TrackBlock& block) {
    const ArrayView<double, 2>* triples[6] = {&out.points_ref_sfm,   &out.points_def_sfm,
                                              &out.displacement_sfm, &out.points_ref_world,
                                              &out.points_def_world, &out.displacement_world};
    for (int t = 0; t < block.count; ++t) {
        const std::int64_t r = block.first + t;
        out.point_indices(r) = block.id[t];
        for (int a = 0; a < 6; ++a) {
            for (int k = 0; k < 3; ++k) {
                (*triples[a])(r, k) = block.row[3 * a + k][t];
            }
        }
        out.num_views(r) = static_cast<std::int32_t>(block.n[t]);
        out.mean_corrcoef(r) = block.corr_mean[t];
        out.reprojection_error_ref(r) = block.err_mean[0][t];
        out.reprojection_error_def(r) = block.err_mean[1][t];
        out.valid(r) = block.valid[t] ? 1 : 0;
    }
}

template <typename L>
void track_rows_lanes(const ObservedScene& scene, const TrackGroups& groups,
                      const TrackSettings& settings, const TrackOutputs& out, std::int64_t first,
                      std::int64_t last, SightingScratch& scratch) {
    static_assert(kTrackBlock % L::width == 0, "a block holds whole lane groups");
    const std::int64_t cameras = usable_cameras(scene);
    const CameraSource<L> source = camera_source<L>(scene.cameras, cameras);
    TrackBlock block{};
    for (block.first = first; block.first < last; block.first += block.count) {
        // As many tracks as fit the block, and always at least one.
        const auto begin = groups.starts[static_cast<std::size_t>(block.first)];
        std::int64_t end = block.first + 1;
        while (end < last && end - block.first < kTrackBlock &&
               groups.starts[static_cast<std::size_t>(end + 1)] - begin <= kTrackBlockObservations) {
            ++end;
        }
        block.count = static_cast<int>(end - block.first);
        const SightingBuffers buf =
            reserve_sightings(scratch, groups.starts[static_cast<std::size_t>(end)] - begin);
        gather_sightings<L>(scene, groups, settings, cameras, block, buf);
        undistort_sightings<L>(source, block, buf);
        triangulate_tracks<L>(source, settings, block, buf);
        reproject_sightings<L>(source, block, buf);
        finish_tracks<L>(settings, block, buf);
        write_track_block<L>(out, block);
    }
}

}  // namespace kestrine::simd::KESTRINE_TARGET
