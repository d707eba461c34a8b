// Bytes as a small picture (or animation) with palette, mask and options;
// exported with gifout and decoded again with giflib. Any difference
// between what was exported and what giflib reads aborts.
#include <gif_lib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/memorystream.h"
#include "gifwriter.h"
#include "host/graphic.h"

namespace {
// Hands out the input's bytes in order, then zeros once it is spent, so any input, even an empty
// one, builds a whole picture.
class Reader {
public:
    Reader(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    bool Empty() const { return pos_ >= n_; }

private:
    const uint8_t* d_;
    std::size_t n_, pos_ = 0;
};

// Records what was given to the writer, so each decoded frame can be checked against it.
struct Frame {
    int w, h, x, y;
    // One palette index per pixel, in row order.
    std::vector<uint8_t> index;
    // 1 where the pixel is masked.
    std::vector<uint8_t> masked;
    int colours;
};

// giflib's input callback. UserData holds a pointer and the bytes left. It copies at most n bytes,
// advances both, and returns fewer than n at the end of the data.
int ReadMem(GifFileType* g, GifByteType* out, int n) {
    auto* s = static_cast<std::pair<const uint8_t*, std::size_t>*>(g->UserData);
    int k = int(std::min<std::size_t>(std::size_t(n), s->second));
    std::memcpy(out, s->first, std::size_t(k));
    s->first += k;
    s->second -= std::size_t(k);
    return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader r(data, size);
    const uint8_t flags = r.Byte();
    const bool animated = flags & 1, interlaced = flags & 2;
    // An animation has 1 to 4 frames.
    const int frames = animated ? 1 + r.Byte() % 4 : 1;
    std::vector<Frame> list;
    Animation animation;
    for (int f = 0; f < frames; ++f) {
        Frame fr;
        fr.w = 1 + r.Byte() % 24;
        fr.h = 1 + r.Byte() % 24;
        fr.x = animated ? r.Byte() % 8 : 0;
        fr.y = animated ? r.Byte() % 8 : 0;
        // Between 1 and 256 colours, so every index fits in 8 bits.
        fr.colours = 1 + r.Byte();
        // A value k from 1 to 4 masks every (k+1)th pixel; k=2 masks pixels 0, 3, 6 and so on.
        uint8_t maskEvery = r.Byte() % 5;  // 0: no mask
        std::vector<PaletteColor> palette;
        for (int i = 0; i < fr.colours; ++i) palette.emplace_back(r.Byte(), r.Byte(), r.Byte());
        Bitmap image({fr.w, fr.h}, 8);
        PixelWriteAccess* a = image.OpenWriteAccess();
        a->SetPaletteSize(uint16_t(fr.colours));
        for (int i = 0; i < fr.colours; ++i) a->SetPaletteColor(uint16_t(i), palette[std::size_t(i)]);
        for (int i = 0; i < fr.w * fr.h; ++i) {
            uint8_t v = uint8_t(r.Byte() % fr.colours);
            fr.index.push_back(v);
            // Pixel i lies at row i / w and column i % w; SetPixel takes the row first.
            a->SetPixel(i / fr.w, i % fr.w, PaletteColor::FromIndex(v));
            fr.masked.push_back(maskEvery && (i % (maskEvery + 1) == 0));
        }
        image.CloseAccess(a);
        MaskedBitmap mb(image);
        if (maskEvery) {
            Bitmap mask({fr.w, fr.h}, 1);
            PixelWriteAccess* m = mask.OpenWriteAccess();
            m->SetPaletteSize(2);
            for (int i = 0; i < fr.w * fr.h; ++i)
                m->SetPixel(i / fr.w, i % fr.w, PaletteColor::FromIndex(fr.masked[std::size_t(i)]));
            mask.CloseAccess(m);
            mb = MaskedBitmap(image, mask);
        } else {
            fr.masked.assign(fr.masked.size(), 0);
        }
        AnimationFrame af;
        af.bitmap = mb;
        af.position = {fr.x, fr.y};
        af.waitTime = r.Byte();
        af.disposal = r.Byte() % 4;
        animation.AddFrame(af);
        list.push_back(std::move(fr));
    }
    Graphic graphic;
    if (animated) {
        animation.SetLoopCount(r.Byte());
        animation.FitDisplayToFrames();
        graphic.Assign(animation);
    } else {
        // A single picture is exported as a plain bitmap, without its animation data.
        graphic.Assign(animation.Frame(0).bitmap);
    }
    OptionStore store;
    store.WriteValue("GIF-EXPORT-INTERLACED", HostString(interlaced ? "1" : "0"));
    MemoryStream out;
    GifWriter writer;
    // Any picture built this way must export.
    if (!writer.WriteGraphic(graphic, out, nullptr, nullptr, &store)) std::abort();

    std::span<const uint8_t> bytes = out.Data();
    std::pair<const uint8_t*, std::size_t> src{bytes.data(), bytes.size()};
    int err = 0;
    // Decodes from memory: src travels to ReadMem as UserData.
    GifFileType* gif = DGifOpen(&src, ReadMem, &err);
    if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != frames) std::abort();
    for (int f = 0; f < frames; ++f) {
        const SavedImage& s = gif->SavedImages[f];
        const Frame& fr = list[std::size_t(f)];
        // Each frame's size, position and interlace flag must come back as written.
        if (s.ImageDesc.Width != fr.w || s.ImageDesc.Height != fr.h || s.ImageDesc.Left != fr.x ||
            s.ImageDesc.Top != fr.y || bool(s.ImageDesc.Interlace) != interlaced)
            std::abort();
        GraphicsControlBlock gcb{};
        // Preset so a frame counts as having no transparent index unless the call finds one.
        gcb.TransparentColor = -1;
        DGifSavedExtensionToGCB(gif, f, &gcb);
        const ColorMapObject* map = s.ImageDesc.ColorMap;
        // Each frame must carry its own colour map.
        if (!map) std::abort();
        std::vector<PaletteColor> palette;
        {
            // The expected colours come from the palette of the bitmap that was exported.
            Bitmap img = animation.Frame(uint16_t(f)).bitmap.Image();
            PixelReadAccess* a = img.OpenReadAccess();
            for (uint16_t i = 0; i < a->PaletteSize(); ++i) palette.push_back(a->PaletteColor(i));
            img.CloseAccess(a);
        }
        for (std::size_t i = 0; i < fr.index.size(); ++i) {
            int got = s.RasterBits[i];
            bool transparent = gcb.TransparentColor >= 0 && got == gcb.TransparentColor;
            // Transparency must match the mask both ways: no masked pixel may show, and no visible
            // pixel may take the key index.
            if (transparent != bool(fr.masked[i])) std::abort();
            if (transparent) continue;
            // The colour must survive; an entry equal to the key colour may
            // move by one step of blue so that the key stays unique.
            const GifColorType& c = map->Colors[got];
            const PaletteColor& expected = palette[fr.index[i]];
            if (c.Red != expected.red || c.Green != expected.green || std::abs(int(c.Blue) - expected.blue) > 1)
                std::abort();
        }
    }
    // The decoder is closed only once every frame has passed; any mismatch aborts before this.
    DGifCloseFile(gif, &err);
    return 0;
}
