// The one place a GIF file is taken apart. `ParseGif` walks the blocks once
// (header, tables, extensions, image descriptors) into a description of the
// file, without decoding any pixels: `info` prints it, the pixel budget is
// counted from it, and the reader decodes the images it lists with
// `DecodeImage`. So what `info` says of a file and what `convert` reads of
// it cannot disagree.
//
// The rules are a browser's: read what the file holds up to the first real
// damage; a missing trailer, bytes after the trailer, pixels past an
// image's end and data blocks past its end code are not complaints.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "filterhost/headers.h"
#include "host/bitmap.h"

namespace fh::gif {

struct Control {
    bool present = false;  // a graphic control extension came before the image
    uint32_t delay = 0;    // hundredths of a second
    int disposal = 0;      // as stored: 0 unspecified, 1 none, 2 background, 3 previous
    int transparent = -1;  // -1: none
};

struct Image {
    uint64_t offset = 0;  // of the image descriptor (0x2C)
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int localColours = 0;  // 0: the global table
    uint64_t localAt = 0;
    Control control;
    int minCodeSize = 0;
    uint64_t dataAt = 0;     // the first sub-block's length byte
    bool dataWhole = false;  // the sub-blocks end with their terminator inside the file
};

enum class End {
    Trailer,  // 0x3B, or bytes that are no block after whole images (junk)
    Cut,      // the file ends between or inside blocks
    Damaged,  // a block the format does not allow, before any image
};

struct Description {
    std::string version;            // "GIF87a", "GIF89a"
    int32_t width = 0, height = 0;  // the logical screen as declared
    int globalColours = 0;
    uint64_t globalAt = 0;
    int background = 0;
    int loop = -1;  // repetitions stored after the first play; 0 endless; -1 none stored
    Size physical;  // hundredths of a millimetre; empty when none is recorded
    std::vector<Image> images;
    End end = End::Trailer;
    std::string why;  // for Cut and Damaged: what and where
    // The file ends inside an image's descriptor or table, before its data:
    // an image begun and cut (not in `images`).
    bool cutInImage = false;
};

// Throws Error(Fault::Input) when the file is no GIF (no signature, or a
// header cut short); anything later is recorded in `end` and `why`.
Description ParseGif(const File& file);

// The screen a file is shown on: as declared, or where it declares none
// (0 wide or high), what its first image covers, as browsers show it.
Size ScreenOf(const Description& d);

// How an image's data ended.
struct Decoded {
    uint64_t pixels = 0;  // indices delivered, at most width x height
    bool cut = false;     // the file ended inside the data, before the last pixel
    std::string damage;   // what was wrong and where ("" when nothing was)
};

// Decodes image `image` of `bytes` (the whole file), handing each row of
// the image's declared width over as `row(y, indices, count)`: y in display
// order (interlaced rows in their place), the first `count` indices decoded
// (fewer than the width only in the last row the data reaches). Rows the
// data does not reach are not handed over; `row` answers false when it
// needs no more (the rows below the screen). Stops there, at the end code,
// an out-of-range code, or the data's end, whichever comes first; `tick`
// is called every 256 rows. Never throws for damage; `row` and `tick` may.
Decoded DecodeImage(std::span<const uint8_t> bytes, const Image& image,
                    const std::function<bool(int32_t y, const uint8_t* indices, int32_t count)>& row,
                    const std::function<void()>& tick);

// The colours of image `image`: its local table, else the global one, else
// none (a file with no table at all: every index is past the table, and
// shows nothing, as browsers draw it).
std::vector<PaletteColor> TableOf(std::span<const uint8_t> bytes, const Description& d, const Image& image);

}  // namespace fh::gif
