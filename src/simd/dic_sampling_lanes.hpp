// sample_dic of dic_sampling.hpp, one pixel per lane, and the hints that ask
// early for the nodes a sample will read.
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
    using D = typename L::D;
    using M = typename L::M;
    constexpr double kIntMin = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double kIntMax = static_cast<double>(std::numeric_limits<int>::max());
    const D step = broadcast<L>(static_cast<double>(static_cast<std::int64_t>(dic.subset_spacing) + 1));
    const D width = broadcast<L>(static_cast<double>(dic.reduced_width));
    const D height = broadcast<L>(static_cast<double>(dic.reduced_height));
    const D zero = broadcast<L>(0.0);
    const D gx = px / step;
    const D gy = py / step;
    // Off the grid: a non-finite position or a node beyond int range (the
    // comparisons fail for NaN and infinities alike).
    const D fx0 = floor<L>(gx);
    const D fy0 = floor<L>(gy);
    const M grid = use & (fx0 >= kIntMin) & (fx0 <= kIntMax) & (fy0 >= kIntMin) & (fy0 <= kIntMax);
    // The node as the integer conversion gives it back: -0 becomes +0.
    const D x0 = fx0 + 0.0;
    const D y0 = fy0 + 0.0;
    const M inside = grid & (x0 >= 0.0) & (y0 >= 0.0) & (x0 + 1.0 < width) & (y0 + 1.0 < height);
    const M node_c = select<L>(inside, c, index_lanes<L>(0));
    const M node_x = to_index<L>(select<L>(inside, x0, zero));
    const M node_y = to_index<L>(select<L>(inside, y0, zero));
    const M at_valid = node_offsets<L>(dic.valid, node_c, node_y, node_x);
    const std::array<std::int64_t, 3> valid_steps = {dic.valid.strides[2], dic.valid.strides[1],
                                                     dic.valid.strides[1] + dic.valid.strides[2]};
    const M four = all_valid<L>(dic.valid, inside, at_valid, valid_steps);
    // Node (x0, y0), (x1, y0), (x0, y1), (x1, y1) of a double field, in the
    // lanes of m. Where a row's nodes are adjacent in memory, every lane
    // reads its two pairs whole; lanes outside m then read node (0, 0, 0) and
    // its neighbour, which exist whenever any lane is inside the grid.
    // The double fields of one shape share their offsets, worked out once.
    const auto same_strides = [&](const ArrayView<const double, 3>& field) {
        return field.strides[0] == dic.corrcoef.strides[0] && field.strides[1] == dic.corrcoef.strides[1] &&
               field.strides[2] == dic.corrcoef.strides[2];
    };
    const bool shared = same_strides(dic.u) && same_strides(dic.v);
    const M at_corr = node_offsets<L>(dic.corrcoef, node_c, node_y, node_x);
    const auto nodes = [&](const ArrayView<const double, 3>& field, M m, D (&out)[4]) {
        const M at = shared ? at_corr : node_offsets<L>(field, node_c, node_y, node_x);
        const std::int64_t sx = field.strides[2];
        const std::int64_t sy = field.strides[1];
        if (sx == static_cast<std::int64_t>(sizeof(double))) {
            if (any<L>(m)) {
                load_pairs<L>(field.data, at, out[0], out[1]);
                load_pairs<L>(field.data, at + sy, out[2], out[3]);
            } else {
                out[0] = out[1] = out[2] = out[3] = zero;
            }
            return;
        }
        out[0] = gather_where<L>(m, field.data, at);
        out[1] = gather_where<L>(m, field.data, at + sx);
        out[2] = gather_where<L>(m, field.data, at + sy);
        out[3] = gather_where<L>(m, field.data, at + (sy + sx));
    };
    D cn[4];
    nodes(dic.corrcoef, four, cn);
    // The smaller of two, the first on ties and NaN, as sample_dic takes it.
    const D low01 = select<L>(cn[1] < cn[0], cn[1], cn[0]);
    const D low23 = select<L>(cn[3] < cn[2], cn[3], cn[2]);
    const M bilinear = four & (select<L>(low23 < low01, low23, low01) >= min_corrcoef);
    const D fx = gx - x0;
    const D fy = gy - y0;
    const D w00 = (1.0 - fx) * (1.0 - fy);
    const D w10 = fx * (1.0 - fy);
    const D w01 = (1.0 - fx) * fy;
    const D w11 = fx * fy;
    D un[4], vn[4];
    nodes(dic.u, bilinear, un);
    nodes(dic.v, bilinear, vn);
    u = un[0] * w00 + un[1] * w10 + un[2] * w01 + un[3] * w11;
    v = vn[0] * w00 + vn[1] * w10 + vn[2] * w01 + vn[3] * w11;
    corr = cn[0] * w00 + cn[1] * w10 + cn[2] * w01 + cn[3] * w11;
    const M nearest = grid & ~bilinear;
    if (!any<L>(nearest)) {
        return bilinear;
    }
    // The nearest node: trunc, then one step away from zero from a half on
    // (gx - trunc(gx) is exact).
    const auto round_half_away = [&](D g) {
        const D t = trunc<L>(g);
        const D away = select<L>(g < 0.0, broadcast<L>(-1.0), broadcast<L>(1.0));
        return select<L>(abs<L>(g - t) >= 0.5, t + away, t);
    };
    const D xn = round_half_away(gx);
    const D yn = round_half_away(gy);
    const M near_inside = nearest & (xn >= 0.0) & (yn >= 0.0) & (xn < width) & (yn < height);
    const M near_c = select<L>(near_inside, c, index_lanes<L>(0));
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
    return bilinear | near_ok;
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

// Hints for the DIC nodes that a pixel's sample will read, as prefetch_dic
// gives them, with the address arithmetic done once per node for the three
// double fields when they share their strides (as arrays of one shape do).
class DicHints {
public:
    explicit DicHints(const DicFieldStack& dic)
        : dic_(dic), scale_(grid_scale(dic)), width_(dic.reduced_width), height_(dic.reduced_height),
          shared_(dic.v.strides[0] == dic.u.strides[0] && dic.v.strides[1] == dic.u.strides[1] &&
                  dic.v.strides[2] == dic.u.strides[2] && dic.corrcoef.strides[0] == dic.u.strides[0] &&
                  dic.corrcoef.strides[1] == dic.u.strides[1] &&
                  dic.corrcoef.strides[2] == dic.u.strides[2]) {}

    void operator()(int c, double px, double py) const {
        if (!shared_) {
            prefetch_dic(dic_, scale_, c, px, py);
            return;
        }
        const double gx = px * scale_;
        const double gy = py * scale_;
        if (!(gx >= 0.0 && gy >= 0.0 && gx < width_ && gy < height_)) {
            return;
        }
        const auto x0 = static_cast<std::int64_t>(gx);
        const auto y0 = static_cast<std::int64_t>(gy);
        const std::int64_t y1 = y0 + 1 < dic_.reduced_height ? y0 + 1 : y0;
        const std::int64_t at = c * dic_.u.strides[0] + y0 * dic_.u.strides[1] + x0 * dic_.u.strides[2];
        const std::int64_t down = (y1 - y0) * dic_.u.strides[1];
        for (const std::int64_t node : {at, at + down}) {
            __builtin_prefetch(dic_.u.data + node);
            __builtin_prefetch(dic_.v.data + node);
            __builtin_prefetch(dic_.corrcoef.data + node);
        }
        __builtin_prefetch(dic_.valid.address(c, y0, x0));
        __builtin_prefetch(dic_.valid.address(c, y1, x0));
    }

private:
    const DicFieldStack& dic_;
    double scale_;
    double width_, height_;
    bool shared_;
};

}  // namespace kestrine::simd::KESTRINE_TARGET
