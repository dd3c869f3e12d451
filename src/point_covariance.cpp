#include "point_covariance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrine {

namespace {

constexpr double kIntMin = static_cast<double>(std::numeric_limits<int>::min());
constexpr double kIntMax = static_cast<double>(std::numeric_limits<int>::max());

bool fits_int(double g) { return g >= kIntMin && g <= kIntMax; }


// Inverse of a 4 x 4 matrix by Gauss-Jordan elimination with partial
// pivoting; false when a pivot is at most `tiny` in magnitude (the matrix is
// singular to working precision) or the inverse is not finite.
bool invert4(Matrix4 A, Matrix4& inverse, double tiny) {
    Matrix4 B;
    for (int i = 0; i < 4; ++i) {
        B(i, i) = 1.0;
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r) {
            if (std::fabs(A(r, col)) > std::fabs(A(pivot, col))) {
                pivot = r;
            }
        }
        if (!(std::fabs(A(pivot, col)) > tiny)) {
            return false;
        }
        if (pivot != col) {
            for (int k = 0; k < 4; ++k) {
                std::swap(A(pivot, k), A(col, k));
                std::swap(B(pivot, k), B(col, k));
            }
        }
        const double scale = 1.0 / A(col, col);
        for (int k = 0; k < 4; ++k) {
            A(col, k) = A(col, k) * scale;
            B(col, k) = B(col, k) * scale;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == col) {
                continue;
            }
            const double f = A(r, col);
            for (int k = 0; k < 4; ++k) {
                A(r, k) = A(r, k) - f * A(col, k);
                B(r, k) = B(r, k) - f * B(col, k);
            }
        }
    }
    for (const double value : B.m) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    inverse = B;
    return true;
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
// derivative can notice.
template <int N>
void normalize_pixels_jacobian(const IntrinsicsStack& K, const DistortionStack& dist,
                               const int (&cam)[N], const Vector2 (&pixel)[N], Vector2 (&ray)[N],
                               Matrix2 (&J)[N]) {
    double k1[N], k2[N], jx[N], jy[N];  // jx, jy: the diagonal of D
    double xd[N], yd[N], d2[N], t[N], q0[N], q1[N];
    // Products that stay constant through the iteration, taken once: D d and
    // the 2 k2 of s'.
    double xj[N], yj[N], k2x2[N];
    bool live[N];
    bool any = false;
    for (int l = 0; l < N; ++l) {
        const int c = cam[l];
        const double fx = K(c, 0, 0);
        const double cx = K(c, 0, 2);
        const double fy = K(c, 1, 1);
        const double cy = K(c, 1, 2);
        const Distortion d = distortion_of(dist, c);
        k1[l] = d.k1;
        k2[l] = d.k2;
        live[l] = d.active;
        any = any || d.active;
        jx[l] = 1.0 / fx;
        jy[l] = 1.0 / fy;
        xd[l] = (pixel[l].x - cx) / fx;
        yd[l] = (pixel[l].y - cy) / fy;
        d2[l] = xd[l] * xd[l] + yd[l] * yd[l];
        xj[l] = xd[l] * jx[l];
        yj[l] = yd[l] * jy[l];
        k2x2[l] = 2.0 * k2[l];
        t[l] = 1.0;
        q0[l] = 0.0;
        q1[l] = 0.0;
    }
    for (int iteration = 0; iteration < 8 && any; ++iteration) {
        for (int l = 0; l < N; ++l) {
            const double r2 = (t[l] * t[l]) * d2[l];
            const double s = (1.0 + k1[l] * r2) + (k2[l] * r2) * r2;
            live[l] = live[l] && !(std::fabs(s) <= 1e-12);
            const double inv_s = 1.0 / s;
            const double f = (2.0 * (k1[l] + k2x2[l] * r2)) * t[l] * (inv_s * inv_s);
            const double n0 = f * (t[l] * xj[l] - d2[l] * q0[l]);
            const double n1 = f * (t[l] * yj[l] - d2[l] * q1[l]);
            q0[l] = live[l] ? n0 : q0[l];
            q1[l] = live[l] ? n1 : q1[l];
            t[l] = live[l] ? inv_s : t[l];
        }
    }
    for (int l = 0; l < N; ++l) {
        ray[l] = {t[l] * xd[l], t[l] * yd[l]};
        J[l](0, 0) = t[l] * jx[l] - xd[l] * q0[l];
        J[l](0, 1) = 0.0 - xd[l] * q1[l];
        J[l](1, 0) = 0.0 - yd[l] * q0[l];
        J[l](1, 1) = t[l] * jy[l] - yd[l] * q1[l];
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

// The normal matrix sum r r^T over both DLT rows r of every view, summed in
// the upper triangle and mirrored.
Matrix4 dlt_normal_matrix(std::span<const Vector2> rays, std::span<const Matrix34> poses) {
    Matrix4 A;
    for (std::size_t k = 0; k < rays.size(); ++k) {
        const Matrix34& P = poses[k];
        double r1[4];
        double r2[4];
        for (int j = 0; j < 4; ++j) {
            r1[j] = rays[k].x * P(2, j) - P(0, j);
            r2[j] = rays[k].y * P(2, j) - P(1, j);
        }
        for (const double* r : {r1, r2}) {
            for (int i = 0; i < 4; ++i) {
                for (int j = i; j < 4; ++j) {
                    A(i, j) += r[i] * r[j];
                }
            }
        }
    }
    for (int i = 1; i < 4; ++i) {
        for (int j = 0; j < i; ++j) {
            A(i, j) = A(j, i);
        }
    }
    return A;
}

// The unit eigenvector the solver found for the point X, up to rounding:
// h = (X, 1) normalised; its Rayleigh quotient and the trace of A.
struct NullDirection {
    double h[4] = {0.0, 0.0, 0.0, 0.0};
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    double lambda = 0.0;
    double trace = 0.0;
};

NullDirection null_direction(const Matrix4& A, const Vector3& X) {
    NullDirection e;
    const double h[4] = {X.x, X.y, X.z, 1.0};
    const double length = std::sqrt(((h[0] * h[0] + h[1] * h[1]) + h[2] * h[2]) + h[3] * h[3]);
    for (int i = 0; i < 4; ++i) {
        e.h[i] = h[i];
        e.v[i] = h[i] / length;
    }
    for (int i = 0; i < 4; ++i) {
        double Av = 0.0;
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
bool point_from_normal_change(const Matrix4& A, const NullDirection& e, double (&G)[3][4]) {
    const double(&v)[4] = e.v;
    // (A - lambda I)^+ = (A - lambda I + mu v v^T)^-1 - v v^T / mu: the shift
    // mu lifts the null direction to the scale of the matrix, keeping the
    // system as well conditioned as the eigenvalue gaps allow.
    const double mu = e.trace > 0.0 && std::isfinite(e.trace) ? 0.25 * e.trace : 1.0;
    Matrix4 M;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            M(i, j) = A(i, j) + mu * (v[i] * v[j]);
        }
        M(i, i) = M(i, i) - e.lambda;
    }
    Matrix4 Minv;
    // A pivot at rounding level of the matrix means a second null direction:
    // the point moves freely along it, and has no first-order covariance.
    if (!invert4(M, Minv, 1e-13 * mu)) {
        return false;
    }
    const double inv_mu = 1.0 / mu;
    const double inv_v3 = 1.0 / v[3];
    for (int j = 0; j < 4; ++j) {
        const double pinv_3j = Minv(3, j) - (v[3] * v[j]) * inv_mu;
        for (int i = 0; i < 3; ++i) {
            const double pinv_ij = Minv(i, j) - (v[i] * v[j]) * inv_mu;
            G[i][j] = (e.h[i] * pinv_3j - pinv_ij) * inv_v3;
        }
    }
    return true;
}

// dX / d(ray) of the view with pose P: G dA v for a unit change of each ray
// coordinate.
Matrix32 view_ray_jacobian(const Matrix34& P, const Vector2& ray, const double (&v)[4],
                           const double (&G)[3][4]) {
    // dA v for a unit change of ray coordinate x (row r = x P2 - P0) is
    // P2 (r . v) + r (P2 . v); likewise for y.
    double p2v = 0.0;
    double g2[3] = {0.0, 0.0, 0.0};  // G P2
    for (int j = 0; j < 4; ++j) {
        p2v += P(2, j) * v[j];
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            g2[i] += G[i][j] * P(2, j);
        }
    }
    Matrix32 J;
    for (int axis = 0; axis < 2; ++axis) {
        const double coordinate = axis == 0 ? ray.x : ray.y;
        double r[4];
        double rv = 0.0;
        for (int j = 0; j < 4; ++j) {
            r[j] = coordinate * P(2, j) - P(axis, j);
            rv += r[j] * v[j];
        }
        for (int i = 0; i < 3; ++i) {
            double gr = 0.0;
            for (int j = 0; j < 4; ++j) {
                gr += G[i][j] * r[j];
            }
            J(i, axis) = g2[i] * rv + gr * p2v;
        }
    }
    return J;
}

}  // namespace

bool dlt_ray_jacobians(std::span<const Vector2> rays, std::span<const Matrix34> poses,
                       const Vector3& X, std::span<Matrix32> jacobians) {
    const Matrix4 A = dlt_normal_matrix(rays, poses);
    const NullDirection e = null_direction(A, X);
    double G[3][4];
    if (!point_from_normal_change(A, e, G)) {
        return false;
    }
    for (std::size_t k = 0; k < rays.size(); ++k) {
        jacobians[k] = view_ray_jacobian(poses[k], rays[k], e.v, G);
    }
    return true;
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
    if (!dlt_ray_jacobians({scratch.rays_ref.data(), n}, poses, Xr, {scratch.jac_ref.data(), n}) ||
        !dlt_ray_jacobians({scratch.rays_def.data(), n}, poses, Xd, {scratch.jac_def.data(), n})) {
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
