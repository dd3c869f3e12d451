// The entry points of each target's translation unit (simd/target_*.cpp),
// one namespace per target. Only their addresses are taken before the CPU
// has been asked.
#pragma once

#include <cstdint>

#include "deformation.hpp"
#include "pair.hpp"
#include "tracks.hpp"

// Declares one instruction-set target's batch entry points and its lane count, inside a namespace
// named after that target. Every target gets identical signatures, so the functions of any target
// can fill the same table of function pointers. That table is chosen from at run time. The row
// kernels take half-open ranges of rows or points, and pair_rows also takes the output row it
// starts writing at.
#define KESTRINE_DECLARE_TARGET_KERNELS(target, width)                                           \
    namespace kestrine::simd::target {                                                           \
    inline constexpr int kLanes = width; /* doubles per register */                             \
    void surface_rows(const SurfaceInputs& in, const SurfaceOutputs& out, std::int64_t begin,   \
                      std::int64_t end);                                                         \
    void track_rows(const ObservedScene& scene, const TrackGroups& groups,                       \
                    const TrackSettings& settings, const TrackOutputs& out, std::int64_t first,  \
                    std::int64_t last, SightingScratch& scratch);                                \
    std::int64_t pair_rows(const ObservedScene& scene, const PairGroups& groups,                 \
                           const PairSettings& settings, const PairOutputs& out,                 \
                           std::int64_t first, std::int64_t last, std::int64_t out_row);         \
    void dic_samples(const DicFieldStack& dic, const std::int32_t* cams, const double* px,       \
                     const double* py, std::int64_t n, double min_corrcoef, DicSample* out);     \
    }

// The baseline, at two doubles per register, is declared on every platform. The four-lane and
// eight-lane targets exist only when compiling for x86-64.
KESTRINE_DECLARE_TARGET_KERNELS(baseline, 2)
#if defined(__x86_64__)
KESTRINE_DECLARE_TARGET_KERNELS(avx2, 4)
KESTRINE_DECLARE_TARGET_KERNELS(avx512, 8)
#endif
