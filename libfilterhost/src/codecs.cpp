/*
 * Moves pictures between masked bitmaps and plain RgbImage samples. ToRgb copies 24-bit rows
 * directly and reads other depths through the palette, then turns the mask into one 0/1 byte per
 * pixel. FromRgb fills a new 24-bit bitmap and passes the mask on to WithMask, which adds a 1-bit
 * mask only when some pixel is transparent. Each pixel access that is opened is closed before the
 * next step.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {

bool WithinPixelLimit(uint64_t width, uint64_t height) {
    // An empty size is the reader's to refuse, with its own words.
    return width == 0 || height == 0 || CallScope::Admit(int64_t(width), int64_t(height));
}

RgbImage ToRgb(const MaskedBitmap& masked) {
    RgbImage out;
    Bitmap image = masked.Image();
    PixelReadAccess* a = image.OpenReadAccess();
    if (!a) throw Error(Fault::Input, "the picture is empty");
    out.width = a->Width();
    out.height = a->Height();
    out.rgb.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    uint8_t* o = out.rgb.data();
    // Only width * 3 bytes of each 24-bit row are copied, so whatever follows them in a row is
    // left out.
    if (a->BitCount() == 24) {
        for (int32_t y = 0; y < out.height; ++y, o += std::size_t(out.width) * 3)
            std::memcpy(o, a->Row(y), std::size_t(out.width) * 3);
    } else {
        // The table has 256 entries so that any 8-bit index finds one; the entries past
        // PaletteSize keep the default colour.
        std::vector<PaletteColor> pal(256);
        for (uint16_t i = 0; i < a->PaletteSize(); ++i) pal[i] = a->PaletteColor(i);
        // A 1-bit bitmap without a palette is read as two colours: index 1 is white and index 0 is
        // the default one.
        if (a->BitCount() == 1 && a->PaletteSize() == 0) pal[1] = PaletteColor(255, 255, 255);
        for (int32_t y = 0; y < out.height; ++y)
            for (int32_t x = 0; x < out.width; ++x) {
                PaletteColor c = pal[a->PixelIndex(y, x)];
                *o++ = c.red;
                *o++ = c.green;
                *o++ = c.blue;
            }
    }
    image.CloseAccess(a);
    Bitmap mask = masked.Mask();
    if (!mask.IsEmpty()) {
        mask.ConvertTo(OneBitThreshold);
        PixelReadAccess* m = mask.OpenReadAccess();
        // If the mask cannot be opened, `transparent` stays empty and the result is opaque.
        if (m) {
            out.transparent.assign(std::size_t(out.width) * std::size_t(out.height), 0);
            for (int32_t y = 0; y < out.height; ++y)
                for (int32_t x = 0; x < out.width; ++x)
                    out.transparent[std::size_t(y) * std::size_t(out.width) + std::size_t(x)] = m->PixelIndex(y, x);
            mask.CloseAccess(m);
        }
    }
    return out;
}

MaskedBitmap FromRgb(const RgbImage& in) {
    Bitmap image({in.width, in.height}, 24);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) throw Error(Fault::Limit, "the picture is larger than the pixel limit or memory ran out");
    for (int32_t y = 0; y < in.height; ++y)
        std::memcpy(a->MutableRow(y), in.rgb.data() + std::size_t(y) * std::size_t(in.width) * 3,
                    std::size_t(in.width) * 3);
    image.CloseAccess(a);
    return WithMask(image, in);
}

MaskedBitmap WithMask(const Bitmap& image, const RgbImage& in) {
    if (in.transparent.empty() ||
        std::none_of(in.transparent.begin(), in.transparent.end(), [](uint8_t t) { return t != 0; }))
        return MaskedBitmap(image);
    Bitmap mask({in.width, in.height}, 1);
    PixelWriteAccess* m = mask.OpenWriteAccess();
    if (!m) throw Error(Fault::Limit, "not enough memory for the mask");
    // Only transparent pixels are set, to index 1 (white); the others keep the index that a new
    // bitmap starts with.
    m->SetPaletteSize(2);
    m->SetPaletteColor(1, PaletteColor(255, 255, 255));
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            if (in.transparent[std::size_t(y) * std::size_t(in.width) + std::size_t(x)])
                m->SetPixel(y, x, PaletteColor::FromIndex(1));
    mask.CloseAccess(m);
    return MaskedBitmap(image, mask);
}

}  // namespace fh
