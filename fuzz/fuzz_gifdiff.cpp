// Our GIF decoder against giflib: on every file both read whole, the same
// pixels, image by image.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#include "gifbuilder.h"
#include "gifdecoder.h"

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
    // Where one of the two refuses a file, the other's reading is not
    // judged: giflib is stricter in places (a table filled without a clear
    // code) and laxer in others (codes past the table at minimum code
    // sizes below 2).
    if (!read) return 0;
    const testing_support::DecodedGif theirs = testing_support::DecodeGif(bytes);
    if (!theirs.ok) return 0;
    // Nor where the two take the blocks differently: giflib reads on past a
    // zero-length first block of an extension, which ends it by the format.
    const FilterHeaderFile file = fh::SpanFile(bytes);
    const fh::gif::Description d = fh::gif::ParseGif(fh::File(file));
    if (d.images.size() != theirs.frames.size()) return 0;
    for (std::size_t i = 0; i < d.images.size(); ++i) {
        const auto& a = d.images[i];
        const auto& b = theirs.frames[i];
        if (a.left != b.left || a.top != b.top || a.width != b.width || a.height != b.height) return 0;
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
