// The lane type of the AVX2 target: four lanes.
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

// Each static member is the instruction-set form of one operation that lanes.hpp forwards to
// L::name. Masks are whole 64-bit lanes of all ones or all zeros, and the intrinsics below read
// them as such.
struct Avx2 {
    static constexpr int width = kLanes;
    using D = Double4;
    using M = Mask4;
    KESTRINE_LANE static D sqrt(D x) { return _mm256_sqrt_pd(x); }
    KESTRINE_LANE static bool any(M m) {
        // The sign bit of each 64-bit lane is collected into four bits. A set lane has its sign
        // bit set, so the result is nonzero if any lane is set.
        return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
    }
    KESTRINE_LANE static D gather(const unsigned char* base, M offset) {
        // Scale 1 makes each offset a byte count, so lane i reads base + offset[i] at any
        // alignment.
        return _mm256_i64gather_pd(reinterpret_cast<const double*>(base),
                                   reinterpret_cast<__m256i>(offset), 1);
    }
    KESTRINE_LANE static D gather_where(M m, const unsigned char* base, M offset) {
        // The mask is reinterpreted as doubles and its sign bits pick the lanes to load. Lanes
        // left out keep the zero source and touch no memory.
        return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), reinterpret_cast<const double*>(base),
                                        reinterpret_cast<__m256i>(offset),
                                        reinterpret_cast<__m256d>(m), 1);
    }
    // _MM_FROUND_NO_EXC suppresses the inexact exception only. The rounded value is the same as
    // std::floor's, and trunc below matches std::trunc.
    KESTRINE_LANE static D floor(D x) { return _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    KESTRINE_LANE static D trunc(D x) { return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    KESTRINE_LANE static M to_index(D x) {
        // The truncating conversion packs four int32 values into 128 bits. The widening then
        // sign-extends each one into its 64-bit lane.
        return reinterpret_cast<M>(_mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(x)));
    }
    KESTRINE_LANE static M gather_int32(const std::int32_t* base, M index) {
        // Scale 4 makes index count int32 elements rather than bytes. The four results come back
        // packed in 128 bits and are widened on the next line.
        const __m128i narrow = _mm256_i64gather_epi32(reinterpret_cast<const int*>(base),
                                                      reinterpret_cast<__m256i>(index), 4);
        return reinterpret_cast<M>(_mm256_cvtepi32_epi64(narrow));
    }
    KESTRINE_LANE static void load_pairs(const unsigned char* base, M offset, D& first, D& second) {
        // Each lane's pair is one unaligned 16-byte load at base + offset[i].
        const auto pair = [&](int i) { return _mm_loadu_pd(reinterpret_cast<const double*>(base + offset[i])); };
        const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(1), 1);
        const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(2)), pair(3), 1);
        // With a = [p0.0 p0.1 p1.0 p1.1] and b = [p2.0 p2.1 p3.0 p3.1], unpacklo works within each
        // 128-bit half and gives [p0.0 p2.0 p1.0 p3.0]. Control 0xD8 reorders the lanes as
        // 0,2,1,3, which gives [p0.0 p1.0 p2.0 p3.0]. The unpackhi line gives the second doubles
        // the same way.
        first = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
        second = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
    }
    // Doubles permuted as pairs of 32-bit halves: entry i is halves 2i, 2i + 1.
    KESTRINE_LANE static D lookup(D table, M index) {
        // Masking with 3 keeps the entry within the four doubles. Entry i lives in 32-bit halves
        // 2i and 2i + 1.
        const M half = (index & 3) * 2;
        // Each 64-bit lane carries two 32-bit indices: the low half of the double in its low bits
        // and the high half in its high bits. For index 2, half is 4 and the lane holds 4 | 5 <<
        // 32, so the permute picks halves 4 and 5, which together are entry 2.
        const M pairs = half | ((half + 1) << 32);
        return reinterpret_cast<D>(_mm256_permutevar8x32_ps(reinterpret_cast<__m256>(table),
                                                            reinterpret_cast<__m256i>(pairs)));
    }
};

using Lanes = Avx2;

}  // namespace kestrine::simd::KESTRINE_TARGET
