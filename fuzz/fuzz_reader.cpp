// Bytes as a file for one of the host's own readers (FUZZ_READER: ReadPng,
// ReadJpeg, ReadPnm or ReadGif), under a low pixel limit so that no input
// can make it allocate much. Odd sizes also take the --partial path.
#include <cstdint>
#include <cstdlib>

#include "corelib/callscope.h"
#include "filterhost/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CallScope call(1 << 18);
    fh::ReadContext context;
    context.partial = size % 2 == 1;
    context.firstFrameOnly = size % 3 == 0;
    try {
        Graphic g = fh::FUZZ_READER(std::span<const uint8_t>(data, size), context);
        // A picture that was read has pixels.
        if (g.IsEmpty()) std::abort();
    } catch (const fh::EndedEarly& e) {
        if (!context.partial && e.partial.IsEmpty()) return 0;
    } catch (const fh::CodecError&) {}
    return 0;
}
