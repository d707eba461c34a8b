/*
 * Graphic holds a still masked bitmap, an animation, or a deep picture of 16-bit RGBA samples
 * whose 8-bit form is built only on first demand. AssignDeep stores the deep picture and marks
 * eightPending_. The const getters call MakeEightBits when that flag is set, while IsTransparent
 * and PixelSize answer from the deep picture without converting. Scan's DeepNeeds summary is
 * cached on the picture, and ConvertSize rescales sizes between units.
 */
#include "host/graphic.h"

#include <algorithm>
#include <cmath>

namespace {
// Physical length of one unit, in hundredths of a millimetre.
double UnitInHundredthMm(uint16_t unit) {
    switch (unit) {
    case MapMode::HundredthMm: return 1.0;
    case MapMode::ThousandthInch: return 2.54;
    // One pixel at 96 per inch is 2540 / 96 ≈ 26.46 hundredths of a millimetre.
    case MapMode::Pixel: return 2540.0 / 96.0;
    default: return 1.0;
    }
}

int32_t Saturate(double v) {
    v = std::round(v);
    if (v > 2147483647.0) return INT32_MAX;
    if (v < -2147483648.0) return INT32_MIN;
    return int32_t(v);
}
}  // namespace

Size ConvertSize(Size size, MapMode from, MapMode to) {
    if (from.unit == to.unit) return size;
    // Example: 1000 thousandths of an inch gives f = 2.54 / 1.0, so 2540 hundredths of a
    // millimetre.
    double f = UnitInHundredthMm(from.unit) / UnitInHundredthMm(to.unit);
    return {Saturate(size.width * f), Saturate(size.height * f)};
}

bool Animation::AddFrame(AnimationFrame frame) {
    // A frame count above 65535 is refused.
    if (frames_.size() >= 65535) return false;
    frames_.push_back(std::move(frame));
    return true;
}

void Animation::FitDisplayToFrames() {
    for (const AnimationFrame& f : frames_) {
        Size s = f.bitmap.PixelSize();
        // Negative positions count as 0, and 64-bit sums keep position + width from overflowing
        // before the clamp to INT32_MAX; the display size only ever grows.
        int64_t right = int64_t(std::max(0, f.position.x)) + s.width;
        int64_t bottom = int64_t(std::max(0, f.position.y)) + s.height;
        displaySize_.width = int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(displaySize_.width, right)));
        displaySize_.height = int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(displaySize_.height, bottom)));
    }
}

::Bitmap Graphic::Bitmap() const {
    // An animation answers with its first frame, or an empty bitmap when it has none.
    if (kind_ == Kind::Animated) return animation_.FrameCount() ? animation_.Frame(0).bitmap.Image() : ::Bitmap();
    // Getting an image is what triggers the deferred deep-to-8-bit conversion.
    if (eightPending_) MakeEightBits();
    return masked_.Image();
}

::MaskedBitmap Graphic::MaskedBitmap() const {
    if (kind_ == Kind::Animated) return animation_.FrameCount() ? animation_.Frame(0).bitmap : ::MaskedBitmap();
    if (eightPending_) MakeEightBits();
    return masked_;
}

bool Graphic::IsTransparent() const {
    if (kind_ != Kind::Still) return false;
    // Answered from the deep picture's needs, so asking does not force the conversion.
    if (eightPending_ && deep_) return NeedsOf(*deep_).masked;
    return masked_.IsTransparent();
}

Size Graphic::PixelSize() const {
    if (kind_ == Kind::Animated) return animation_.DisplaySize();
    if (eightPending_ && deep_) return {deep_->width, deep_->height};
    return masked_.PixelSize();
}

void Graphic::Assign(const ::Bitmap& bitmap) { Assign(::MaskedBitmap(bitmap)); }

void Graphic::Assign(const ::MaskedBitmap& bitmap) {
    Clear();
    kind_ = Kind::Still;
    masked_ = bitmap;
    preferredSize_ = bitmap.PixelSize();
}

void Graphic::Assign(const ::Animation& animation) {
    Clear();
    kind_ = Kind::Animated;
    animation_ = animation;
    preferredSize_ = animation.DisplaySize();
}

namespace {
// One sample's part in the needs: a value v of 8 bits is v * 257, whose two
// bytes are the same.
inline bool NotEight(uint16_t v) { return ((v >> 8) ^ v) & 0xFF; }

DeepNeeds Scan(const DeepPicture& deep) {
    DeepNeeds n;
    // Only pixels that both fit the size and have all four samples present are scanned.
    const std::size_t count = std::min(std::size_t(deep.width) * std::size_t(deep.height), deep.rgba.size() / 4);
    const uint16_t* p = deep.rgba.data();
    bool sixteen = false, anyAlpha = false, partial = false, grey = true, masked = false;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        sixteen |= NotEight(p[0]) | NotEight(p[1]) | NotEight(p[2]) | NotEight(p[3]);
        anyAlpha |= p[3] != 65535;
        partial |= p[3] != 0 && p[3] != 65535;
        grey &= p[0] == p[1] && p[1] == p[2];
        masked |= p[3] < 32768;  // the alpha that rounds below 128
    }
    n.sixteen = sixteen, n.anyAlpha = anyAlpha, n.partialAlpha = partial, n.grey = grey, n.masked = masked;
    return n;
}
}  // namespace

void Graphic::AssignDeep(std::shared_ptr<DeepPicture> deep) {
    Clear();
    if (!deep || !deep->HasSamples()) return;
    // The scan runs once; its result is cached on the shared picture.
    if (!deep->needs) deep->needs = Scan(*deep);
    kind_ = Kind::Still;
    preferredSize_ = {deep->width, deep->height};
    deep_ = std::move(deep);
    // The 8-bit form is built lazily by MakeEightBits.
    eightPending_ = true;
}

void Graphic::MakeEightBits() const {
    // Cleared first, so a failed conversion is not retried; on refused memory masked_ stays as
    // Clear left it.
    eightPending_ = false;
    const DeepPicture& deep = *deep_;
    const int32_t w = deep.width, h = deep.height;
    ::Bitmap image({w, h}, 24);
    PixelWriteAccess* a = image.OpenWriteAccess();
    if (!a) return;  // no memory: an empty picture, which every caller refuses
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = a->MutableRow(y);
        const uint16_t* p = deep.Pixel(0, y);
        for (int32_t x = 0; x < w; ++x, p += 4) {
            row[3 * x] = To8(p[0]);
            row[3 * x + 1] = To8(p[1]);
            row[3 * x + 2] = To8(p[2]);
        }
    }
    image.CloseAccess(a);
    ::Bitmap mask;
    // The mask is built only when some alpha falls below 128. Mask bit 1 (white) marks a
    // transparent pixel.
    if (NeedsOf(deep).masked) {
        mask = ::Bitmap({w, h}, 1);
        PixelWriteAccess* m = mask.OpenWriteAccess();
        if (!m) return;
        m->SetPaletteSize(2);
        m->SetPaletteColor(1, PaletteColor(255, 255, 255));
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* row = m->MutableRow(y);
            // Each row is cleared before its transparent bits are ORed in.
            std::fill(row, row + (w + 7) / 8, uint8_t(0));
            const uint16_t* p = deep.Pixel(0, y);
            for (int32_t x = 0; x < w; ++x, p += 4)
                if (To8(p[3]) < 128) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        mask.CloseAccess(m);
        masked_ = ::MaskedBitmap(image, mask);
    } else {
        masked_ = ::MaskedBitmap(image);
    }
}

void Graphic::AttachDeep(std::shared_ptr<DeepPicture> deep) {
    // Unlike AssignDeep, this neither clears the graphic nor marks a conversion, so the current
    // 8-bit image stays.
    if (deep && deep->HasSamples() && !deep->needs) deep->needs = Scan(*deep);
    deep_ = std::move(deep);
}

// Uses the cached needs when present; otherwise it scans again without storing the result.
DeepNeeds NeedsOf(const DeepPicture& deep) { return deep.needs ? *deep.needs : Scan(deep); }

void Graphic::Clear() {
    deep_.reset();
    eightPending_ = false;
    kind_ = Kind::None;
    masked_ = {};
    animation_ = {};
    preferredSize_ = {};
    preferredUnit_ = MapMode{};
}
