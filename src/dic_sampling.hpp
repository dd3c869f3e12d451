// Sampling of per-camera DIC fields at arbitrary pixels of the reference image.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "views.hpp"

namespace kestrine {

// Per-camera DIC results on a regular grid of the reference image.
struct DicFieldStack {
    ArrayView<const double, 3> u;         // dic_u [camera, grid row, grid column]
    ArrayView<const double, 3> v;         // dic_v
    ArrayView<const double, 3> corrcoef;  // dic_corrcoef
    ArrayView<const BoolByte, 3> valid;   // dic_valid
    int reduced_height = 0;
    int reduced_width = 0;
    int subset_spacing = 0;  // grid step minus one, in pixels
};

struct DicSample {
    double u = 0.0;
    double v = 0.0;
    double corr = 0.0;
    bool valid = false;
};

// DIC displacement, correlation and validity at pixel (px, py) of camera c:
// bilinear when the four surrounding nodes pass, otherwise the nearest node.
DicSample sample_dic(const DicFieldStack& dic, int c, double px, double py, double min_corrcoef);

// Whether u, v and corrcoef share their strides, so that one byte offset
// addresses a node in all three (arrays of one shape do).
inline bool fields_share_strides(const DicFieldStack& dic) {
    const auto same = [&](const ArrayView<const double, 3>& field) {
        return field.strides[0] == dic.corrcoef.strides[0] && field.strides[1] == dic.corrcoef.strides[1] &&
               field.strides[2] == dic.corrcoef.strides[2];
    };
    return same(dic.u) && same(dic.v);
}

// Hints only: ask for the DIC nodes that sample_dic would read at pixel
// (px, py) of camera c to be brought into cache. The grid position is a
// product with 1 / step, which may miss the exact quotient's node by one (a
// hint can afford that) and leaves the divider to the sampling. Where the
// three double fields share their strides (arrays of one shape do), a node's
// offset is worked out once for all three.
class DicHints {
public:
    explicit DicHints(const DicFieldStack& dic)
        : dic_(dic),
          scale_(1.0 / static_cast<double>(static_cast<std::int64_t>(dic.subset_spacing) + 1)),
          shared_(fields_share_strides(dic)) {}

    void operator()(int c, double px, double py) const {
        const double gx = px * scale_;
        const double gy = py * scale_;
        if (!(gx >= 0.0 && gy >= 0.0 && gx < dic_.reduced_width && gy < dic_.reduced_height)) {
            return;
        }
        const auto x0 = static_cast<std::int64_t>(gx);
        const auto y0 = static_cast<std::int64_t>(gy);
        const std::int64_t y1 = y0 + 1 < dic_.reduced_height ? y0 + 1 : y0;
        for (const std::int64_t y : {y0, y1}) {
            prefetch(dic_.valid.address(c, y, x0));
            if (shared_) {
                const std::int64_t at = c * dic_.u.strides[0] + y * dic_.u.strides[1] + x0 * dic_.u.strides[2];
                prefetch(dic_.u.data + at);
                prefetch(dic_.v.data + at);
                prefetch(dic_.corrcoef.data + at);
            } else {
                prefetch(dic_.u.address(c, y, x0));
                prefetch(dic_.v.address(c, y, x0));
                prefetch(dic_.corrcoef.address(c, y, x0));
            }
        }
    }

private:
    const DicFieldStack& dic_;
    double scale_;
    bool shared_;
};

}  // namespace kestrine
