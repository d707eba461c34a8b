// Our GIF decoder against giflib: on every file giflib reads whole, ours
// reads it too and gives the same pixels, image by image. Files giflib
// refuses need only be read (or refused) without a fault.
#include <cstdint>
#include <cstdlib>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "gifbuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CallScope call(1 << 18);
    const std::span<const uint8_t> bytes(data, size);
    fh::ReadContext context;
    Graphic g;
    bool read = true;
    try {
        g = fh::ReadGif(bytes, context);
    } catch (const fh::Error&) {
        read = false;
    }
    const testing_support::DecodedGif theirs = testing_support::DecodeGif(bytes);
    if (!theirs.ok) return 0;
    // giflib takes any screen; ours keeps frames within the pixel limit.
    uint64_t pixels = uint64_t(context.screen.width) * uint64_t(context.screen.height);
    for (const auto& f : theirs.frames) pixels += uint64_t(f.width) * uint64_t(f.height);
    if (!read) {
        if (pixels < (1 << 16) && theirs.width > 0 && theirs.height > 0) std::abort();
        return 0;
    }
    const auto expected = testing_support::GifImagesOnScreen(theirs, context.screen);
    std::vector<std::vector<uint8_t>> ours;
    if (g.IsAnimated())
        for (uint16_t i = 0; i < g.Animation().FrameCount(); ++i)
            ours.push_back(testing_support::FrameOnScreen(g.Animation().Frame(i), context.screen));
    else ours.push_back(testing_support::FrameOnScreen(AnimationFrame{g.MaskedBitmap(), {0, 0}, 0, 0}, context.screen));
    if (ours.size() != std::max<std::size_t>(expected.size(), 1)) std::abort();
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (ours[i] != expected[i]) std::abort();
    return 0;
}
