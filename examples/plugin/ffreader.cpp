/*
 * Reads farbfeld pictures into a 24-bit bitmap with an optional 1-bit transparency mask, and
 * describes a file's header for `info`. ReadFarbfeld and FarbfeldInfo judge width and height by
 * the same SizeProblem rule. ReadFarbfeld records every refusal through Fail in the module-wide
 * g_reasons, which LastFarbfeldFailure hands back; it clears them on entry so that a later success
 * leaves no stale reason.
 */
#include "ffreader.h"

#include <cstdio>
#include <cstring>

#include "host/bitmap.h"
#include "host/failurereasons.h"
#include "host/memory.h"

namespace {

// Not thread_local: see host/failurereasons.h.
FailureReasons g_reasons;

// Stores the reason and returns false, so that a refusal is one return statement.
bool Fail(uint32_t code, const char* message) {
    g_reasons.Set(code, message);
    return false;
}

// Why a header of this size is refused (in `message`), or false.
bool SizeProblem(uint32_t width, uint32_t height, char (&message)[120]) {
    if (width == 0 || height == 0) {
        std::snprintf(message, sizeof message, "the picture has no pixels");
        return true;
    }
    if (width > kFarbfeldLargestSide || height > kFarbfeldLargestSide) {
        std::snprintf(message, sizeof message, "the picture (%u x %u) is wider or taller than %u pixels",
                      unsigned(width), unsigned(height), unsigned(kFarbfeldLargestSide));
        return true;
    }
    return false;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

const FilterReason* LastFarbfeldFailure() { return g_reasons.Get(); }

uint32_t FarbfeldInfo(const FilterHeaderFile* file, FilterInfoLineFn line, void* sink, const char** why) {
    uint8_t h[16];
    if (!file->read(file->handle, 0, h, sizeof h)) {
        *why = "the 16-byte header is cut short";
        return FILTER_FAILURE_ENDED_EARLY;
    }
    const uint32_t width = Be32(h + 8), height = Be32(h + 12);
    char number[16];
    std::snprintf(number, sizeof number, "%u", unsigned(width));
    line(sink, "width", number);
    std::snprintf(number, sizeof number, "%u", unsigned(height));
    line(sink, "height", number);
    line(sink, "depth", "16-bit RGBA");
    line(sink, "transparency", "alpha");
    line(sink, "frames", "1");
    char problem[120];
    if (SizeProblem(width, height, problem)) {
        // The reason is copied into g_reasons because `problem` is gone once this returns, while
        // `*why` must still point at text.
        Fail(FILTER_FAILURE_UNSUPPORTED, problem);
        *why = g_reasons.Get()->message;
        return FILTER_FAILURE_UNSUPPORTED;
    }
    // Dividing rather than multiplying cannot overflow, and width is nonzero here. Width 10,
    // height 3 needs 16 + 240 bytes: 240 / 8 / 10 = 3 passes, but at 255 bytes 239 / 8 / 10 = 2 is
    // short.
    if ((file->size - 16) / 8 / width < height) {
        *why = "the file ends before the last row";
        return FILTER_FAILURE_ENDED_EARLY;
    }
    return FILTER_OK;
}

bool ReadFarbfeld(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData, bool keepAlpha) {
    g_reasons.Clear();
    if (Stream::IsFailure(stream.Error())) return Fail(FILTER_FAILURE_IO, "the input cannot be read");
    stream.SetBigEndian();
    char magic[8] = {};
    uint32_t width = 0, height = 0;
    stream.ReadBytes(magic, 8);
    stream.ReadUInt32(width);
    stream.ReadUInt32(height);
    if (std::memcmp(magic, "farbfeld", 8) != 0 || stream.Failed())
        return Fail(FILTER_FAILURE_DAMAGED, "the header is not a farbfeld header");
    char problem[120];
    if (SizeProblem(width, height, problem)) return Fail(FILTER_FAILURE_UNSUPPORTED, problem);
    // The host refuses a bitmap over its pixel limit before allocating it.
    Bitmap image(Size{int32_t(width), int32_t(height)}, 24);
    Bitmap mask(Size{int32_t(width), int32_t(height)}, 1);
    PixelWriteAccess* out = image.OpenWriteAccess();
    PixelWriteAccess* bits = mask.OpenWriteAccess();
    MemoryBlock<uint8_t> row(std::size_t(width) * 8);
    // Any failed allocation skips the loop and ends in the failure below.
    bool ok = out && bits && row;
    bool transparent = false;
    if (bits) {
        bits->SetPaletteSize(2);
        bits->SetPaletteColor(1, PaletteColor(255, 255, 255));
    }
    for (uint32_t y = 0; ok && y < height; ++y) {
        // A short row stops decoding, and no later row is read.
        if (stream.ReadBytes(row.Get(), std::size_t(width) * 8) != std::size_t(width) * 8) ok = false;
        for (uint32_t x = 0; ok && x < width; ++x) {
            const uint8_t* p = row.Get() + std::size_t(x) * 8;
            // The high byte of each 16-bit sample; alpha below one half is
            // transparent.
            out->SetPixel(int32_t(y), int32_t(x), PaletteColor(p[0], p[2], p[4]));
            if (keepAlpha && p[6] < 0x80) {
                bits->SetPixel(int32_t(y), int32_t(x), PaletteColor::FromIndex(1));
                transparent = true;
            }
        }
        // Percent counts finished rows in 64 bits: height 3 gives 33, 66, 100; an answer of 1
        // cancels.
        if (ok && progress && progress(callerData, uint32_t(uint64_t(y + 1) * 100 / height)) == 1) ok = false;
    }
    if (out) image.CloseAccess(out);
    if (bits) mask.CloseAccess(bits);
    if (!ok) return Fail(FILTER_FAILURE_ENDED_EARLY, "the data ends before the picture does, or the read was stopped");
    // A mask is attached only when some pixel was below half alpha.
    graphic.Assign(transparent ? MaskedBitmap(image, mask) : MaskedBitmap(image));
    return true;
}
