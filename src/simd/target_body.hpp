// What every target's translation unit compiles under its switch: the lane
// kernels of every family and the entry points of simd/target_kernels.hpp,
// for the lane type `Lanes` of the target.
#pragma once

#include "simd/deformation_lanes.hpp"
#include "simd/pair_lanes.hpp"
#include "simd/target_kernels.hpp"
#include "simd/tracks_lanes.hpp"

namespace kestrine::simd::KESTRINE_TARGET {

void surface_rows(const SurfaceInputs& in, const SurfaceOutputs& out, std::int64_t begin,
                  std::int64_t end) {
    surface_rows_lanes<Lanes>(in, out, begin, end);
}

void track_rows(const ObservedScene& scene, const TrackGroups& groups, const TrackSettings& settings,
                const TrackOutputs& out, std::int64_t first, std::int64_t last,
                SightingScratch& scratch) {
    track_rows_lanes<Lanes>(scene, groups, settings, out, first, last, scratch);
}

std::int64_t pair_rows(const ObservedScene& scene, const PairGroups& groups,
                       const PairSettings& settings, const PairOutputs& out, std::int64_t first,
                       std::int64_t last, std::int64_t out_row) {
    return pair_rows_lanes<Lanes>(scene, groups, settings, out, first, last, out_row);
}

void dic_samples(const DicFieldStack& dic, const std::int32_t* cams, const double* px,
                 const double* py, std::int64_t n, double min_corrcoef, DicSample* out) {
    dic_samples_lanes<Lanes>(dic, cams, px, py, n, min_corrcoef, out);
}

}  // namespace kestrine::simd::KESTRINE_TARGET
