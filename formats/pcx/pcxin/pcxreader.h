// Reads a PCX file: the 128-byte header, raw or run-length encoded image
// data in six layouts (planes x bits: 1x1, 1x2, 1x8, 3x1, 3x8, 4x1), the
// header palette and the trailing 256-colour palette of 8-bit files.
#pragma once

#include <cstdint>

#include "host/bitmap.h"
#include "host/export.h"
#include "host/graphic.h"
#include "host/memory.h"
#include "host/stream.h"
#include "pcxheader.h"

class PcxReader {
public:
    PcxReader();
    ~PcxReader();
    PcxReader(const PcxReader&) = delete;
    PcxReader& operator=(const PcxReader&) = delete;

    // One whole import; the graphic changes only when it returns true.
    bool Read(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData);
    void ReadHeader();
    void ReadPalette(uint32_t count);
    // True when the import is to stop (the callback answered exactly 1).
    bool ReportProgress(uint32_t percent);
    void DecodeBody();
    // Why Read returned false (code FILTER_OK when it did not).
    FilterReason Failure() const { return failure_; }

private:
    // Stops the import; the first reason given is the one kept.
    void Fail(uint32_t code, const char* message);
    void FillPlaneLine(uint8_t* line);
    // Writes a run of `count` bytes; what does not fit before `end` is kept
    // pending for the next plane line.
    void PutRun(uint8_t*& out, uint8_t* end, uint32_t count, uint8_t value);
    void WriteRow(int32_t y, uint32_t layoutKey, uint8_t* const* lines);
    void SetPaletteFromBuffer(uint16_t count);

    ProgressCallback progressCallback_ = nullptr;
    void* callerData_ = nullptr;
    Stream* stream_ = nullptr;
    Bitmap bitmap_;
    PixelWriteAccess* writeAccess_ = nullptr;
    uint8_t version_ = 0;
    uint8_t encoding_ = 0;
    uint32_t bitsPerPlanePixel_ = 0;
    uint32_t planeCount_ = 0;
    uint32_t bytesPerPlaneLine_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint16_t depth_ = 0;
    MemoryBlock<uint8_t> paletteBuffer_;  // 768 bytes: 256 (red, green, blue) triplets
    bool status_ = false;
    FilterReason failure_{FILTER_OK, nullptr};
    PcxFileHeader header_;
    char failureText_[kPcxMessageBytes] = {};

    // Run-length state carried across plane lines and rows.
    uint32_t pendingCount_ = 0;
    uint8_t pendingByte_ = 0;
};

// GraphicImport's work: one reader, and error code 3861 on the stream when
// the import fails (unless the stream already holds a code).
bool ImportPcx(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData);
// The reason for this thread's last failed ImportPcx, for the descriptor.
const FilterReason* LastPcxFailure();
