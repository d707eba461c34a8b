// The host's GIF reader, on the decoder of this folder: frames cut to the
// logical screen, a still composed as a browser first shows it.
#include <algorithm>
#include <cstring>
#include <functional>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "filterhost/compose.h"
#include "filterhost/rgbimage.h"
#include "gifdecoder.h"

namespace fh {
namespace {

// Where an image lands on the logical screen: its declared rectangle cut to
// the screen, as browsers, gifsicle and ImageMagick show it. An image wholly
// outside is empty.
struct Clip {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
};

Clip ClipToScreen(const gif::Image& d, Size screen) {
    Clip c;
    const int64_t right = std::min<int64_t>(int64_t(d.left) + d.width, screen.width);
    const int64_t bottom = std::min<int64_t>(int64_t(d.top) + d.height, screen.height);
    c.left = std::min(d.left, screen.width);
    c.top = std::min(d.top, screen.height);
    c.width = int32_t(std::max<int64_t>(0, right - c.left));
    c.height = int32_t(std::max<int64_t>(0, bottom - c.top));
    return c;
}

// An 8-bit picture with its table, and per pixel whether nothing is shown
// there: the transparent index, an index past the table, or a pixel the
// data did not reach (browsers draw all three as nothing). What the data
// reached is one run a row, from `left`; `hidden` is made only once some
// pixel is hidden, as most pictures have none.
struct Indexed {
    int32_t width = 0, height = 0;
    Bitmap image;  // decoded into in place
    PixelWriteAccess* access = nullptr;
    std::vector<uint8_t> hidden;
    int colours = 0;  // the file's table: indices past it show nothing
    int32_t left = 0;
    std::vector<int32_t> reached;  // a row's pixels the data reached, from `left`
    Indexed(int32_t w, int32_t h, std::vector<PaletteColor> table)
        : width(w), height(h), image({w, h}, 8), colours(int(table.size())), reached(std::size_t(h), 0) {
        access = image.OpenWriteAccess();
        if (!access) throw Error(Fault::Limit, "not enough memory for a frame");
        // At least one entry, for the bitmap.
        if (table.empty()) table.emplace_back(0, 0, 0);
        access->SetPaletteSize(uint16_t(table.size()));
        for (std::size_t i = 0; i < table.size(); ++i) access->SetPaletteColor(uint16_t(i), table[i]);
    }
    ~Indexed() {
        if (access) image.CloseAccess(access);
    }
    Indexed(const Indexed&) = delete;
    Indexed& operator=(const Indexed&) = delete;
    uint8_t* Row(int32_t y) { return access->MutableRow(y); }
    uint8_t* Hidden(int32_t y) {
        if (hidden.empty()) hidden.assign(std::size_t(width) * std::size_t(height), 0);
        return &hidden[std::size_t(y) * std::size_t(width)];
    }
};

MaskedBitmap ToBitmap(Indexed& p) {
    for (int32_t y = 0; y < p.height; ++y) {
        const int32_t from = p.reached[std::size_t(y)] ? p.left : 0, to = from + p.reached[std::size_t(y)];
        if (from == 0 && to == p.width) continue;
        uint8_t* h = p.Hidden(y);
        std::fill(h, h + from, 1);
        std::fill(h + to, h + p.width, 1);
    }
    const bool anyHidden = !p.hidden.empty();
    if (anyHidden) {
        // The hidden pixels take the index of a shown one, so that the
        // transparent entry is free again: a frame that uses every other
        // entry of a full table then keeps its colours exactly when a
        // writer needs an entry for its own transparent colour.
        const std::size_t shown = std::size_t(std::find(p.hidden.begin(), p.hidden.end(), 0) - p.hidden.begin());
        const std::size_t w = std::size_t(p.width);
        const uint8_t fill = shown < p.hidden.size() ? p.Row(int32_t(shown / w))[shown % w] : 0;
        for (int32_t y = 0; y < p.height; ++y) {
            uint8_t* r = p.Row(y);
            const uint8_t* h = &p.hidden[std::size_t(y) * w];
            for (std::size_t x = 0; x < w; ++x)
                if (h[x]) r[x] = fill;
        }
    }
    p.image.CloseAccess(p.access);
    p.access = nullptr;
    const Bitmap& image = p.image;
    if (!anyHidden) return MaskedBitmap(image);
    Bitmap mask({p.width, p.height}, 1);
    PixelWriteAccess* m = mask.OpenWriteAccess();
    if (!m) throw Error(Fault::Limit, "not enough memory for the mask");
    m->SetPaletteSize(2);
    m->SetPaletteColor(1, PaletteColor(255, 255, 255));
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* h = &p.hidden[std::size_t(y) * std::size_t(p.width)];
        for (int32_t x = 0; x < p.width; ++x)
            if (h[x]) m->SetPixel(y, x, PaletteColor::FromIndex(1));
    }
    mask.CloseAccess(m);
    return MaskedBitmap(image, mask);
}

// How an image's decoding went, for the reader's verdict.
struct ImageEnd {
    bool cut = false;      // the file ended inside its data
    std::string damage;    // an unreadable stretch, named
    bool short_ = false;   // its data ended before its last pixel (drawn transparent)
    bool outside = false;  // an index past its table (drawn transparent)
};

// Decodes `image` into `into`: the image's part on the screen (`clip`)
// placed at (`at`.x, `at`.y) of `into` (the clip's own origin, or the
// screen's).
ImageEnd DecodeInto(std::span<const uint8_t> bytes, const gif::Image& image, const Clip& clip, Point at, Indexed& into,
                    const std::function<void()>& tick) {
    ImageEnd end;
    const int colours = into.colours;
    const int transparent = image.control.transparent;
    const int32_t skipLeft = clip.left - image.left, skipTop = clip.top - image.top;
    into.left = at.x;
    const gif::Decoded d = gif::DecodeImage(
        bytes, image,
        [&](int32_t y, const uint8_t* indices, int32_t count) {
            const int32_t cy = y - skipTop;
            // Rows in order: past the screen's bottom none is needed.
            if (cy >= clip.height) return image.interlaced;
            if (cy < 0) return true;
            const int32_t n = std::min(count - skipLeft, clip.width);
            if (n <= 0) return true;
            const int32_t row = at.y + cy;
            const uint8_t* from = indices + skipLeft;
            std::memcpy(into.Row(row) + at.x, from, std::size_t(n));
            into.reached[std::size_t(row)] = n;
            bool any = transparent >= 0 && std::memchr(from, transparent, std::size_t(n));
            if (colours < 256 && !any)
                for (int32_t x = 0; x < n && !any; ++x) any = from[x] >= colours;
            if (any) {
                uint8_t* h = into.Hidden(row) + at.x;
                for (int32_t x = 0; x < n; ++x) {
                    const bool past = from[x] >= colours;
                    end.outside |= past;
                    h[x] = past || from[x] == transparent;
                }
            }
            return true;
        },
        tick);
    end.cut = d.cut;
    end.damage = d.damage;
    end.short_ = !d.cut && d.damage.empty() && d.pixels < uint64_t(image.width) * uint64_t(image.height);
    return end;
}

uint8_t Disposal(const gif::Control& c) { return c.disposal == 2 ? 1 : c.disposal == 3 ? 3 : 0; }

// A frame with nothing on the screen: one transparent pixel that keeps the
// frame's place and delay and, with disposal none, changes nothing.
MaskedBitmap NothingShown() {
    Indexed p(1, 1, {PaletteColor(0, 0, 0), PaletteColor(255, 255, 255)});
    return ToBitmap(p);
}

}  // namespace

Graphic ReadGif(std::span<const uint8_t> bytes, ReadContext& context) {
    const FilterHeaderFile source = SpanFile(bytes);
    const gif::Description d = gif::ParseGif(File(source));
    const Size screen = gif::ScreenOf(d);
    context.frames = 0;
    context.composed = 1;
    context.screen = screen;
    context.physical = d.physical;
    if (screen.width <= 0 || screen.height <= 0) {
        // Nothing to give with --partial: the file is refused.
        if (d.end == gif::End::Cut && d.images.empty())
            throw Error(Fault::Input, "the input ended early, before the first frame");
        throw Error(Fault::Input, "the GIF file holds no picture (its screen is empty)");
    }
    if (!WithinPixelLimit(uint64_t(screen.width), uint64_t(screen.height)))
        throw Error(Fault::Limit, "the picture is larger than the pixel limit");

    // The leading images that carry no delay are drawn at once, as one
    // picture (high-colour GIFs are tiles of 256-colour images made so):
    // the still is what shows once the first image with a delay is drawn.
    std::size_t stillImages = 1;
    while (stillImages < d.images.size() && d.images[stillImages - 1].control.delay == 0) ++stillImages;
    const bool still = context.firstFrameOnly || d.images.size() <= 1;
    const bool streaming = bool(context.onFrame) && !still;

    // All the frames together stay within the pixel limit, as one picture
    // must: a small file of many large frames cannot take the memory of all.
    // They are counted from the descriptors before the first is decoded.
    // Frames handed on one at a time are never held together: each is
    // within the screen, and the screen within the limit.
    const uint64_t limit = CallScope::CurrentPixelLimit();
    uint64_t all = 0;
    for (const gif::Image& image : d.images) {
        const Clip c = ClipToScreen(image, screen);
        if (!c.Empty()) all += uint64_t(c.width) * uint64_t(c.height);
    }
    if (!still && !streaming && all > limit)
        throw Error(Fault::Limit, "the frames hold more pixels in all than the pixel limit of " +
                                      std::to_string(limit) + " (--max-pixels raises it)");

    bool clipped = false, outside = false, shortData = false;
    std::string damage;  // names the frame and the byte
    bool cut = false;
    auto tick = [&](uint64_t at) { context.Report(uint32_t(at * 100 / std::max<std::size_t>(bytes.size(), 1))); };
    auto say = [&](std::size_t index, const ImageEnd& end) {
        outside |= end.outside;
        shortData |= end.short_;
        if (!end.damage.empty())
            damage = "damaged GIF data in frame " + std::to_string(index) + " (counted from 0): " + end.damage;
        cut |= end.cut;
        return end.damage.empty() && !end.cut;
    };
    auto frameOf = [&](std::size_t index, bool& whole) {
        const gif::Image& image = d.images[index];
        const Clip clip = ClipToScreen(image, screen);
        if (clip.left != image.left || clip.top != image.top || clip.width != image.width ||
            clip.height != image.height)
            clipped = true;
        AnimationFrame f;
        f.waitTime = image.control.delay;
        f.disposal = Disposal(image.control);
        whole = true;
        if (clip.Empty()) {
            f.bitmap = NothingShown();
            f.disposal = 0;
            return f;
        }
        Indexed p(clip.width, clip.height, gif::TableOf(bytes, d, image));
        whole = say(index, DecodeInto(bytes, image, clip, {0, 0}, p, [&] { tick(image.dataAt); }));
        f.bitmap = ToBitmap(p);
        f.position = {clip.left, clip.top};
        return f;
    };

    Graphic g;
    auto place = [&](Graphic& out) {
        if (!out.IsEmpty() && d.physical.width > 0 && d.physical.height > 0)
            out.SetPreferredSize(d.physical, MapMode{MapMode::HundredthMm});
    };
    context.frames = int(d.images.size());
    if (still) {
        // One picture of the screen's size: the first image on it (in its
        // own table), or the leading images without delay drawn together.
        const std::size_t n = d.images.empty() ? 0 : context.firstFrameOnly ? stillImages : 1;
        context.composed = int(std::max<std::size_t>(n, 1));
        if (n <= 1) {
            std::vector<PaletteColor> table = d.images.empty() ? std::vector<PaletteColor>{PaletteColor(0, 0, 0)}
                                                               : gif::TableOf(bytes, d, d.images[0]);
            Indexed p(screen.width, screen.height, std::move(table));
            if (n == 1) {
                const gif::Image& image = d.images[0];
                const Clip clip = ClipToScreen(image, screen);
                clipped = clip.left != image.left || clip.top != image.top || clip.width != image.width ||
                          clip.height != image.height;
                if (!clip.Empty())
                    say(0, DecodeInto(bytes, image, clip, {clip.left, clip.top}, p, [&] { tick(image.dataAt); }));
            }
            g.Assign(ToBitmap(p));
        } else {
            Player player(screen);
            for (std::size_t i = 0; i < n; ++i) {
                bool whole = true;
                player.Add(frameOf(i, whole));
                if (!whole) break;
            }
            const Canvas& c = player.Screen();
            g.Assign(FromRgb(RgbImage{c.width, c.height, c.rgb, c.clear}));
        }
    } else {
        Animation anim;
        for (std::size_t i = 0; i < d.images.size(); ++i) {
            tick(d.images[i].offset);
            bool whole = true;
            AnimationFrame f = frameOf(i, whole);
            // A damaged frame after the first is left out: the frames
            // before it are whole. The first is kept as far as it was read,
            // as every reader does.
            if (!damage.empty() && i > 0) break;
            if (streaming) {
                if (!context.onFrame(f, context)) break;
            } else if (!anim.AddFrame(std::move(f))) {
                throw Error(Fault::Input, "the GIF file holds more than 65535 frames");
            }
            if (!whole) break;
        }
        if (!streaming) {
            anim.SetDisplaySize(screen);
            anim.SetLoopCount(uint16_t(d.loop < 0 ? 1 : d.loop == 0 ? 0 : std::min(65535, d.loop + 1)));
            g.Assign(anim);
        }
    }
    place(g);
    if (clipped) context.Lost("frames reaching outside the logical screen are cut to it");
    if (outside) context.Lost("indices past the colour table are drawn transparent, as browsers draw them");
    if (shortData) context.Lost("an image's data ends before its last pixel; the rest is transparent");
    // A still needs only the images it shows: a cut further on is said,
    // and the still written.
    if (context.firstFrameOnly && d.end == gif::End::Cut && !d.why.empty() && !cut && d.images.size() > 1)
        context.Lost(d.why + "; the still is whole");
    if (!damage.empty()) throw Error::EndedEarly(g, damage);
    // A file cut inside an image before its data ended early as much as
    // one cut inside the data; a still needs only the images it shows.
    if (cut || (d.cutInImage && !context.firstFrameOnly) || (d.end == gif::End::Cut && d.images.empty()))
        throw Error::EndedEarly(
            g, d.images.empty() ? "the input ended early, before the first frame" : "the input ended early");
    return g;
}

}  // namespace fh
