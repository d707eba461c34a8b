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

// How Remap finds nearest colours; both give the same answers. Chosen:
// by the picture's size.
enum class ColourSearch { Chosen, Scan, Cells };

// Fills `out` (8 bits, the size of `src`) with the index of each pixel's
// colour in `palette`: the nearest entry, or with `dither` the nearest entry
// to the pixel plus the error diffused from its neighbours. False when the
// call was cancelled.
bool Remap(const BitmapData& src, const std::vector<PaletteColor>& palette, bool dither, BitmapData& out,
           ColourSearch search = ColourSearch::Chosen);

// Nearest palette entry by trying all 256 (entries past the palette's end
// sit far outside the cube), in a loop the compiler turns into vector
// instructions. For small pictures.
class PaletteScan {
public:
    explicit PaletteScan(const std::vector<PaletteColor>& palette);

    uint8_t Find(int r, int g, int b) const {
        // Distance and index in one key: the smallest is the nearest entry,
        // the lowest index among equals.
        int best = 1 << 30;
        for (int i = 0; i < 256; ++i) {
            const int dr = r - red_[i], dg = g - green_[i], db = b - blue_[i];
            best = std::min(best, (dr * dr + dg * dg + db * db) << 8 | i);
        }
        return uint8_t(best);
    }

private:
    static constexpr int kFar = 1000;  // squared distances stay within the key's 23 bits
    int16_t red_[256], green_[256], blue_[256];
};

// Nearest palette entry to a colour, exact under squared RGB distance, ties
// to the lowest index. Candidates are found per cell of the colour cube and
// kept, so a picture pays the full search once per cell it visits.
class NearestColour {
public:
    explicit NearestColour(const std::vector<PaletteColor>& palette);

    [[gnu::always_inline]] uint8_t Find(int r, int g, int b) {
        const uint32_t cell =
            uint32_t(r >> kShift) << (2 * kBits) | uint32_t(g >> kShift) << kBits | uint32_t(b >> kShift);
        uint64_t entry = cells_[cell];
        if (entry == kUnknown) [[unlikely]]
            entry = Fill(cell);
        if (entry & kListed) [[unlikely]]
            return Search(r, g, b, entry);
        // Up to four candidates, packed in the entry (repeated to fill it),
        // all tried: no branch for the processor to mispredict, which in a
        // dithered picture it would do at every other pixel.
        int best = Key(r, g, b, uint32_t(entry) & 0xFF);
        best = std::min(best, Key(r, g, b, uint32_t(entry >> 8) & 0xFF));
        best = std::min(best, Key(r, g, b, uint32_t(entry >> 16) & 0xFF));
        best = std::min(best, Key(r, g, b, uint32_t(entry >> 24)));
        return uint8_t(best);
    }

private:
    // 64 steps a channel: a cell holds one or two candidates. A cell's
    // candidates are chosen from those of its parent, a cell of 32 x 32 x 32
    // colours, whose own are chosen from the whole palette: a candidate of a
    // cell is one of every cell holding it.
    static constexpr int kBits = 6;
    static constexpr int kShift = 8 - kBits;
    static constexpr int kParentBits = 4;
    static constexpr int kParentShift = 8 - kParentBits;
    static constexpr uint64_t kUnknown = ~uint64_t(0);
    static constexpr uint64_t kListed = uint64_t(1) << 63;
    // Entries past the palette's end sit far outside the cube, so that the
    // search over all 256 needs no count and never picks one.
    static constexpr int kFar = 4096;

    // Distance and index in one key: the smallest key is the nearest entry,
    // the lowest index among equals.
    int Key(int r, int g, int b, uint32_t i) const {
        const int dr = r - red_[i], dg = g - green_[i], db = b - blue_[i];
        return (dr * dr + dg * dg + db * db) << 8 | int(i);
    }
    // The search over a list of more than four candidates.
    uint8_t Search(int r, int g, int b, uint64_t entry) const;
    uint64_t Fill(uint32_t cell);
    struct List {
        uint32_t offset, count;
    };
    List FillParent(uint32_t parent);
    // Appends to `to` the entries of `from` that may be nearest to some
    // colour of the cell at `lo` with sides `span`.
    List Prune(const uint8_t* from, std::size_t count, const int lo[3], int span, std::vector<uint8_t>& to);

    int red_[256], green_[256], blue_[256];
    // Per cell: up to four candidates in the low 32 bits; more are listed in
    // candidates_, the entry then kListed | offset << 32 | count.
    std::vector<uint64_t> cells_;
    std::vector<uint8_t> candidates_;
    std::vector<List> parents_;  // in parentCandidates_; count 0: not yet filled
    std::vector<uint8_t> parentCandidates_;
};
