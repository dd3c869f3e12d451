// triangulate_dlt of triangulation.hpp, one point per lane: the normal matrix
// of a point's views and jacobi_eigen4. Solves that stop at different
// rotations and pivots that differ between lanes are masks and selects, so
// each lane's bits equal the scalar kernel's.
#pragma once

#include <cstdint>

#include "simd/lanes.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

// The two equation rows of one sighting, x P2 - P0 and y P2 - P1, added to
// all sixteen entries of the normal matrix of the lanes in `has`; the other
// lanes keep their sums.
template <typename L>
[[gnu::always_inline]] inline void accumulate_sighting(typename L::D (&AtA)[16], typename L::M has,
                                                       typename L::D x, typename L::D y,
                                                       const typename L::D (&P)[12]) {
    using D = typename L::D;
    D r1[4], r2[4];
    for (int j = 0; j < 4; ++j) {
        r1[j] = x * P[8 + j] - P[j];
        r2[j] = y * P[8 + j] - P[4 + j];
    }
    for (const D* r : {r1, r2}) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                AtA[4 * i + j] = select<L>(has, AtA[4 * i + j] + r[i] * r[j], AtA[4 * i + j]);
            }
        }
    }
}

template <typename L>
struct Jacobi4Lanes {
    typename L::D A[16];
    typename L::D V[16];
    typename L::M active;
    typename L::M p, q;  // this rotation's pivot of each lane
    typename L::D c, s;
};

template <typename L>
void jacobi4_start(Jacobi4Lanes<L>& j, typename L::M eligible) {
    for (int i = 0; i < 16; ++i) {
        j.V[i] = broadcast<L>(i % 5 == 0 ? 1.0 : 0.0);
    }
    j.active = eligible;
}

// Pivot search: the largest upper off-diagonal magnitude, a later position
// replacing only when strictly greater, so ties keep row order. A lane whose
// pivot falls below 1e-12 (absolute) stops for good and keeps its values; a
// NaN pivot does not stop it, as in jacobi_eigen4.
template <typename L>
[[gnu::always_inline]] inline void jacobi4_pivot(Jacobi4Lanes<L>& j) {
    using D = typename L::D;
    using M = typename L::M;
    constexpr int kLater[5][2] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    D max = abs<L>(j.A[1]);
    M p = index_lanes<L>(0);
    M q = index_lanes<L>(1);
    for (const auto& pq : kLater) {
        const D candidate = abs<L>(j.A[4 * pq[0] + pq[1]]);
        const M larger = candidate > max;
        max = select<L>(larger, candidate, max);
        p = select<L>(larger, index_lanes<L>(pq[0]), p);
        q = select<L>(larger, index_lanes<L>(pq[1]), q);
    }
    j.active &= ~(max < 1e-12);
    j.p = p;
    j.q = q;
}

// The pivot row p of a lane is 0, 1 or 2 and its column q is 1, 2 or 3 (the
// pivot lies above the diagonal): entries of A are gathered from, and
// written to, only the rows and columns each can be.
template <typename L>
[[gnu::always_inline]] inline typename L::D row_p(const typename L::D (&A)[16],
                                                  const typename L::M (&is)[4], int column) {
    return select<L>(is[1], A[4 + column], select<L>(is[2], A[8 + column], A[column]));
}

template <typename L>
[[gnu::always_inline]] inline typename L::D row_q(const typename L::D (&A)[16],
                                                  const typename L::M (&is)[4], int column) {
    return select<L>(is[2], A[8 + column], select<L>(is[3], A[12 + column], A[4 + column]));
}

template <typename L>
[[gnu::always_inline]] inline typename L::D column_p(const typename L::D (&A)[16],
                                                     const typename L::M (&is)[4], int row) {
    return select<L>(is[1], A[4 * row + 1], select<L>(is[2], A[4 * row + 2], A[4 * row]));
}

template <typename L>
[[gnu::always_inline]] inline typename L::D column_q(const typename L::D (&A)[16],
                                                     const typename L::M (&is)[4], int row) {
    return select<L>(is[2], A[4 * row + 2], select<L>(is[3], A[4 * row + 3], A[4 * row + 1]));
}

// Entry i of a rotated line: the lane's new p entry where i is its p, the
// new q entry where i is its q, the old value elsewhere.
template <typename L>
[[gnu::always_inline]] inline typename L::D put(int i, const typename L::M (&put_p)[4],
                                                const typename L::M (&put_q)[4],
                                                typename L::D new_p, typename L::D new_q,
                                                typename L::D old) {
    if (i == 0) {
        return select<L>(put_p[0], new_p, old);
    }
    if (i == 3) {
        return select<L>(put_q[3], new_q, old);
    }
    return select<L>(put_p[i], new_p, select<L>(put_q[i], new_q, old));
}

// Each lane's angle, c and s, from its own pivot entries.
template <typename L>
[[gnu::always_inline]] inline void jacobi4_angle(Jacobi4Lanes<L>& j) {
    using D = typename L::D;
    using M = typename L::M;
    M is_p[4], is_q[4];
    for (int i = 0; i < 4; ++i) {
        is_p[i] = j.p == i;
        is_q[i] = j.q == i;
    }
    const D App = select<L>(is_p[1], j.A[5], select<L>(is_p[2], j.A[10], j.A[0]));
    const D Aqq = select<L>(is_q[2], j.A[10], select<L>(is_q[3], j.A[15], j.A[5]));
    D Apq = j.A[1];
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 4; ++k) {
            if (i != 0 || k != 1) {
                Apq = select<L>(is_p[i] & is_q[k], j.A[4 * i + k], Apq);
            }
        }
    }
    const D theta = (Aqq - App) / (2.0 * Apq);
    const D sgn = select<L>(theta >= 0.0, broadcast<L>(1.0), broadcast<L>(-1.0));
    const D t = sgn / (abs<L>(theta) + L::sqrt(1.0 + theta * theta));
    j.c = 1.0 / L::sqrt(1.0 + t * t);
    j.s = t * j.c;
}

// The rotation of every active lane by its c and s: the rows (then columns)
// p and q of each lane are gathered, rotated once, and selected back into
// that lane's rows (columns) p and q.
template <typename L>
[[gnu::always_inline]] inline void jacobi4_apply_any(Jacobi4Lanes<L>& j) {
    using D = typename L::D;
    using M = typename L::M;
    M is_p[4], is_q[4], put_p[4], put_q[4];
    for (int i = 0; i < 4; ++i) {
        is_p[i] = j.p == i;
        is_q[i] = j.q == i;
        put_p[i] = j.active & is_p[i];
        put_q[i] = j.active & is_q[i];
    }
    const D c = j.c;
    const D s = j.s;
    D new_p[4], new_q[4];
    for (int k = 0; k < 4; ++k) {
        const D a = row_p<L>(j.A, is_p, k);
        const D b = row_q<L>(j.A, is_q, k);
        new_p[k] = c * a - s * b;
        new_q[k] = s * a + c * b;
    }
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            j.A[4 * i + k] = put<L>(i, put_p, put_q, new_p[k], new_q[k], j.A[4 * i + k]);
        }
    }
    const auto rotate_columns = [&](D(&X)[16]) {
        for (int k = 0; k < 4; ++k) {
            const D a = column_p<L>(X, is_p, k);
            const D b = column_q<L>(X, is_q, k);
            new_p[k] = c * a - s * b;
            new_q[k] = s * a + c * b;
        }
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < 4; ++i) {
                X[4 * k + i] = put<L>(i, put_p, put_q, new_p[k], new_q[k], X[4 * k + i]);
            }
        }
    };
    rotate_columns(j.A);
    rotate_columns(j.V);
}

// The rotation when every active lane has the pivot (p, q): the entries are
// addressed directly, and only lanes that stopped need a select.
template <int p, int q, typename L>
void jacobi4_apply_fixed(Jacobi4Lanes<L>& j) {
    using D = typename L::D;
    const D c = j.c;
    const D s = j.s;
    D A[16], V[16];
    for (int i = 0; i < 16; ++i) {
        A[i] = j.A[i];
        V[i] = j.V[i];
    }
    for (int k = 0; k < 4; ++k) {
        const D a = A[4 * p + k];
        const D b = A[4 * q + k];
        A[4 * p + k] = c * a - s * b;
        A[4 * q + k] = s * a + c * b;
    }
    for (int k = 0; k < 4; ++k) {
        const D a = A[4 * k + p];
        const D b = A[4 * k + q];
        A[4 * k + p] = c * a - s * b;
        A[4 * k + q] = s * a + c * b;
    }
    for (int k = 0; k < 4; ++k) {
        const D a = V[4 * k + p];
        const D b = V[4 * k + q];
        V[4 * k + p] = c * a - s * b;
        V[4 * k + q] = s * a + c * b;
    }
    if (all<L>(j.active)) {
        for (int i = 0; i < 16; ++i) {
            j.A[i] = A[i];
            j.V[i] = V[i];
        }
    } else {
        for (int i = 0; i < 16; ++i) {
            j.A[i] = select<L>(j.active, A[i], j.A[i]);
            j.V[i] = select<L>(j.active, V[i], j.V[i]);
        }
    }
}

// The rotation of every active lane about its own pivot. With two lanes,
// which share their pivot in almost half of the rotations, a shared pivot is
// addressed directly instead of gathered and selected; with four or eight
// lanes it is rare enough that testing for it costs more than it saves.
template <typename L>
[[gnu::always_inline]] inline void jacobi4_apply(Jacobi4Lanes<L>& j) {
    if constexpr (L::width > 2) {
        jacobi4_apply_any(j);
    } else {
        int lane = 0;
        while (j.active[lane] == 0) {
            ++lane;
        }
        const auto p = j.p[lane];
        const auto q = j.q[lane];
        if (!all<L>(~j.active | ((j.p == p) & (j.q == q)))) {
            jacobi4_apply_any(j);
            return;
        }
        switch (4 * p + q) {
            case 1: jacobi4_apply_fixed<0, 1>(j); break;
            case 2: jacobi4_apply_fixed<0, 2>(j); break;
            case 3: jacobi4_apply_fixed<0, 3>(j); break;
            case 6: jacobi4_apply_fixed<1, 2>(j); break;
            case 7: jacobi4_apply_fixed<1, 3>(j); break;
            default: jacobi4_apply_fixed<2, 3>(j); break;
        }
    }
}

// jacobi_eigen4 of N independent registers of matrices. Each rotation's
// angle is a long chain of divisions and square roots, its application many
// short independent operations: every register's angle is started before
// any is applied, so that the chains overlap.
template <typename L, int N>
void jacobi4_solve(Jacobi4Lanes<L>* const (&js)[N]) {
    for (int rotation = 0; rotation < 64; ++rotation) {
        bool rotate[N];
        bool any_rotate = false;
        for (int n = 0; n < N; ++n) {
            jacobi4_pivot(*js[n]);
            rotate[n] = any<L>(js[n]->active);
            any_rotate = any_rotate || rotate[n];
        }
        if (!any_rotate) {
            break;
        }
        for (int n = 0; n < N; ++n) {
            if (rotate[n]) {
                jacobi4_angle(*js[n]);
            }
        }
        for (int n = 0; n < N; ++n) {
            if (rotate[n]) {
                jacobi4_apply(*js[n]);
            }
        }
    }
}

// Registers of tracks or pair points whose solves (both states of each)
// advance together in jacobi4_solve: two, except with two lanes, where one
// register's pair of solves overlaps well enough and a larger group only
// waits longer for its slowest lane.
template <typename L>
constexpr int kSolveGroup = L::width > 2 ? 2 : 1;

// The column of V of the smallest diagonal entry (strict <, so the lowest
// index on ties), divided by its fourth component; true in the lanes where
// |W| > 1e-12 and all three coordinates are finite.
template <typename L>
typename L::M jacobi4_point(const Jacobi4Lanes<L>& j, typename L::D (&X)[3]) {
    using D = typename L::D;
    using M = typename L::M;
    D m = j.A[0];
    M is[4] = {mask_of<L>(true), mask_of<L>(false), mask_of<L>(false), mask_of<L>(false)};
    for (int i = 1; i < 4; ++i) {
        const M less = j.A[5 * i] < m;
        m = select<L>(less, j.A[5 * i], m);
        for (int k = 0; k < i; ++k) {
            is[k] &= ~less;
        }
        is[i] = less;
    }
    D v[4];
    for (int k = 0; k < 4; ++k) {
        v[k] = select<L>(is[1], j.V[4 * k + 1],
                         select<L>(is[2], j.V[4 * k + 2], select<L>(is[3], j.V[4 * k + 3], j.V[4 * k])));
    }
    for (int k = 0; k < 3; ++k) {
        X[k] = v[k] / v[3];
    }
    return (abs<L>(v[3]) > 1e-12) & finite<L>(X[0]) & finite<L>(X[1]) & finite<L>(X[2]);
}

}  // namespace kestrine::simd::KESTRINE_TARGET
