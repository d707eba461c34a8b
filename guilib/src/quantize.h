// Colour reduction of 24-bit pictures: a palette chosen by libimagequant from
// a sample of the picture, and a remap of our own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bitmapdata.h"

// At most `maxColours` colours for `src` (24 bits). False on failure, with
// the refusal (memory, cancel) noted in the call scope.
bool ChoosePalette(const BitmapData& src, int maxColours, std::vector<PaletteColor>& palette);

// Fills `out` (8 bits, the size of `src`) with the index of each pixel's
// colour in `palette`: the nearest entry, or with `dither` the nearest entry
// to the pixel plus the error diffused from its neighbours. False when the
// call was cancelled.
bool Remap(const BitmapData& src, const std::vector<PaletteColor>& palette, bool dither, BitmapData& out);

// Nearest palette entry to a colour, exact under squared RGB distance, ties
// to the lowest index. Candidates are found per cell of the colour cube and
// kept, so a picture pays the full search once per cell it visits.
class NearestColour {
public:
    explicit NearestColour(const std::vector<PaletteColor>& palette);

    uint8_t Find(int r, int g, int b) {
        uint32_t cell = uint32_t(r >> kShift) << (2 * kBits) | uint32_t(g >> kShift) << kBits | uint32_t(b >> kShift);
        uint32_t entry = cells_[cell];
        if (entry == kUnknown) entry = Fill(cell);
        const uint8_t* c = candidates_.data() + (entry >> 8);
        uint32_t last = entry & 0xFF;
        if (last == 0) return c[0];  // one candidate: most cells of a photograph
        // Distance and index in one key: the smallest key is the nearest
        // entry, the lowest index among equals, with no branch to mispredict.
        int best = 1 << 30;
        for (uint32_t i = 0; i <= last; ++i) {
            int dr = r - red_[c[i]], dg = g - green_[c[i]], db = b - blue_[c[i]];
            best = std::min(best, (dr * dr + dg * dg + db * db) << 8 | c[i]);
        }
        return uint8_t(best);
    }

private:
    // 32 steps a channel: few enough cells that filling them costs little
    // beside the remap, small enough that a cell holds a few candidates.
    static constexpr int kBits = 5;
    static constexpr int kShift = 8 - kBits;
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;
    // Entries past the palette's end sit far outside the cube, so that the
    // search over all 256 needs no count and never picks one.
    static constexpr int kFar = 4096;

    uint32_t Fill(uint32_t cell);

    int red_[256], green_[256], blue_[256];
    std::vector<uint32_t> cells_;  // offset into candidates_ << 8 | (count - 1)
    std::vector<uint8_t> candidates_;
};
