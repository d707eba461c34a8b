// The pictures of a graphic changed before export: masks stripped,
// colours reduced, an animation replaced, colour looked for.
#include "pictures.h"

#include <algorithm>

#include "filterhost/error.h"
#include "filterhost/rgbimage.h"

namespace fh {
namespace {

// The graphic with `change` applied to every frame's picture (or to the
// still), its timing, screen and physical size kept.
template <typename Change>
Graphic EachPicture(const Graphic& g, Change change) {
    Graphic out;
    if (g.IsAnimated()) {
        Animation a = g.Animation();
        Animation b;
        for (uint16_t i = 0; i < a.FrameCount(); ++i) {
            AnimationFrame f = a.Frame(i);
            f.bitmap = change(f.bitmap);
            b.AddFrame(f);
        }
        b.SetDisplaySize(a.DisplaySize());
        b.SetLoopCount(a.LoopCount());
        out.Assign(b);
    } else {
        out.Assign(change(g.MaskedBitmap()));
    }
    out.SetPreferredSize(g.PreferredSize(), g.PreferredUnit());
    return out;
}

// A transparent picture reduced to at most `colours` shown colours and one
// entry for every hidden pixel: the palette is chosen from the shown pixels
// alone (hidden ones would take entries and pull it towards colours nobody
// sees), and the hidden pixels are painted one colour, so that no writer
// keeps their old colours as entries of their own.
Bitmap ReducedShown(const MaskedBitmap& m, uint16_t colours, bool dither) {
    RgbImage all = ToRgb(m);
    const std::size_t count = all.transparent.size();
    std::size_t firstShown = count;
    for (std::size_t i = 0; i < count && firstShown == count; ++i)
        if (!all.transparent[i]) firstShown = i;
    Bitmap image = m.Image();
    if (firstShown == count) {  // nothing shown: one colour
        if (!image.Reduce(2, false)) throw Error(Fault::Output, "the colours could not be reduced");
    } else {
        // The shown pixels, in rows of the picture's width (the last row
        // filled from the first shown pixels again), choose the palette.
        RgbImage shown;
        std::size_t n = 0;
        for (uint8_t t : all.transparent) n += !t;
        shown.width = all.width;
        shown.height = int32_t((n + std::size_t(all.width) - 1) / std::size_t(all.width));
        const std::size_t bytes = std::size_t(shown.width) * std::size_t(shown.height) * 3;
        shown.rgb.reserve(bytes);
        for (std::size_t i = 0; i < count; ++i)
            if (!all.transparent[i]) shown.rgb.insert(shown.rgb.end(), &all.rgb[3 * i], &all.rgb[3 * i] + 3);
        for (std::size_t k = 0; shown.rgb.size() < bytes; ++k) shown.rgb.push_back(shown.rgb[k]);
        std::vector<PaletteColor> palette;
        if (!FromRgb(shown).Image().ChoosePalette(colours, palette))
            throw Error(Fault::Output, "the colours could not be reduced");
        // Hidden pixels take a shown colour, so that they add none.
        const uint8_t* c = &all.rgb[3 * firstShown];
        for (std::size_t i = 0; i < count; ++i)
            if (all.transparent[i]) std::copy(c, c + 3, &all.rgb[3 * i]);
        image = FromRgb(RgbImage{all.width, all.height, std::move(all.rgb), {}}).Image();
        const bool ok = palette.empty() ? image.Reduce(colours, false) : image.RemapTo(palette, dither);
        if (!ok) throw Error(Fault::Output, "the colours could not be reduced");
    }
    if (!image.PaintMasked(m.Mask(), PaletteColor(0, 0, 0)))
        throw Error(Fault::Output, "the colours could not be reduced");
    return image;
}

}  // namespace

// Strips every mask, for an export plug-in's mask key set to "0".
Graphic WithoutMasks(const Graphic& g) {
    return EachPicture(g, [](const MaskedBitmap& m) { return MaskedBitmap(m.Image()); });
}

// --colors and --dither: every frame reduced by the host before export.
// For a writer that holds no transparency the hidden pixels show, and count
// as any other.
Graphic Reduced(const Graphic& g, const Request& o, bool holdsTransparency) {
    const uint16_t colours = o.colors.value_or(256);
    const bool dither = o.dither.value_or(true);
    return EachPicture(g, [&](const MaskedBitmap& m) {
        // A mask needs one entry of the 256 kept free for the transparent colour.
        if (m.IsTransparent() && holdsTransparency)
            return MaskedBitmap(ReducedShown(m, std::min<uint16_t>(colours, 255), dither), m.Mask());
        Bitmap image = m.Image();
        if (!image.Reduce(colours, dither)) throw Error(Fault::Output, "the colours could not be reduced");
        return m.IsTransparent() ? MaskedBitmap(image, m.Mask()) : MaskedBitmap(image);
    });
}

// Puts `a` in place of the graphic's animation, keeping its physical size.
void ReplaceAnimation(Graphic& graphic, const Animation& a) {
    Size preferred = graphic.PreferredSize();
    MapMode unit = graphic.PreferredUnit();
    graphic.Assign(a);
    if (unit.unit != MapMode::Pixel) graphic.SetPreferredSize(preferred, unit);
}

// Whether any pixel is not grey: read in place, stopping at the first
// coloured one (a palette picture by the entries its pixels use).
bool HasColour(const MaskedBitmap& m) {
    Bitmap image = m.Image();
    PixelReadAccess* a = image.OpenReadAccess();
    if (!a) return false;
    const int32_t w = a->Width(), h = a->Height();
    bool colour = false;
    if (a->BitCount() == 24) {
        for (int32_t y = 0; y < h && !colour; ++y) {
            const uint8_t* p = a->Row(y);
            for (int32_t x = 0; x < w && !colour; ++x, p += 3) colour = p[0] != p[1] || p[1] != p[2];
        }
    } else {
        bool coloured[256] = {};
        for (uint16_t i = 0; i < a->PaletteSize() && i < 256; ++i) {
            const PaletteColor c = a->PaletteColor(i);
            coloured[i] = c.red != c.green || c.green != c.blue;
        }
        for (int32_t y = 0; y < h && !colour; ++y)
            for (int32_t x = 0; x < w && !colour; ++x) colour = coloured[a->PixelIndex(y, x)];
    }
    image.CloseAccess(a);
    return colour;
}

Size PixelSize(const Graphic& g) { return g.PixelSize(); }

bool AllPalette(const Animation& a) {
    for (uint16_t i = 0; i < a.FrameCount(); ++i)
        if (a.Frame(i).bitmap.Image().BitCount() > 8) return false;
    return true;
}

Animation SharedPalette(const Animation& a, uint16_t colours, bool dither) {
    // The palette is chosen from the shown pixels of every frame, sampled
    // evenly to about a million of them.
    uint64_t shown = 0;
    std::vector<RgbImage> frames;
    frames.reserve(a.FrameCount());
    for (uint16_t i = 0; i < a.FrameCount(); ++i) {
        frames.push_back(ToRgb(a.Frame(i).bitmap));
        const RgbImage& f = frames.back();
        shown += uint64_t(f.width) * uint64_t(f.height);
    }
    const uint64_t step = std::max<uint64_t>(1, shown / (1u << 20));
    RgbImage sample;
    uint64_t k = 0;
    for (const RgbImage& f : frames)
        for (std::size_t i = 0; i < std::size_t(f.width) * std::size_t(f.height); ++i)
            if ((f.transparent.empty() || !f.transparent[i]) && k++ % step == 0)
                sample.rgb.insert(sample.rgb.end(), &f.rgb[3 * i], &f.rgb[3 * i] + 3);
    if (sample.rgb.empty()) return a;
    const std::size_t n = sample.rgb.size() / 3;
    sample.width = int32_t(std::min<std::size_t>(n, 4096));
    sample.height = int32_t((n + std::size_t(sample.width) - 1) / std::size_t(sample.width));
    for (std::size_t i = 0; sample.rgb.size() < std::size_t(sample.width) * std::size_t(sample.height) * 3; ++i)
        sample.rgb.push_back(sample.rgb[i]);
    std::vector<PaletteColor> palette;
    if (!FromRgb(sample).Image().ChoosePalette(colours, palette))
        throw Error(Fault::Output, "the colours could not be reduced");
    Animation reduced;
    reduced.SetDisplaySize(a.DisplaySize());
    reduced.SetLoopCount(a.LoopCount());
    for (uint16_t i = 0; i < a.FrameCount(); ++i) {
        AnimationFrame f = a.Frame(i);
        Bitmap image = f.bitmap.Image();
        const bool ok = palette.empty() ? image.Reduce(colours, dither) : image.RemapTo(palette, dither);
        if (!ok) throw Error(Fault::Output, "the colours could not be reduced");
        f.bitmap = f.bitmap.IsTransparent() ? MaskedBitmap(image, f.bitmap.Mask()) : MaskedBitmap(image);
        reduced.AddFrame(std::move(f));
    }
    return reduced;
}

bool WorthCodingAsGiven(const Animation& a) {
    uint64_t pixels = 0;
    for (uint16_t i = 0; i < a.FrameCount(); ++i) {
        if (a.Frame(i).disposal == 3) return true;
        const Size s = a.Frame(i).bitmap.PixelSize();
        pixels += uint64_t(s.width) * uint64_t(s.height);
    }
    return pixels <= (uint64_t(1) << 22);
}

}  // namespace fh
