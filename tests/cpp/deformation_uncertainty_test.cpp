/*
 * Checks the propagated standard deviations of the fourteen face strain measures against numerical
 * slopes of the strain kernel, and max_on_unit_circle against brute-force sampling of the circle.
 * Faces come from a seeded generator, so every run sees the same cases. For each vertex
 * coordinate, the gradient test sets unit variance on that coordinate alone. It then moves that
 * coordinate both ways and compares each measure's slope with the predicted deviation, pairing
 * measures and deviations through two member-pointer tables.
 */
#include "deformation_uncertainty.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "deformation.hpp"

namespace kestrine {
namespace {

// Index m must name the same measure in both tables, since the loop reads kMeasures[m] from the
// kernel and kStds[m] from the prediction; reordering one table alone makes every comparison
// mismatched.
constexpr double FaceStrain::*kMeasures[14] = {
    &FaceStrain::J,         &FaceStrain::Emgn,      &FaceStrain::emgn,    &FaceStrain::Epc1,
    &FaceStrain::Epc2,      &FaceStrain::epc1,      &FaceStrain::epc2,    &FaceStrain::EShearMax,
    &FaceStrain::eShearMax, &FaceStrain::Eeq,       &FaceStrain::eeq,     &FaceStrain::Area,
    &FaceStrain::Lambda1,   &FaceStrain::Lambda2};
constexpr double FaceStrainStd::*kStds[14] = {
    &FaceStrainStd::J,         &FaceStrainStd::Emgn,      &FaceStrainStd::emgn,
    &FaceStrainStd::Epc1,      &FaceStrainStd::Epc2,      &FaceStrainStd::epc1,
    &FaceStrainStd::epc2,      &FaceStrainStd::EShearMax, &FaceStrainStd::eShearMax,
    &FaceStrainStd::Eeq,       &FaceStrainStd::eeq,       &FaceStrainStd::Area,
    &FaceStrainStd::Lambda1,   &FaceStrainStd::Lambda2};

using Face = std::array<Vector3, 6>;  // X1, X2, X3, x1, x2, x3

// A face the kinematics refuses marks the test failed but does not stop it; the measures are still
// taken from whatever k holds.
FaceStrain measures(const Face& f) {
    TriangleKinematics k;
    EXPECT_TRUE(triangle_kinematics(f[0], f[1], f[2], f[3], f[4], f[5], k));
    return strain_measures(k);
}

FaceStrainStd stds(const Face& f, const std::array<PointCovariance, 3>& S) {
    return face_strain_std(f[0], f[1], f[2], f[3], f[4], f[5], S[0], S[1], S[2]);
}

// Copy of v shifted by h along axis 0, 1 or 2 (x, y or z) only.
Vector3 moved(const Vector3& v, int axis, double h) {
    return {v.x + (axis == 0 ? h : 0.0), v.y + (axis == 1 ? h : 0.0), v.z + (axis == 2 ? h : 0.0)};
}

// Deformed vertices are X + A·X plus small noise, with A's entries drawn at 0.3 standard
// deviation, so the map is near-identity but not exactly linear; reference vertices are standard
// normal draws.
Face random_face(std::mt19937_64& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    Face f;
    for (int v = 0; v < 3; ++v) {
        f[v] = {normal(rng), normal(rng), normal(rng)};
    }
    double A[9];
    for (double& a : A) {
        a = 0.3 * normal(rng);
    }
    for (int v = 0; v < 3; ++v) {
        const Vector3& X = f[v];
        f[v + 3] = {X.x + (A[0] * X.x + A[1] * X.y + A[2] * X.z) + 0.05 * normal(rng),
                    X.y + (A[3] * X.x + A[4] * X.y + A[5] * X.z) + 0.05 * normal(rng),
                    X.z + (A[6] * X.x + A[7] * X.y + A[8] * X.z) + 0.05 * normal(rng)};
    }
    return f;
}

// With unit variance on a single coordinate the standard deviation is the
// magnitude of the measure's derivative along it: compared with central
// differences of the face kernel itself, for all 18 coordinates.
TEST(FaceStrainStd, MatchesCentralDifferencesOfTheFaceKernel) {
    std::mt19937_64 rng(11);
    int compared = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const Face f = random_face(rng);
        for (int vertex = 0; vertex < 3; ++vertex) {
            for (int coordinate = 0; coordinate < 6; ++coordinate) {
                std::array<PointCovariance, 3> S{};
                // Index 7·c is the diagonal entry (c, c) of a row-major 6×6 covariance, so each
                // pass puts unit variance on one of the vertex's six coordinates and zero
                // elsewhere.
                S[static_cast<std::size_t>(vertex)][static_cast<std::size_t>(7 * coordinate)] = 1.0;
                const FaceStrainStd predicted = stds(f, S);
                const double h = 1e-6;
                Face plus = f;
                Face minus = f;
                // Coordinates 0 to 2 move the reference vertex and 3 to 5 the deformed one; e.g.
                // vertex 1, coordinate 4 moves slot 4 along axis 1.
                const int slot = vertex + (coordinate < 3 ? 0 : 3);
                plus[slot] = moved(f[slot], coordinate % 3, h);
                minus[slot] = moved(f[slot], coordinate % 3, -h);
                const FaceStrain up = measures(plus);
                const FaceStrain down = measures(minus);
                for (int m = 0; m < 14; ++m) {
                    const double slope = (up.*kMeasures[m] - down.*kMeasures[m]) / (2.0 * h);
                    // Compared with |slope| because a standard deviation is non-negative; the
                    // tolerance is absolute near zero and relative for large slopes.
                    EXPECT_NEAR(predicted.*kStds[m], std::fabs(slope), 1e-6 * (1.0 + std::fabs(slope)))
                        << "trial " << trial << " vertex " << vertex << " coordinate " << coordinate
                        << " measure " << m;
                    ++compared;
                }
            }
        }
    }
    // 40 trials × 3 vertices × 6 coordinates × 14 measures = 10080, which proves no loop was cut
    // short.
    EXPECT_EQ(compared, 40 * 18 * 14);
}

// Against the largest value over 200000 directions of the circle.
TEST(MaxOnUnitCircle, MatchesDenseSampling) {
    // Each case is the function c + 2·b·y + yᵀPy on unit vectors y, with P given by p11, p12, p22.
    struct Case {
        const char* name;
        double c, b1, b2, p11, p12, p22;
    };
    const Case cases[] = {
        {"Isotropic", 1.0, 0.0, 0.0, 2.0, 0.0, 2.0},
        {"LinearOnly", 0.5, 0.3, -0.4, 0.0, 0.0, 0.0},
        {"QuadraticOnly", 0.0, 0.0, 0.0, 3.0, 1.0, 0.5},
        {"LinearAlongTopAxis", 1.0, 0.7, 0.0, 2.0, 0.0, 1.0},
        {"LinearAcrossTopAxis", 1.0, 0.0, 0.7, 2.0, 0.0, 1.0},
        {"General", 0.2, 0.11, -0.05, 0.3, -0.12, 0.09},
        {"StrongLinear", 0.0, 5.0, 3.0, 0.1, 0.05, 0.2},
        {"Zero", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (const Case& k : cases) {
        // Starts below any value a case produces, so the first sample always replaces it.
        double sampled = -1e300;
        const int n = 200000;
        for (int i = 0; i < n; ++i) {
            // 200000 steps of 2π/200000 rad each, from 0 up to just short of 2π.
            const double a = 2.0 * std::numbers::pi * i / n;
            const double y1 = std::cos(a);
            const double y2 = std::sin(a);
            const double v = k.c + 2.0 * (k.b1 * y1 + k.b2 * y2) +
                             (k.p11 * y1 * y1 + 2.0 * k.p12 * y1 * y2 + k.p22 * y2 * y2);
            sampled = std::max(sampled, v);
        }
        const double found = max_on_unit_circle(k.c, k.b1, k.b2, k.p11, k.p12, k.p22);
        // The sampled maximum can only fall short of the true one, so found may not lie below it
        // (beyond 1e-12) and may lie above it only by a small relative margin.
        EXPECT_GE(found, sampled - 1e-12) << k.name;
        EXPECT_LE(found, sampled + 1e-8 * (1.0 + std::fabs(sampled))) << k.name;
    }
}

}  // namespace
}  // namespace kestrine
