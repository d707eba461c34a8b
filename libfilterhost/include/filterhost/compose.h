// Animations as shown on screen: each frame drawn over what the frames
// before it left, after their disposal; and the optimisation that stores
// only what changes.
#pragma once

#include <cstdint>
#include <memory>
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

// Plays frames as they come, one at a time: each is drawn over what the
// frames before it left, after the disposal of the one before it. The work
// for a frame is in proportion to its rectangle, not to the screen.
class Player {
public:
    explicit Player(Size screen);
    ~Player();
    Player(Player&&) = default;
    // The screen once `frame` is drawn.
    const Canvas& Add(const AnimationFrame& frame);
    const Canvas& Screen() const { return screen_; }

private:
    struct Previous;
    Canvas screen_;
    Canvas saved_;  // for a frame that restores what was before it: its rectangle only
    std::unique_ptr<Previous> previous_;
};

// The same animation stored more briefly: each frame after the first holds
// only the rectangle that changes, with unchanged pixels inside it made
// transparent where the frame has room for a transparent entry, and a
// disposal chosen so that every frame shows exactly what it showed before.
// Reports the phase "optimising" and throws Error::Cancelled() when
// the call is cancelled.
Animation Optimised(const Animation& animation);

// Every frame as a palette picture of at most `colours` colours (255 for a
// frame with a mask): a frame with no more keeps them exactly; the others
// share the palette of the frame before when it fits them nearly as well
// as their own would (framecolours.cpp). Throws an Error when cancelled or
// when memory runs out.
Animation ReducedFrames(const Animation& animation, uint16_t colours, bool dither);

// Each frame as it is shown, whole, at 0,0 (with a mask where nothing is
// shown): for formats whose frames are pages.
Animation AsShown(const Animation& animation);

}  // namespace fh
