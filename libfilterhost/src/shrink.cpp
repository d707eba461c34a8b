#include "filterhost/shrink.h"

#include <algorithm>

namespace fh {

// Each output pixel the mean of the source pixels it covers (whole pixels:
// the source is at least as large in both directions); shown where most of
// them are shown.
RgbImage Shrunk(const RgbImage& in, int32_t w, int32_t h) {
    RgbImage out;
    out.width = w;
    out.height = h;
    out.rgb.resize(std::size_t(w) * std::size_t(h) * 3);
    if (!in.transparent.empty()) out.transparent.assign(std::size_t(w) * std::size_t(h), 0);
    // Each output column's source columns, worked out once.
    std::vector<int32_t> columns(std::size_t(w) + 1);
    for (int32_t x = 0; x <= w; ++x) columns[std::size_t(x)] = int32_t(int64_t(x) * in.width / w);
    for (int32_t y = 0; y < h; ++y) {
        const int32_t y0 = int32_t(int64_t(y) * in.height / h),
                      y1 = std::max(y0 + 1, int32_t(int64_t(y + 1) * in.height / h));
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = columns[std::size_t(x)], x1 = std::max(x0 + 1, columns[std::size_t(x) + 1]);
            uint64_t sum[3] = {}, count = 0, hidden = 0;
            for (int32_t sy = y0; sy < y1; ++sy)
                for (int32_t sx = x0; sx < x1; ++sx) {
                    const std::size_t p = std::size_t(sy) * std::size_t(in.width) + std::size_t(sx);
                    if (!in.transparent.empty() && in.transparent[p]) {
                        ++hidden;
                        continue;
                    }
                    for (int c = 0; c < 3; ++c) sum[c] += in.rgb[3 * p + std::size_t(c)];
                    ++count;
                }
            const std::size_t q = std::size_t(y) * std::size_t(w) + std::size_t(x);
            for (int c = 0; c < 3; ++c)
                out.rgb[3 * q + std::size_t(c)] = uint8_t(count ? (sum[c] + count / 2) / count : 0);
            if (!out.transparent.empty()) out.transparent[q] = hidden > count;
        }
    }
    return out;
}

}  // namespace fh
