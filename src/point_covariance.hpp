// First-order covariance of one reconstructed point: the derivatives of the
// DIC sampling rule, the fixed undistortion iteration and the linear
// triangulation exactly as they compute the point, and the joint covariance
// of its reference and deformed positions that they imply. Compiled once,
// for the baseline (at most two values side by side in its registers), so
// their bits do not depend on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algebra.hpp"
#include "camera.hpp"
#include "dic_sampling.hpp"

namespace kestrine {

// Row-major 2 x 2; element (r, c) is m[2 * r + c].
struct Matrix2 {
    double m[4] = {0.0, 0.0, 0.0, 0.0};

    double& operator()(int r, int c) { return m[2 * r + c]; }
    double operator()(int r, int c) const { return m[2 * r + c]; }
};

// Row-major 3 x 2: the derivative of a point with respect to one 2-vector.
struct Matrix32 {
    double m[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    double& operator()(int r, int c) { return m[2 * r + c]; }
    double operator()(int r, int c) const { return m[2 * r + c]; }
};

// How sample_dic produced (or refused) the sample at a pixel: the nodes it
// read, their weights, the sample, and its derivative with respect to the
// pixel. A bilinear sample has four nodes; a nearest-node sample one node of
// weight 1 and a zero gradient (the sample is constant until another node is
// nearest).
struct DicStencil {
    DicSample sample;
    int nodes = 0;                                   // 0 (invalid), 1 or 4
    std::int64_t row[4] = {0, 0, 0, 0};              // grid row of each node
    std::int64_t column[4] = {0, 0, 0, 0};           // grid column
    double weight[4] = {0.0, 0.0, 0.0, 0.0};
    Matrix2 gradient;  // (du/dpx, du/dpy; dv/dpx, dv/dpy)
};

// The decision and arithmetic of sample_dic, with the nodes, weights and
// pixel gradient it implies. The sample is sample_dic's, bit for bit.
DicStencil dic_stencil(const DicFieldStack& dic, int c, double px, double py, double min_corrcoef);

// Derivative of normalize_pixel(K, dist, c, px, py) with respect to (px, py),
// and normalize_pixel's result in `ray` (to the last bit): forward mode
// through the same fixed-point iteration (same stop rule, same count), not
// the derivative of the exact inverse.
Matrix2 normalize_pixel_jacobian(const IntrinsicsStack& K, const DistortionStack& dist, int c,
                                 double px, double py, Vector2& ray);

// Derivatives of the point X that triangulate_dlt returned for these rays
// and poses with respect to each ray's (x, y), written to jacobians[k]. First
// order perturbation of the smallest eigenvector of the normal matrix,
// dv = -(A - lambda I)^+ dA v, then dehomogenised. False, with nothing
// written, when the eigenvector is not isolated (a singular pseudo-inverse).
bool dlt_ray_jacobians(std::span<const Vector2> rays, std::span<const Matrix34> poses,
                       const Vector3& X, std::span<Matrix32> jacobians);

// dlt_ray_jacobians of a point's reference and deformed rays, seen with the
// same poses, at once: each does the single call's operations, so the
// results are its bits. False, with nothing written, when either is refused.
bool dlt_ray_jacobian_pair(std::span<const Vector2> rays_ref, std::span<const Vector2> rays_def,
                           std::span<const Matrix34> poses, const Vector3& Xr, const Vector3& Xd,
                           std::span<Matrix32> jac_ref, std::span<Matrix32> jac_def);

// One view of a point as the reconstruction used it, with the variances of
// its inputs.
struct NoisyView {
    int cam = 0;
    Vector2 uv_ref;
    Vector2 uv_def;
    DicStencil stencil;
    double uv_variance = 0.0;              // of each coordinate of uv_ref
    double node_variance[4] = {0.0, 0.0, 0.0, 0.0};  // of each stencil node's displacement
};

// Working arrays of one range of rows, grown as needed, never per row.
struct CovarianceScratch {
    std::vector<NoisyView> views;
    std::vector<Vector2> rays_ref, rays_def;
    std::vector<Matrix34> poses;
    std::vector<Matrix2> Nr, Nd;  // pixel to ray derivatives
    std::vector<Matrix32> jac_ref, jac_def;
    std::vector<Matrix32> a, b, c;  // reference, deformed-by-DIC, deformed-by-uv derivatives

    // At least n views, whose slots the caller overwrites.
    void reserve_views(std::size_t n) {
        if (views.size() < n) {
            views.resize(n);
        }
    }

    void resize(std::size_t n) {
        if (rays_ref.size() < n) {
            rays_ref.resize(n);
            rays_def.resize(n);
            poses.resize(n);
            Nr.resize(n);
            Nd.resize(n);
            jac_ref.resize(n);
            jac_def.resize(n);
            a.resize(n);
            b.resize(n);
            c.resize(n);
        }
    }
};

// The joint covariance C (row-major 6 x 6) of (Xr, Xd) from the point's
// views. The reference pixel p_j carries uv noise e_j; the deformed pixel is
// p_j + s_j(p_j) plus the DIC noise d_j, so d(deformed) = (I + G_j) e_j + d_j.
// False when a triangulation's eigenvector is not isolated.
bool joint_covariance(std::span<const NoisyView> views, const Vector3& Xr, const Vector3& Xd,
                      const CameraSet& cameras, CovarianceScratch& scratch, double (&C)[36]);

}  // namespace kestrine
