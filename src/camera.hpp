// The camera model: pinhole projection with two-coefficient radial
// distortion, undistortion of pixels and the camera pose.
#pragma once

#include "algebra.hpp"
#include "views.hpp"

namespace kestrine {

// The camera arrays, each a stack over all cameras.
using IntrinsicsStack = ArrayView<const double, 3>;   // K (cameras, 3, 3)
using DistortionStack = ArrayView<const double, 2>;   // dist (cameras, D)
using RotationStack = ArrayView<const double, 3>;     // R (cameras, 3, 3)
using TranslationStack = ArrayView<const double, 2>;  // t (cameras, 3)

// The four camera arrays read together; one index selects a camera in all of them.
struct CameraSet {
    IntrinsicsStack K;
    DistortionStack dist;
    RotationStack R;
    TranslationStack t;
};

// Camera c's radial coefficients k1, k2 (missing columns are 0) and whether
// the lens model applies. Coefficients up to 1e-12 in magnitude count as
// zero; the test is written so that a NaN coefficient keeps the lens model on
// (and poisons the result) instead of silently switching it off.
struct Distortion {
    double k1 = 0.0;
    double k2 = 0.0;
    bool active = false;
};
Distortion distortion_of(const DistortionStack& dist, int c);


// Distorted pixel at which camera c sees the world point X. No depth test:
// points behind the camera project like any other.
Vector2 project_point(const Vector3& X, const IntrinsicsStack& K, const DistortionStack& dist,
                      const RotationStack& R, const TranslationStack& t, int c);

// Euclidean pixel distance between a reprojection p and the measured pixel q:
// the plain statement of the lane kernels' reprojection error, which the
// tests compare every target with (the lanes never call it).
double pixel_error(const Vector2& p, const Vector2& q);

// Undistorted normalized image coordinates of pixel (px, py) of camera c:
// eight fixed-point iterations, no convergence test.
Vector2 normalize_pixel(const IntrinsicsStack& K, const DistortionStack& dist, int c, double px,
                        double py);

// The pose [R | t] of camera c, copied exactly.
Matrix34 pose_matrix(const RotationStack& R, const TranslationStack& t, int c);

}  // namespace kestrine
