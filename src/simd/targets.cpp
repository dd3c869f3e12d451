#include "simd/targets.hpp"

#include "simd/target_kernels.hpp"

namespace kestrine {

namespace {

bool always() { return true; }

#if defined(__x86_64__)
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif

// Taking a kernel's address runs none of its instructions, so the table
// itself is safe on any CPU.
#define KESTRINE_TARGET_ENTRY(target, supported)                                              \
    KernelTarget {                                                                              \
        #target, simd::target::kLanes, supported, simd::target::surface_rows, simd::target::track_rows,        \
            simd::target::pair_rows, simd::target::dic_samples                                  \
    }

constexpr KernelTarget kTargets[] = {
#if defined(__x86_64__)
    KESTRINE_TARGET_ENTRY(avx512, has_avx512),
    KESTRINE_TARGET_ENTRY(avx2, has_avx2),
#endif
    KESTRINE_TARGET_ENTRY(baseline, always),
};

const KernelTarget& first_supported() {
    for (const KernelTarget& target : kTargets) {
        if (target.supported()) {
            return target;
        }
    }
    return kTargets[std::size(kTargets) - 1];
}

}  // namespace

std::span<const KernelTarget> kernel_targets() { return kTargets; }

const KernelTarget& chosen_target() {
    static const KernelTarget& chosen = first_supported();
    return chosen;
}

}  // namespace kestrine
