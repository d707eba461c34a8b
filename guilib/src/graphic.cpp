#include "host/graphic.h"

#include <algorithm>
#include <cmath>

namespace {
// Physical length of one unit, in hundredths of a millimetre.
double UnitInHundredthMm(uint16_t unit) {
    switch (unit) {
    case MapMode::HundredthMm: return 1.0;
    case MapMode::ThousandthInch: return 2.54;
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
    double f = UnitInHundredthMm(from.unit) / UnitInHundredthMm(to.unit);
    return {Saturate(size.width * f), Saturate(size.height * f)};
}

bool Animation::AddFrame(AnimationFrame frame) {
    if (frames_.size() >= 65535) return false;
    frames_.push_back(std::move(frame));
    return true;
}

void Animation::FitDisplayToFrames() {
    for (const AnimationFrame& f : frames_) {
        Size s = f.bitmap.PixelSize();
        int64_t right = int64_t(std::max(0, f.position.x)) + s.width;
        int64_t bottom = int64_t(std::max(0, f.position.y)) + s.height;
        displaySize_.width = int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(displaySize_.width, right)));
        displaySize_.height = int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(displaySize_.height, bottom)));
    }
}

::Bitmap Graphic::Bitmap() const {
    if (kind_ == Kind::Animated) return animation_.FrameCount() ? animation_.Frame(0).bitmap.Image() : ::Bitmap();
    return masked_.Image();
}

::MaskedBitmap Graphic::MaskedBitmap() const {
    if (kind_ == Kind::Animated) return animation_.FrameCount() ? animation_.Frame(0).bitmap : ::MaskedBitmap();
    return masked_;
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

void Graphic::Clear() {
    kind_ = Kind::None;
    masked_ = {};
    animation_ = {};
    preferredSize_ = {};
    preferredUnit_ = MapMode{};
}
