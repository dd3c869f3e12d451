// The lane type of the AVX-512 target: eight lanes (AVX-512F only).
#pragma once

#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "simd/lanes.hpp"
#include "simd/target_kernels.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

struct Avx512 {
    static constexpr int width = kLanes;
    using D = Double8;
    using M = Mask8;
    // The masked form with every lane selected: the same instruction, without
    // the undefined pass-through operand that trips GCC's warnings.
    KESTRINE_LANE static D sqrt(D x) { return _mm512_mask_sqrt_pd(x, 0xFF, x); }
    KESTRINE_LANE static bool any(M m) {
        // Bit i of the k-mask is set where lane i has any bit set. With all-ones or all-zero masks
        // this agrees with the sign-bit test used on AVX2.
        return _mm512_test_epi64_mask(reinterpret_cast<__m512i>(m),
                                      reinterpret_cast<__m512i>(m)) != 0;
    }
    KESTRINE_LANE static D gather(const unsigned char* base, M offset) {
        // 0xFF selects all eight lanes. The offsets come before base in this intrinsic's argument
        // order, and scale 1 makes them byte offsets.
        return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF,
                                        reinterpret_cast<__m512i>(offset), base, 1);
    }
    KESTRINE_LANE static D gather_where(M m, const unsigned char* base, M offset) {
        // The vector mask becomes a k-mask with bit i set where lane i is nonzero.
        const __mmask8 k = _mm512_test_epi64_mask(reinterpret_cast<__m512i>(m),
                                                  reinterpret_cast<__m512i>(m));
        // Lanes outside k keep the zero source and load nothing.
        return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), k, reinterpret_cast<__m512i>(offset),
                                        base, 1);
    }
    // Masked forms with every lane selected, as for sqrt.
    KESTRINE_LANE static D floor(D x) {
        // The upper bits of the immediate are zero, so roundscale rounds to whole numbers under
        // the given mode.
        return _mm512_mask_roundscale_pd(x, 0xFF, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    KESTRINE_LANE static D trunc(D x) {
        return _mm512_mask_roundscale_pd(x, 0xFF, x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    }
    KESTRINE_LANE static M to_index(D x) {
        // This truncates eight doubles into eight int32 values in 256 bits. The next line
        // sign-extends them into 64-bit lanes.
        const __m256i narrow = _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), 0xFF, x);
        return reinterpret_cast<M>(_mm512_mask_cvtepi32_epi64(_mm512_setzero_si512(), 0xFF, narrow));
    }
    KESTRINE_LANE static M gather_int32(const std::int32_t* base, M index) {
        // Scale 4 makes index count int32 elements. The eight results are packed into 256 bits and
        // then widened.
        const __m256i narrow = _mm512_mask_i64gather_epi32(
            _mm256_setzero_si256(), 0xFF, reinterpret_cast<__m512i>(index), base, 4);
        return reinterpret_cast<M>(_mm512_mask_cvtepi32_epi64(_mm512_setzero_si512(), 0xFF, narrow));
    }
    KESTRINE_LANE static D lookup(D table, M index) {
        // Only the low three bits of each index are used, so an index wraps within the eight
        // entries. With 0xFF the pass-through table is never taken.
        return _mm512_mask_permutexvar_pd(table, 0xFF, reinterpret_cast<__m512i>(index), table);
    }
    KESTRINE_LANE static void load_pairs(const unsigned char* base, M offset, D& first, D& second) {
        const auto pair = [&](int i) { return _mm_loadu_pd(reinterpret_cast<const double*>(base + offset[i])); };
        // four(i) holds the pairs of lanes i..i+3 side by side: [pi.0 pi.1 ... p(i+3).0 p(i+3).1].
        const auto four = [&](int i) {
            const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(i)), pair(i + 1), 1);
            const __m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(i + 2)), pair(i + 3), 1);
            // Masked broadcasts: the unmasked insert leaves GCC warning
            // about its undefined pass-through operand.
            const __m512d low = _mm512_mask_broadcast_f64x4(_mm512_setzero_pd(), 0x0F, lo);
            // The first broadcast fills lanes 0 to 3 from lo. This one writes hi over lanes 4 to 7
            // and keeps the rest.
            return _mm512_mask_broadcast_f64x4(low, 0xF0, hi);
        };
        const __m512d a = four(0);
        const __m512d b = four(4);
        // Indices 0 to 7 read from a and 8 to 15 from b. _mm512_set_epi64 lists the highest lane
        // first, so lane k takes index 2k, the first double of pair k. The second line takes 2k +
        // 1.
        first = _mm512_permutex2var_pd(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
        second = _mm512_permutex2var_pd(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    }
};

using Lanes = Avx512;

}  // namespace kestrine::simd::KESTRINE_TARGET
