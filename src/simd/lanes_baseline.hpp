// The lane type of the baseline target: two lanes, SSE2 on x86-64 (every
// x86-64 CPU has it), portable vector code elsewhere.
#pragma once

#include <cstdint>
#include <cstring>

#include "simd/lanes.hpp"
#include "simd/target_kernels.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

// Two lanes: SSE2 on x86-64 (always present there), plain vector code on
// other architectures.
struct Baseline {
    static constexpr int width = kLanes;
    using D = Double2;
    using M = Mask2;
    // Both branches take the correctly rounded square root of each lane, so they give identical
    // bits.
    KESTRINE_LANE static D sqrt(D x) {
#if defined(__x86_64__)
        return _mm_sqrt_pd(x);
#else
        D r;
        for (int i = 0; i < width; ++i) {
            r[i] = __builtin_sqrt(x[i]);
        }
        return r;
#endif
    }
    KESTRINE_LANE static bool any(M m) {
#if defined(__x86_64__)
        // The sign bit of each lane is collected. The portable branch instead tests for any
        // nonzero bits. Both agree for all-ones or all-zero masks.
        return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) != 0;
#else
        return (m[0] | m[1]) != 0;
#endif
    }
    KESTRINE_LANE static D gather(const unsigned char* base, M offset) {
        D r;
        for (int i = 0; i < width; ++i) {
            // Each lane is a separate memcpy load from a byte offset, at any alignment.
            r[i] = load_unaligned(base + offset[i]);
        }
        return r;
    }
    KESTRINE_LANE static D gather_where(M m, const unsigned char* base, M offset) {
        // The result is zero-initialized so that lanes outside m hold 0 without reading memory.
        D r = {};
        for (int i = 0; i < width; ++i) {
            if (m[i] != 0) {
                r[i] = load_unaligned(base + offset[i]);
            }
        }
        return r;
    }
    KESTRINE_LANE static D floor(D x) {
        for (int i = 0; i < width; ++i) {
            x[i] = __builtin_floor(x[i]);
        }
        return x;
    }
    KESTRINE_LANE static D trunc(D x) {
        for (int i = 0; i < width; ++i) {
            x[i] = __builtin_trunc(x[i]);
        }
        return x;
    }
    KESTRINE_LANE static M to_index(D x) {
        M r;
        for (int i = 0; i < width; ++i) {
            // The cast truncates toward zero, as the truncating conversion does on the other
            // targets. The 32-bit value is then widened into the 64-bit lane.
            r[i] = static_cast<std::int32_t>(x[i]);
        }
        return r;
    }
    KESTRINE_LANE static M gather_int32(const std::int32_t* base, M index) {
        M r;
        for (int i = 0; i < width; ++i) {
            // Here index counts int32 elements, unlike gather's byte offsets.
            r[i] = base[index[i]];
        }
        return r;
    }
    KESTRINE_LANE static D lookup(D table, M index) {
        D r;
        for (int i = 0; i < width; ++i) {
            // The index is masked with width - 1. With two lanes, index 3 reads entry 1.
            r[i] = table[index[i] & (width - 1)];
        }
        return r;
    }
    KESTRINE_LANE static void load_pairs(const unsigned char* base, M offset, D& first, D& second) {
        for (int i = 0; i < width; ++i) {
            first[i] = load_unaligned(base + offset[i]);
            // The second double lies 8 bytes past the first. This is the same pair the other
            // targets read with one 16-byte load.
            second[i] = load_unaligned(base + offset[i] + sizeof(double));
        }
    }
};

using Lanes = Baseline;

}  // namespace kestrine::simd::KESTRINE_TARGET
