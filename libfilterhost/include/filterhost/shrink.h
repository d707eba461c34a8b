// Pictures made smaller by area averaging (thumbnails).
#pragma once

#include <cstdint>

#include "filterhost/rgbimage.h"

namespace fh {

// `in` shrunk to `width` x `height` (at most its own size in both
// directions): each pixel the mean of the source pixels it covers, shown
// where most of them are shown.
RgbImage Shrunk(const RgbImage& in, int32_t width, int32_t height);

}  // namespace fh
