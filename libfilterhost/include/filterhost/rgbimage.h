// A picture as plain RGB samples and a mask, for the code that works on
// pixels rather than on bitmaps (writers, thumbnails, tests).
#pragma once

#include <cstdint>
#include <vector>

#include "host/bitmap.h"

namespace fh {

// A still graphic's pixels as RGB and (when transparent) a 0/1 mask per
// pixel; for tests and writers.
struct RgbImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> transparent;  // empty when opaque
};
RgbImage ToRgb(const MaskedBitmap& bitmap);
MaskedBitmap FromRgb(const RgbImage& image);
// `image` (of `mask`'s size) with `mask.transparent` as its mask, or alone
// when nothing is transparent.
MaskedBitmap WithMask(const Bitmap& image, const RgbImage& mask);

}  // namespace fh
