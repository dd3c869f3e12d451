#include "point_covariance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrine {

namespace {

constexpr double kIntMin = static_cast<double>(std::numeric_limits<int>::min());
constexpr double kIntMax = static_cast<double>(std::numeric_limits<int>::max());

bool fits_int(double g) { return g >= kIntMin && g <= kIntMax; }

// Two values side by side in one register of the baseline's (GCC's and
// Clang's vector extension): each lane does the scalar operations in the
// scalar order, so a value's bits do not depend on its lane.
using Twin = double __attribute__((vector_size(16)));
using TwinMask = std::int64_t __attribute__((vector_size(16)));

Twin select(TwinMask m, Twin a, Twin b) {
    return reinterpret_cast<Twin>((m & reinterpret_cast<TwinMask>(a)) |
                                  (~m & reinterpret_cast<TwinMask>(b)));
}

// normalize_pixel of N pixels, pixel l in camera cam[l], with its
// derivatives, the pixels side by side: each iteration waits for the one
// before, so independent pixels fill the gaps.
//
// Every estimate of the iteration is a multiple of the distorted point d =
// (xd, yd): x_k = t_k d, with t_0 = 1 and t_(k+1) = 1 / s(r2_k). Its
// derivative with respect to the pixel is then J_k = t_k D - d q_k^T, with D
// = diag(1 / fx, 1 / fy) the derivative of d, q_0 = 0 and, differentiating
// t_(k+1) = 1 / s(|d|^2 t_k^2),
//   q_(k+1) = (2 s'(r2_k) t_k / s^2) (t_k D d - |d|^2 q_k),
// which is forward mode through the iteration as computed (same count, same
// stop), carried by three numbers per pixel. The estimate t_8 d may differ
// from normalize_pixel's quotients in the last bit: nothing a first-order
// derivative can notice. The pixels go through the iteration in pairs.
template <int N>
void normalize_pixels_jacobian(const IntrinsicsStack& K, const DistortionStack& dist,
                               const int (&cam)[N], const Vector2 (&pixel)[N], Vector2 (&ray)[N],
                               Matrix2 (&J)[N]) {
    // Pairs of pixels; an odd count's last pair repeats pixel 0.
    constexpr int P = (N + 1) / 2;
    double jx[2 * P], jy[2 * P];  // the diagonal of D
    double xd[2 * P], yd[2 * P];
    // Per pair: the distortion, |d|^2, and the products that stay constant
    // through the iteration, taken once: D d and the 2 k2 of s'.
    Twin k1[P], k2[P], d2[P], xj[P], yj[P], k2x2[P];
    TwinMask live[P];  // all ones while a pixel's iteration goes on
    bool any = false;
    for (int l = 0; l < 2 * P; ++l) {
        const int from = l < N ? l : 0;
        const int c = cam[from];
        const double fx = K(c, 0, 0);
        const double cx = K(c, 0, 2);
        const double fy = K(c, 1, 1);
        const double cy = K(c, 1, 2);
        const Distortion d = distortion_of(dist, c);
        const int p = l / 2;
        const int lane = l % 2;
        k1[p][lane] = d.k1;
        k2[p][lane] = d.k2;
        live[p][lane] = d.active ? -1 : 0;
        any = any || d.active;
        jx[l] = 1.0 / fx;
        jy[l] = 1.0 / fy;
        xd[l] = (pixel[from].x - cx) / fx;
        yd[l] = (pixel[from].y - cy) / fy;
        d2[p][lane] = xd[l] * xd[l] + yd[l] * yd[l];
        xj[p][lane] = xd[l] * jx[l];
        yj[p][lane] = yd[l] * jy[l];
        k2x2[p][lane] = 2.0 * d.k2;
    }
    Twin t[P], q0[P], q1[P];
    for (int p = 0; p < P; ++p) {
        t[p] = Twin{1.0, 1.0};
        q0[p] = Twin{0.0, 0.0};
        q1[p] = Twin{0.0, 0.0};
    }
    for (int iteration = 0; iteration < 8 && any; ++iteration) {
        for (int p = 0; p < P; ++p) {
            const Twin r2 = (t[p] * t[p]) * d2[p];
            const Twin s = (1.0 + k1[p] * r2) + (k2[p] * r2) * r2;
            // |s| <= 1e-12 as two comparisons, both false for NaN.
            live[p] = live[p] & ~((s <= 1e-12) & (s >= -1e-12));
            const Twin inv_s = 1.0 / s;
            const Twin f = (2.0 * (k1[p] + k2x2[p] * r2)) * t[p] * (inv_s * inv_s);
            const Twin n0 = f * (t[p] * xj[p] - d2[p] * q0[p]);
            const Twin n1 = f * (t[p] * yj[p] - d2[p] * q1[p]);
            q0[p] = select(live[p], n0, q0[p]);
            q1[p] = select(live[p], n1, q1[p]);
            t[p] = select(live[p], inv_s, t[p]);
        }
    }
    for (int l = 0; l < N; ++l) {
        const double tl = t[l / 2][l % 2];
        const double q0l = q0[l / 2][l % 2];
        const double q1l = q1[l / 2][l % 2];
        ray[l] = {tl * xd[l], tl * yd[l]};
        J[l](0, 0) = tl * jx[l] - xd[l] * q0l;
        J[l](0, 1) = 0.0 - xd[l] * q1l;
        J[l](1, 0) = 0.0 - yd[l] * q0l;
        J[l](1, 1) = tl * jy[l] - yd[l] * q1l;
    }
}

Matrix32 multiply(const Matrix32& J, const Matrix2& N) {
    Matrix32 out;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 2; ++k) {
            out(r, k) = J(r, 0) * N(0, k) + J(r, 1) * N(1, k);
        }
    }
    return out;
}

// block(r0 + i, c0 + j) += s * (P Q^T)(i, j) for 3 x 2 matrices P, Q; on a
// diagonal block (r0 == c0) only j >= i, the lower triangle being mirrored
// once at the end.
void add_outer(double (&C)[36], int r0, int c0, double s, const Matrix32& P, const Matrix32& Q) {
    for (int i = 0; i < 3; ++i) {
        for (int j = r0 == c0 ? i : 0; j < 3; ++j) {
            C[(r0 + i) * 6 + c0 + j] += s * (P(i, 0) * Q(j, 0) + P(i, 1) * Q(j, 1));
        }
    }
}

// Covariance of the DIC samples of two views: the shared nodes' weights
// times their variance (both components alike, and independent).
double shared_dic_variance(const NoisyView& j, const NoisyView& k) {
    if (j.cam != k.cam) {
        return 0.0;
    }
    double sum = 0.0;
    for (int p = 0; p < j.stencil.nodes; ++p) {
        for (int q = 0; q < k.stencil.nodes; ++q) {
            if (j.stencil.row[p] == k.stencil.row[q] && j.stencil.column[p] == k.stencil.column[q]) {
                sum += (j.stencil.weight[p] * k.stencil.weight[q]) * j.node_variance[p];
            }
        }
    }
    return sum;
}

// Variance of one DIC sample: sum of w^2 sigma^2 over its nodes.
double own_dic_variance(const NoisyView& j) {
    double sum = 0.0;
    for (int p = 0; p < j.stencil.nodes; ++p) {
        sum += (j.stencil.weight[p] * j.stencil.weight[p]) * j.node_variance[p];
    }
    return sum;
}

}  // namespace

DicStencil dic_stencil(const DicFieldStack& dic, int c, double px, double py, double min_corrcoef) {
    DicStencil st;
    const double step = static_cast<double>(static_cast<std::int64_t>(dic.subset_spacing) + 1);
    const double gx = px / step;
    const double gy = py / step;
    if (!std::isfinite(gx) || !std::isfinite(gy) || !fits_int(std::floor(gx)) ||
        !fits_int(std::floor(gy))) {
        return st;
    }
    const std::int64_t width = dic.reduced_width;
    const std::int64_t height = dic.reduced_height;
    const std::int64_t x0 = static_cast<int>(std::floor(gx));
    const std::int64_t y0 = static_cast<int>(std::floor(gy));
    const std::int64_t x1 = x0 + 1;
    const std::int64_t y1 = y0 + 1;

    if (x0 >= 0 && y0 >= 0 && x1 < width && y1 < height && dic.valid(c, y0, x0) != 0 &&
        dic.valid(c, y0, x1) != 0 && dic.valid(c, y1, x0) != 0 && dic.valid(c, y1, x1) != 0) {
        const double c00 = dic.corrcoef(c, y0, x0);
        const double c10 = dic.corrcoef(c, y0, x1);
        const double c01 = dic.corrcoef(c, y1, x0);
        const double c11 = dic.corrcoef(c, y1, x1);
        const auto min2 = [](double a, double b) { return b < a ? b : a; };
        const double m = min2(min2(c00, c10), min2(c01, c11));
        if (m >= min_corrcoef) {
            const double fx = gx - static_cast<double>(x0);
            const double fy = gy - static_cast<double>(y0);
            const double w00 = (1.0 - fx) * (1.0 - fy);
            const double w10 = fx * (1.0 - fy);
            const double w01 = (1.0 - fx) * fy;
            const double w11 = fx * fy;
            const double u00 = dic.u(c, y0, x0), u10 = dic.u(c, y0, x1);
            const double u01 = dic.u(c, y1, x0), u11 = dic.u(c, y1, x1);
            const double v00 = dic.v(c, y0, x0), v10 = dic.v(c, y0, x1);
            const double v01 = dic.v(c, y1, x0), v11 = dic.v(c, y1, x1);
            st.sample.u = u00 * w00 + u10 * w10 + u01 * w01 + u11 * w11;
            st.sample.v = v00 * w00 + v10 * w10 + v01 * w01 + v11 * w11;
            st.sample.corr = c00 * w00 + c10 * w10 + c01 * w01 + c11 * w11;
            st.sample.valid = true;
            st.nodes = 4;
            const std::int64_t rows[4] = {y0, y0, y1, y1};
            const std::int64_t columns[4] = {x0, x1, x0, x1};
            const double weights[4] = {w00, w10, w01, w11};
            for (int k = 0; k < 4; ++k) {
                st.row[k] = rows[k];
                st.column[k] = columns[k];
                st.weight[k] = weights[k];
            }
            // The weights' derivatives in grid units, then per pixel.
            const double inv_step = 1.0 / step;
            st.gradient(0, 0) = ((u10 - u00) * (1.0 - fy) + (u11 - u01) * fy) * inv_step;
            st.gradient(0, 1) = ((u01 - u00) * (1.0 - fx) + (u11 - u10) * fx) * inv_step;
            st.gradient(1, 0) = ((v10 - v00) * (1.0 - fy) + (v11 - v01) * fy) * inv_step;
            st.gradient(1, 1) = ((v01 - v00) * (1.0 - fx) + (v11 - v10) * fx) * inv_step;
            return st;
        }
    }

    const std::int64_t xn = std::llround(gx);
    const std::int64_t yn = std::llround(gy);
    if (xn < 0 || yn < 0 || xn >= width || yn >= height || dic.valid(c, yn, xn) == 0 ||
        dic.corrcoef(c, yn, xn) < min_corrcoef) {
        return st;
    }
    st.sample = {dic.u(c, yn, xn), dic.v(c, yn, xn), dic.corrcoef(c, yn, xn), true};
    st.nodes = 1;
    st.row[0] = yn;
    st.column[0] = xn;
    st.weight[0] = 1.0;
    return st;
}

Matrix2 normalize_pixel_jacobian(const IntrinsicsStack& K, const DistortionStack& dist, int c,
                                 double px, double py, Vector2& ray) {
    const int cam[1] = {c};
    const Vector2 pixel[1] = {{px, py}};
    Vector2 rays[1];
    Matrix2 J[1];
    normalize_pixels_jacobian<1>(K, dist, cam, pixel, rays, J);
    ray = rays[0];
    return J[0];
}

namespace {

// The triangulation's derivative for one point (V = double) or for a point's
// reference and deformed positions side by side (V = Twin, lane 0 and lane
// 1): the same code, each lane doing the scalar operations in order.
template <typename V>
struct Lanes;

template <>
struct Lanes<double> {
    using Mask = bool;
    using Index = int;
    static double splat(double x) { return x; }
    static Index index(int i) { return i; }
    static double abs(double x) { return std::fabs(x); }
    static double sqrt(double x) { return std::sqrt(x); }
    static double select(bool m, double a, double b) { return m ? a : b; }
    static Index select(bool m, Index a, Index b) { return m ? a : b; }
    static bool any(bool m) { return m; }
    static bool all(bool m) { return m; }
    static bool finite(double x) { return std::isfinite(x); }
};

template <>
struct Lanes<Twin> {
    using Mask = TwinMask;
    using Index = TwinMask;
    static Twin splat(double x) { return Twin{x, x}; }
    static Index index(int i) { return Index{i, i}; }
    static Twin abs(Twin x) {
        const TwinMask magnitude = {std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::max()};
        return reinterpret_cast<Twin>(reinterpret_cast<TwinMask>(x) & magnitude);
    }
    static Twin sqrt(Twin x) { return Twin{std::sqrt(x[0]), std::sqrt(x[1])}; }
    static Twin select(TwinMask m, Twin a, Twin b) { return kestrine::select(m, a, b); }
    static Index select(TwinMask m, Index a, Index b) { return (m & a) | (~m & b); }
    static bool any(TwinMask m) { return (m[0] | m[1]) != 0; }
    static bool all(TwinMask m) { return (m[0] & m[1]) != 0; }
    static bool finite(Twin x) { return std::isfinite(x[0]) && std::isfinite(x[1]); }
};

// Row-major 4 x 4 of lanes.
template <typename V>
struct Square4 {
    V m[16];

    V& operator()(int i, int j) { return m[4 * i + j]; }
    const V& operator()(int i, int j) const { return m[4 * i + j]; }
};

// Inverse of a 4 x 4 matrix by Gauss-Jordan elimination with partial
// pivoting, rows swapped lane by lane; false when a pivot is at most `tiny`
// in magnitude (the matrix is singular to working precision) or the inverse
// is not finite, in any lane.
template <typename V>
bool invert4(Square4<V> A, Square4<V>& inverse, V tiny) {
    using L = Lanes<V>;
    Square4<V> B;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            B(i, j) = L::splat(i == j ? 1.0 : 0.0);
        }
    }
#pragma GCC unroll 4
    for (int col = 0; col < 4; ++col) {
        typename L::Index pivot = L::index(col);
        V largest = L::abs(A(col, col));
        for (int r = col + 1; r < 4; ++r) {
            const auto larger = L::abs(A(r, col)) > largest;
            pivot = L::select(larger, L::index(r), pivot);
            largest = L::select(larger, L::abs(A(r, col)), largest);
        }
        if (!L::all(largest > tiny)) {
            return false;
        }
        for (int r = col + 1; r < 4; ++r) {
            const auto swap = pivot == L::index(r);
            if (!L::any(swap)) {
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                const V a = A(r, k);
                const V b = B(r, k);
                A(r, k) = L::select(swap, A(col, k), a);
                B(r, k) = L::select(swap, B(col, k), b);
                A(col, k) = L::select(swap, a, A(col, k));
                B(col, k) = L::select(swap, b, B(col, k));
            }
        }
        // A's columns up to col are never read again: only those after it
        // are updated.
        const V scale = 1.0 / A(col, col);
        for (int k = col + 1; k < 4; ++k) {
            A(col, k) = A(col, k) * scale;
        }
        for (int k = 0; k < 4; ++k) {
            B(col, k) = B(col, k) * scale;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == col) {
                continue;
            }
            const V f = A(r, col);
            for (int k = col + 1; k < 4; ++k) {
                A(r, k) = A(r, k) - f * A(col, k);
            }
            for (int k = 0; k < 4; ++k) {
                B(r, k) = B(r, k) - f * B(col, k);
            }
        }
    }
    for (const V& value : B.m) {
        if (!L::finite(value)) {
            return false;
        }
    }
    inverse = B;
    return true;
}

// The normal matrix sum r r^T over both DLT rows r of every view, summed in
// the upper triangle (held in locals, row by row) and mirrored.
template <typename V, typename Ray>
Square4<V> dlt_normal_matrix(const Ray& ray, std::span<const Matrix34> poses) {
    V upper[10];
    for (V& u : upper) {
        u = Lanes<V>::splat(0.0);
    }
    const auto add = [&upper](const V (&r)[4]) {
        int k = 0;
        for (int i = 0; i < 4; ++i) {
            for (int j = i; j < 4; ++j) {
                upper[k] += r[i] * r[j];
                ++k;
            }
        }
    };
    for (std::size_t k = 0; k < poses.size(); ++k) {
        const Matrix34& P = poses[k];
        const V ray_x = ray(k, 0);
        const V ray_y = ray(k, 1);
        V r1[4];
        V r2[4];
        for (int j = 0; j < 4; ++j) {
            r1[j] = ray_x * P(2, j) - P(0, j);
            r2[j] = ray_y * P(2, j) - P(1, j);
        }
        add(r1);
        add(r2);
    }
    Square4<V> A;
    int k = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i; j < 4; ++j) {
            A(i, j) = upper[k];
            A(j, i) = upper[k];
            ++k;
        }
    }
    return A;
}

// dX / d(ray x, ray y) of one view.
template <typename V>
struct RayJacobian {
    V m[3][2];
};

// The unit eigenvector the solver found for the point X, up to rounding:
// h = (X, 1) normalised; its Rayleigh quotient and the trace of A.
template <typename V>
struct NullDirection {
    V h[4];
    V v[4];
    V lambda;
    V trace;
};

template <typename V>
NullDirection<V> null_direction(const Square4<V>& A, const V (&X)[3]) {
    NullDirection<V> e;
    e.h[0] = X[0];
    e.h[1] = X[1];
    e.h[2] = X[2];
    e.h[3] = Lanes<V>::splat(1.0);
    const V length = Lanes<V>::sqrt(((e.h[0] * e.h[0] + e.h[1] * e.h[1]) + e.h[2] * e.h[2]) + e.h[3] * e.h[3]);
    for (int i = 0; i < 4; ++i) {
        e.v[i] = e.h[i] / length;
    }
    e.lambda = Lanes<V>::splat(0.0);
    e.trace = Lanes<V>::splat(0.0);
    for (int i = 0; i < 4; ++i) {
        V Av = Lanes<V>::splat(0.0);
        for (int j = 0; j < 4; ++j) {
            Av += A(i, j) * e.v[j];
        }
        e.lambda += e.v[i] * Av;
        e.trace += A(i, i);
    }
    return e;
}

// G = -D (A - lambda I)^+ with D = [I | -X] / v[3], the derivative of the
// dehomogenised point: dX = G dA v. False when the pseudo-inverse is singular.
template <typename V>
bool point_from_normal_change(const Square4<V>& A, const NullDirection<V>& e, V (&G)[3][4]) {
    using L = Lanes<V>;
    const V(&v)[4] = e.v;
    // (A - lambda I)^+ = (A - lambda I + mu v v^T)^-1 - v v^T / mu: the shift
    // mu lifts the null direction to the scale of the matrix, keeping the
    // system as well conditioned as the eigenvalue gaps allow. A trace that
    // is not finite compares false both ways with its own difference.
    const typename L::Mask usable = (e.trace > 0.0) & ((e.trace - e.trace) == 0.0);
    const V mu = L::select(usable, 0.25 * e.trace, L::splat(1.0));
    Square4<V> M;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            M(i, j) = A(i, j) + mu * (v[i] * v[j]);
        }
        M(i, i) = M(i, i) - e.lambda;
    }
    Square4<V> Minv;
    // A pivot at rounding level of the matrix means a second null direction:
    // the point moves freely along it, and has no first-order covariance.
    if (!invert4(M, Minv, 1e-13 * mu)) {
        return false;
    }
    const V inv_mu = 1.0 / mu;
    const V inv_v3 = 1.0 / v[3];
    for (int j = 0; j < 4; ++j) {
        const V pinv_3j = Minv(3, j) - (v[3] * v[j]) * inv_mu;
        for (int i = 0; i < 3; ++i) {
            const V pinv_ij = Minv(i, j) - (v[i] * v[j]) * inv_mu;
            G[i][j] = (e.h[i] * pinv_3j - pinv_ij) * inv_v3;
        }
    }
    return true;
}

// dX / d(ray) of the view with pose P: G dA v for a unit change of each ray
// coordinate, column 0 for x and 1 for y.
template <typename V>
void view_ray_jacobian(const Matrix34& P, const V& ray_x, const V& ray_y, const V (&v)[4],
                       const V (&G)[3][4], RayJacobian<V>& J) {
    // dA v for a unit change of ray coordinate x (row r = x P2 - P0) is
    // P2 (r . v) + r (P2 . v); likewise for y.
    V p2v = Lanes<V>::splat(0.0);
    V g2[3];  // G P2
    for (int j = 0; j < 4; ++j) {
        p2v += P(2, j) * v[j];
    }
    for (int i = 0; i < 3; ++i) {
        g2[i] = Lanes<V>::splat(0.0);
        for (int j = 0; j < 4; ++j) {
            g2[i] += G[i][j] * P(2, j);
        }
    }
    for (int axis = 0; axis < 2; ++axis) {
        const V coordinate = axis == 0 ? ray_x : ray_y;
        V r[4];
        V rv = Lanes<V>::splat(0.0);
        for (int j = 0; j < 4; ++j) {
            r[j] = coordinate * P(2, j) - P(axis, j);
            rv += r[j] * v[j];
        }
        for (int i = 0; i < 3; ++i) {
            V gr = Lanes<V>::splat(0.0);
            for (int j = 0; j < 4; ++j) {
                gr += G[i][j] * r[j];
            }
            J.m[i][axis] = g2[i] * rv + gr * p2v;
        }
    }
}

// The ray derivatives of every view: ray(k, axis) is view k's ray
// coordinate, store(k, J) takes its derivative.
template <typename V, typename Ray, typename Store>
bool dlt_jacobians(const Ray& ray, std::span<const Matrix34> poses, const V (&X)[3],
                   const Store& store) {
    const Square4<V> A = dlt_normal_matrix<V>(ray, poses);
    const NullDirection<V> e = null_direction(A, X);
    V G[3][4];
    if (!point_from_normal_change(A, e, G)) {
        return false;
    }
    for (std::size_t k = 0; k < poses.size(); ++k) {
        RayJacobian<V> J;
        view_ray_jacobian(poses[k], ray(k, 0), ray(k, 1), e.v, G, J);
        store(k, J);
    }
    return true;
}

}  // namespace

bool dlt_ray_jacobians(std::span<const Vector2> rays, std::span<const Matrix34> poses,
                       const Vector3& X, std::span<Matrix32> jacobians) {
    const double point[3] = {X.x, X.y, X.z};
    return dlt_jacobians<double>(
        [&](std::size_t k, int axis) { return axis == 0 ? rays[k].x : rays[k].y; },
        poses.first(rays.size()), point, [&](std::size_t k, const RayJacobian<double>& J) {
            for (int i = 0; i < 3; ++i) {
                jacobians[k](i, 0) = J.m[i][0];
                jacobians[k](i, 1) = J.m[i][1];
            }
        });
}

bool dlt_ray_jacobian_pair(std::span<const Vector2> rays_ref, std::span<const Vector2> rays_def,
                           std::span<const Matrix34> poses, const Vector3& Xr, const Vector3& Xd,
                           std::span<Matrix32> jac_ref, std::span<Matrix32> jac_def) {
    // The reference in lane 0, the deformed in lane 1; a refusal comes before
    // any derivative is stored.
    const Twin X[3] = {{Xr.x, Xd.x}, {Xr.y, Xd.y}, {Xr.z, Xd.z}};
    const auto ray = [&](std::size_t k, int axis) {
        return axis == 0 ? Twin{rays_ref[k].x, rays_def[k].x} : Twin{rays_ref[k].y, rays_def[k].y};
    };
    const auto store = [&](std::size_t k, const RayJacobian<Twin>& J) {
        for (int i = 0; i < 3; ++i) {
            for (int axis = 0; axis < 2; ++axis) {
                jac_ref[k](i, axis) = J.m[i][axis][0];
                jac_def[k](i, axis) = J.m[i][axis][1];
            }
        }
    };
    return dlt_jacobians<Twin>(ray, poses.first(rays_ref.size()), X, store);
}

bool joint_covariance(std::span<const NoisyView> views, const Vector3& Xr, const Vector3& Xd,
                      const CameraSet& cameras, CovarianceScratch& scratch, double (&C)[36]) {
    const std::size_t n = views.size();
    scratch.resize(n);
    // Both pixels of up to four views at once.
    const auto undistort = [&]<int V>(std::size_t first) {
        int cam[2 * V];
        Vector2 pixels[2 * V];
        for (int k = 0; k < V; ++k) {
            const NoisyView& v = views[first + static_cast<std::size_t>(k)];
            cam[2 * k] = cam[2 * k + 1] = v.cam;
            pixels[2 * k] = v.uv_ref;
            pixels[2 * k + 1] = v.uv_def;
        }
        Vector2 rays[2 * V];
        Matrix2 N[2 * V];
        normalize_pixels_jacobian<2 * V>(cameras.K, cameras.dist, cam, pixels, rays, N);
        for (int k = 0; k < V; ++k) {
            const std::size_t j = first + static_cast<std::size_t>(k);
            scratch.rays_ref[j] = rays[2 * k];
            scratch.rays_def[j] = rays[2 * k + 1];
            scratch.Nr[j] = N[2 * k];
            scratch.Nd[j] = N[2 * k + 1];
        }
    };
    std::size_t first = 0;
    for (; first + 4 <= n; first += 4) {
        undistort.template operator()<4>(first);
    }
    for (; first + 2 <= n; first += 2) {
        undistort.template operator()<2>(first);
    }
    for (; first < n; ++first) {
        undistort.template operator()<1>(first);
    }
    for (std::size_t j = 0; j < n; ++j) {
        scratch.poses[j] = pose_matrix(cameras.R, cameras.t, views[j].cam);
    }
    const std::span<const Matrix34> poses(scratch.poses.data(), n);
    if (!dlt_ray_jacobian_pair({scratch.rays_ref.data(), n}, {scratch.rays_def.data(), n}, poses, Xr,
                               Xd, {scratch.jac_ref.data(), n}, {scratch.jac_def.data(), n})) {
        return false;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const NoisyView& v = views[j];
        Matrix2 carry = v.stencil.gradient;  // I + G: the deformed pixel follows the reference one
        carry(0, 0) = 1.0 + carry(0, 0);
        carry(1, 1) = 1.0 + carry(1, 1);
        scratch.a[j] = multiply(scratch.jac_ref[j], scratch.Nr[j]);
        scratch.b[j] = multiply(scratch.jac_def[j], scratch.Nd[j]);
        scratch.c[j] = multiply(scratch.b[j], carry);
    }
    std::fill(std::begin(C), std::end(C), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double var = views[j].uv_variance;
        add_outer(C, 0, 0, var, scratch.a[j], scratch.a[j]);
        add_outer(C, 0, 3, var, scratch.a[j], scratch.c[j]);
        add_outer(C, 3, 3, var, scratch.c[j], scratch.c[j]);
        for (std::size_t k = 0; k < n; ++k) {
            const double shared = j == k ? own_dic_variance(views[j])
                                         : shared_dic_variance(views[j], views[k]);
            if (shared != 0.0) {
                add_outer(C, 3, 3, shared, scratch.b[j], scratch.b[k]);
            }
        }
    }
    // Symmetric by construction: the lower blocks mirror the upper ones.
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < i; ++j) {
            C[i * 6 + j] = C[j * 6 + i];
        }
    }
    return true;
}

}  // namespace kestrine
