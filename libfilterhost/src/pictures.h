// The pictures of a graphic changed before export (pictures.cpp): for the
// pipeline alone.
#pragma once

#include <cstdint>

#include "filterhost/request.h"
#include "host/graphic.h"

namespace fh {

// Strips every mask, for an export plug-in's mask key set to "0".
Graphic WithoutMasks(const Graphic& g);
// --colors and --dither: every frame reduced by the host before export.
// For a writer that holds no transparency the hidden pixels show, and count
// as any other.
Graphic Reduced(const Graphic& g, const Request& o, bool holdsTransparency);
// Puts `a` in place of the graphic's animation, keeping its physical size.
void ReplaceAnimation(Graphic& graphic, const Animation& a);
// Whether any pixel is not grey: read in place, stopping at the first
// coloured one (a palette picture by the entries its pixels use).
bool HasColour(const MaskedBitmap& m);
// Every frame mapped to one palette of at most `colours` colours chosen
// from all of them, so that what stays the same from frame to frame after
// the reduction is the same index, and the optimiser can leave it out.
Animation SharedPalette(const Animation& a, uint16_t colours, bool dither);
// Whether an animation may code smaller as it came than optimised: it
// restores frames after showing them (which the optimiser does not do), or
// it is small enough (4 million pixels in all) that trying costs little.
bool WorthCodingAsGiven(const Animation& a);
// Whether every frame is a palette picture.
bool AllPalette(const Animation& a);
// The size of the still, or the animation's screen.
Size PixelSize(const Graphic& g);

}  // namespace fh
