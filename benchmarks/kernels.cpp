// ns per element of every batch-kernel target this CPU supports, on the same
// inputs, so the instruction sets can be compared without Python in the way:
// faces for the surface, observations for tracks, points for the pair, and
// the scalar grouping that the reconstruction drivers need beside them.
//     build/cpp/kernel_bench [elements]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>
#include <vector>

#include "camera.hpp"
#include "deformation.hpp"
#include "dic_sampling.hpp"
#include "pair.hpp"
#include "reconstruction_covariance.hpp"
#include "simd/targets.hpp"
#include "tracks.hpp"

namespace {

using namespace kestrine;

// Runs fn `repeats` times on the steady clock and returns the fastest run in nanoseconds. With
// zero repeats the 1e300 starting value is returned.
template <typename Fn>
double best_ns(Fn&& fn, int repeats) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
    }
    return best;
}

// A structured triangulation of a cylinder patch, stretched 2 % and slightly
// perturbed, as the Python benchmark builds it.
struct Mesh {
    // ref and def store x, y, z for each grid point, row after row; faces stores three vertex
    // indices per triangle; valid stores one byte per face, all set to 1.
    std::vector<double> ref, def;
    std::vector<std::int32_t> faces;
    std::vector<std::uint8_t> valid;
    std::int64_t points = 0, count = 0;

    // The fixed seed gives every target the same mesh. Example for n_faces = 100000: nx = 223 + 2
    // = 225, ny = 100000 / 448 + 2 = 225, which is 50625 points and 224 x 224 quads. The loop
    // stops at exactly 100000 triangles. The +2 keeps at least one quad per row and column, and ny
    // is chosen so there are enough quads.
    explicit Mesh(std::int64_t n_faces) {
        std::mt19937_64 rng(17);
        std::normal_distribution<double> noise(0.0, 1e-4);
        const std::int64_t nx = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n_faces) / 2.0)) + 2;
        const std::int64_t ny = n_faces / (2 * (nx - 1)) + 2;
        for (std::int64_t j = 0; j < ny; ++j) {
            for (std::int64_t i = 0; i < nx; ++i) {
                // phi spans -0.4 up to just under 0.4 rad of a radius-25 cylinder, and y spans -20
                // up to just under 20.
                const double phi = 0.8 * (static_cast<double>(i) / static_cast<double>(nx) - 0.5);
                const double y = 40.0 * (static_cast<double>(j) / static_cast<double>(ny) - 0.5);
                const double X[3] = {25.0 * std::sin(phi), y, 25.0 * std::cos(phi)};
                // The deformed point is scaled by 0.994 across and 1.02 along the axis, then
                // shifted. Noise with standard deviation 1e-4 is added only to the deformed copy.
                const double x[3] = {X[0] * 0.994 + 0.8, X[1] * 1.02 - 0.5, X[2] * 0.994 + 1.2};
                for (int c = 0; c < 3; ++c) {
                    ref.push_back(X[c]);
                    def.push_back(x[c] + noise(rng));
                }
            }
        }
        points = nx * ny;
        for (std::int64_t j = 0; j + 1 < ny && count < n_faces; ++j) {
            for (std::int64_t i = 0; i + 1 < nx && count < n_faces; ++i) {
                // Each quad is cut along its v00-v11 diagonal into two triangles with the same
                // winding.
                const auto v00 = static_cast<std::int32_t>(j * nx + i);
                const auto v10 = v00 + 1;
                const auto v01 = static_cast<std::int32_t>(v00 + nx);
                const auto v11 = v01 + 1;
                faces.insert(faces.end(), {v00, v10, v11, v00, v11, v01});
                count += 2;
            }
        }
        // Triangles are added two at a time, so an odd n_faces overshoots by one. Example: 5
        // requested gives 6 triangles stored, but count becomes 5, so the views cover only 5.
        faces.resize(static_cast<std::size_t>(3 * count));
        count = std::min(count, n_faces);
        valid.assign(static_cast<std::size_t>(count), 1);
    }

    // Views over this Mesh's vectors with shapes (count, 3), (points, 3) and (count).
    SurfaceInputs inputs() const {
        SurfaceInputs in;
        in.faces = contiguous_view(faces.data(), {count, 3});
        in.points_ref = contiguous_view(ref.data(), {points, 3});
        in.points_def = contiguous_view(def.data(), {points, 3});
        in.valid_faces = contiguous_view(valid.data(), {count});
        return in;
    }
};

// Output storage for surface_rows: four stacked blocks of 3x3 matrices, one (m, 3) block, and
// fourteen per-face scalars.
struct SurfaceResult {
    std::vector<double> matrices, d3, scalars;
    std::vector<BoolByte> ok;
    SurfaceOutputs views;

    explicit SurfaceResult(std::int64_t m)
        : matrices(static_cast<std::size_t>(36 * m)), d3(static_cast<std::size_t>(3 * m)),
          scalars(static_cast<std::size_t>(14 * m)), ok(static_cast<std::size_t>(m)) {
        // Block k starts at 9*m*k. For m = 100000, Cmat starts at 900000.
        ArrayView<double, 3>* mats[4] = {&views.Fmat, &views.Cmat, &views.Emat, &views.emat};
        for (int k = 0; k < 4; ++k) {
            *mats[k] = contiguous_view(matrices.data() + 9 * m * k, {m, 3, 3});
        }
        views.d3 = contiguous_view(d3.data(), {m, 3});
        // Scalar k is at offset m*k, in the order listed. The scalar loop in main therefore writes
        // into J's slot.
        ArrayView<double, 1>* s[14] = {&views.J,    &views.Emgn,      &views.emgn,
                                       &views.Epc1, &views.Epc2,      &views.epc1,
                                       &views.epc2, &views.EShearMax, &views.eShearMax,
                                       &views.Eeq,  &views.eeq,       &views.Area,
                                       &views.Lambda1, &views.Lambda2};
        for (int k = 0; k < 14; ++k) {
            *s[k] = contiguous_view(scalars.data() + m * k, {m});
        }
        views.valid_strain_faces = contiguous_view(ok.data(), {m});
    }
};

// Four cameras on an arc looking at a patch, each point seen by all of
// them at its exact projection (mild distortion), a smooth DIC field with
// valid nodes everywhere: the common case, where every track is accepted.
struct Scene {
    // Four cameras, each with a DIC grid of 200 x 260 nodes.
    static constexpr int kCameras = 4;
    static constexpr std::int64_t kRows = 200, kCols = 260;
    std::vector<double> K, dist, R, t, dic_u, dic_v, dic_corr;
    std::vector<std::uint8_t> dic_valid;
    std::vector<std::int64_t> ids;
    std::vector<std::int32_t> cams;
    std::vector<double> uv;

    explicit Scene(std::int64_t points)
        : K(9 * kCameras), dist(2 * kCameras), R(9 * kCameras), t(3 * kCameras),
          dic_u(static_cast<std::size_t>(kCameras * kRows * kCols)), dic_v(dic_u.size()),
          dic_corr(dic_u.size(), 0.95), dic_valid(dic_u.size(), 1) {
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        for (int c = 0; c < kCameras; ++c) {
            // The cameras turn about the y axis by -0.45, -0.15, 0.15 and 0.45 rad, and all sit at
            // t = (0, 0, 400).
            const double a = 0.3 * (c - 1.5);
            const double Rc[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
            std::copy(Rc, Rc + 9, &R[static_cast<std::size_t>(9 * c)]);
            t[static_cast<std::size_t>(3 * c + 2)] = 400.0;
            const double Kc[9] = {2400.0, 0, 640.0, 0, 2400.0, 500.0, 0, 0, 1};
            std::copy(Kc, Kc + 9, &K[static_cast<std::size_t>(9 * c)]);
            dist[static_cast<std::size_t>(2 * c)] = -0.08;
            dist[static_cast<std::size_t>(2 * c + 1)] = 0.02;
        }
        // The field is the same in every camera: u grows by 0.001 per column and v by 0.001 per
        // row.
        for (std::size_t k = 0; k < dic_u.size(); ++k) {
            dic_u[k] = 1.5 + 0.001 * static_cast<double>(k % kCols);
            dic_v[k] = -0.7 + 0.001 * static_cast<double>((k / kCols) % kRows);
        }
        const CameraSet cs = cameras();
        std::vector<std::int64_t> order(static_cast<std::size_t>(points));
        for (std::int64_t p = 0; p < points; ++p) order[static_cast<std::size_t>(p)] = p;
        // Points are drawn in shuffled order, so the point ids in the observation table are not
        // ascending.
        std::shuffle(order.begin(), order.end(), rng);
        for (std::int64_t p : order) {
            // Each point lies in the box |x| < 40, |y| < 30, |z| < 5 and gets four rows, one per
            // camera in camera order, so the table has 4 * points rows.
            const Vector3 X{40.0 * unit(rng), 30.0 * unit(rng), 5.0 * unit(rng)};
            for (int c = 0; c < kCameras; ++c) {
                const Vector2 px = project_point(X, cs.K, cs.dist, cs.R, cs.t, c);
                ids.push_back(p);
                cams.push_back(c);
                uv.push_back(px.x);
                uv.push_back(px.y);
            }
        }
    }

    CameraSet cameras() const {
        return {contiguous_view<const double, 3>(K.data(), {kCameras, 3, 3}),
                contiguous_view<const double, 2>(dist.data(), {kCameras, 2}),
                contiguous_view<const double, 3>(R.data(), {kCameras, 3, 3}),
                contiguous_view<const double, 2>(t.data(), {kCameras, 3})};
    }

    // The DIC grids have shape (4, 200, 260) with subset_spacing 4. The observation views cover
    // every row from the constructor.
    ObservedScene scene() const {
        ObservedScene s;
        s.cameras = cameras();
        s.dic.u = contiguous_view<const double, 3>(dic_u.data(), {kCameras, kRows, kCols});
        s.dic.v = contiguous_view<const double, 3>(dic_v.data(), {kCameras, kRows, kCols});
        s.dic.corrcoef = contiguous_view<const double, 3>(dic_corr.data(), {kCameras, kRows, kCols});
        s.dic.valid = contiguous_view<const BoolByte, 3>(dic_valid.data(), {kCameras, kRows, kCols});
        s.dic.reduced_height = static_cast<int>(kRows);
        s.dic.reduced_width = static_cast<int>(kCols);
        s.dic.subset_spacing = 4;
        const auto M = static_cast<std::int64_t>(ids.size());
        s.observations.point_indices = contiguous_view<const std::int64_t, 1>(ids.data(), {M});
        s.observations.cam_indices = contiguous_view<const std::int32_t, 1>(cams.data(), {M});
        s.observations.uv = contiguous_view<const double, 2>(uv.data(), {M, 2});
        return s;
    }
};

// Result buffers with one row per element: n rows of `width` doubles per
// array is more than any output needs.
struct Rows {
    // values holds 18 slots of 3n doubles. Slot k starts at 3*n*k whether it is viewed as a
    // triple, a pair or a single, so pair and single views leave part of their slot unused.
    std::vector<double> values;
    std::vector<std::int64_t> ids;
    std::vector<std::int32_t> counts;
    std::vector<BoolByte> flags;
    std::int64_t n;

    explicit Rows(std::int64_t rows)
        : values(static_cast<std::size_t>(18 * 3 * rows)), ids(static_cast<std::size_t>(rows)),
          counts(static_cast<std::size_t>(rows)), flags(static_cast<std::size_t>(rows)), n(rows) {}
    ArrayView<double, 2> triple(int k) { return contiguous_view(values.data() + 3 * n * k, {n, 3}); }
    ArrayView<double, 2> pair(int k) { return contiguous_view(values.data() + 3 * n * k, {n, 2}); }
    ArrayView<double, 1> single(int k) { return contiguous_view(values.data() + 3 * n * k, {n}); }

    // Brace initialisation, so the order here must follow TrackOutputs' member order. Slots 0 to 8
    // are used.
    TrackOutputs tracks() {
        return {contiguous_view(ids.data(), {n}), triple(0), triple(1), triple(2), triple(3),
                triple(4), triple(5), contiguous_view(counts.data(), {n}), single(6), single(7),
                single(8), contiguous_view(flags.data(), {n})};
    }
    // The same rule for PairOutputs, using slots 0 to 15.
    PairOutputs pairs() {
        return {contiguous_view(ids.data(), {n}), pair(0), pair(1), pair(2), pair(3), triple(4),
                triple(5), triple(6), triple(7), triple(8), triple(9), single(10), single(11),
                single(12), single(13), single(14), single(15), contiguous_view(flags.data(), {n})};
    }
};

// The column widths match the header printed in main.
void print_row(const char* kernel, const char* target, std::int64_t elements, double ns) {
    std::printf("%-12s %-10s %10lld %12.1f\n", kernel, target, static_cast<long long>(elements),
                ns / static_cast<double>(elements));
}

// Observations come to about n: n = 100000 gives 25000 points, times 4 cameras.
void reconstruction_rows(std::int64_t n) {
    // Tracks: ns per observation, as the Python benchmark counts them.
    const Scene scene(n / Scene::kCameras);
    const ObservedScene s = scene.scene();
    // Grouping is done once, outside the timed code; its own cost is printed as the "grouping"
    // row.
    const TrackGroups tracks = group_tracks(s.observations);
    Rows rows(tracks.track_count);
    TrackSettings track_settings{2, 0.6, 0.5, 1e-3};
    const auto observations = static_cast<std::int64_t>(scene.ids.size());
    for (const KernelTarget& target : kernel_targets()) {
        if (!target.supported()) continue;
        const double ns = best_ns(
            [&] {
                // Fresh scratch in each repeat, so its setup is part of the time measured.
                SightingScratch scratch;
                target.track_rows(s, tracks, track_settings, rows.tracks(), 0, tracks.track_count,
                                  scratch);
            },
            5);
        print_row("tracks", target.name, observations, ns);
    }
    print_row("tracks", "grouping", observations,
              best_ns([&] { (void)group_tracks(s.observations); }, 5));
    // The covariance pass over the rows just computed (uv_sigma, dic_sigma given).
    InputSigmas sigmas;
    sigmas.uv_all = 0.05;
    sigmas.dic_all = 0.02;
    // Each track needs two 6x6 matrices: sfm in the first 36*count doubles and world in the next.
    std::vector<double> covariance(static_cast<std::size_t>(2 * 36 * tracks.track_count));
    // Copies the base output views into the base part of WithCovariance, then points the two
    // covariance views into the shared buffer.
    const auto with_covariance = [&](auto base, std::int64_t count) {
        WithCovariance<decltype(base)> out;
        static_cast<decltype(base)&>(out) = base;
        out.covariance_sfm = contiguous_view(covariance.data(), {count, 6, 6});
        out.covariance_world = contiguous_view(covariance.data() + 36 * count, {count, 6, 6});
        return out;
    };
    // rows.tracks() holds whatever the last supported target wrote.
    const auto track_out = with_covariance(rows.tracks(), tracks.track_count);
    print_row("tracks", "covariance", observations, best_ns([&] {
                  track_covariance_rows(s, tracks, track_settings, sigmas, track_out, 0,
                                        tracks.track_count);
              }, 5));
    // The DIC sampling alone, every observation in table order.
    std::vector<DicSample> samples(static_cast<std::size_t>(observations));
    // uv is interleaved x, y per row; sample i uses camera cams[i].
    std::vector<double> px(samples.size()), py(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        px[i] = scene.uv[2 * i];
        py[i] = scene.uv[2 * i + 1];
    }
    for (const KernelTarget& target : kernel_targets()) {
        if (!target.supported()) continue;
        print_row("dic", target.name, observations, best_ns([&] {
                      target.dic_samples(s.dic, scene.cams.data(), px.data(), py.data(), observations,
                                         track_settings.min_corrcoef, samples.data());
                  }, 5));
    }
    // The baseline for the batched targets: one sample_dic call per observation.
    print_row("dic", "scalar", observations, best_ns([&] {
                  for (std::size_t i = 0; i < samples.size(); ++i) {
                      samples[i] = sample_dic(s.dic, scene.cams[i], px[i], py[i], track_settings.min_corrcoef);
                  }
              }, 5));
    // Pair: ns per point of cameras 1 and 2.
    const PairGroups pair = group_pair(s.observations, 1, 2);
    const auto points = static_cast<std::int64_t>(pair.points.size());
    Rows pair_rows(points);
    PairSettings pair_settings{1, 2, 0.6, 0.5, 1e-3};
    for (const KernelTarget& target : kernel_targets()) {
        if (!target.supported()) continue;
        const double ns = best_ns(
            [&] { target.pair_rows(s, pair, pair_settings, pair_rows.pairs(), 0, points, 0); }, 5);
        print_row("pair", target.name, points, ns);
    }
    print_row("pair", "grouping", points, best_ns([&] { (void)group_pair(s.observations, 1, 2); }, 5));
    // One untimed run with the chosen target fills pair_rows and gives the number of rows kept.
    // The covariance pass then runs over just those rows.
    const std::int64_t kept =
        chosen_target().pair_rows(s, pair, pair_settings, pair_rows.pairs(), 0, points, 0);
    // Resized so that the sfm and world blocks for `kept` rows both fit.
    covariance.resize(static_cast<std::size_t>(2 * 36 * kept));
    const auto pair_out = with_covariance(pair_rows.pairs(), kept);
    print_row("pair", "covariance", kept, best_ns([&] {
                  pair_covariance_rows(s, pair, pair_settings, sigmas, pair_out, 0, kept);
              }, 5));
}

}  // namespace

int main(int argc, char** argv) {
    // atof lets a count such as 1e6 be given. With no argument, 100000 is used.
    const std::int64_t n = argc > 1 ? static_cast<std::int64_t>(std::atof(argv[1])) : 100000;
    std::printf("%-12s %-10s %10s %12s\n", "kernel", "target", "elements", "ns/element");
    const Mesh mesh(n);
    SurfaceResult result(mesh.count);
    const SurfaceInputs in = mesh.inputs();
    for (const KernelTarget& target : kernel_targets()) {
        if (!target.supported()) {
            continue;
        }
        // Same format as print_row, so the surface rows line up with the later ones.
        const double ns = best_ns([&] { target.surface_rows(in, result.views, 0, mesh.count); }, 5);
        std::printf("%-12s %-10s %10lld %12.1f\n", "surface", target.name,
                    static_cast<long long>(mesh.count), ns / static_cast<double>(mesh.count));
    }
    // Scalar baseline: for each face, gather its six vertices and compute the kinematics. Eeq is
    // stored only when triangle_kinematics succeeds, so that work stays in the timed loop.
    const double scalar = best_ns(
        [&] {
            for (std::int64_t i = 0; i < mesh.count; ++i) {
                const std::int32_t* f = &mesh.faces[static_cast<std::size_t>(3 * i)];
                const auto p = [](const std::vector<double>& v, std::int32_t k) {
                    return Vector3{v[3 * k], v[3 * k + 1], v[3 * k + 2]};
                };
                TriangleKinematics k;
                if (triangle_kinematics(p(mesh.ref, f[0]), p(mesh.ref, f[1]), p(mesh.ref, f[2]),
                                        p(mesh.def, f[0]), p(mesh.def, f[1]), p(mesh.def, f[2]),
                                        k)) {
                    result.scalars[static_cast<std::size_t>(i)] = strain_measures(k).Eeq;
                }
            }
        },
        5);
    std::printf("%-12s %-10s %10lld %12.1f\n", "surface", "scalar", static_cast<long long>(mesh.count),
                scalar / static_cast<double>(mesh.count));
    // The reconstruction kernels run after the surface ones and get the same element count.
    reconstruction_rows(n);
    return 0;
}
