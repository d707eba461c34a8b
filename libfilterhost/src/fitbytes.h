// The search behind --max-bytes (fitbytes.cpp), for the pipeline alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "corelib/memorystream.h"
#include "host/graphic.h"

namespace fh {

using Coded = std::unique_ptr<MemoryStream>;

struct Fitted {
    Coded coded;            // null: nothing fits
    uint16_t colours = 0;   // the colours of what fits, or of the last try
    uint64_t smallest = 0;  // the bytes of the last coding at the most loss
};

// The picture coded at the least loss from `least` up to 200 that fits in
// `most` bytes (bisected to within 2 steps of loss, on the one reduction
// given); where even the most loss does not fit, the colours halved from
// `colours` until they do, down to 2. `code` codes a picture at a loss,
// `fewer` gives the picture reduced to so many colours.
Fitted FitInBytes(uint64_t most, int least, uint16_t colours, const Graphic& reduced,
                  const std::function<Coded(const Graphic&, int)>& code, const std::function<Graphic(uint16_t)>& fewer);

}  // namespace fh
