#include "filterhost/compose.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

namespace fh {
namespace {

// A rectangle of the screen, half-open: [x0, x1) x [y0, y1).
struct Box {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Empty() const { return x1 <= x0 || y1 <= y0; }
    void Include(const Box& b) {
        if (b.Empty()) return;
        if (Empty()) {
            *this = b;
            return;
        }
        x0 = std::min(x0, b.x0), y0 = std::min(y0, b.y0), x1 = std::max(x1, b.x1), y1 = std::max(y1, b.y1);
    }
    void Add(int32_t x, int32_t y) { Include({x, y, x + 1, y + 1}); }
    bool operator==(const Box&) const = default;
};

// Where a frame lies on the screen, cut to it.
Box FrameBox(const AnimationFrame& f, int32_t w, int32_t h) {
    const Size s = f.bitmap.PixelSize();
    Box b{std::max(0, f.position.x), std::max(0, f.position.y),
          int32_t(std::min<int64_t>(w, int64_t(f.position.x) + s.width)),
          int32_t(std::min<int64_t>(h, int64_t(f.position.y) + s.height))};
    return b.Empty() ? Box{} : b;
}

std::size_t At(const Canvas& c, int32_t x, int32_t y) { return std::size_t(y) * std::size_t(c.width) + std::size_t(x); }

// Copies `box` of `from` into `to` (both the same size).
void CopyBox(Canvas& to, const Canvas& from, const Box& box) {
    for (int32_t y = box.y0; y < box.y1; ++y) {
        const std::size_t p = At(from, box.x0, y), n = std::size_t(box.x1 - box.x0);
        std::memcpy(&to.rgb[3 * p], &from.rgb[3 * p], 3 * n);
        std::memcpy(&to.clear[p], &from.clear[p], n);
    }
}

void ClearBox(Canvas& c, const Box& box) {
    for (int32_t y = box.y0; y < box.y1; ++y) std::memset(&c.clear[At(c, box.x0, y)], 1, std::size_t(box.x1 - box.x0));
}

// Draws the frame's shown pixels onto the canvas at its position.
void Draw(Canvas& canvas, const AnimationFrame& frame) {
    RgbImage img = ToRgb(frame.bitmap);
    for (int32_t y = 0; y < img.height; ++y) {
        const int32_t cy = frame.position.y + y;
        if (cy < 0 || cy >= canvas.height) continue;
        for (int32_t x = 0; x < img.width; ++x) {
            const int32_t cx = frame.position.x + x;
            const std::size_t s = std::size_t(y) * std::size_t(img.width) + std::size_t(x);
            if (cx < 0 || cx >= canvas.width || (!img.transparent.empty() && img.transparent[s])) continue;
            const std::size_t d = At(canvas, cx, cy);
            std::memcpy(&canvas.rgb[3 * d], &img.rgb[3 * s], 3);
            canvas.clear[d] = 0;
        }
    }
}

// A frame of at most 255 colours as an 8-bit palette picture: a quarter of
// the memory of RGB, and the writer has no colours to look for. Pixels of a
// colour not in the table are hidden ones, whose index does not matter.
MaskedBitmap Indexed(const RgbImage& img, const std::unordered_set<uint32_t>& colours) {
    std::unordered_map<uint32_t, uint8_t> index;
    Bitmap image({img.width, img.height}, 8);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) throw Error(Fault::Limit, "the picture is larger than the pixel limit or memory ran out");
    a->SetPaletteSize(uint16_t(std::max<std::size_t>(colours.size(), 1)));
    for (uint32_t c : colours) {
        const auto at = uint8_t(index.size());
        index.emplace(c, at);
        a->SetPaletteColor(at, PaletteColor(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)));
    }
    uint32_t last = 0xFFFFFFFFu;
    uint8_t lastIndex = 0;
    for (int32_t y = 0; y < img.height; ++y) {
        uint8_t* row = a->MutableRow(y);
        const uint8_t* rgb = img.rgb.data() + std::size_t(y) * std::size_t(img.width) * 3;
        for (int32_t x = 0; x < img.width; ++x, rgb += 3) {
            const uint32_t c = uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
            if (c != last) {
                const auto it = index.find(c);
                lastIndex = it == index.end() ? 0 : it->second;
                last = c;
            }
            row[x] = lastIndex;
        }
    }
    image.CloseAccess(a);
    return WithMask(image, img);
}

}  // namespace

struct Player::Previous {
    Box box;
    uint8_t disposal = 0;
};

Player::Player(Size screen) : screen_(screen.width, screen.height) {}
Player::~Player() = default;

const Canvas& Player::Add(const AnimationFrame& frame) {
    if (previous_) {
        // What a frame changes lies within its own rectangle, so clearing
        // or restoring that rectangle is its whole disposal.
        if (previous_->disposal == 1) ClearBox(screen_, previous_->box);
        else if (previous_->disposal == 3) CopyBox(screen_, saved_, previous_->box);
    }
    const Box box = FrameBox(frame, screen_.width, screen_.height);
    if (frame.disposal == 3) {
        if (saved_.width != screen_.width || saved_.height != screen_.height)
            saved_ = Canvas(screen_.width, screen_.height);
        CopyBox(saved_, screen_, box);
    }
    Draw(screen_, frame);
    if (!previous_) previous_ = std::make_unique<Previous>();
    previous_->box = box;
    previous_->disposal = frame.disposal;
    return screen_;
}

Animation Optimised(const Animation& a) {
    const uint16_t n = a.FrameCount();
    const Size screen = a.DisplaySize();
    const int32_t w = screen.width, h = screen.height;
    if (n == 0 || w <= 0 || h <= 0) return a;
    const Box full{0, 0, w, h};
    Animation out;
    out.SetDisplaySize(screen);
    out.SetLoopCount(a.LoopCount());
    // The work for each frame is in proportion to the rectangles that
    // change, not to the screen: the source is played in place, and `cur`
    // (what the source shows) and `base` (what the output shows before the
    // frame being made) are kept up to date only where they can change.
    Player source(screen);
    Canvas cur = source.Add(a.Frame(0));
    Canvas base(w, h);
    Box dirty = full;  // outside it, base and cur are the same
    for (uint16_t i = 0; i < n; ++i) {
        if (CallScope::ReportPhase("optimising", uint32_t(uint64_t(i) * 100 / n))) throw Error::Cancelled();
        const bool last = i + 1 == n;
        const Box here = FrameBox(a.Frame(i), w, h);
        const Box after = last ? Box{} : FrameBox(a.Frame(uint16_t(i + 1)), w, h);
        const Canvas& next = last ? cur : source.Add(a.Frame(uint16_t(i + 1)));
        // A pixel that goes from shown to empty (only the source's disposal
        // of this frame, within its rectangle, can do that) needs the
        // output's frame to cover it and be cleared after it (disposal
        // background); the next frame then starts from that rectangle empty.
        Box rect;
        bool clearAfter = false;
        for (int32_t y = here.y0; !last && y < here.y1; ++y)
            for (int32_t x = here.x0; x < here.x1; ++x) {
                const std::size_t p = At(cur, x, y);
                if (!cur.clear[p] && next.clear[p]) rect.Add(x, y), clearAfter = true;
            }
        for (int32_t y = dirty.y0; y < dirty.y1; ++y)
            for (int32_t x = dirty.x0; x < dirty.x1; ++x)
                if (!cur.Same(base, At(cur, x, y))) rect.Add(x, y);
        // The first frame covers the whole screen, as the source's did.
        if (i == 0) rect = full;
        if (rect.Empty()) rect.Add(0, 0);  // nothing changes: one pixel keeps the delay
        // The colours of the pixels the frame must show (those that
        // change): the unchanged ones become transparent and add none, so
        // a frame on a full table of its own keeps room for a transparent
        // entry. Counted only up to the point that matters, so that a
        // photograph's frame stops after its 256th colour.
        std::unordered_set<uint32_t> colours;
        uint32_t lastColour = 0xFFFFFFFFu;
        for (int32_t y = rect.y0; y < rect.y1 && colours.size() <= 255; ++y)
            for (int32_t x = rect.x0; x < rect.x1; ++x) {
                const std::size_t p = At(cur, x, y);
                if (cur.clear[p] || cur.Same(base, p)) continue;
                const uint32_t c =
                    uint32_t(cur.rgb[3 * p]) << 16 | uint32_t(cur.rgb[3 * p + 1]) << 8 | cur.rgb[3 * p + 2];
                if (c != lastColour) colours.insert(c);
                lastColour = c;
            }
        // Unchanged pixels become transparent only where a transparent entry
        // costs no colour: more than 255 would force a second reduction. An
        // empty pixel is empty in the base too (the disposals above see to
        // it), so it is transparent whatever the count.
        const bool holesAllowed = colours.size() <= 255;
        auto hidden = [&](std::size_t p) { return cur.clear[p] || (holesAllowed && cur.Same(base, p)); };
        // A pixel that stays shown, whose colour the hidden ones take so that
        // they add none to the frame's table.
        std::ptrdiff_t shown = -1;
        for (int32_t y = rect.y0; y < rect.y1 && shown < 0; ++y)
            for (int32_t x = rect.x0; x < rect.x1 && shown < 0; ++x)
                if (!hidden(At(cur, x, y))) shown = std::ptrdiff_t(At(cur, x, y));
        RgbImage img;
        img.width = rect.x1 - rect.x0;
        img.height = rect.y1 - rect.y0;
        img.rgb.resize(std::size_t(img.width) * std::size_t(img.height) * 3);
        img.transparent.assign(std::size_t(img.width) * std::size_t(img.height), 0);
        for (int32_t y = 0; y < img.height; ++y)
            for (int32_t x = 0; x < img.width; ++x) {
                const std::size_t p = At(cur, rect.x0 + x, rect.y0 + y);
                const std::size_t q = std::size_t(y) * std::size_t(img.width) + std::size_t(x);
                img.transparent[q] = hidden(p);
                const std::size_t from = img.transparent[q] && shown >= 0 ? std::size_t(shown) : p;
                std::memcpy(&img.rgb[3 * q], &cur.rgb[3 * from], 3);
            }
        // A first frame restored afterwards (disposal previous) stays so:
        // the screen goes back to what it was before any frame. Browsers
        // show nothing there; ImageMagick shows the file's background
        // colour, which a changed disposal would not keep either.
        const bool restoreFirst = i == 0 && a.Frame(0).disposal == 3;
        AnimationFrame f;
        f.bitmap = colours.size() <= 255 ? Indexed(img, colours) : FromRgb(img);
        f.position = {rect.x0, rect.y0};
        f.waitTime = a.Frame(i).waitTime;
        f.disposal = restoreFirst ? 3 : clearAfter ? 1 : 0;
        out.AddFrame(std::move(f));
        // The output now shows cur; after this frame's disposal, cur with
        // the rectangle cleared (or nothing at all, once the first frame is
        // restored).
        Box shownNow = dirty;
        shownNow.Include(rect);
        if (!restoreFirst) CopyBox(base, cur, shownNow);
        if (clearAfter) ClearBox(base, rect);
        // The source moves on: cur and next differ only in this frame's and
        // the next one's rectangles.
        Box moved = here;
        moved.Include(after);
        if (!last) CopyBox(cur, next, moved);
        dirty = moved;
        if (clearAfter) dirty.Include(rect);
        if (restoreFirst) dirty = full;
    }
    return out;
}

Animation AsShown(const Animation& animation) {
    Player player(animation.DisplaySize());
    Animation out;
    out.SetDisplaySize(animation.DisplaySize());
    out.SetLoopCount(animation.LoopCount());
    for (uint16_t i = 0; i < animation.FrameCount(); ++i) {
        const Canvas& shown = player.Add(animation.Frame(i));
        RgbImage image{shown.width, shown.height, shown.rgb, shown.clear};
        AnimationFrame page;
        page.bitmap = FromRgb(image);
        page.waitTime = animation.Frame(i).waitTime;
        page.disposal = 1;
        out.AddFrame(std::move(page));
    }
    return out;
}

}  // namespace fh
