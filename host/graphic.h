// Graphics (a still bitmap, a masked bitmap or an animation), units and
// sizes. Values: copies are cheap, pixels are shared until written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/bitmap.h"
#include "host/deep.h"

// Unit codes: 10 is pixels; 0 is hundredths of a millimetre; 1 is
// thousandths of an inch. Pixels convert to physical units at 96 per inch,
// the host's screen resolution.
struct MapMode {
    uint16_t unit = 10;
    static constexpr uint16_t HundredthMm = 0;
    static constexpr uint16_t ThousandthInch = 1;
    static constexpr uint16_t Pixel = 10;
    constexpr bool operator==(const MapMode&) const = default;
};

// Rounds to the nearest whole unit; values saturate at the 32-bit range.
Size ConvertSize(Size size, MapMode from, MapMode to);

struct AnimationFrame {
    ::MaskedBitmap bitmap;
    Point position;         // on the logical screen, in pixels
    uint32_t waitTime = 0;  // hundredths of a second
    uint8_t disposal = 0;   // 0 none, 1 restore background, 3 restore previous
};

class Animation {
public:
    uint16_t FrameCount() const { return uint16_t(frames_.size()); }
    const AnimationFrame& Frame(uint16_t i) const { return frames_[i]; }
    Size DisplaySize() const { return displaySize_; }
    uint16_t LoopCount() const { return loopCount_; }  // 0 = endless

    // Frames beyond 65535 are not kept (the count is 16-bit).
    bool AddFrame(AnimationFrame frame);
    void SetDisplaySize(Size size) { displaySize_ = size; }
    void SetLoopCount(uint16_t n) { loopCount_ = n; }
    // Grows the display size so that every frame lies on it.
    void FitDisplayToFrames();

private:
    std::vector<AnimationFrame> frames_;
    Size displaySize_;
    uint16_t loopCount_ = 0;
};

class Graphic {
public:
    Graphic() = default;

    bool IsEmpty() const { return kind_ == Kind::None; }
    bool IsAnimated() const { return kind_ == Kind::Animated; }
    bool IsTransparent() const;

    ::Animation Animation() const { return animation_; }
    // The image without its mask; for an animation, the first frame's.
    ::Bitmap Bitmap() const;
    ::MaskedBitmap MaskedBitmap() const;

    Size PreferredSize() const { return preferredSize_; }
    MapMode PreferredUnit() const { return preferredUnit_; }
    void SetPreferredSize(Size size, MapMode unit) {
        preferredSize_ = size;
        preferredUnit_ = unit;
    }

    // Each replaces the whole content; the preferred size becomes the pixel
    // size.
    void Assign(const ::Bitmap& bitmap);
    void Assign(const ::MaskedBitmap& bitmap);
    void Assign(const ::Animation& animation);
    // A still from deep samples: the bitmap is their 8-bit form (each sample
    // rounded, a pixel whose alpha rounds below 128 masked), and the samples
    // stay beside it. The one place where deep pictures become 8-bit ones;
    // the 8-bit form is made when it is first asked for (a writer that
    // takes the deep samples never needs it). Not for several threads at
    // once on one graphic.
    void AssignDeep(std::shared_ptr<DeepPicture> deep);
    // The size in pixels (of an animation, its display), without making
    // anything.
    Size PixelSize() const;
    // Keeps `deep` beside the bitmap already assigned (which must be its
    // 8-bit form: a palette picture read as indices, say).
    void AttachDeep(std::shared_ptr<DeepPicture> deep);
    // The deep samples and colour chunks, or null.
    const DeepPicture* Deep() const { return deep_.get(); }
    std::shared_ptr<const DeepPicture> SharedDeep() const { return deep_; }
    void Clear();

private:
    enum class Kind { None, Still, Animated };
    void MakeEightBits() const;

    Kind kind_ = Kind::None;
    mutable ::MaskedBitmap masked_;
    mutable bool eightPending_ = false;  // masked_ is still to be made from deep_
    ::Animation animation_;
    std::shared_ptr<const DeepPicture> deep_;
    Size preferredSize_;
    MapMode preferredUnit_;
};
