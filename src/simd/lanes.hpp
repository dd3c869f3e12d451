// The lanes: W doubles computed side by side, one independent element (face,
// track, point) per lane. Kernels that use lanes are templates over a lane
// type (lanes_baseline.hpp, lanes_avx2.hpp, lanes_avx512.hpp) and contain no
// intrinsics; everything that depends on the instruction set lives in those
// three headers and here.
//
// Every operation is IEEE double arithmetic per lane (add, sub, mul, div,
// sqrt are correctly rounded), so a lane computes bit for bit what the
// scalar code computes. There is deliberately no fused multiply-add: a
// contraction would change bits. Per-lane decisions are masks: compute what a
// lane needs, then select what it keeps; a lane never takes another
// arithmetic path than the scalar code would.
//
// Like every lane header, this one is compiled under a target switch and
// defines everything in that target's namespace (simd/target_switch.hpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

#define KESTRINE_LANE [[gnu::always_inline]] inline

namespace kestrine::simd::KESTRINE_TARGET {

typedef double Double2 __attribute__((vector_size(16)));
typedef std::int64_t Mask2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef std::int64_t Mask4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));
typedef std::int64_t Mask8 __attribute__((vector_size(64)));

// The double at p, at any alignment. A lane of a vector has no address (in
// Clang), so lanes are set from such a value rather than copied into.
KESTRINE_LANE double load_unaligned(const unsigned char* p) {
    double x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Operations common to every target, in generic vector code. This header is
// included after a translation unit has chosen its instruction set, so they
// compile for that set.

template <typename L>
KESTRINE_LANE typename L::D broadcast(double x) {
    return typename L::D{} + x;
}

template <typename L>
KESTRINE_LANE typename L::D load(const double* p) {
    typename L::D v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename L>
KESTRINE_LANE void store(double* p, typename L::D v) {
    std::memcpy(p, &v, sizeof v);
}

// Lane i holds the double at base + offset[i] bytes: one element per lane
// from a strided view, at any alignment.
template <typename L>
KESTRINE_LANE typename L::D gather(const unsigned char* base, typename L::M offset) {
    return L::gather(base, offset);
}

// As gather, in the lanes of m only; the other lanes read nothing and hold 0.
template <typename L>
KESTRINE_LANE typename L::D gather_where(typename L::M m, const unsigned char* base,
                                         typename L::M offset) {
    return L::gather_where(m, base, offset);
}

// base[index] per lane, widened.
template <typename L>
KESTRINE_LANE typename L::M gather_int32(const std::int32_t* base, typename L::M index) {
    return L::gather_int32(base, index);
}

// table[index] per lane, for indices below the width: a table of W values
// held in one register (read by a permutation, not from memory).
template <typename L>
KESTRINE_LANE typename L::D lookup(typename L::D table, typename L::M index) {
    return L::lookup(table, index);
}

// The two adjacent doubles at base + offset[i] in lane i of first and of
// second: one 16-byte load per lane where a gather would take two elements.
template <typename L>
KESTRINE_LANE void load_pairs(const unsigned char* base, typename L::M offset, typename L::D& first,
                              typename L::D& second) {
    L::load_pairs(base, offset, first, second);
}

// x rounded down, and toward zero: std::floor and std::trunc per lane.
template <typename L>
KESTRINE_LANE typename L::D floor(typename L::D x) {
    return L::floor(x);
}

template <typename L>
KESTRINE_LANE typename L::D trunc(typename L::D x) {
    return L::trunc(x);
}

// Whole numbers within 32-bit range as per-lane integers.
template <typename L>
KESTRINE_LANE typename L::M to_index(typename L::D x) {
    return L::to_index(x);
}

// W consecutive 64-bit integers.
template <typename L>
KESTRINE_LANE typename L::M load_int64(const std::int64_t* p) {
    typename L::M v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// W consecutive 32-bit integers (camera indices, owners), widened per lane.
template <typename L>
KESTRINE_LANE typename L::M load_int32(const std::int32_t* p) {
    typedef std::int32_t Int32s __attribute__((vector_size(4 * L::width)));
    Int32s v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, typename L::M);
}

// a where m is set, b elsewhere.
template <typename L>
KESTRINE_LANE typename L::D select(typename L::M m, typename L::D a, typename L::D b) {
    return m ? a : b;
}

// a where m is set, b elsewhere, for per-lane integers (indices, masks).
template <typename L>
KESTRINE_LANE typename L::M select(typename L::M m, typename L::M a, typename L::M b) {
    return m ? a : b;
}

// Every lane holds the integer i.
template <typename L>
KESTRINE_LANE typename L::M index_lanes(std::int64_t i) {
    return typename L::M{} + i;
}

// |x|, by clearing the sign bit: the same bits as fabs, NaN payloads kept.
template <typename L>
KESTRINE_LANE typename L::D abs(typename L::D x) {
    using M = typename L::M;
    const M magnitude = M{} + std::numeric_limits<std::int64_t>::max();
    return reinterpret_cast<typename L::D>(reinterpret_cast<M>(x) & magnitude);
}

// Neither NaN nor infinite.
template <typename L>
KESTRINE_LANE typename L::M finite(typename L::D x) {
    return abs<L>(x) <= std::numeric_limits<double>::max();
}

template <typename L>
KESTRINE_LANE bool any(typename L::M m) {
    return L::any(m);
}

template <typename L>
KESTRINE_LANE bool all(typename L::M m) {
    return !L::any(~m);
}

template <typename L>
KESTRINE_LANE typename L::M mask_of(bool b) {
    return typename L::M{} + (b ? std::int64_t{-1} : std::int64_t{0});
}

}  // namespace kestrine::simd::KESTRINE_TARGET
