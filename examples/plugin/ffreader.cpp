#include "ffreader.h"

#include <cstring>

#include "host/bitmap.h"
#include "host/memory.h"

bool ReadFarbfeld(Stream& stream, Graphic& graphic, ProgressCallback progress, void* callerData) {
    if (Stream::IsFailure(stream.Error())) return false;
    stream.SetBigEndian();
    char magic[8] = {};
    uint32_t width = 0, height = 0;
    stream.ReadBytes(magic, 8);
    stream.ReadUInt32(width);
    stream.ReadUInt32(height);
    if (std::memcmp(magic, "farbfeld", 8) != 0 || width == 0 || height == 0 || width > 0x7FFFFFFF ||
        height > 0x7FFFFFFF || stream.Failed())
        return false;
    // The host refuses a bitmap over its pixel limit before allocating it.
    Bitmap image(Size{int32_t(width), int32_t(height)}, 24);
    Bitmap mask(Size{int32_t(width), int32_t(height)}, 1);
    PixelWriteAccess* out = image.OpenWriteAccess();
    PixelWriteAccess* bits = mask.OpenWriteAccess();
    MemoryBlock<uint8_t> row(std::size_t(width) * 8);
    bool ok = out && bits && row;
    bool transparent = false;
    if (bits) {
        bits->SetPaletteSize(2);
        bits->SetPaletteColor(1, PaletteColor(255, 255, 255));
    }
    for (uint32_t y = 0; ok && y < height; ++y) {
        if (stream.ReadBytes(row.Get(), std::size_t(width) * 8) != std::size_t(width) * 8) ok = false;
        for (uint32_t x = 0; ok && x < width; ++x) {
            const uint8_t* p = row.Get() + std::size_t(x) * 8;
            // The high byte of each 16-bit sample; alpha below one half is
            // transparent.
            out->SetPixel(int32_t(y), int32_t(x), PaletteColor(p[0], p[2], p[4]));
            if (p[6] < 0x80) {
                bits->SetPixel(int32_t(y), int32_t(x), PaletteColor::FromIndex(1));
                transparent = true;
            }
        }
        if (ok && progress && progress(callerData, uint32_t(uint64_t(y + 1) * 100 / height)) == 1) ok = false;
    }
    if (out) image.CloseAccess(out);
    if (bits) mask.CloseAccess(bits);
    if (!ok) return false;
    graphic.Assign(transparent ? MaskedBitmap(image, mask) : MaskedBitmap(image));
    return true;
}
