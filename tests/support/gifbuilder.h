// GIF files made in code for the readers' and the optimiser's tests: any
// screen, frame rectangles (also off the screen), disposals, transparent
// indices, global and local tables, written by giflib's encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "testsupport.h"

namespace testing_support {

struct GifFrameSpec {
    int left = 0, top = 0, width = 1, height = 1;
    std::vector<uint8_t> indices;     // width x height, row-major
    std::vector<PaletteColor> local;  // empty: the global table; else a power of two entries
    int transparent = -1;             // -1: none
    int disposal = 0;                 // as stored: 0 unspecified, 1 none, 2 background, 3 previous
    int delay = 10;                   // hundredths of a second
    bool interlace = false;
};

struct GifSpec {
    int width = 1, height = 1;
    std::vector<PaletteColor> global;  // a power of two entries, or empty
    int background = 0;
    int loop = 0;  // stored repetitions; -1: no loop extension
    std::vector<GifFrameSpec> frames;
};

std::vector<uint8_t> MakeGif(const GifSpec& animation);

// A table of `n` distinct colours (n a power of two).
std::vector<PaletteColor> DistinctColours(int n, uint32_t seed);

// What a GIF shows, frame by frame, by the format's rules: each frame
// clipped to the logical screen and drawn over what the previous frame's
// disposal left; the screen starts empty. RGBA per frame, alpha 255 for a
// shown pixel and 0 (RGB 0) for an empty one.
std::vector<std::vector<uint8_t>> Playback(const DecodedGif& gif);

// The same frames as ImageMagick's -coalesce shows them (RGBA, RGB 0 where
// alpha is 0); empty when /usr/bin/convert is not there or fails.
std::vector<std::vector<uint8_t>> CoalescedByImageMagick(const std::string& path, int& width, int& height);
bool HaveImageMagick();

// Each image of a file alone on a screen of `screen`'s size as RGBA, as
// giflib decodes it: the transparent index and indices past the table
// show nothing (alpha 0, RGB 0).
std::vector<std::vector<uint8_t>> GifImagesOnScreen(const DecodedGif& gif, Size screen);
// Where each frame's image data (its LZW code size byte) starts, walking
// the blocks of a well-formed file.
std::vector<std::size_t> ImageDataOffsets(const std::vector<uint8_t>& gif);
// One frame of ours the same way.
std::vector<uint8_t> FrameOnScreen(const AnimationFrame& frame, Size screen);

}  // namespace testing_support
