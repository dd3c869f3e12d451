#include "deformation_uncertainty.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrine {

namespace {

// The quantities whose covariance is propagated: m, p, q (see the header) and
// the reference area.
constexpr int kM = 0, kP = 1, kQ = 2, kArea = 3;
constexpr int kQuantities = 4;

// Gradient of one quantity with respect to the edge vectors D1 = X2 - X1,
// D2 = X3 - X1, d1 = x2 - x1, d2 = x3 - x1.
struct EdgeGradient {
    Vector3 D1, D2, d1, d2;
};

// The vector algebra of algebra.hpp, in its order of evaluation, inlined: a
// call per operation would cost this pass more than its arithmetic.
inline Vector3 sum(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3 difference(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3 times(const Vector3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double inner(const Vector3& a, const Vector3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline Vector3 cross_product(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline Vector3 combination(const Vector3& a, double sa, const Vector3& b, double sb) {
    return sum(times(a, sa), times(b, sb));
}

// Reference part of a gradient from the partials of the quantity with respect
// to the reference metric G11 = D1.D1, G12 = D1.D2, G22 = D2.D2.
void from_metric(EdgeGradient& g, const Vector3& D1, const Vector3& D2, double dG11, double dG12,
                 double dG22) {
    g.D1 = combination(D1, 2.0 * dG11, D2, dG12);
    g.D2 = combination(D1, dG12, D2, 2.0 * dG22);
}

// The 6 x 4 Jacobian of (m, p, q, area) with respect to (X_k, x_k), for the
// three vertices k: a vertex moves the edges that start or end at it.
using VertexJacobian = std::array<std::array<double, kQuantities>, 6>;

void vertex_jacobians(const std::array<EdgeGradient, kQuantities>& g,
                      std::array<VertexJacobian, 3>& a) {
    for (int j = 0; j < kQuantities; ++j) {
        const EdgeGradient& e = g[static_cast<std::size_t>(j)];
        const Vector3 ref1 = times(sum(e.D1, e.D2), -1.0);
        const Vector3 def1 = times(sum(e.d1, e.d2), -1.0);
        const Vector3 columns[3][2] = {{ref1, def1}, {e.D1, e.d1}, {e.D2, e.d2}};
        for (int k = 0; k < 3; ++k) {
            for (int r = 0; r < 3; ++r) {
                a[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] =
                    columns[k][0][r];
                a[static_cast<std::size_t>(k)][static_cast<std::size_t>(r + 3)]
                 [static_cast<std::size_t>(j)] = columns[k][1][r];
            }
        }
    }
}

using Covariance4 = std::array<std::array<double, kQuantities>, kQuantities>;

// Sum over the vertices of A_k^T S_k A_k, each vertex's term complete before
// it is added, in vertex order; every inner sum runs over the coordinates in
// order. The loops run across the four quantities innermost, which
// vectorises without reordering any sum.
Covariance4 propagate(const std::array<VertexJacobian, 3>& a,
                      const std::array<const PointCovariance*, 3>& S) {
    Covariance4 T{};
    for (std::size_t k = 0; k < 3; ++k) {
        const VertexJacobian& A = a[k];
        const PointCovariance& s = *S[k];
        std::array<std::array<double, kQuantities>, 6> SA{};
        for (std::size_t r = 0; r < 6; ++r) {
            for (std::size_t c = 0; c < 6; ++c) {
                const double src = s[6 * r + c];
                for (std::size_t j = 0; j < kQuantities; ++j) {
                    SA[r][j] += src * A[c][j];
                }
            }
        }
        Covariance4 term{};
        for (std::size_t r = 0; r < 6; ++r) {
            for (std::size_t i = 0; i < kQuantities; ++i) {
                const double air = A[r][i];
                for (std::size_t j = 0; j < kQuantities; ++j) {
                    term[i][j] += air * SA[r][j];
                }
            }
        }
        for (std::size_t i = 0; i < kQuantities; ++i) {
            for (std::size_t j = 0; j < kQuantities; ++j) {
                T[i][j] += term[i][j];
            }
        }
    }
    // Rounding may leave the two halves apart; the upper one is kept.
    for (std::size_t i = 0; i < kQuantities; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            T[i][j] = T[j][i];
        }
    }
    return T;
}

// Standard deviation from a variance that rounding of a semi-definite input
// may leave slightly negative.
double std_of(double variance) { return std::sqrt(variance > 0.0 ? variance : 0.0); }

// Largest eigenvalue of the symmetric 3 x 3 D T D, D = diag(d0, d1, d2), T
// the (m, p, q) block.
double largest_eigenvalue(const Covariance4& T, double d0, double d1, double d2) {
    const double d[3] = {d0, d1, d2};
    Matrix3 A;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            A(r, c) = (d[r] * T[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]) * d[c];
        }
    }
    return jacobi_eigen3(A).values[2];
}

// A measure f(c1, c2) of the in-plane eigenvalues of C, by its partial
// derivatives f1, f2.
struct Partials {
    double f1 = 0, f2 = 0;
};

}  // namespace

double max_on_unit_circle(double c, double b1, double b2, double p11, double p12, double p22) {
    const double half_sum = 0.5 * (p11 + p22);
    const double half_diff = 0.5 * (p11 - p22);
    const double radius = std::sqrt(half_diff * half_diff + p12 * p12);
    const double hi = half_sum + radius;
    const double lo = half_sum - radius;
    // Unit eigenvector v of hi, from the better conditioned of the two rows.
    double vx = p11 >= p22 ? hi - p22 : p12;
    double vy = p11 >= p22 ? p12 : hi - p11;
    const double n = std::sqrt(vx * vx + vy * vy);
    if (n > 0.0) {
        vx = vx / n;
        vy = vy / n;
    } else {
        vx = 1.0;
        vy = 0.0;
    }
    // With t = |y.v| and signs chosen to add: g(t) = c + lo + (hi - lo) t^2 +
    // 2 B1 t + 2 B2 sqrt(1 - t^2) on [0, 1]. g' is positive, then negative
    // (t / sqrt(1 - t^2) is convex), so bisection on its sign finds the top.
    const double B1 = std::fabs(b1 * vx + b2 * vy);
    const double B2 = std::fabs(b2 * vx - b1 * vy);
    const double spread = hi - lo;
    double t_lo = 1.0;
    if (B2 > 0.0) {
        t_lo = 0.0;
        double t_hi = 1.0;
        for (int i = 0; i < 64; ++i) {
            const double t = 0.5 * (t_lo + t_hi);
            if ((spread * t + B1) * std::sqrt(1.0 - t * t) > B2 * t) {
                t_lo = t;
            } else {
                t_hi = t;
            }
        }
    }
    const double t = t_lo;
    return (((c + lo) + (spread * t) * t) + 2.0 * (B1 * t)) + 2.0 * (B2 * std::sqrt(1.0 - t * t));
}

const char* covariance_fault(const PointCovariance& s) {
    for (const double v : s) {
        if (!std::isfinite(v)) {
            return "holds a value that is not finite";
        }
    }
    double scale = 0.0;
    for (int i = 0; i < 6; ++i) {
        scale = std::max(scale, std::fabs(s[static_cast<std::size_t>(7 * i)]));
    }
    const double tolerance = 1e-10 * scale;
    for (int i = 0; i < 6; ++i) {
        for (int j = i + 1; j < 6; ++j) {
            if (std::fabs(s[static_cast<std::size_t>(6 * i + j)] -
                          s[static_cast<std::size_t>(6 * j + i)]) > tolerance) {
                return "is not symmetric";
            }
        }
    }
    if (scale == 0.0) {
        // A zero diagonal leaves room for nothing else.
        for (const double v : s) {
            if (v != 0.0) {
                return "is not positive semi-definite";
            }
        }
        return nullptr;
    }
    // LDL^T of the symmetric part shifted by the tolerance: the pivots are
    // positive exactly when no eigenvalue lies below -tolerance.
    double L[6][6] = {};
    double d[6] = {};
    for (int j = 0; j < 6; ++j) {
        double pivot = s[static_cast<std::size_t>(7 * j)] + tolerance;
        for (int k = 0; k < j; ++k) {
            pivot -= (L[j][k] * L[j][k]) * d[k];
        }
        if (!(pivot >= 0.0)) {
            return "is not positive semi-definite";
        }
        d[j] = pivot;
        for (int i = j + 1; i < 6; ++i) {
            double v = 0.5 * (s[static_cast<std::size_t>(6 * i + j)] +
                              s[static_cast<std::size_t>(6 * j + i)]);
            for (int k = 0; k < j; ++k) {
                v -= (L[i][k] * L[j][k]) * d[k];
            }
            // A zero pivot (the tolerance underflows for subnormal variances)
            // is semi-definite only with nothing left in its column.
            if (pivot == 0.0 && v != 0.0) {
                return "is not positive semi-definite";
            }
            L[i][j] = pivot == 0.0 ? 0.0 : v / pivot;
        }
    }
    return nullptr;
}

namespace {

// The face's C in the orthonormal reference basis e1 = D1 / |D1|, e2 in the
// plane: F e1 = d1 / |D1|, F e2 = w / h with w = d2 - k d1, h = S / |D1|;
// C = [[alpha, gamma], [gamma, beta]]. With the metric and reciprocals its
// derivatives use.
struct FaceMetric {
    Vector3 D1, D2, d1, d2, w;
    double G11 = 0, G12 = 0, G22 = 0, detG = 0, S = 0;
    double inv_G11 = 0, inv_detG = 0, inv_S = 0, k = 0, rho = 0;
    double g11 = 0, d1w = 0, ww = 0, alpha = 0, beta = 0, gamma = 0;
};

FaceMetric face_metric(const Vector3& X1, const Vector3& X2, const Vector3& X3,
                       const Vector3& x1, const Vector3& x2, const Vector3& x3) {
    FaceMetric f;
    f.D1 = difference(X2, X1);
    f.D2 = difference(X3, X1);
    f.d1 = difference(x2, x1);
    f.d2 = difference(x3, x1);
    // Reference metric; its determinant from the cross product, which keeps
    // thin triangles accurate.
    f.G11 = inner(f.D1, f.D1);
    f.G12 = inner(f.D1, f.D2);
    f.G22 = inner(f.D2, f.D2);
    const Vector3 crossD = cross_product(f.D1, f.D2);
    f.detG = inner(crossD, crossD);
    f.S = std::sqrt(f.detG);
    // Reciprocals once: these are derivatives, not results that must match
    // the face kernel bit for bit, and divisions dominate otherwise.
    f.inv_G11 = 1.0 / f.G11;
    f.inv_detG = 1.0 / f.detG;
    f.inv_S = 1.0 / f.S;
    f.k = f.G12 * f.inv_G11;
    f.rho = f.G11 * f.inv_detG;
    f.w = difference(f.d2, times(f.d1, f.k));
    f.g11 = inner(f.d1, f.d1);
    f.d1w = inner(f.d1, f.w);
    f.ww = inner(f.w, f.w);
    f.alpha = f.g11 * f.inv_G11;
    f.beta = f.rho * f.ww;
    f.gamma = f.d1w * f.inv_S;
    return f;
}

// Gradients of m, p, q and the area with respect to the edge vectors, from
// the partials of alpha, beta, gamma with respect to the reference metric
// (deformed edges fixed) and their gradients with respect to d1, d2.
std::array<EdgeGradient, kQuantities> quantity_gradients(const FaceMetric& f) {
    const double g11_per_G11S = (f.g11 * f.inv_G11) * f.inv_S;
    const double alpha_G11 = -f.alpha * f.inv_G11;
    const double beta_G11 = ((f.ww + 2.0 * (f.k * f.d1w)) - f.beta * f.G22) * f.inv_detG;
    const double beta_G12 = 2.0 * (f.beta * f.G12 - f.d1w) * f.inv_detG;
    const double beta_G22 = -f.beta * f.rho;
    const double gamma_G11 = f.k * g11_per_G11S - (0.5 * f.gamma) * (f.G22 * f.inv_detG);
    const double gamma_G12 = -g11_per_G11S + f.gamma * (f.G12 * f.inv_detG);
    const double gamma_G22 = -(0.5 * f.gamma) * f.rho;
    const Vector3 alpha_d1 = times(f.d1, 2.0 * f.inv_G11);
    const Vector3 beta_d1 = times(f.w, -2.0 * (f.k * f.rho));
    const Vector3 beta_d2 = times(f.w, 2.0 * f.rho);
    const Vector3 gamma_d1 = times(difference(f.w, times(f.d1, f.k)), f.inv_S);
    const Vector3 gamma_d2 = times(f.d1, f.inv_S);

    std::array<EdgeGradient, kQuantities> g{};
    from_metric(g[kM], f.D1, f.D2, 0.5 * (alpha_G11 + beta_G11), 0.5 * beta_G12, 0.5 * beta_G22);
    g[kM].d1 = times(sum(alpha_d1, beta_d1), 0.5);
    g[kM].d2 = times(beta_d2, 0.5);
    from_metric(g[kP], f.D1, f.D2, 0.5 * (alpha_G11 - beta_G11), -0.5 * beta_G12, -0.5 * beta_G22);
    g[kP].d1 = times(difference(alpha_d1, beta_d1), 0.5);
    g[kP].d2 = times(beta_d2, -0.5);
    from_metric(g[kQ], f.D1, f.D2, gamma_G11, gamma_G12, gamma_G22);
    g[kQ].d1 = gamma_d1;
    g[kQ].d2 = gamma_d2;
    // Area = S / 2 with S^2 = G11 G22 - G12^2.
    from_metric(g[kArea], f.D1, f.D2, 0.25 * (f.G22 * f.inv_S), -0.5 * (f.G12 * f.inv_S),
                0.25 * (f.G11 * f.inv_S));
    return g;
}

// The in-plane eigenvalues c1 <= c2 of C and the measures built on them.
struct PrincipalMeasures {
    double m0 = 0, p0 = 0, q0 = 0, r0 = 0, c1 = 0, c2 = 0, em = 0;
    double Epc1 = 0, Epc2 = 0, inv_c1 = 0, inv_c2 = 0, epc1 = 0, epc2 = 0, inv_c1_sq = 0,
           inv_c2_sq = 0;
    double J = 0, Emgn = 0, emgn = 0, Eeq = 0, eeq = 0, Lambda1 = 0, Lambda2 = 0;
};

PrincipalMeasures principal_measures(const FaceMetric& f) {
    PrincipalMeasures s;
    s.m0 = 0.5 * (f.alpha + f.beta);
    s.p0 = 0.5 * (f.alpha - f.beta);
    s.q0 = f.gamma;
    s.r0 = std::sqrt(s.p0 * s.p0 + s.q0 * s.q0);
    s.c1 = s.m0 - s.r0;
    s.c2 = s.m0 + s.r0;
    s.em = s.m0 - 1.0;
    s.Epc1 = 0.5 * (s.em - s.r0);
    s.Epc2 = 0.5 * (s.em + s.r0);
    s.inv_c1 = 1.0 / s.c1;
    s.inv_c2 = 1.0 / s.c2;
    s.epc1 = s.Epc1 * s.inv_c1;
    s.epc2 = s.Epc2 * s.inv_c2;
    s.inv_c1_sq = s.inv_c1 * s.inv_c1;
    s.inv_c2_sq = s.inv_c2 * s.inv_c2;
    s.J = std::sqrt(s.c1 * s.c2);
    s.Emgn = std::sqrt(s.Epc1 * s.Epc1 + s.Epc2 * s.Epc2);
    s.emgn = std::sqrt(s.epc1 * s.epc1 + s.epc2 * s.epc2);
    s.Eeq = (2.0 / 3.0) * std::sqrt((s.Epc1 * s.Epc1 - s.Epc1 * s.Epc2) + s.Epc2 * s.Epc2);
    s.eeq = (2.0 / 3.0) * std::sqrt((s.epc1 * s.epc1 - s.epc1 * s.epc2) + s.epc2 * s.epc2);
    s.Lambda1 = std::sqrt(s.c1);
    s.Lambda2 = std::sqrt(s.c2);
    return s;
}

// The partials of J = sqrt(c1 c2).
Partials J_partials(const PrincipalMeasures& s) {
    const double half_inv_J = 0.5 / s.J;
    return {s.c2 * half_inv_J, s.c1 * half_inv_J};
}

// Distinct principal values: dc1,2 = dm -+ dr with dr = cos(phi) dp +
// sin(phi) dq, phi the direction of (p0, q0); d f = (f1 + f2) dm + (f2 - f1) dr.
void distinct_principal_std(const PrincipalMeasures& s, const Covariance4& T, FaceStrainStd& out) {
    const double Tmm = T[kM][kM];
    const double cphi = s.p0 / s.r0;
    const double sphi = s.q0 / s.r0;
    const double Vmr = cphi * T[kM][kP] + sphi * T[kM][kQ];
    const double Vrr = (cphi * cphi * T[kP][kP] + 2.0 * (cphi * sphi) * T[kP][kQ]) +
                       sphi * sphi * T[kQ][kQ];
    const auto sd = [&](const Partials& f) {
        const double am = f.f1 + f.f2;
        const double ar = f.f2 - f.f1;
        return std_of(((am * am) * Tmm + 2.0 * (am * ar) * Vmr) + (ar * ar) * Vrr);
    };
    out.J = sd(J_partials(s));
    out.Epc1 = sd({0.5, 0.0});
    out.Epc2 = sd({0.0, 0.5});
    out.epc1 = sd({0.5 * s.inv_c1_sq, 0.0});
    out.epc2 = sd({0.0, 0.5 * s.inv_c2_sq});
    out.EShearMax = sd({-0.25, 0.25});
    out.eShearMax = sd({-0.25 * s.inv_c1_sq, 0.25 * s.inv_c2_sq});
    out.Lambda1 = sd({0.5 / s.Lambda1, 0.0});
    out.Lambda2 = sd({0.0, 0.5 / s.Lambda2});
    const double half_inv_Emgn = 0.5 / s.Emgn;
    const double half_inv_emgn = 0.5 / s.emgn;
    const double ninth_inv_Eeq = 1.0 / (9.0 * s.Eeq);
    const double ninth_inv_eeq = 1.0 / (9.0 * s.eeq);
    out.Emgn = sd({s.Epc1 * half_inv_Emgn, s.Epc2 * half_inv_Emgn});
    out.emgn = sd({(s.epc1 * half_inv_emgn) * s.inv_c1_sq, (s.epc2 * half_inv_emgn) * s.inv_c2_sq});
    out.Eeq = sd({(2.0 * s.Epc1 - s.Epc2) * ninth_inv_Eeq, (2.0 * s.Epc2 - s.Epc1) * ninth_inv_Eeq});
    out.eeq = sd({((2.0 * s.epc1 - s.epc2) * ninth_inv_eeq) * s.inv_c1_sq,
                  ((2.0 * s.epc2 - s.epc1) * ninth_inv_eeq) * s.inv_c2_sq});
}

// Coinciding principal values: the principal direction phi is undefined. A
// principal value varies by dm + dr(phi), the largest over phi taken; the
// shears by dr(phi) alone (largest: the top eigenvalue of the (p, q)
// covariance); the symmetric measures do not depend on phi.
void coinciding_principal_std(const PrincipalMeasures& s, const Covariance4& T,
                              FaceStrainStd& out) {
    const double Tmm = T[kM][kM];
    const double along_any = max_on_unit_circle(Tmm, T[kM][kP], T[kM][kQ], T[kP][kP], T[kP][kQ],
                                                T[kQ][kQ]);
    const double across_any = max_on_unit_circle(0.0, 0.0, 0.0, T[kP][kP], T[kP][kQ], T[kQ][kQ]);
    const double sd_c = std_of(along_any);
    const double sd_r = std_of(across_any);
    const double sd_m = std_of(Tmm);
    const Partials J_f = J_partials(s);
    out.J = std::fabs(J_f.f1 + J_f.f2) * sd_m;
    out.Epc1 = 0.5 * sd_c;
    out.Epc2 = 0.5 * sd_c;
    out.epc1 = (0.5 * s.inv_c1_sq) * sd_c;
    out.epc2 = (0.5 * s.inv_c2_sq) * sd_c;
    out.EShearMax = 0.5 * sd_r;
    out.eShearMax = (0.25 * s.inv_c1_sq + 0.25 * s.inv_c2_sq) * sd_r;
    out.Lambda1 = (0.5 / s.Lambda1) * sd_c;
    out.Lambda2 = (0.5 / s.Lambda2) * sd_c;
    const double c0_squared = s.m0 * s.m0;
    if (std::sqrt(s.em * s.em + s.r0 * s.r0) > kCoincidentPrincipalValues) {
        // Equibiaxial: dEpc1 = dEpc2 = dm / 2.
        out.Emgn = std::fabs((0.5 * (s.Epc1 + s.Epc2)) / s.Emgn) * sd_m;
        out.emgn = std::fabs((0.5 * (s.epc1 + s.epc2)) / (s.emgn * c0_squared)) * sd_m;
        out.Eeq = std::fabs((s.Epc1 + s.Epc2) / (9.0 * s.Eeq)) * sd_m;
        out.eeq = std::fabs((s.epc1 + s.epc2) / (9.0 * s.eeq * c0_squared)) * sd_m;
        return;
    }
    // No strain: Emgn = |(m, p, q)| / sqrt 2 and Eeq = |(m / 3, p / sqrt 3,
    // q / sqrt 3)| have no direction; e matches E to first order, over c0^2.
    const double inv_sqrt3 = 1.0 / std::sqrt(3.0);
    out.Emgn = std_of(0.5 * largest_eigenvalue(T, 1.0, 1.0, 1.0));
    out.Eeq = std_of(largest_eigenvalue(T, 1.0 / 3.0, inv_sqrt3, inv_sqrt3));
    out.emgn = out.Emgn / c0_squared;
    out.eeq = out.Eeq / c0_squared;
}

}  // namespace

FaceStrainStd face_strain_std(const Vector3& X1, const Vector3& X2, const Vector3& X3,
                              const Vector3& x1, const Vector3& x2, const Vector3& x3,
                              const PointCovariance& S1, const PointCovariance& S2,
                              const PointCovariance& S3) {
    const FaceMetric f = face_metric(X1, X2, X3, x1, x2, x3);
    std::array<VertexJacobian, 3> a{};
    vertex_jacobians(quantity_gradients(f), a);
    const Covariance4 T = propagate(a, {&S1, &S2, &S3});
    const PrincipalMeasures s = principal_measures(f);
    FaceStrainStd out;
    out.Area = std_of(T[kArea][kArea]);
    if (s.r0 > kCoincidentPrincipalValues) {
        distinct_principal_std(s, T, out);
    } else {
        coinciding_principal_std(s, T, out);
    }
    return out;
}

// ---- Driver over a whole mesh ----------------------------------------------

namespace {

Vector3 point_row(const ArrayView<const double, 2>& points, std::int64_t row) {
    return {points(row, 0), points(row, 1), points(row, 2)};
}

PointCovariance covariance_row(const ArrayView<const double, 3>& covariance, std::int64_t row) {
    PointCovariance s;
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            s[static_cast<std::size_t>(6 * r + c)] = covariance(row, r, c);
        }
    }
    return s;
}

void std_rows(const SurfaceInputs& in, const ArrayView<const double, 3>& covariance,
              const SurfaceOutputs& out, const SurfaceStdOutputs& std_out, std::int64_t begin,
              std::int64_t end) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = begin; i < end; ++i) {
        FaceStrainStd s{nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan};
        // Only faces the kernel accepted, so the arithmetic below is safe.
        if (out.valid_strain_faces(i) != 0) {
            const std::int64_t v1 = in.faces(i, 0);
            const std::int64_t v2 = in.faces(i, 1);
            const std::int64_t v3 = in.faces(i, 2);
            s = face_strain_std(point_row(in.points_ref, v1), point_row(in.points_ref, v2),
                                point_row(in.points_ref, v3), point_row(in.points_def, v1),
                                point_row(in.points_def, v2), point_row(in.points_def, v3),
                                covariance_row(covariance, v1), covariance_row(covariance, v2),
                                covariance_row(covariance, v3));
        }
        std_out.J_std(i) = s.J;
        std_out.Emgn_std(i) = s.Emgn;
        std_out.emgn_std(i) = s.emgn;
        std_out.Epc1_std(i) = s.Epc1;
        std_out.Epc2_std(i) = s.Epc2;
        std_out.epc1_std(i) = s.epc1;
        std_out.epc2_std(i) = s.epc2;
        std_out.EShearMax_std(i) = s.EShearMax;
        std_out.eShearMax_std(i) = s.eShearMax;
        std_out.Eeq_std(i) = s.Eeq;
        std_out.eeq_std(i) = s.eeq;
        std_out.Area_std(i) = s.Area;
        std_out.Lambda1_std(i) = s.Lambda1;
        std_out.Lambda2_std(i) = s.Lambda2;
    }
}

// Rows begin .. end - 1 of the inputs and outputs, as views of their own.
SurfaceInputs input_rows(const SurfaceInputs& in, std::int64_t begin, std::int64_t end) {
    SurfaceInputs rows = in;
    rows.faces.data += begin * rows.faces.strides[0];
    rows.faces.shape[0] = end - begin;
    rows.valid_faces.data += begin * rows.valid_faces.strides[0];
    rows.valid_faces.shape[0] -= begin;
    return rows;
}

#define KESTRINE_SHIFT_ROWS(key, type, tail)      \
    rows.key.data += begin * rows.key.strides[0]; \
    rows.key.shape[0] = end - begin;

SurfaceOutputs output_rows(const SurfaceOutputs& out, std::int64_t begin, std::int64_t end) {
    SurfaceOutputs rows = out;
    KESTRINE_SURFACE_RESULTS(KESTRINE_SHIFT_ROWS)
    return rows;
}

#undef KESTRINE_SHIFT_ROWS

// Faces per step of kernel then deviations, so the second pass finds the
// points the first one read still in cache. A multiple of the thread ranges'
// alignment, so each step's outputs start where the ranges' do.
constexpr std::int64_t kStdChunk = 2048;

void rows_with_std(const SurfaceInputs& in, const ArrayView<const double, 3>& covariance,
                   const SurfaceOutputs& out, const SurfaceStdOutputs& std_out,
                   std::int64_t begin, std::int64_t end) {
    for (std::int64_t first = begin; first < end; first += kStdChunk) {
        const std::int64_t last = std::min(end, first + kStdChunk);
        compute_surface_rows(input_rows(in, first, last), output_rows(out, first, last));
        std_rows(in, covariance, out, std_out, first, last);
    }
}

}  // namespace

void compute_surface_rows_with_std(const SurfaceInputs& in,
                                   const ArrayView<const double, 3>& point_covariance,
                                   const SurfaceOutputs& out, const SurfaceStdOutputs& std_out,
                                   Team& team, int threads) {
    team.run_ranges(threads, in.faces.shape[0], 64, [&](std::int64_t begin, std::int64_t end) {
        rows_with_std(in, point_covariance, out, std_out, begin, end);
    });
}

void compute_surface_rows_with_std(const SurfaceInputs& in,
                                   const ArrayView<const double, 3>& point_covariance,
                                   const SurfaceOutputs& out, const SurfaceStdOutputs& std_out) {
    rows_with_std(in, point_covariance, out, std_out, 0, in.faces.shape[0]);
}

}  // namespace kestrine
