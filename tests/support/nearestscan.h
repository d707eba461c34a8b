// The plain answer the nearest-colour search is checked against: every
// entry tried, the first of equally near ones kept.
#pragma once

#include <cstdint>
#include <vector>

#include "host/bitmap.h"

inline uint8_t NearestByScan(const std::vector<PaletteColor>& palette, int r, int g, int b) {
    int best = 0, bestDistance = 1 << 30;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        int dr = r - palette[i].red, dg = g - palette[i].green, db = b - palette[i].blue;
        int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) bestDistance = d, best = int(i);
    }
    return uint8_t(best);
}
