// Bytes as a file for one of the host's own readers (FUZZ_READER: ReadPngInPlace, ReadTiff,
// ReadJpeg, ReadPnm or ReadGif), under a low pixel limit so that no input
// can make it allocate much. Odd sizes also take the --partial path. For
// GIF (FUZZ_ANIMATIONS), some sizes play the frames one at a time as
// --frame and %d do, and an animation read whole is optimised as GIF to
// GIF does.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"
#ifdef FUZZ_ANIMATIONS
#include <optional>

#include "filterhost/compose.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CallScope call(1 << 18);
    fh::ReadContext context;
    context.partial = size % 2 == 1;
    context.firstFrameOnly = size % 3 == 0;
#ifdef FUZZ_ANIMATIONS
    std::optional<fh::Player> player;
    if (size % 5 == 0)
        context.onFrame = [&](const AnimationFrame& frame, const fh::ReadContext& c) {
            if (!player) player.emplace(c.screen);
            player->Add(frame);
            return true;
        };
#endif
    try {
        // A copy, as the command gives a reader the file's bytes as its own
        // to overwrite (PNG gathers its image data in place).
        std::vector<uint8_t> file(data, data + size);
        Graphic g = fh::FUZZ_READER(std::span<uint8_t>(file), context);
#ifdef FUZZ_ANIMATIONS
        if (context.onFrame) return 0;  // the frames went to the player
        if (g.IsAnimated()) fh::Optimised(g.Animation());
#endif
        // A picture that was read has pixels.
        if (g.IsEmpty()) std::abort();
    } catch (const fh::Error& e) {
        // With --partial, what was decoded comes with the failure: a
        // picture of the header's size, never an empty one.
        if (e.fault() == fh::Fault::EndedEarly && context.partial && !context.onFrame &&
            (!e.partial() || e.partial()->IsEmpty()))
            std::abort();
    }
    return 0;
}
