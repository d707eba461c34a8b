// Bytes as a small picture (a palette of any size, or RGB) and a layout;
// written with pcxout and read again with pcxin. A layout chosen by the
// colours must give every pixel back; a forced one must give a file pcxin
// reads, of the same size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corelib/callscope.h"
#include "corelib/memorystream.h"
#include "host/graphic.h"
#include "pcxreader.h"
#include "pcxwriter.h"

namespace {
class Reader {
public:
    Reader(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }

private:
    const uint8_t* d_;
    std::size_t n_, pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CallScope call(1 << 16);
    Reader r(data, size);
    const uint8_t flags = r.Byte();
    static constexpr PcxLayout kLayouts[] = {PcxLayout::Auto, PcxLayout::Mono, PcxLayout::Sixteen, PcxLayout::Palette,
                                             PcxLayout::TrueColour};
    const PcxLayout layout = kLayouts[flags % 5];
    const bool rgb = flags & 8;
    const int32_t w = 1 + r.Byte() % 40, h = 1 + r.Byte() % 24;
    const uint16_t colours = uint16_t(1 + r.Byte());
    std::vector<PaletteColor> palette;
    for (uint16_t i = 0; i < colours; ++i) palette.emplace_back(r.Byte(), r.Byte(), r.Byte());
    Bitmap image({w, h}, rgb ? 24 : 8);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) std::abort();
    if (!rgb) {
        a->SetPaletteSize(colours);
        for (uint16_t i = 0; i < colours; ++i) a->SetPaletteColor(i, palette[i]);
    }
    std::vector<PaletteColor> expected;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = uint8_t(r.Byte() % colours);
            a->SetPixel(y, x, rgb ? palette[v] : PaletteColor::FromIndex(v));
            expected.push_back(palette[v]);
        }
    image.CloseAccess(a);

    MemoryStream out;
    PcxWriter writer;
    if (!writer.WritePage(image, 0, 0, layout, out, nullptr, nullptr)) std::abort();
    MemoryStream in(out.TakeData());
    Graphic back;
    if (!ImportPcx(in, back, nullptr, nullptr)) std::abort();
    Bitmap got = back.Bitmap();
    PixelReadAccess* b = got.OpenReadAccess();
    if (!b || b->Width() != w || b->Height() != h) std::abort();
    if (layout == PcxLayout::Auto)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                PaletteColor c = b->GetPixel(y, x);
                c.flag = 0;
                if (!(c == expected[std::size_t(y) * std::size_t(w) + std::size_t(x)])) std::abort();
            }
    got.CloseAccess(b);
    return 0;
}
