// sample_dic of dic_sampling.hpp, one pixel per lane.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "dic_sampling.hpp"
#include "simd/lanes.hpp"

#ifndef KESTRINE_TARGET
#error "included only under a target switch (simd/target_*.cpp)"
#endif

namespace kestrine::simd::KESTRINE_TARGET {

// Byte offsets of node (x, y) of camera c in a DIC view.
template <typename L, typename T>
[[gnu::always_inline]] inline typename L::M node_offsets(const ArrayView<const T, 3>& view,
                                                         typename L::M c, typename L::M y,
                                                         typename L::M x) {
    return c * view.strides[0] + y * view.strides[1] + x * view.strides[2];
}

// Whether the valid bytes at `offset`, and at offset + each of `steps`, are
// all non-zero, in the lanes of m (read one lane at a time: the view holds
// bytes, and a wider gather could reach past its end).
template <typename L, std::size_t N>
[[gnu::always_inline]] inline typename L::M all_valid(const ArrayView<const BoolByte, 3>& valid,
                                                      typename L::M m, typename L::M offset,
                                                      const std::array<std::int64_t, N>& steps) {
    typename L::M ok = m;
    for (int lane = 0; lane < L::width; ++lane) {
        if (m[lane] == 0) {
            continue;
        }
        const BoolByte* node = valid.data + offset[lane];
        bool all = *node != 0;
        for (const std::int64_t step : steps) {
            all = all && node[step] != 0;
        }
        ok[lane] = all ? -1 : 0;
    }
    return ok;
}

// The grid cell of W pixels: their grid position by sample_dic's division,
// the lanes on the grid at all, and the lanes whose four surrounding nodes
// exist, with those nodes' indices (node (0, 0) of camera 0 elsewhere).
template <typename L>
struct GridCellLanes {
    typename L::D gx, gy;  // grid position
    typename L::D x0, y0;  // its cell's first node, -0 made +0
    typename L::M grid;    // a finite position, nodes within int range
    typename L::M inside;  // all four nodes exist
    typename L::M c;       // the lanes' cameras
    typename L::M node_c, node_x, node_y;
};

template <typename L>
[[gnu::always_inline]] inline GridCellLanes<L> grid_cell_lanes(const DicFieldStack& dic, typename L::M use,
                                                               typename L::M c, typename L::D px,
                                                               typename L::D py) {
    using D = typename L::D;
    constexpr double kIntMin = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double kIntMax = static_cast<double>(std::numeric_limits<int>::max());
    const D step = broadcast<L>(static_cast<double>(static_cast<std::int64_t>(dic.subset_spacing) + 1));
    const D zero = broadcast<L>(0.0);
    GridCellLanes<L> cell;
    cell.gx = px / step;
    cell.gy = py / step;
    // Off the grid: a non-finite position or a node beyond int range (the
    // comparisons fail for NaN and infinities alike).
    const D fx0 = floor<L>(cell.gx);
    const D fy0 = floor<L>(cell.gy);
    cell.grid = use & (fx0 >= kIntMin) & (fx0 <= kIntMax) & (fy0 >= kIntMin) & (fy0 <= kIntMax);
    // The node as the integer conversion gives it back: -0 becomes +0.
    cell.x0 = fx0 + 0.0;
    cell.y0 = fy0 + 0.0;
    cell.inside = cell.grid & (cell.x0 >= 0.0) & (cell.y0 >= 0.0) &
                  (cell.x0 + 1.0 < static_cast<double>(dic.reduced_width)) &
                  (cell.y0 + 1.0 < static_cast<double>(dic.reduced_height));
    cell.c = c;
    cell.node_c = select<L>(cell.inside, c, index_lanes<L>(0));
    cell.node_x = to_index<L>(select<L>(cell.inside, cell.x0, zero));
    cell.node_y = to_index<L>(select<L>(cell.inside, cell.y0, zero));
    return cell;
}

// Node (x0, y0), (x1, y0), (x0, y1), (x1, y1) of a double field at byte
// offset `at`, in the lanes of m. Where a row's nodes are adjacent in memory,
// every lane reads its two pairs whole; lanes outside m then read node
// (0, 0, 0) and its neighbour, which exist whenever any lane is inside the
// grid.
template <typename L>
[[gnu::always_inline]] inline void cell_nodes(const ArrayView<const double, 3>& field, typename L::M m,
                                              typename L::M at, typename L::D (&out)[4]) {
    const std::int64_t sx = field.strides[2];
    const std::int64_t sy = field.strides[1];
    if (sx == static_cast<std::int64_t>(sizeof(double))) {
        if (any<L>(m)) {
            load_pairs<L>(field.data, at, out[0], out[1]);
            load_pairs<L>(field.data, at + sy, out[2], out[3]);
        } else {
            out[0] = out[1] = out[2] = out[3] = broadcast<L>(0.0);
        }
        return;
    }
    out[0] = gather_where<L>(m, field.data, at);
    out[1] = gather_where<L>(m, field.data, at + sx);
    out[2] = gather_where<L>(m, field.data, at + sy);
    out[3] = gather_where<L>(m, field.data, at + (sy + sx));
}

// The bilinear sample of the lanes whose four nodes are valid and whose
// smallest correlation reaches min_corrcoef; returns those lanes. The other
// lanes' u, v and corr are placeholders.
template <typename L>
[[gnu::always_inline]] inline typename L::M bilinear_lanes(const DicFieldStack& dic, bool shared,
                                                           const GridCellLanes<L>& cell, double min_corrcoef,
                                                           typename L::D& u, typename L::D& v,
                                                           typename L::D& corr) {
    using D = typename L::D;
    using M = typename L::M;
    const M at_valid = node_offsets<L>(dic.valid, cell.node_c, cell.node_y, cell.node_x);
    const std::array<std::int64_t, 3> valid_steps = {dic.valid.strides[2], dic.valid.strides[1],
                                                     dic.valid.strides[1] + dic.valid.strides[2]};
    const M four = all_valid<L>(dic.valid, cell.inside, at_valid, valid_steps);
    const M at_corr = node_offsets<L>(dic.corrcoef, cell.node_c, cell.node_y, cell.node_x);
    const auto at = [&](const ArrayView<const double, 3>& field) {
        return shared ? at_corr : node_offsets<L>(field, cell.node_c, cell.node_y, cell.node_x);
    };
    D cn[4];
    cell_nodes<L>(dic.corrcoef, four, at_corr, cn);
    // The smaller of two, the first on ties and NaN, as sample_dic takes it.
    const D low01 = select<L>(cn[1] < cn[0], cn[1], cn[0]);
    const D low23 = select<L>(cn[3] < cn[2], cn[3], cn[2]);
    const M bilinear = four & (select<L>(low23 < low01, low23, low01) >= min_corrcoef);
    const D fx = cell.gx - cell.x0;
    const D fy = cell.gy - cell.y0;
    const D w00 = (1.0 - fx) * (1.0 - fy);
    const D w10 = fx * (1.0 - fy);
    const D w01 = (1.0 - fx) * fy;
    const D w11 = fx * fy;
    D un[4], vn[4];
    cell_nodes<L>(dic.u, bilinear, at(dic.u), un);
    cell_nodes<L>(dic.v, bilinear, at(dic.v), vn);
    u = un[0] * w00 + un[1] * w10 + un[2] * w01 + un[3] * w11;
    v = vn[0] * w00 + vn[1] * w10 + vn[2] * w01 + vn[3] * w11;
    corr = cn[0] * w00 + cn[1] * w10 + cn[2] * w01 + cn[3] * w11;
    return bilinear;
}

// The nearest node's sample in the lanes of `nearest` where it is valid and
// its correlation is not below min_corrcoef; returns those lanes and sets
// their u, v and corr. The nearest node: trunc, then one step away from zero
// from a half on (gx - trunc(gx) is exact).
template <typename L>
[[gnu::always_inline]] inline typename L::M nearest_lanes(const DicFieldStack& dic, bool shared,
                                                          const GridCellLanes<L>& cell, typename L::M nearest,
                                                          double min_corrcoef, typename L::D& u,
                                                          typename L::D& v, typename L::D& corr) {
    using D = typename L::D;
    using M = typename L::M;
    const auto round_half_away = [&](D g) {
        const D t = trunc<L>(g);
        const D away = select<L>(g < 0.0, broadcast<L>(-1.0), broadcast<L>(1.0));
        return select<L>(abs<L>(g - t) >= 0.5, t + away, t);
    };
    const D xn = round_half_away(cell.gx);
    const D yn = round_half_away(cell.gy);
    const M near_inside = nearest & (xn >= 0.0) & (yn >= 0.0) &
                          (xn < static_cast<double>(dic.reduced_width)) &
                          (yn < static_cast<double>(dic.reduced_height));
    const D zero = broadcast<L>(0.0);
    const M near_c = select<L>(near_inside, cell.c, index_lanes<L>(0));
    const M near_x = to_index<L>(select<L>(near_inside, xn, zero));
    const M near_y = to_index<L>(select<L>(near_inside, yn, zero));
    const M near_valid = all_valid<L>(dic.valid, near_inside,
                                      node_offsets<L>(dic.valid, near_c, near_y, near_x),
                                      std::array<std::int64_t, 0>{});
    const M near_at = node_offsets<L>(dic.corrcoef, near_c, near_y, near_x);
    const D near_corr = gather_where<L>(near_valid, dic.corrcoef.data, near_at);
    // A NaN correlation is not below the threshold.
    const M near_ok = near_valid & ~(near_corr < min_corrcoef);
    const M near_u = shared ? near_at : node_offsets<L>(dic.u, near_c, near_y, near_x);
    const M near_v = shared ? near_at : node_offsets<L>(dic.v, near_c, near_y, near_x);
    u = select<L>(near_ok, gather_where<L>(near_ok, dic.u.data, near_u), u);
    v = select<L>(near_ok, gather_where<L>(near_ok, dic.v.data, near_v), v);
    corr = select<L>(near_ok, near_corr, corr);
    return near_ok;
}

// sample_dic of W pixels (px, py) of cameras c, in the lanes of `use` (their
// c lies within the DIC arrays); other lanes read nothing and are invalid.
// Each lane takes sample_dic's steps: the grid position by the same
// division, bilinear when the four nodes pass, else the nearest node, with
// halves rounded away from zero. Returns the valid lanes; u, v and corr
// hold their sample.
template <typename L>
typename L::M sample_dic_lanes(const DicFieldStack& dic, typename L::M use, typename L::M c,
                               typename L::D px, typename L::D py, double min_corrcoef,
                               typename L::D& u, typename L::D& v, typename L::D& corr) {
    const GridCellLanes<L> cell = grid_cell_lanes<L>(dic, use, c, px, py);
    const bool shared = fields_share_strides(dic);
    const typename L::M bilinear = bilinear_lanes<L>(dic, shared, cell, min_corrcoef, u, v, corr);
    const typename L::M nearest = cell.grid & ~bilinear;
    if (!any<L>(nearest)) {
        return bilinear;
    }
    return bilinear | nearest_lanes<L>(dic, shared, cell, nearest, min_corrcoef, u, v, corr);
}

// sample_dic of n pixels, W at a time, as the track kernel takes its
// samples (a camera below 0 is no sample): for the tests and the timings.
template <typename L>
void dic_samples_lanes(const DicFieldStack& dic, const std::int32_t* cams, const double* px,
                       const double* py, std::int64_t n, double min_corrcoef, DicSample* out) {
    for (std::int64_t i = 0; i < n; i += L::width) {
        std::int32_t c[L::width];
        alignas(64) double x[L::width];
        alignas(64) double y[L::width];
        for (int lane = 0; lane < L::width; ++lane) {
            const bool real = i + lane < n;
            c[lane] = real ? cams[i + lane] : -1;
            x[lane] = real ? px[i + lane] : 0.0;
            y[lane] = real ? py[i + lane] : 0.0;
        }
        const typename L::M cm = load_int32<L>(c);
        typename L::D u, v, corr;
        const typename L::M valid = sample_dic_lanes<L>(dic, cm >= 0, cm, load<L>(x), load<L>(y),
                                                        min_corrcoef, u, v, corr);
        for (int lane = 0; lane < L::width && i + lane < n; ++lane) {
            out[i + lane] = valid[lane] != 0 ? DicSample{u[lane], v[lane], corr[lane], true} : DicSample{};
        }
    }
}

}  // namespace kestrine::simd::KESTRINE_TARGET
