// The camera model of camera.hpp, one camera per lane: lenses and poses read
// into registers, normalize_pixel and project_point. Every lane performs the
// scalar kernels' operations in their order.
#pragma once

#include <cmath>
#include <cstdint>

#include "camera.hpp"
#include "simd/lanes.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

template <typename L>
struct CameraLanes {
    typename L::D fx, cx, fy, cy, k1, k2;
    typename L::M distorted;  // the lens part is on
    typename L::D pose[12];   // [R | t], row-major
};

// Camera c's lens (K and distortion) into lane `lane`, read as
// normalize_pixel and project_point read them.
template <typename L>
void set_lens_lane(CameraLanes<L>& cam, int lane, const CameraSet& cs, int c) {
    cam.fx[lane] = cs.K(c, 0, 0);
    cam.cx[lane] = cs.K(c, 0, 2);
    cam.fy[lane] = cs.K(c, 1, 1);
    cam.cy[lane] = cs.K(c, 1, 2);
    const std::int64_t D = cs.dist.extent(1);
    const double k1 = D > 0 ? cs.dist(c, 0) : 0.0;
    const double k2 = D >= 2 ? cs.dist(c, 1) : 0.0;
    cam.k1[lane] = k1;
    cam.k2[lane] = k2;
    // A NaN coefficient keeps the lens part on, as in the scalar kernels.
    cam.distorted[lane] = !(std::fabs(k1) <= 1e-12 && std::fabs(k2) <= 1e-12) ? -1 : 0;
}

// Camera c's pose into lane `lane`, as pose_matrix copies it.
template <typename L>
void set_pose_lane(CameraLanes<L>& cam, int lane, const CameraSet& cs, int c) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            cam.pose[4 * i + j][lane] = cs.R(c, i, j);
        }
        cam.pose[4 * i + 3][lane] = cs.t(c, i);
    }
}

template <typename L>
void set_camera_lane(CameraLanes<L>& cam, int lane, const CameraSet& cs, int c) {
    set_lens_lane(cam, lane, cs, c);
    set_pose_lane(cam, lane, cs, c);
}

// Where every value a lane reads of a camera lies: the address of camera 0's
// entry and the byte step from one camera to the next, so that a register of
// cameras is filled by one gather per value.
struct CameraColumns {
    const unsigned char* lens[6];  // fx, cx, fy, cy, k1, k2; k1, k2 null when absent
    const unsigned char* pose[12];
    std::int64_t K_step, dist_step, R_step, t_step;
};

inline CameraColumns camera_columns(const CameraSet& cs) {
    CameraColumns cols{};
    cols.lens[0] = cs.K.address(0, 0, 0);
    cols.lens[1] = cs.K.address(0, 0, 2);
    cols.lens[2] = cs.K.address(0, 1, 1);
    cols.lens[3] = cs.K.address(0, 1, 2);
    const std::int64_t D = cs.dist.extent(1);
    cols.lens[4] = D > 0 ? cs.dist.address(0, 0) : nullptr;
    cols.lens[5] = D >= 2 ? cs.dist.address(0, 1) : nullptr;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            cols.pose[4 * i + j] = cs.R.address(0, i, j);
        }
        cols.pose[4 * i + 3] = cs.t.address(0, i);
    }
    cols.K_step = cs.K.strides[0];
    cols.dist_step = cs.dist.strides[0];
    cols.R_step = cs.R.strides[0];
    cols.t_step = cs.t.strides[0];
    return cols;
}

// Where the lanes read the cameras: with at most W cameras, every value of
// every camera sits in one register (entry c for camera c) and a lane picks
// its camera's by a permutation; with more, lanes gather from the arrays.
template <typename L>
struct CameraSource {
    CameraColumns cols;
    bool in_registers = false;
    typename L::D lens[6];  // as set_lens_lane reads them
    typename L::D pose[12];
};

template <typename L>
CameraSource<L> camera_source(const CameraSet& cs, std::int64_t cameras) {
    CameraSource<L> source;
    source.cols = camera_columns(cs);
    source.in_registers = cameras <= L::width;
    if (source.in_registers) {
        CameraLanes<L> table{};
        for (int c = 0; c < cameras; ++c) {
            set_camera_lane(table, c, cs, c);
        }
        const typename L::D* lens[6] = {&table.fx, &table.cx, &table.fy, &table.cy, &table.k1, &table.k2};
        for (int k = 0; k < 6; ++k) {
            source.lens[k] = *lens[k];
        }
        for (int k = 0; k < 12; ++k) {
            source.pose[k] = table.pose[k];
        }
    }
    return source;
}

// The lens of each lane's camera c, as set_lens_lane reads it.
template <typename L>
[[gnu::always_inline]] inline void gather_lens(CameraLanes<L>& cam, const CameraSource<L>& source,
                                               typename L::M c) {
    typename L::D* const lens[6] = {&cam.fx, &cam.cx, &cam.fy, &cam.cy, &cam.k1, &cam.k2};
    if (source.in_registers) {
        for (int k = 0; k < 6; ++k) {
            *lens[k] = lookup<L>(source.lens[k], c);
        }
    } else {
        const CameraColumns& cols = source.cols;
        const typename L::M K = c * cols.K_step;
        for (int k = 0; k < 4; ++k) {
            *lens[k] = gather<L>(cols.lens[k], K);
        }
        const typename L::M dist = c * cols.dist_step;
        for (int k = 4; k < 6; ++k) {
            *lens[k] = cols.lens[k] != nullptr ? gather<L>(cols.lens[k], dist) : broadcast<L>(0.0);
        }
    }
    // A NaN coefficient keeps the lens part on, as in the scalar kernels.
    cam.distorted = ~((abs<L>(cam.k1) <= 1e-12) & (abs<L>(cam.k2) <= 1e-12));
}

// The pose of each lane's camera c, as pose_matrix copies it.
template <typename L>
[[gnu::always_inline]] inline void gather_pose(CameraLanes<L>& cam, const CameraSource<L>& source,
                                               typename L::M c) {
    if (source.in_registers) {
        for (int k = 0; k < 12; ++k) {
            cam.pose[k] = lookup<L>(source.pose[k], c);
        }
        return;
    }
    const CameraColumns& cols = source.cols;
    const typename L::M R = c * cols.R_step;
    const typename L::M t = c * cols.t_step;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            cam.pose[4 * i + j] = gather<L>(cols.pose[4 * i + j], R);
        }
        cam.pose[4 * i + 3] = gather<L>(cols.pose[4 * i + 3], t);
    }
}

template <typename L>
CameraLanes<L> broadcast_camera(const CameraSet& cs, int c) {
    CameraLanes<L> cam;
    for (int lane = 0; lane < L::width; ++lane) {
        set_camera_lane(cam, lane, cs, c);
    }
    return cam;
}

// normalize_pixel of N pixels per lane, each with its lane's camera; the N
// fixed-point chains advance side by side. A lane stops for good once its
// radial factor is within 1e-12 of zero, keeping its estimate.
template <typename L, int N>
[[gnu::always_inline]] inline void normalize_pixels_lanes(const CameraLanes<L>* const (&cams)[N],
                                                          const typename L::D (&px)[N],
                                                          const typename L::D (&py)[N],
                                                          typename L::D (&x)[N],
                                                          typename L::D (&y)[N]) {
    using D = typename L::D;
    using M = typename L::M;
    D xd[N], yd[N];
    M active[N];
    for (int n = 0; n < N; ++n) {
        xd[n] = (px[n] - cams[n]->cx) / cams[n]->fx;
        yd[n] = (py[n] - cams[n]->cy) / cams[n]->fy;
        x[n] = xd[n];
        y[n] = yd[n];
        active[n] = cams[n]->distorted;
    }
    for (int iteration = 0; iteration < 8; ++iteration) {
        M running = mask_of<L>(false);
        for (int n = 0; n < N; ++n) {
            const D r2 = x[n] * x[n] + y[n] * y[n];
            const D s = (1.0 + cams[n]->k1 * r2) + (cams[n]->k2 * r2) * r2;
            active[n] &= ~(abs<L>(s) <= 1e-12);
            x[n] = select<L>(active[n], xd[n] / s, x[n]);
            y[n] = select<L>(active[n], yd[n] / s, y[n]);
            running |= active[n];
        }
        if (!any<L>(running)) {
            break;
        }
    }
}

// project_point of (X, Y, Z) through the lane's camera.
template <typename L>
[[gnu::always_inline]] inline void project_lanes(const CameraLanes<L>& cam, typename L::D X,
                                                 typename L::D Y, typename L::D Z,
                                                 typename L::D& u, typename L::D& v) {
    using D = typename L::D;
    D Xc[3];
    for (int i = 0; i < 3; ++i) {
        Xc[i] = ((cam.pose[4 * i] * X + cam.pose[4 * i + 1] * Y) + cam.pose[4 * i + 2] * Z) +
                cam.pose[4 * i + 3];
    }
    D x = Xc[0] / Xc[2];
    D y = Xc[1] / Xc[2];
    const D r2 = x * x + y * y;
    const D s = (1.0 + cam.k1 * r2) + (cam.k2 * r2) * r2;
    x = select<L>(cam.distorted, x * s, x);
    y = select<L>(cam.distorted, y * s, y);
    u = cam.fx * x + cam.cx;
    v = cam.fy * y + cam.cy;
}

// pixel_error: Euclidean distance between (u, v) and (qu, qv).
template <typename L>
[[gnu::always_inline]] inline typename L::D pixel_error_lanes(typename L::D u, typename L::D v,
                                                              typename L::D qu,
                                                              typename L::D qv) {
    const typename L::D dx = u - qu;
    const typename L::D dy = v - qv;
    return L::sqrt(dx * dx + dy * dy);
}

}  // namespace kestrine::simd::KESTRINE_TARGET
