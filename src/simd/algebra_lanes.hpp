// The three-vectors and 3 x 3 matrices of algebra.hpp, one per lane, with
// their operations in the same order of evaluation.
#pragma once

#include "simd/lanes.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

template <typename L>
struct Vec3 {
    typename L::D x, y, z;
};

// Row-major 3 x 3, element (r, c) at m[r * 3 + c].
template <typename L>
struct Mat3 {
    typename L::D m[9];
};

template <typename L>
typename L::D dot(const Vec3<L>& a, const Vec3<L>& b) {
    // The parentheses fix the order of the sum: the x and y products are added first, then the z
    // product, so every lane rounds the same way.
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

template <typename L>
Vec3<L> subtract(const Vec3<L>& a, const Vec3<L>& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

template <typename L>
Vec3<L> cross(const Vec3<L>& a, const Vec3<L>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

template <typename L>
Vec3<L> scaled(const Vec3<L>& a, typename L::D s) {
    return {a.x * s, a.y * s, a.z * s};
}

// The mask is set only in lanes where all three components are finite; a NaN or infinity in any
// component clears that lane.
template <typename L>
typename L::M all_finite(const Vec3<L>& a) {
    return finite<L>(a.x) & finite<L>(a.y) & finite<L>(a.z);
}

template <typename L>
Mat3<L> outer(const Vec3<L>& a, const Vec3<L>& b) {
    const typename L::D av[3] = {a.x, a.y, a.z};
    const typename L::D bv[3] = {b.x, b.y, b.z};
    Mat3<L> out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Element (r, c) is a_r * b_c, so the result is row-major a b^T.
            out.m[r * 3 + c] = av[r] * bv[c];
        }
    }
    return out;
}

template <typename L>
Mat3<L> add(const Mat3<L>& A, const Mat3<L>& B) {
    Mat3<L> out;
    for (int k = 0; k < 9; ++k) {
        out.m[k] = A.m[k] + B.m[k];
    }
    return out;
}

template <typename L>
Mat3<L> matmul(const Mat3<L>& A, const Mat3<L>& B) {
    Mat3<L> out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Each entry sums its three products with the same grouping as dot: the first two
            // products, then the third.
            out.m[r * 3 + c] = (A.m[r * 3] * B.m[c] + A.m[r * 3 + 1] * B.m[3 + c]) +
                               A.m[r * 3 + 2] * B.m[6 + c];
        }
    }
    return out;
}

template <typename L>
Mat3<L> transpose(const Mat3<L>& A) {
    Mat3<L> out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out.m[r * 3 + c] = A.m[c * 3 + r];
        }
    }
    return out;
}

template <typename L>
typename L::D det(const Mat3<L>& M) {
    const auto& A = M.m;
    // Cofactor expansion along the first row, with the first two terms combined before the third
    // is added.
    return (A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6])) +
           A[2] * (A[3] * A[7] - A[4] * A[6]);
}

template <typename L>
typename L::D frobenius_norm(const Mat3<L>& A) {
    typename L::D sum = broadcast<L>(0.0);
    // Squares are summed in index order 0 to 8 before the one square root; the identity matrix,
    // for example, gives sqrt(3).
    for (int k = 0; k < 9; ++k) {
        sum += A.m[k] * A.m[k];
    }
    return L::sqrt(sum);
}

}  // namespace kestrine::simd::KESTRINE_TARGET
