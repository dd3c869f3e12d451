#include "simd/targets.hpp"

#include "simd/target_kernels.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kestrine {

namespace {

bool always() { return true; }

#if defined(__x86_64__)
// Read from cpuid and XCR0 rather than __builtin_cpu_supports: a compiler
// runtime may define its CPU model as a stub that reports no feature at all
// (zig's does), which would leave every CPU on the baseline. An instruction
// set counts only when the CPU has it and the operating system saves its
// registers on a context switch (XCR0).
struct X86Features {
    bool avx2 = false;
    bool avx512f = false;
};

X86Features x86_features() {
    X86Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) {
        return f;
    }
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    const bool ymm_saved = (xcr0 & 0x06) == 0x06;  // SSE and AVX state
    const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;  // and the opmask and upper ZMM state
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return f;
    }
    f.avx2 = ymm_saved && (ebx & bit_AVX2) != 0;
    f.avx512f = zmm_saved && (ebx & bit_AVX512F) != 0;
    return f;
}

bool has_avx2() { return x86_features().avx2; }
bool has_avx512() { return x86_features().avx512f; }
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
