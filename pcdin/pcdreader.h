// Reads one picture of a Kodak Photo CD Image Pac (192 x 128, 384 x 256 or
// 768 x 512), converts its YCC 4:2:0 samples to 24-bit RGB and applies the
// rotation the file records.
#pragma once

#include <cstdint>

#include "host/bitmap.h"
#include "host/export.h"
#include "host/graphic.h"
#include "host/optionstore.h"
#include "host/stream.h"

enum class PcdResolution : uint8_t { Base16 = 0, Base4 = 1, Base = 2 };

class PcdReader {
public:
    PcdReader() = default;
    PcdReader(const PcdReader&) = delete;
    PcdReader& operator=(const PcdReader&) = delete;

    // True only when the whole picture was read. After the bitmap has been
    // made, the graphic receives it even when decoding fails part way.
    bool Read(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
              OptionStore* optionStore);
    void CheckSignature();
    void ReadOrientation();
    void ReportProgress(uint32_t percent);
    void DecodeImage(uint32_t minPercent, uint32_t maxPercent);

private:
    template <int Orientation>
    void ConvertPair(uint32_t pair, const uint8_t* const* current, const uint8_t* const* next);

    bool status_ = true;
    ProgressCallback progressCallback_ = nullptr;
    void* callerData_ = nullptr;
    uint32_t lastPercent_ = 0;
    Stream* stream_ = nullptr;
    PixelWriteAccess* writeAccess_ = nullptr;
    // When the byte cannot be read the import fails anyway; 0 keeps the
    // partly filled bitmap in the stored shape.
    uint8_t orientation_ = 0;
    PcdResolution resolution_ = PcdResolution::Base;
    uint32_t width_ = 0, height_ = 0;
    uint32_t dataPosition_ = 0;
    uint32_t bitmapWidth_ = 0, bitmapHeight_ = 0;
};

bool ImportPcd(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
               OptionStore* optionStore);
