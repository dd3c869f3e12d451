// First-order standard deviations of the per-face strain measures, given the
// joint covariance of each vertex's reference and deformed position.
//
// Every in-plane measure is a function of the two in-plane eigenvalues c1 <= c2
// of C (c = stretch squared), and these are the eigenvalues of the 2 x 2 matrix
// [[alpha, gamma], [gamma, beta]]: C in an orthonormal basis of the reference
// plane (first axis along the first edge). Writing m = (alpha + beta) / 2,
// p = (alpha - beta) / 2, q = gamma gives c1,2 = m -+ sqrt(p^2 + q^2), so the
// whole face reduces to the covariance of (m, p, q, Area), propagated once
// from the 18 vertex coordinates, and one weight vector per measure.
//
// Plain scalar code with no lane twin: it runs after the face kernel on the
// same rows and gives the same bits on every instruction set.
#pragma once

#include <array>
#include <cstdint>

#include "algebra.hpp"
#include "deformation.hpp"
#include "parallel.hpp"
#include "views.hpp"

namespace kestrine {

// Joint covariance of (reference x, y, z, deformed x, y, z) of one point,
// row-major: element (r, c) is s[6 r + c].
using PointCovariance = std::array<double, 36>;

// Standard deviations of the FaceStrain fields of the same name.
struct FaceStrainStd {
    double J = 0, Emgn = 0, emgn = 0, Epc1 = 0, Epc2 = 0, epc1 = 0, epc2 = 0, EShearMax = 0,
           eShearMax = 0, Eeq = 0, eeq = 0, Area = 0, Lambda1 = 0, Lambda2 = 0;
};

// In-plane principal values of C closer than this (C is dimensionless: a
// strain difference of 5e-11) coincide: far above the rounding of C's entries,
// far below any measurable strain.
constexpr double kCoincidentPrincipalValues = 1e-10;

// First-order standard deviations of the strain measures of a face that
// triangle_kinematics accepts, vertices independent, S_k the covariance of
// (X_k, x_k). Where the derivative of a measure does not exist (coinciding
// principal values, or zero strain for the norms and equivalent strains) the
// principal directions are undefined; such a measure gets the largest
// first-order value over all of them, which is the limit of the value next to
// the coincidence and an upper bound of the measure's spread.
FaceStrainStd face_strain_std(const Vector3& X1, const Vector3& X2, const Vector3& X3,
                              const Vector3& x1, const Vector3& x2, const Vector3& x3,
                              const PointCovariance& S1, const PointCovariance& S2,
                              const PointCovariance& S3);

// Largest of c + 2 b.y + y^T P y over unit vectors y of the plane, P = [[p11,
// p12], [p12, p22]] positive semi-definite. Exact up to rounding: the maximum
// is found by bisection on a function with one sign change.
double max_on_unit_circle(double c, double b1, double b2, double p11, double p12, double p22);

// Whether s is a covariance up to rounding: every entry finite, symmetric
// within 1e-10 of its largest diagonal entry, and no eigenvalue below -1e-10
// times that entry. Returns the first failure, or nullptr.
const char* covariance_fault(const PointCovariance& s);

// ---- Driver over a whole mesh ----------------------------------------------

// The standard deviations, after the results of KESTRINE_SURFACE_RESULTS.
#define KESTRINE_SURFACE_STD_RESULTS(X) \
    X(J_std, double, ())                \
    X(Emgn_std, double, ())             \
    X(emgn_std, double, ())             \
    X(Epc1_std, double, ())             \
    X(Epc2_std, double, ())             \
    X(epc1_std, double, ())             \
    X(epc2_std, double, ())             \
    X(EShearMax_std, double, ())        \
    X(eShearMax_std, double, ())        \
    X(Eeq_std, double, ())              \
    X(eeq_std, double, ())              \
    X(Area_std, double, ())             \
    X(Lambda1_std, double, ())          \
    X(Lambda2_std, double, ())

struct SurfaceStdOutputs {
    KESTRINE_SURFACE_STD_RESULTS(KESTRINE_RESULT_VIEW)
};

// compute_surface_rows, and for each face it accepted the standard deviations
// (quiet NaN where it did not), reading point_covariance (N, 6, 6) at the
// face's vertex rows. Requires check_surface_inputs and the covariance check
// to have passed. The face kernel and this pass run range by range on the
// same thread; each face is computed alone, so the bits do not depend on the
// thread count.
void compute_surface_rows_with_std(const SurfaceInputs& in,
                                   const ArrayView<const double, 3>& point_covariance,
                                   const SurfaceOutputs& out, const SurfaceStdOutputs& std_out,
                                   Team& team, int threads);
void compute_surface_rows_with_std(const SurfaceInputs& in,
                                   const ArrayView<const double, 3>& point_covariance,
                                   const SurfaceOutputs& out, const SurfaceStdOutputs& std_out);

}  // namespace kestrine
