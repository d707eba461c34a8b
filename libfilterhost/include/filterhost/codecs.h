// The host's own readers and writers and format detection. Readers take the
// whole file and throw an Error with a short English reason and no file
// name (Error::EndedEarly, with what was decoded, when the data stops
// before the picture does); writers return the file's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "filterhost/readcontext.h"
#include "filterhost/rgbimage.h"
#include "host/export.h"
#include "host/graphic.h"

class Stream;

namespace fh {

// The kinds of the PNM family the host writes.
enum class OutputFormat { Ppm, Pgm, Pnm, Pam };

// True when a picture of this size may be read under the current call's pixel
// limit; otherwise notes the refusal on the call (see corelib/callscope.h).
bool WithinPixelLimit(uint64_t width, uint64_t height);

Graphic ReadPng(std::span<const uint8_t> bytes, ReadContext& context);
// The same, gathering the image data of many chunks in place in `bytes`
// (which it overwrites) instead of into a copy of them all.
Graphic ReadPngInPlace(std::span<uint8_t> bytes, ReadContext& context);
Graphic ReadJpeg(std::span<const uint8_t> bytes, ReadContext& context);
Graphic ReadPnm(std::span<const uint8_t> bytes, ReadContext& context);
Graphic ReadGif(std::span<const uint8_t> bytes, ReadContext& context);
Graphic ReadTiff(std::span<const uint8_t> bytes, ReadContext& context);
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
inline Graphic ReadTiff(std::span<const uint8_t> b) { return ReadWhole<ReadTiff>(b); }

// Writers take a still picture; an animation gives its first frame.
std::vector<uint8_t> WritePng(const Graphic& graphic);
// The same, straight to `out` as it is made. `fast`: a quicker, slightly
// larger stream (a thumbnail, a cache file).
void WritePng(const Graphic& graphic, Stream& out, bool fast = false);
std::vector<uint8_t> WriteJpeg(const Graphic& graphic, int quality = 90);
// Streams straight to `out`, a row at a time.
void WritePnm(const Graphic& graphic, OutputFormat kind, Stream& out);
// 8 or 16 bits, grey or RGB, with unassociated alpha; `compression` is
// "deflate", "lzw" or "none".
void WriteTiff(const Graphic& graphic, Stream& out, const std::string& compression = "deflate");

}  // namespace fh
