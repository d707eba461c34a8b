// Writes a host graphic as one GIF file: a still picture (optionally with a
// transparent colour) or an animation, rows LZW-coded in plain or
// interlaced order. Tables "fixed": every frame 8 bits with its own
// 256-entry colour table. Tables "compact": one global table where the
// frames can share one, a local table only for a frame that needs its own,
// each table the smallest power of two that holds its colours, and the code
// size from the table.
#pragma once

#include <cstdint>

#include "host/bitmap.h"
#include "host/export.h"
#include "host/graphic.h"
#include "host/memory.h"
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
    // The frame prepared by PrepareFrame, with the table chosen for it.
    void WritePreparedFrame(Point position, bool withControl, uint32_t waitTime, uint8_t disposal);
    bool PrepareFrame(const MaskedBitmap& image);
    void WriteGraphicControl(uint32_t waitTime, uint8_t disposal);
    void WriteImageDescriptor();
    void WriteColourTable();
    void WriteImageData();
    void WriteLossyData(MemoryBlock<uint8_t>& rowBuffer);
    void WriteLogicalSizeExtension(Size size);
    void WriteTrailer();
    void ReportProgress(uint32_t percent);
    void CloseAccess();
    void CheckStream();

    bool Status() const { return status_; }

    // Compact tables.
    struct Table {
        uint32_t rgb[256];  // 0xRRGGBB
        uint16_t count = 0;
        // Entries the table must have at least: a masked frame needs one
        // its pixels do not use, for its transparent index.
        uint16_t minEntries = 0;
        int Find(uint32_t colour) const;
        uint16_t Bits() const;  // of the smallest power of two that holds it, at least 1
    };
    // The colours the prepared frame's pixels use (its masked ones not), in
    // palette order.
    bool UsedColours(Table& table);
    // Chooses the global table and which frames take it.
    void PlanTables(const Animation& animation);
    uint32_t JoinFrom(uint16_t start, const Table* own, uint16_t n, uint8_t* local, Table& global);
    // `exact`: every frame coded, and the bytes of all given; else only
    // the frames whose choice is open.
    uint64_t Refine(const Animation& animation, const Table* own, uint8_t* local, const Table& global, uint64_t* alones,
                    bool exact);
    void WriteTable(const Table& table);
    // Each palette index of the prepared frame to its entry in `table`.
    void MapTo(const Table& table);
    // The bytes the prepared frame's data takes coded on `table`.
    uint64_t DataSize(const Table& table);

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
    bool compact_ = false;
    int loss_ = 0;  // 0: lossless; up to 200
    Table global_;
    Table local_;
    const Table* table_ = nullptr;   // the prepared frame's table (compact)
    MemoryBlock<uint8_t> ownTable_;  // per frame: 1 when it takes a local table
    uint16_t frameIndex_ = 0;
    uint8_t map_[256] = {};         // palette index to table entry
    bool mapKeeps_ = false;         // map_ leaves every index the frame uses as it is
    bool used_[256] = {};           // the palette indices the prepared frame uses (compact)
    uint16_t codeSize_ = 8;         // LZW minimum code size of the mapped frame (compact)
    uint8_t transparentEntry_ = 0;  // the mapped frame's transparent index (compact)
};
