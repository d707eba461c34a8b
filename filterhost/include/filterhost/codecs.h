// The host's own readers and writers and format detection. Readers take the
// whole file and throw CodecError with a short English reason; writers
// return the file's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/graphic.h"

class Stream;

namespace fh {

struct CodecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The formats the host reads itself; the plug-ins' formats are in the registry.
enum class Format { Unknown, Gif, Png, Jpeg, Pnm };

// From the first bytes of the content.
Format DetectFormat(std::span<const uint8_t> bytes);

// The formats the host writes itself.
enum class OutputFormat { Unknown, Png, Jpeg, Ppm, Pgm, Pnm, Pam };
// From a name such as "png" or a file name's extension; case-insensitive.
OutputFormat OutputFormatFromName(const std::string& name);
const char* OutputFormatName(OutputFormat f);

// True when a picture of this size may be read under the current call's pixel
// limit; otherwise notes the refusal on the call (see corelib/callscope.h).
bool WithinPixelLimit(uint64_t width, uint64_t height);

Graphic ReadPng(std::span<const uint8_t> bytes);
Graphic ReadJpeg(std::span<const uint8_t> bytes);
Graphic ReadPnm(std::span<const uint8_t> bytes);
Graphic ReadGif(std::span<const uint8_t> bytes);

// Writers take a still picture; an animation gives its first frame.
std::vector<uint8_t> WritePng(const Graphic& graphic);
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

}  // namespace fh
