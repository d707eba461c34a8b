// Animations as shown on screen: each frame drawn over what the frames
// before it left, after their disposal; and the optimisation that stores
// only what changes.
#pragma once

#include <cstdint>
#include <vector>

#include "host/graphic.h"

namespace fh {

// A picture the size of the logical screen: RGB and, per pixel, whether
// nothing is shown there (1) or the colour is (0).
struct Canvas {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> clear;

    Canvas() = default;
    Canvas(int32_t w, int32_t h)
        : width(w), height(h), rgb(std::size_t(w) * std::size_t(h) * 3, 0), clear(std::size_t(w) * std::size_t(h), 1) {}
    bool Same(const Canvas& other, std::size_t i) const {
        return clear[i] == other.clear[i] &&
               (clear[i] || (rgb[3 * i] == other.rgb[3 * i] && rgb[3 * i + 1] == other.rgb[3 * i + 1] &&
                             rgb[3 * i + 2] == other.rgb[3 * i + 2]));
    }
};

// Plays an animation frame by frame, in order.
class Compositor {
public:
    explicit Compositor(const Animation& animation);
    // The screen once frame `i` is drawn; frames must be asked for in order.
    const Canvas& Show(uint16_t i);

private:
    const Animation& animation_;
    Canvas screen_;
    Canvas saved_;  // for a frame that restores what was before it
    int shown_ = -1;
};

// Frame `i` as shown on screen, as a still (with a mask where nothing is shown).
MaskedBitmap ShownFrame(const Animation& animation, uint16_t index);

// The same animation stored more briefly: each frame after the first holds
// only the rectangle that changes, with unchanged pixels inside it made
// transparent where the frame has room for a transparent entry, and a
// disposal chosen so that every frame shows exactly what it showed before.
Animation Optimised(const Animation& animation);

}  // namespace fh
