// The host's own readers and writers and format detection. Readers take the
// whole file and throw CodecError with a short English reason (EndedEarly
// when the data stops before the picture does); writers return the file's
// bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/graphic.h"

class Stream;

namespace fh {

struct CodecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The input ended (or broke off) before the picture did. `partial` holds
// what was decoded, the rest left zero (or transparent), for --partial.
struct EndedEarly : CodecError {
    explicit EndedEarly(Graphic g, const std::string& why = "the input ended early")
        : CodecError(why), partial(std::move(g)) {}
    Graphic partial;
};

// What a reader is told and what it tells besides the picture.
struct ReadContext {
    // Given 0-100 as the picture arrives; a nonzero answer stops the read
    // with CodecError("cancelled").
    ProgressCallback progress = nullptr;
    void* progressData = nullptr;
    // GIF: a still output needs only the first frame; the others are
    // skipped undecoded (and counted in `frames`).
    bool firstFrameOnly = false;
    int frames = 0;
    // GIF: when set, each frame (cut to the logical screen) is handed over
    // as it is decoded and not kept, so that one frame at a time is in
    // memory; the reader then returns an empty graphic. Answering false stops
    // the reading there.
    std::function<bool(const AnimationFrame& frame, const ReadContext& context)> onFrame;
    // GIF: the logical screen, and the physical size the file records
    // (hundredths of a millimetre; empty when it records none), known once
    // the first frame is reached.
    Size screen;
    Size physical;
    // A picture whose longer side is at least this is enough (0: the whole
    // picture): a reader that can decode a smaller one cheaply may (JPEG at
    // 1/2, 1/4 or 1/8 of its size), for thumbnails.
    int32_t wantedSide = 0;
    // --partial: a file that ends early is decoded as far as it goes (and
    // EndedEarly carries the result) instead of being refused at the header.
    bool partial = false;
    // What the reading lost (alpha cut to a mask, samples cut to 8 bits),
    // each said once.
    std::vector<std::string> losses;

    void Report(uint32_t percent) {
        if (progress && progress(progressData, percent)) throw CodecError("cancelled");
    }
    void Lost(const std::string& what) {
        for (const std::string& l : losses)
            if (l == what) return;
        losses.push_back(what);
    }
};

// The kinds of the PNM family the host writes.
enum class OutputFormat { Ppm, Pgm, Pnm, Pam };

// True when a picture of this size may be read under the current call's pixel
// limit; otherwise notes the refusal on the call (see corelib/callscope.h).
bool WithinPixelLimit(uint64_t width, uint64_t height);

Graphic ReadPng(std::span<const uint8_t> bytes, ReadContext& context);
Graphic ReadJpeg(std::span<const uint8_t> bytes, ReadContext& context);
Graphic ReadPnm(std::span<const uint8_t> bytes, ReadContext& context);
Graphic ReadGif(std::span<const uint8_t> bytes, ReadContext& context);
// The same with nothing to report, for tests and tools.
template <Graphic (*Reader)(std::span<const uint8_t>, ReadContext&)>
Graphic ReadWhole(std::span<const uint8_t> bytes) {
    ReadContext context;
    return Reader(bytes, context);
}
inline Graphic ReadPng(std::span<const uint8_t> b) { return ReadWhole<ReadPng>(b); }
inline Graphic ReadJpeg(std::span<const uint8_t> b) { return ReadWhole<ReadJpeg>(b); }
inline Graphic ReadPnm(std::span<const uint8_t> b) { return ReadWhole<ReadPnm>(b); }
inline Graphic ReadGif(std::span<const uint8_t> b) { return ReadWhole<ReadGif>(b); }

// Writers take a still picture; an animation gives its first frame.
std::vector<uint8_t> WritePng(const Graphic& graphic);
// The same, straight to `out` as it is made. `fast`: a quicker, slightly
// larger stream (a thumbnail, a cache file).
void WritePng(const Graphic& graphic, Stream& out, bool fast = false);
std::vector<uint8_t> WriteJpeg(const Graphic& graphic, int quality = 90);
// Streams straight to `out`, a row at a time.
void WritePnm(const Graphic& graphic, OutputFormat kind, Stream& out);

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
