#include "deformation_uncertainty.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "deformation.hpp"
#include "parallel.hpp"

namespace kestrine {
namespace {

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

FaceStrain measures(const Face& f) {
    TriangleKinematics k;
    EXPECT_TRUE(triangle_kinematics(f[0], f[1], f[2], f[3], f[4], f[5], k));
    return strain_measures(k);
}

FaceStrainStd stds(const Face& f, const std::array<PointCovariance, 3>& S) {
    return face_strain_std(f[0], f[1], f[2], f[3], f[4], f[5], S[0], S[1], S[2]);
}

Vector3 moved(const Vector3& v, int axis, double h) {
    return {v.x + (axis == 0 ? h : 0.0), v.y + (axis == 1 ? h : 0.0), v.z + (axis == 2 ? h : 0.0)};
}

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
                S[static_cast<std::size_t>(vertex)][static_cast<std::size_t>(7 * coordinate)] = 1.0;
                const FaceStrainStd predicted = stds(f, S);
                const double h = 1e-6;
                Face plus = f;
                Face minus = f;
                const int slot = vertex + (coordinate < 3 ? 0 : 3);
                plus[slot] = moved(f[slot], coordinate % 3, h);
                minus[slot] = moved(f[slot], coordinate % 3, -h);
                const FaceStrain up = measures(plus);
                const FaceStrain down = measures(minus);
                for (int m = 0; m < 14; ++m) {
                    const double slope = (up.*kMeasures[m] - down.*kMeasures[m]) / (2.0 * h);
                    EXPECT_NEAR(predicted.*kStds[m], std::fabs(slope), 1e-6 * (1.0 + std::fabs(slope)))
                        << "trial " << trial << " vertex " << vertex << " coordinate " << coordinate
                        << " measure " << m;
                    ++compared;
                }
            }
        }
    }
    EXPECT_EQ(compared, 40 * 18 * 14);
}

// Independent vertices: the variance of the whole face is the sum of what each
// vertex contributes alone.
TEST(FaceStrainStd, VerticesAddTheirVariances) {
    std::mt19937_64 rng(12);
    std::normal_distribution<double> normal(0.0, 1e-3);
    const Face f = random_face(rng);
    std::array<PointCovariance, 3> S{};
    for (PointCovariance& s : S) {
        double J[36];
        for (double& j : J) {
            j = normal(rng);
        }
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) {
                double v = 0.0;
                for (int k = 0; k < 6; ++k) {
                    v += J[6 * r + k] * J[6 * c + k];
                }
                s[static_cast<std::size_t>(6 * r + c)] = v;
            }
        }
    }
    const FaceStrainStd all = stds(f, S);
    double sum[14] = {};
    for (std::size_t k = 0; k < 3; ++k) {
        std::array<PointCovariance, 3> alone{};
        alone[k] = S[k];
        const FaceStrainStd part = stds(f, alone);
        for (int m = 0; m < 14; ++m) {
            sum[m] += part.*kStds[m] * (part.*kStds[m]);
        }
    }
    for (int m = 0; m < 14; ++m) {
        EXPECT_NEAR(all.*kStds[m], std::sqrt(sum[m]), 1e-12 * all.*kStds[m]) << "measure " << m;
    }
}

// Against the largest value over 200000 directions of the circle.
TEST(MaxOnUnitCircle, MatchesDenseSampling) {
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
        double sampled = -1e300;
        const int n = 200000;
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * std::numbers::pi * i / n;
            const double y1 = std::cos(a);
            const double y2 = std::sin(a);
            const double v = k.c + 2.0 * (k.b1 * y1 + k.b2 * y2) +
                             (k.p11 * y1 * y1 + 2.0 * k.p12 * y1 * y2 + k.p22 * y2 * y2);
            sampled = std::max(sampled, v);
        }
        const double found = max_on_unit_circle(k.c, k.b1, k.b2, k.p11, k.p12, k.p22);
        EXPECT_GE(found, sampled - 1e-12) << k.name;
        EXPECT_LE(found, sampled + 1e-8 * (1.0 + std::fabs(sampled))) << k.name;
    }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

PointCovariance outer_product(const std::vector<double>& J, int columns) {
    PointCovariance s{};
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            double v = 0.0;
            for (int k = 0; k < columns; ++k) {
                v += J[static_cast<std::size_t>(columns * r + k)] *
                     J[static_cast<std::size_t>(columns * c + k)];
            }
            s[static_cast<std::size_t>(6 * r + c)] = v;
        }
    }
    return s;
}

TEST(CovarianceFault, AcceptsCovariancesUpToRounding) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> J(6 * 2);
    for (double& j : J) {
        j = normal(rng);
    }
    PointCovariance identity{};
    for (int i = 0; i < 6; ++i) {
        identity[static_cast<std::size_t>(7 * i)] = 1.0;
    }
    PointCovariance rank_two = outer_product(J, 2);  // singular: rounding may go either way
    PointCovariance nearly_symmetric = rank_two;
    nearly_symmetric[1] += 1e-14;
    PointCovariance subnormal{};
    subnormal[0] = 5e-324;
    for (const PointCovariance& s : {identity, PointCovariance{}, rank_two, nearly_symmetric, subnormal}) {
        EXPECT_EQ(covariance_fault(s), nullptr);
    }
}

TEST(CovarianceFault, RefusesWhatIsNoCovariance) {
    PointCovariance identity{};
    for (int i = 0; i < 6; ++i) {
        identity[static_cast<std::size_t>(7 * i)] = 1.0;
    }
    struct Case {
        int entry;
        double value;
        bool mirrored;
        const char* fault;
    };
    const Case cases[] = {
        {7, std::nan(""), false, "holds a value that is not finite"},
        {3, -INFINITY, true, "holds a value that is not finite"},
        {1, 1e-6, false, "is not symmetric"},
        {14, -1e-6, false, "is not positive semi-definite"},   // a negative variance
        {3, 1.001, true, "is not positive semi-definite"},     // a correlation above 1
    };
    for (const Case& k : cases) {
        PointCovariance s = identity;
        s[static_cast<std::size_t>(k.entry)] = k.value;
        if (k.mirrored) {
            s[static_cast<std::size_t>(6 * (k.entry % 6) + k.entry / 6)] = k.value;
        }
        const char* fault = covariance_fault(s);
        ASSERT_NE(fault, nullptr) << k.fault;
        EXPECT_STREQ(fault, k.fault);
    }
    PointCovariance off_diagonal_only{};
    off_diagonal_only[1] = off_diagonal_only[6] = 1e-300;
    EXPECT_STREQ(covariance_fault(off_diagonal_only), "is not positive semi-definite");
}

// A mesh with accepted and masked faces through the driver: NaN where the
// kernel wrote fill values, face_strain_std elsewhere, the same bits for every
// thread count.
TEST(ComputeSurfaceRowsWithStd, FillRowsResultsAndThreads) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::int64_t N = 400;
    const std::int64_t M = 5000;
    std::vector<double> ref(N * 3), def(N * 3), cov(N * 36);
    for (std::int64_t i = 0; i < N * 3; ++i) {
        ref[i] = normal(rng);
        def[i] = 1.01 * ref[i] + 0.02 * normal(rng);
    }
    for (std::int64_t p = 0; p < N; ++p) {
        std::vector<double> J(36);
        for (double& j : J) {
            j = 1e-3 * normal(rng);
        }
        const PointCovariance s = outer_product(J, 6);
        std::memcpy(&cov[p * 36], s.data(), sizeof(double) * 36);
    }
    std::vector<std::int32_t> faces(M * 3);
    std::vector<BoolByte> valid(M);
    std::uniform_int_distribution<std::int32_t> vertex(0, N - 1);
    for (std::int64_t i = 0; i < M; ++i) {
        for (int j = 0; j < 3; ++j) {
            faces[i * 3 + j] = vertex(rng);
        }
        valid[i] = i % 7 != 0;
    }
    faces[3 * 1 + 2] = faces[3 * 1 + 1];  // repeated vertex: rejected by the kernel
    SurfaceInputs in{contiguous_view<const std::int32_t, 2>(faces.data(), {M, 3}),
                     contiguous_view<const double, 2>(ref.data(), {N, 3}),
                     contiguous_view<const double, 2>(def.data(), {N, 3}),
                     contiguous_view<const BoolByte, 1>(valid.data(), {M})};
    const ArrayView<const double, 3> covariance =
        contiguous_view<const double, 3>(cov.data(), {N, 6, 6});

    struct Buffers {
        std::vector<double> matrices, d3, scalars, std;
        std::vector<BoolByte> flags;
        SurfaceOutputs out;
        SurfaceStdOutputs std_out;
        explicit Buffers(std::int64_t rows)
            : matrices(rows * 36), d3(rows * 3), scalars(rows * 14), std(rows * 14, 12345.0),
              flags(rows) {
            ArrayView<double, 3>* m[] = {&out.Fmat, &out.Cmat, &out.Emat, &out.emat};
            for (int k = 0; k < 4; ++k) {
                *m[k] = contiguous_view<double, 3>(&matrices[k * rows * 9], {rows, 3, 3});
            }
            out.d3 = contiguous_view<double, 2>(d3.data(), {rows, 3});
            ArrayView<double, 1>* s[] = {&out.J,    &out.Emgn,      &out.emgn,      &out.Epc1,
                                         &out.Epc2, &out.epc1,      &out.epc2,      &out.EShearMax,
                                         &out.eShearMax, &out.Eeq,  &out.eeq,       &out.Area,
                                         &out.Lambda1, &out.Lambda2};
            ArrayView<double, 1>* d[] = {
                &std_out.J_std,         &std_out.Emgn_std,      &std_out.emgn_std,
                &std_out.Epc1_std,      &std_out.Epc2_std,      &std_out.epc1_std,
                &std_out.epc2_std,      &std_out.EShearMax_std, &std_out.eShearMax_std,
                &std_out.Eeq_std,       &std_out.eeq_std,       &std_out.Area_std,
                &std_out.Lambda1_std,   &std_out.Lambda2_std};
            for (int k = 0; k < 14; ++k) {
                *s[k] = contiguous_view<double, 1>(&scalars[k * rows], {rows});
                *d[k] = contiguous_view<double, 1>(&std[k * rows], {rows});
            }
            out.valid_strain_faces = contiguous_view<BoolByte, 1>(flags.data(), {rows});
        }
    };

    Buffers one(M);
    compute_surface_rows_with_std(in, covariance, one.out, one.std_out);
    int accepted = 0;
    for (std::int64_t i = 0; i < M; ++i) {
        if (one.flags[i] == 0) {
            for (int k = 0; k < 14; ++k) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(one.std[k * M + i]), 0x7FF8000000000000ULL);
            }
            continue;
        }
        ++accepted;
        Face f;
        std::array<PointCovariance, 3> S;
        for (int j = 0; j < 3; ++j) {
            const std::int32_t v = faces[i * 3 + j];
            f[j] = {ref[v * 3], ref[v * 3 + 1], ref[v * 3 + 2]};
            f[j + 3] = {def[v * 3], def[v * 3 + 1], def[v * 3 + 2]};
            std::memcpy(S[j].data(), &cov[v * 36], sizeof(double) * 36);
        }
        const FaceStrainStd expected = stds(f, S);
        for (int k = 0; k < 14; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(one.std[k * M + i]),
                      std::bit_cast<std::uint64_t>(expected.*kStds[k]));
        }
    }
    EXPECT_GT(accepted, 4000);
    EXPECT_EQ(one.flags[1], 0);

    for (const int threads : {2, 3, 7}) {
        Buffers many(M);
        Team team(threads);
        compute_surface_rows_with_std(in, covariance, many.out, many.std_out, team, threads);
        EXPECT_TRUE(same_bits(many.std, one.std)) << threads;
        EXPECT_TRUE(same_bits(many.scalars, one.scalars)) << threads;
        EXPECT_EQ(many.flags, one.flags) << threads;
    }
}

}  // namespace
}  // namespace kestrine
