// Writes a host graphic as one GIF file: a still picture (optionally with a
// transparent colour) or an animation, every frame 8 bits with its own
// 256-entry colour table, rows LZW-coded in plain or interlaced order.
#pragma once

#include <cstdint>

#include "host/bitmap.h"
#include "host/export.h"
#include "host/graphic.h"
#include "host/optionstore.h"
#include "host/stream.h"

// Painted into a frame's masked pixels and looked up again for the
// transparent colour index.
inline constexpr PaletteColor TransparencyKeyColour{0xFC, 0x03, 0xFB};

class GifWriter {
public:
    GifWriter() = default;
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    ~GifWriter() { CloseAccess(); }

    // The whole file; the result is the final status.
    bool WriteGraphic(const Graphic& graphic, Stream& stream, ProgressCallback progressCallback, void* callerData,
                      OptionStore* optionStore);

    // One method per block of the file.
    void WriteSignature(bool gif89a);
    void WriteScreenDescriptor(Size size);
    void WriteLoopExtension(const Animation& animation);
    void WriteAnimationFrames(const Animation& animation);
    void WriteFrame(const MaskedBitmap& image, Point position, bool withControl, uint32_t waitTime, uint8_t disposal);
    bool PrepareFrame(const MaskedBitmap& image);
    void WriteGraphicControl(uint32_t waitTime, uint8_t disposal);
    void WriteImageDescriptor();
    void WriteColourTable();
    void WriteImageData();
    void WriteLogicalSizeExtension(Size size);
    void WriteTrailer();
    void ReportProgress(uint32_t percent);
    void CloseAccess();
    void CheckStream();

    bool Status() const { return status_; }

private:
    Bitmap frameBitmap_;
    ProgressCallback progressCallback_ = nullptr;
    void* callerData_ = nullptr;
    PixelReadAccess* access_ = nullptr;
    Stream* stream_ = nullptr;
    uint32_t minPercent_ = 0;
    uint32_t maxPercent_ = 100;
    uint32_t lastPercent_ = 0;
    int32_t frameX_ = 0, frameY_ = 0;
    uint16_t interlaced_ = 0;
    bool status_ = true;
    bool transparent_ = false;
};
