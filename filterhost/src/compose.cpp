#include "filterhost/compose.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "filterhost/codecs.h"

namespace fh {
namespace {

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
            const std::size_t d = std::size_t(cy) * std::size_t(canvas.width) + std::size_t(cx);
            std::memcpy(&canvas.rgb[3 * d], &img.rgb[3 * s], 3);
            canvas.clear[d] = 0;
        }
    }
}

void ClearRect(Canvas& canvas, const AnimationFrame& frame) {
    const Size size = frame.bitmap.PixelSize();
    for (int32_t y = std::max(0, frame.position.y); y < std::min(canvas.height, frame.position.y + size.height); ++y)
        for (int32_t x = std::max(0, frame.position.x); x < std::min(canvas.width, frame.position.x + size.width); ++x)
            canvas.clear[std::size_t(y) * std::size_t(canvas.width) + std::size_t(x)] = 1;
}

struct Rect {
    int32_t left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
    bool Empty() const { return right < left; }
    void Add(int32_t x, int32_t y) {
        if (Empty()) {
            left = right = x;
            top = bottom = y;
            return;
        }
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
    }
};

}  // namespace

Compositor::Compositor(const Animation& animation) : animation_(animation) {
    const Size size = animation.DisplaySize();
    screen_ = Canvas(size.width, size.height);
}

const Canvas& Compositor::Show(uint16_t i) {
    for (int k = shown_ + 1; k <= int(i); ++k) {
        if (k > 0) {
            const AnimationFrame& before = animation_.Frame(uint16_t(k - 1));
            if (before.disposal == 1) ClearRect(screen_, before);
            else if (before.disposal == 3) screen_ = saved_;
        }
        const AnimationFrame& frame = animation_.Frame(uint16_t(k));
        if (frame.disposal == 3) saved_ = screen_;
        Draw(screen_, frame);
    }
    shown_ = int(i);
    return screen_;
}

MaskedBitmap ShownFrame(const Animation& animation, uint16_t index) {
    Compositor c(animation);
    const Canvas& s = c.Show(index);
    RgbImage img;
    img.width = s.width;
    img.height = s.height;
    img.rgb = s.rgb;
    img.transparent = s.clear;
    return FromRgb(img);
}

Animation Optimised(const Animation& a) {
    const uint16_t n = a.FrameCount();
    Animation out;
    out.SetDisplaySize(a.DisplaySize());
    out.SetLoopCount(a.LoopCount());
    if (n == 0) return out;
    const Size screen = a.DisplaySize();
    const int32_t w = screen.width, h = screen.height;
    Compositor source(a);
    Canvas current = source.Show(0);
    Canvas base(w, h);  // what the output shows before the frame being made
    for (uint16_t i = 0; i < n; ++i) {
        Canvas next = i + 1 < n ? source.Show(uint16_t(i + 1)) : Canvas();
        // A pixel that must go from shown to empty needs this frame's area
        // cleared after it (disposal: background), so the frame then covers
        // everything it shows and the next one starts from an empty screen.
        bool clearAfter = false;
        for (std::size_t p = 0; i + 1 < n && p < current.clear.size() && !clearAfter; ++p)
            clearAfter = next.clear[p] && !current.clear[p];
        Rect rect;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const std::size_t p = std::size_t(y) * std::size_t(w) + std::size_t(x);
                if (!current.Same(base, p) || (clearAfter && !current.clear[p])) rect.Add(x, y);
            }
        if (rect.Empty()) rect.Add(0, 0);  // nothing changes: one pixel keeps the delay
        // Counted only up to the point that matters, so that a photograph's
        // frame stops after its 256th colour.
        std::unordered_set<uint32_t> colours;
        uint32_t last = 0xFFFFFFFFu;
        for (int32_t y = rect.top; y <= rect.bottom && colours.size() <= 255; ++y)
            for (int32_t x = rect.left; x <= rect.right; ++x) {
                const std::size_t p = std::size_t(y) * std::size_t(w) + std::size_t(x);
                if (current.clear[p]) continue;
                const uint32_t c =
                    uint32_t(current.rgb[3 * p]) << 16 | uint32_t(current.rgb[3 * p + 1]) << 8 | current.rgb[3 * p + 2];
                if (c != last) colours.insert(c);
                last = c;
            }
        // Unchanged pixels become transparent only where a transparent entry
        // costs no colour: more than 255 would force a second reduction.
        const bool holesAllowed = colours.size() <= 255;
        RgbImage img;
        img.width = rect.right - rect.left + 1;
        img.height = rect.bottom - rect.top + 1;
        img.rgb.resize(std::size_t(img.width) * std::size_t(img.height) * 3);
        img.transparent.assign(std::size_t(img.width) * std::size_t(img.height), 0);
        for (int32_t y = 0; y < img.height; ++y)
            for (int32_t x = 0; x < img.width; ++x) {
                const std::size_t p = std::size_t(rect.top + y) * std::size_t(w) + std::size_t(rect.left + x);
                const std::size_t q = std::size_t(y) * std::size_t(img.width) + std::size_t(x);
                std::memcpy(&img.rgb[3 * q], &current.rgb[3 * p], 3);
                // An empty pixel stays empty only over an empty base (the
                // choice of disposal above makes sure of that).
                img.transparent[q] = current.clear[p] || (holesAllowed && current.Same(base, p) && !clearAfter);
            }
        AnimationFrame f;
        f.bitmap = FromRgb(img);
        f.position = {rect.left, rect.top};
        f.waitTime = a.Frame(i).waitTime;
        f.disposal = clearAfter ? 1 : 0;
        out.AddFrame(std::move(f));
        if (clearAfter) base = Canvas(w, h);
        else base = current;
        current = std::move(next);
    }
    return out;
}

}  // namespace fh
