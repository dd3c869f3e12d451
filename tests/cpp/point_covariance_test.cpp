// The derivatives behind the reconstruction covariance, each against the
// kernel it differentiates: the DIC stencil against sample_dic (bit for bit,
// and its gradient against differences), the undistortion Jacobian and the
// DLT ray Jacobians against central differences of the plain kernels.
#include "point_covariance.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "camera.hpp"
#include "dic_sampling.hpp"
#include "fixtures.hpp"
#include "triangulation.hpp"

namespace kestrine {
namespace {

using namespace kestrine::testing;

// Compares representations, so a NaN matches an identical NaN and 0.0 does not match -0.0, which
// EXPECT_EQ on doubles would not allow.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A smooth field with a few invalid and low-correlation nodes, and NaN in
// one correlation: every path of the sampling rule occurs.
Dic smooth_dic() {
    Dic dic(2, 9, 11);
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int c = 0; c < 2; ++c) {
        for (std::int64_t j = 0; j < dic.rows; ++j) {
            for (std::int64_t i = 0; i < dic.cols; ++i) {
                const std::size_t k = dic.at(c, j, i);
                const double x = static_cast<double>(i);
                const double y = static_cast<double>(j);
                // The xy and x² terms make u and v curved, so bilinear sampling is not exact; the
                // 0.2·c term makes the two fields differ.
                dic.u[k] = 0.3 * x + 0.02 * x * y - 0.1 * y + 0.2 * c;
                dic.v[k] = -0.2 * y + 0.015 * x * x;
                // Correlations lie between 0.7 and 0.99, some of them below the 0.8 threshold used
                // later.
                dic.corr[k] = 0.7 + 0.29 * unit(rng);
            }
        }
    }
    // One invalid node, one low-correlation node and one NaN correlation, in different fields, so
    // each rejection path is reached.
    dic.valid[dic.at(0, 3, 4)] = 0;
    dic.corr[dic.at(0, 6, 2)] = 0.4;
    dic.corr[dic.at(1, 2, 7)] = std::nan("");
    return dic;
}

TEST(DicStencil, SampleIsSampleDicBitForBit) {
    const Dic dic = smooth_dic();
    const DicFieldStack stack = dic.stack(2);
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> px(-4.0, 34.0);
    std::uniform_real_distribution<double> py(-4.0, 28.0);
    // Fixed cases first: a NaN and an infinite coordinate, a negative pixel, and two points near a
    // far corner; the random pixels then reach past the field on every side.
    std::vector<std::pair<double, double>> pixels{{kNaN, 3.0}, {3.0, kInf}, {-1.5, 0.0},
                                                  {30.0, 24.0}, {29.9, 23.9}, {12.0, 9.0}};
    for (int k = 0; k < 5000; ++k) {
        pixels.emplace_back(px(rng), py(rng));
    }
    int bilinear = 0;
    int nearest = 0;
    // A NaN threshold is included so that sample_dic and the stencil must agree on that path too,
    // whatever it decides.
    for (const double threshold : {0.6, 0.8, kNaN}) {
        for (const auto& [x, y] : pixels) {
            for (int c = 0; c < 2; ++c) {
                const DicSample s = sample_dic(stack, c, x, y, threshold);
                const DicStencil st = dic_stencil(stack, c, x, y, threshold);
                ASSERT_EQ(s.valid, st.sample.valid) << x << " " << y;
                ASSERT_TRUE(same_bits(s.u, st.sample.u) && same_bits(s.v, st.sample.v) &&
                            same_bits(s.corr, st.sample.corr))
                    << x << " " << y;
                // An invalid sample must name no nodes at all.
                ASSERT_EQ(st.nodes, s.valid ? st.nodes : 0);
                if (!s.valid) {
                    continue;
                }
                // The sample is the weighted sum of the nodes the stencil names.
                double u = 0.0;
                double weights = 0.0;
                for (int n = 0; n < st.nodes; ++n) {
                    u += st.weight[n] * dic.u[dic.at(c, st.row[n], st.column[n])];
                    weights += st.weight[n];
                }
                // The sum is rebuilt here in stencil order, so it is checked to rounding, not to
                // the bit.
                EXPECT_NEAR(u, s.u, 1e-12);
                // The weights must add up to one.
                EXPECT_NEAR(weights, 1.0, 1e-15);
                (st.nodes == 4 ? bilinear : nearest) += 1;
            }
        }
    }
    // Both the four-node (bilinear) and one-node (nearest) stencils must occur often enough for
    // the bitwise checks to mean something.
    EXPECT_GT(bilinear, 1000);
    EXPECT_GT(nearest, 100);
}

TEST(DicStencil, GradientIsTheFieldSlopeInsideACell) {
    const Dic dic = smooth_dic();
    const DicFieldStack stack = dic.stack(2);
    const double h = 1e-6;
    for (const auto& [x, y] : {std::pair{7.3, 4.1}, std::pair{16.8, 20.2}, std::pair{1.1, 13.9}}) {
        const DicStencil st = dic_stencil(stack, 1, x, y, 0.5);
        // Every node of these cells is usable at threshold 0.5, so the stencil is bilinear and has
        // a slope to compare.
        ASSERT_EQ(st.nodes, 4);
        // Init-captures: Clang before 16 cannot capture a structured binding.
        const auto at = [&, x = x, y = y](double dx, double dy) {
            return sample_dic(stack, 1, x + dx, y + dy, 0.5);
        };
        // gradient(r, c) is the derivative of field r (0 for u, 1 for v) along pixel axis c (0 for
        // x, 1 for y); the central differences use h = 1e-6.
        EXPECT_NEAR(st.gradient(0, 0), (at(h, 0).u - at(-h, 0).u) / (2 * h), 1e-7);
        EXPECT_NEAR(st.gradient(0, 1), (at(0, h).u - at(0, -h).u) / (2 * h), 1e-7);
        EXPECT_NEAR(st.gradient(1, 0), (at(h, 0).v - at(-h, 0).v) / (2 * h), 1e-7);
        EXPECT_NEAR(st.gradient(1, 1), (at(0, h).v - at(0, -h).v) / (2 * h), 1e-7);
    }
    // A nearest-node sample is constant in the pixel.
    Dic holed = smooth_dic();
    // One node of the cell around (6.4, 4.4) is invalidated, so the sample falls back to a single
    // node (row 1, column 2) and its gradient must be exactly zero.
    holed.valid[holed.at(0, 2, 3)] = 0;
    const DicStencil st = dic_stencil(holed.stack(2), 0, 6.4, 4.4, 0.5);
    ASSERT_EQ(st.nodes, 1);
    EXPECT_EQ(st.row[0], 1);
    EXPECT_EQ(st.column[0], 2);
    for (const double g : st.gradient.m) {
        EXPECT_EQ(g, 0.0);
    }
}

TEST(NormalizePixelJacobian, RayAndCentralDifferences) {
    for (const auto& [k1, k2, columns] : {std::tuple{0.0, 0.0, 2}, std::tuple{-0.25, 0.12, 2},
                                          std::tuple{0.3, 0.0, 1}, std::tuple{-0.4, 0.3, 5}}) {
        Cameras cams = test_cameras(k1, k2, columns);
        const CameraSet cs = cams.set();
        for (const auto& [px, py] : {std::pair{320.0, 240.0}, std::pair{12.5, 470.0},
                                     std::pair{630.0, 3.0}, std::pair{500.2, 100.7}}) {
            Vector2 ray;
            // One call gives both the normalized ray and its 2×2 Jacobian; the ray must match
            // normalize_pixel to within a few units of rounding.
            const Matrix2 J = normalize_pixel_jacobian(cs.K, cs.dist, 1, px, py, ray);
            const Vector2 expected = normalize_pixel(cs.K, cs.dist, 1, px, py);
            EXPECT_NEAR(ray.x, expected.x, 4e-16);
            EXPECT_NEAR(ray.y, expected.y, 4e-16);
            const double h = 1e-4;
            const auto n = [&, px = px, py = py](double dx, double dy) {
                return normalize_pixel(cs.K, cs.dist, 1, px + dx, py + dy);
            };
            const Vector2 xp = n(h, 0), xm = n(-h, 0), yp = n(0, h), ym = n(0, -h);
            // J's entries scale inversely with focal length, so the tolerance follows the size of
            // its diagonal rather than being fixed.
            const double scale = std::fabs(J(0, 0)) + std::fabs(J(1, 1));
            // J(r, c) is the derivative of ray component r along pixel axis c, so column 0 uses
            // the x steps and column 1 the y steps.
            EXPECT_NEAR(J(0, 0), (xp.x - xm.x) / (2 * h), 1e-7 * scale) << k1 << " " << px;
            EXPECT_NEAR(J(1, 0), (xp.y - xm.y) / (2 * h), 1e-7 * scale);
            EXPECT_NEAR(J(0, 1), (yp.x - ym.x) / (2 * h), 1e-7 * scale);
            EXPECT_NEAR(J(1, 1), (yp.y - ym.y) / (2 * h), 1e-7 * scale);
        }
    }
}

// Rays of a point seen by n cameras around it, each moved off the exact
// projection so the normal matrix has a non-zero smallest eigenvalue, as
// with measured pixels.
TEST(DltRayJacobians, MatchCentralDifferencesOfTriangulation) {
    std::mt19937_64 rng(2);
    // Noise in normalized image coordinates, added after projection so the rays no longer meet
    // exactly.
    std::normal_distribution<double> noise(0.0, 2e-3);
    for (const int n : {2, 3, 5}) {
        std::vector<Matrix34> poses;
        std::vector<Vector2> rays;
        const Vector3 X{0.3, -0.2, 0.5};
        for (int k = 0; k < n; ++k) {
            // The cameras turn about y in 0.4 rad steps from -0.5 rad, and the translation's z of
            // 4 or more keeps X in front of each one.
            const double a = -0.5 + static_cast<double>(k) * 0.4;
            Matrix34 P;
            const double R[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
            const double t[3] = {0.1 * k, -0.05, 4.0 + 0.2 * k};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // P is row-major 3×4: R fills the left 3×3 block and t the last column.
                    P.m[static_cast<std::size_t>(4 * i + j)] = R[3 * i + j];
                }
                P.m[static_cast<std::size_t>(4 * i + 3)] = t[i];
            }
            double Xc[3];
            for (int i = 0; i < 3; ++i) {
                Xc[i] = P(i, 0) * X.x + P(i, 1) * X.y + P(i, 2) * X.z + P(i, 3);
            }
            poses.push_back(P);
            rays.push_back({Xc[0] / Xc[2] + noise(rng), Xc[1] / Xc[2] + noise(rng)});
        }
        Vector3 Xhat;
        ASSERT_TRUE(triangulate_dlt(rays, poses, Xhat));
        // One 3×2 matrix per ray: the derivative of the triangulated point with respect to that
        // ray's two coordinates.
        std::vector<Matrix32> J(static_cast<std::size_t>(n));
        ASSERT_TRUE(dlt_ray_jacobians(rays, poses, Xhat, J));
        const double h = 1e-6;
        for (int k = 0; k < n; ++k) {
            for (int axis = 0; axis < 2; ++axis) {
                std::vector<Vector2> plus = rays;
                std::vector<Vector2> minus = rays;
                (axis == 0 ? plus[static_cast<std::size_t>(k)].x : plus[static_cast<std::size_t>(k)].y) += h;
                (axis == 0 ? minus[static_cast<std::size_t>(k)].x : minus[static_cast<std::size_t>(k)].y) -= h;
                Vector3 Xp;
                Vector3 Xm;
                ASSERT_TRUE(triangulate_dlt(plus, poses, Xp));
                ASSERT_TRUE(triangulate_dlt(minus, poses, Xm));
                for (int i = 0; i < 3; ++i) {
                    // Each finite difference of the retriangulated point gives one column entry
                    // J(i, axis) of that ray's Jacobian.
                    const double fd = (Xp[i] - Xm[i]) / (2 * h);
                    EXPECT_NEAR(J[static_cast<std::size_t>(k)](i, axis), fd, 1e-5 * (1.0 + std::fabs(fd)))
                        << n << " views, ray " << k << " axis " << axis << " coordinate " << i;
                }
            }
        }
    }
}

// The reference and deformed derivatives side by side are the single
// calls' bits, whichever rows each lane's elimination pivots on; a refusal
// in either lane refuses the pair.
TEST(DltRayJacobians, PairIsTwoSingleCallsBitForBit) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int computed = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Trials cycle through 2, 3, 4 and 5 views.
        const std::size_t n = 2 + static_cast<std::size_t>(trial % 4);
        std::vector<Matrix34> poses(n);
        std::vector<Vector2> ref(n), def(n);
        for (std::size_t k = 0; k < n; ++k) {
            for (double& m : poses[k].m) {
                m = unit(rng);
            }
            // Wildly different rays per lane: the pivots differ.
            ref[k] = {unit(rng), unit(rng)};
            // The deformed rays are stretched in x and squeezed in y, so the two lanes'
            // eliminations choose different pivot rows.
            def[k] = {3.0 * unit(rng), 0.1 * unit(rng)};
        }
        const Vector3 Xr{unit(rng), unit(rng), unit(rng)};
        const Vector3 Xd{unit(rng), unit(rng), unit(rng)};
        std::vector<Matrix32> single_ref(n), single_def(n), pair_ref(n), pair_def(n);
        const bool ok_ref = dlt_ray_jacobians(ref, poses, Xr, single_ref);
        const bool ok_def = dlt_ray_jacobians(def, poses, Xd, single_def);
        // The pair succeeds exactly when both single calls do.
        ASSERT_EQ(dlt_ray_jacobian_pair(ref, def, poses, Xr, Xd, pair_ref, pair_def), ok_ref && ok_def);
        computed += ok_ref && ok_def ? 1 : 0;
        for (std::size_t k = 0; ok_ref && ok_def && k < n; ++k) {
            for (int e = 0; e < 6; ++e) {
                ASSERT_TRUE(same_bits(pair_ref[k].m[e], single_ref[k].m[e])) << trial << " " << k;
                ASSERT_TRUE(same_bits(pair_def[k].m[e], single_def[k].m[e])) << trial << " " << k;
            }
        }
    }
    // At least 150 of the 200 random trials must succeed, so the bitwise comparisons are not
    // vacuous.
    EXPECT_GT(computed, 150);
    // One pose twice: the same ray twice is refused, two rays are not.
    Matrix34 P;
    // P = [I | (0, 0, 4)], so (0.4, 0.8, 0) projects to (0.4/4, 0.8/4) = (0.1, 0.2), the ray used
    // below.
    P.m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4};
    const std::vector<Matrix34> poses{P, P};
    const std::vector<Vector2> same{{0.1, 0.2}, {0.1, 0.2}};
    const std::vector<Vector2> apart{{0.1, 0.2}, {-0.3, 0.25}};
    std::vector<Matrix32> J(2), K(2);
    // The same pose with two different rays still fixes the point, so the single call accepts it.
    ASSERT_TRUE(dlt_ray_jacobians(apart, poses, {0.4, 0.8, 0.0}, J));
    // Either lane holding the repeated ray makes the pair fail, whichever order the lanes come in.
    EXPECT_FALSE(dlt_ray_jacobian_pair(same, apart, poses, {0.4, 0.8, 0.0}, {0.4, 0.8, 0.0}, J, K));
    EXPECT_FALSE(dlt_ray_jacobian_pair(apart, same, poses, {0.4, 0.8, 0.0}, {0.4, 0.8, 0.0}, J, K));
}

TEST(DltRayJacobians, RepeatedViewHasNoIsolatedEigenvector) {
    // One camera twice: every point on its ray fits, so the point is not
    // determined to first order and the Jacobian is refused.
    Matrix34 P;
    // The same camera as above: (0.4, 0.8, 0) projects to (0.1, 0.2) exactly.
    P.m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4};
    const std::vector<Matrix34> poses{P, P};
    const std::vector<Vector2> rays{{0.1, 0.2}, {0.1, 0.2}};
    std::vector<Matrix32> J(2);
    // Two identical views leave the point free to slide along the ray, so the Jacobian call must
    // refuse.
    EXPECT_FALSE(dlt_ray_jacobians(rays, poses, {0.4, 0.8, 0.0}, J));
}

}  // namespace
}  // namespace kestrine
