// Writes one PCX picture (a page of a DCX file, or a whole .pcx file):
// version 5, run-length encoded, each plane line an even number of bytes.
// The layout follows the colours, as netpbm chooses it: black and white in
// one plane of 1 bit; up to 16 colours in 4 planes of 1 bit with the palette
// in the header; up to 256 in one plane of 8 bits with the palette after
// the data; more in 3 planes of 8 bits. A layout can be forced; a picture
// with more colours than it holds is reduced, and the writer says so.
#pragma once

#include <cstdint>

#include "host/bitmap.h"
#include "host/export.h"
#include "host/stream.h"

// PCX-EXPORT-LAYOUT: 0 chooses by content; 1, 4, 8 and 24 force that many
// bits a pixel.
enum class PcxLayout : uint8_t { Auto = 0, Mono = 1, Sixteen = 4, Palette = 8, TrueColour = 24 };

// The option's value as a layout (unknown values choose by content).
PcxLayout PcxLayoutFromOption(const char* value);

class PcxWriter {
public:
    PcxWriter() = default;
    PcxWriter(const PcxWriter&) = delete;
    PcxWriter& operator=(const PcxWriter&) = delete;

    // Writes `image` at the stream's position. `dpiX`, `dpiY`: the
    // resolution to record (0: none known, 72 is written). Progress runs
    // from `firstPercent` to `lastPercent`.
    bool WritePage(const Bitmap& image, uint16_t dpiX, uint16_t dpiY, PcxLayout layout, Stream& out,
                   ProgressCallback progress, void* callerData, uint32_t firstPercent = 0, uint32_t lastPercent = 100);

    // Why WritePage failed, or after a success what it changed (the
    // colours reduced for a forced layout), with code FILTER_OK; message
    // null when there is nothing to say.
    const FilterReason& Reason() const { return reason_; }
    // The layout the last page was written in, as bits a pixel.
    uint32_t BitsPerPixel() const { return bitsPerPixel_; }

private:
    bool Fail(uint32_t code, const char* message);
    // The colours of `image`, up to 257 of them; whether they are only
    // black and white.
    uint32_t CountColours(Bitmap& image, bool& blackAndWhite);
    void WriteHeader(int32_t width, int32_t height, uint16_t dpiX, uint16_t dpiY);
    bool WriteRows(PixelReadAccess& pixels);

    Stream* stream_ = nullptr;
    ProgressCallback progress_ = nullptr;
    void* callerData_ = nullptr;
    uint32_t firstPercent_ = 0, lastPercent_ = 100;
    uint32_t planes_ = 0;
    uint32_t bitsPerPlane_ = 0;
    uint32_t bytesPerPlaneLine_ = 0;
    uint32_t bitsPerPixel_ = 0;
    uint8_t palette_[256 * 3] = {};
    uint8_t indexOf_[256] = {};  // the source palette index's place in the file's palette
    bool status_ = true;
    FilterReason reason_{FILTER_OK, nullptr};
    char text_[200] = {};  // a reason with numbers in it
};

// Appends the run-length code of one plane line to `out` (at most 2 n
// bytes) and returns its end: runs of up to 63 bytes as a count byte
// (0xC0 | count) and the value; a single byte below 0xC0 as itself.
uint8_t* EncodePcxLine(const uint8_t* line, uint32_t n, uint8_t* out);
