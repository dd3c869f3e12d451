/*
 * Projects world points through camera c's pose, pinhole intrinsics and radial distortion, and
 * maps pixels back to undistorted normalized coordinates by fixed-point undistortion. Both
 * directions fetch camera c's lens coefficients on each call through distortion_of, so a camera
 * whose coefficients count as zero skips the lens step.
 */
#include "camera.hpp"

#include <cmath>
#include <cstdint>

namespace kestrine {

namespace {

// Evaluates 1 + k1 r^2 + k2 r^4 grouped as (1 + k1 r2) + (k2 r2) r2, which fixes the rounding.
double radial_factor(const Distortion& d, double r2) {
    return (1.0 + d.k1 * r2) + (d.k2 * r2) * r2;
}

}  // namespace

Distortion distortion_of(const DistortionStack& dist, int c) {
    Distortion d;
    const std::int64_t D = dist.extent(1);
    // A dist with no columns gives k1 = k2 = 0; one column gives k2 = 0.
    d.k1 = D > 0 ? dist(c, 0) : 0.0;
    d.k2 = D >= 2 ? dist(c, 1) : 0.0;
    d.active = !(std::fabs(d.k1) <= 1e-12 && std::fabs(d.k2) <= 1e-12);
    return d;
}

Vector2 project_point(const Vector3& X, const IntrinsicsStack& K, const DistortionStack& dist,
                      const RotationStack& R, const TranslationStack& t, int c) {
    double Xc[3];
    for (int i = 0; i < 3; ++i) {
        Xc[i] = ((R(c, i, 0) * X.x + R(c, i, 1) * X.y) + R(c, i, 2) * X.z) + t(c, i);
    }
    // A point with Xc[2] == 0 divides by zero and yields infinite or NaN pixels.
    double x = Xc[0] / Xc[2];
    double y = Xc[1] / Xc[2];
    const Distortion d = distortion_of(dist, c);
    if (d.active) {
        const double r2 = x * x + y * y;
        const double s = radial_factor(d, r2);
        x = x * s;
        y = y * s;
    }
    // Only fx, fy, cx, cy are read; skew K(c,0,1) and K's bottom row are ignored.
    const double fx = K(c, 0, 0);
    const double cx = K(c, 0, 2);
    const double fy = K(c, 1, 1);
    const double cy = K(c, 1, 2);
    return {fx * x + cx, fy * y + cy};
}

Vector2 normalize_pixel(const IntrinsicsStack& K, const DistortionStack& dist, int c, double px,
                        double py) {
    const double fx = K(c, 0, 0);
    const double cx = K(c, 0, 2);
    const double fy = K(c, 1, 1);
    const double cy = K(c, 1, 2);
    const Vector2 distorted{(px - cx) / fx, (py - cy) / fy};
    const Distortion d = distortion_of(dist, c);
    if (!d.active) {
        return distorted;
    }
    Vector2 estimate = distorted;
    // Each pass divides the distorted coordinates by the factor at the current estimate: with k1 =
    // 0.1 and distorted (0.5, 0), s = 1.025 gives 0.4878, then s = 1.0238 gives 0.4884.
    for (int iteration = 0; iteration < 8; ++iteration) {
        const double r2 = estimate.x * estimate.x + estimate.y * estimate.y;
        const double s = radial_factor(d, r2);
        if (std::fabs(s) <= 1e-12) {
            break;  // the radial factor collapsed: keep the current estimate
        }
        estimate = {distorted.x / s, distorted.y / s};
    }
    return estimate;
}

Matrix34 pose_matrix(const RotationStack& R, const TranslationStack& t, int c) {
    Matrix34 P;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // P.m is row-major 3 x 4: row i holds R's row i, then t(c, i) at index 4i + 3.
            P.m[static_cast<std::size_t>(4 * i + j)] = R(c, i, j);
        }
        P.m[static_cast<std::size_t>(4 * i + 3)] = t(c, i);
    }
    return P;
}

double pixel_error(const Vector2& p, const Vector2& q) {
    return std::sqrt(square(p.x - q.x) + square(p.y - q.y));
}

}  // namespace kestrine
