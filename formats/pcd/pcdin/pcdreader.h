// Reads one picture of a Kodak Photo CD Image Pac (192 x 128, 384 x 256,
// 768 x 512, or the high resolutions 1536 x 1024 and 3072 x 2048 built from
// Base and their residuals), converts its YCC 4:2:0 samples to 24-bit RGB
// and applies the rotation the file records.
#pragma once

#include <cstdint>
#include <memory>

#include "host/bitmap.h"
#include "host/export.h"
#include "host/graphic.h"
#include "host/memory.h"
#include "host/optionstore.h"
#include "host/stream.h"

struct PcdPlane;

enum class PcdResolution : uint8_t { Base16 = 0, Base4 = 1, Base = 2, FourBase = 3, SixteenBase = 4 };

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
    // 4Base and 16Base: Base's planes doubled, with the residuals added.
    void DecodeHighResolution(uint32_t minPercent, uint32_t maxPercent);
    // Why the last Read failed (empty when the stream's state says it all),
    // or, after a successful one, what it had to change (empty if nothing).
    const char* Message() const { return message_; }
    uint32_t FailureCode() const { return failureCode_; }

private:
    template <int Orientation, bool Plain>
    void ConvertPair(uint32_t pair, const uint8_t* const* current, const uint8_t* const* next);
    // The pair through the rotation, plain (8 bits, clipped) or not.
    void ConvertPairTurned(uint32_t pair, const uint8_t* const* current, const uint8_t* const* next);
    // One pixel at 16 bits or rolled off: `row` and `column` after rotation.
    void PutDeep(int32_t row, int32_t column, int32_t y, int32_t c1, int32_t c2);
    void ConvertPlanes(const PcdPlane& luma, const PcdPlane& chroma1, const PcdPlane& chroma2, uint32_t minPercent,
                       uint32_t maxPercent);
    // Reads `size` bytes at `position` into `block`; what the file does not
    // hold stays zero (and the stream records the short read).
    bool ReadSection(uint64_t position, std::size_t size, MemoryBlock<uint8_t>& block, std::size_t& got);
    // Reads where the high resolutions end; a level the header does not
    // describe is not held, and the largest one that is is read instead.
    void ChooseHeldLevel();
    // Fails with `code` and the formatted message.
    void Fail(uint32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Whether the level (`name`, `rows` luma rows) got all its residuals,
    // its chroma ones too where `chroma`; fails naming the rows that did not.
    void CheckLevel(const char* name, const uint8_t* complete, uint32_t rows, bool chroma);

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
    // The sectors where 4Base and 16Base end, from the header.
    uint64_t fourBaseEnd_ = 0, sixteenBaseEnd_ = 0;
    char message_[200] = {};
    uint32_t failureCode_ = FILTER_OK;
    // PCD-IMPORT-DEPTH 16: the samples go to `deep_` instead of the bitmap.
    bool sixteen_ = false;
    // PCD-IMPORT-HIGHLIGHTS rolloff: light above reference white kept.
    bool rolloff_ = false;
    std::shared_ptr<DeepPicture> deep_;
};

bool ImportPcd(Stream& stream, Graphic& graphic, ProgressCallback progressCallback, void* callerData,
               OptionStore* optionStore);
// Why this thread's last ImportPcd failed, or what its success changed.
const FilterReason* LastPcdFailure();
